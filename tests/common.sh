# shellcheck shell=bash
# What the checker's test scripts share: a scratch folder, a file where every process a
# fake or hostile program starts records its pid, and the end of all of them on exit.
work=$(mktemp -d)
pids=$work/pids
: >"$pids"
cleanup() {
  local pid
  while read -r pid; do kill -KILL "$pid" 2>/dev/null; done <"$pids"
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# Microseconds since boot, by a clock that no setting of the time moves (the wall clock
# stepped 11 s within a run once and failed a row bounded in seconds), to 10 ms.
monotonic_us() {
  local up
  read -r up _ </proc/uptime
  echo $((10#${up/./} * 10000))
}
