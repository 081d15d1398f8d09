#!/usr/bin/env bash
# Checks on a built program that its outside behaviour cannot show.
#   shape.sh libc-only EXE               EXE needs libc.so.6 and nothing else
#   shape.sh routines EXE WORKER [CALL]  WORKER is a function of its own, main calls it exactly
#                                        once, and WORKER's calls are exactly the CALLs, in order
#   shape.sh entries EXE WORKER N        one run enters WORKER N times
set -uo pipefail

fail() { echo "FAIL: $*" >&2; exit 1; }

# The call targets in one function of EXE's disassembly, one per line.
calls_in() {
  objdump -d --no-show-raw-insn "$1" |
    awk -v start="<$2>:" '$2 == start { inside = 1; next } inside && NF == 0 { exit }
                          inside && $2 == "call" { print ($4 == "" ? $3 : $4) }' |
    sed 's/[<>]//g; s/@plt$//'
}

mode=$1 exe=$2
name=$(basename "$exe")
case $mode in
libc-only)
  needed=$(readelf -d "$exe" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
  [ "$needed" = "libc.so.6 " ] || fail "$name needs [${needed% }], not libc.so.6 alone"
  ;;
routines)
  worker=$3
  shift 3
  readelf -sW "$exe" | awk -v w="$worker" '$4 == "FUNC" && $7 != "UND" && $8 == w { found = 1 } END { exit !found }' ||
    fail "$name defines no function named $worker"
  main_calls=$(calls_in "$exe" main | tr '\n' ' ')
  [ "$main_calls" = "$worker " ] || fail "$name: main calls [${main_calls% }], not $worker once"
  worker_calls=$(calls_in "$exe" "$worker" | tr '\n' ' ')
  expected="$*"
  [ "${worker_calls% }" = "$expected" ] || fail "$name: $worker calls [${worker_calls% }], not [$expected]"
  ;;
entries)
  worker=$3 count=$4
  hits=$(gdb -batch -nx -ex "break $worker" -ex 'ignore 1 1000000' -ex run -ex 'info breakpoints' "$exe" </dev/null 2>&1 |
    sed -n 's/.*already hit \([0-9]*\) time.*/\1/p')
  [ "$hits" = "$count" ] || fail "$name: one run enters $worker ${hits:-0} times, not $count"
  ;;
*)
  fail "unknown check $mode"
  ;;
esac
echo "$name: $mode ok"
