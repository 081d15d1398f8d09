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
