#!/usr/bin/env bash
# Checks on a built program that its outside behaviour cannot show.
#   shape.sh libc-only EXE               EXE needs libc.so.6 and nothing else
#   shape.sh routines EXE WORKER [CALL]  WORKER is a function of its own, main calls it exactly
#                                        once, and WORKER's calls are exactly the CALLs, in order
#   shape.sh entries EXE WORKER N        one run enters WORKER N times
# The same facts, printed instead of judged (for builds whose optimiser may fold calls away):
#   shape.sh facts EXE WORKER            lines "needed LIB...", "pie yes|no", "relro none|partial|full",
#                                        "defined yes|no", "main call|jmp TARGET...", "worker
#                                        call|jmp TARGET..." and "calls ROUTINE...": the other
#                                        routines main, WORKER and WORKER's split-off parts
#                                        (WORKER.part.0, WORKER.cold...) branch to, sorted
#   shape.sh hits EXE WORKER             how often one run enters WORKER, or "none" when no
#                                        breakpoint can be set on it
#   shape.sh instructions EXE INPUT      callgrind's whole-process instruction count of one run
#                                        with standard input from INPUT
set -euo pipefail

fail() { echo "FAIL: $*" >&2; exit 1; }
usage() { echo "usage: shape.sh libc-only|routines|entries|facts|hits|instructions EXE ... ($*)" >&2; exit 2; }

# The libraries EXE needs, one line.
needed_by() {
  readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ' | sed 's/ $//'
}

# Whether EXE defines a function named exactly WORKER (a clone such as WORKER.constprop.0 is not it).
defines() {
  readelf -sW "$1" | awk -v w="$2" '$4 == "FUNC" && $7 != "UND" && $8 == w { found = 1 } END { exit !found }'
}

# The branches to other routines in one function of EXE's disassembly, "call TARGET" or
# "jmp TARGET" (a tail call) one per line; jumps inside a function (TARGET+0x..) are left out.
# With PARTS, also those of the function's parts the compiler split off (FUNCTION.part.0...).
# A PLT entry is named by its routine (objdump's TARGET@plt, mold's TARGET$plt).
# awk reads to the end: stopping early would kill objdump with SIGPIPE and fail the pipeline.
branches_in() { # EXE FUNCTION [PARTS]
  objdump -d --no-show-raw-insn "$1" |
    awk -v name="$2" -v parts="${3:-}" '
      NF == 2 && $2 ~ /^<.*>:$/ { f = substr($2, 2, length($2) - 3); inside = f == name || (parts && index(f, name ".") == 1); next }
      NF == 0 { inside = 0 }
      inside && ($2 == "call" || $2 == "jmp") { print $2, ($4 == "" ? $3 : $4) }' |
    sed 's/[<>]//g; s/[@$]plt$//' | awk '$2 !~ /\+0x/'
}

# The routines that main, WORKER and WORKER's parts branch to, other than themselves, sorted.
routines_called() { # EXE WORKER
  { branches_in "$1" main; branches_in "$1" "$2" parts; } |
    awk -v w="$2" '$2 != "main" && $2 != w && index($2, w ".") != 1 && $2 !~ /^\*/ { print $2 }' | sort -u
}

# "full" where the relocated data is read-only before main runs (GNU_RELRO and BIND_NOW),
# "partial" with GNU_RELRO alone, "none" without it.
relro_of() {
  if ! readelf -lW "$1" | grep -q GNU_RELRO; then
    echo none
  elif readelf -dW "$1" | grep -qE '\(BIND_NOW\)|\(FLAGS(_1)?\).* NOW'; then
    echo full
  else
    echo partial
  fi
}

# The call targets in one function of EXE's disassembly, one per line.
calls_in() {
  branches_in "$1" "$2" | sed -n 's/^call //p'
}

# How often one run of EXE enters WORKER, counted by a gdb breakpoint; "none" when gdb cannot
# set one (the function is not in the executable).
hits_of() {
  local report
  report=$(gdb -batch -nx -ex "break $2" -ex 'ignore 1 1000000' -ex run -ex 'info breakpoints' "$1" </dev/null 2>&1 || true)
  if grep -q '^No breakpoints' <<<"$report" || ! grep -q '^1 *breakpoint' <<<"$report"; then
    echo none
  else
    sed -n 's/.*already hit \([0-9]*\) time.*/\1/p' <<<"$report" | grep . || echo 0
  fi
}

# Callgrind's count of instructions from the first to the last of one run with stdin from INPUT.
instructions_of() {
  { valgrind --tool=callgrind --callgrind-out-file=/dev/null "$1" <"$2" 2>&1 >/dev/null || true; } |
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}

[ $# -ge 2 ] || usage "need a check and an executable"
mode=$1 exe=$2
case $mode in libc-only | routines | entries | facts | hits | instructions) ;; *) usage "unknown check $mode" ;; esac
name=$(basename "$exe")
[ -f "$exe" ] || fail "$name was not built (no file $exe)"
case $mode in
libc-only)
  [ $# -eq 2 ] || usage "libc-only takes EXE alone"
  needed=$(needed_by "$exe")
  [ "$needed" = "libc.so.6" ] || fail "$name needs [$needed], not libc.so.6 alone"
  ;;
routines)
  [ $# -ge 3 ] || usage "routines needs EXE WORKER [CALL...]"
  worker=$3
  shift 3
  defines "$exe" "$worker" || fail "$name defines no function named $worker"
  main_calls=$(calls_in "$exe" main | tr '\n' ' ')
  [ "$main_calls" = "$worker " ] || fail "$name: main calls [${main_calls% }], not $worker once"
  worker_calls=$(calls_in "$exe" "$worker" | tr '\n' ' ')
  expected="$*"
  [ "${worker_calls% }" = "$expected" ] || fail "$name: $worker calls [${worker_calls% }], not [$expected]"
  ;;
entries)
  [ $# -eq 4 ] || usage "entries needs EXE WORKER N"
  worker=$3 count=$4
  hits=$(hits_of "$exe" "$worker")
  [ "$hits" = "$count" ] || fail "$name: one run enters $worker ${hits/none/0} times, not $count"
  ;;
facts)
  [ $# -eq 3 ] || usage "facts needs EXE WORKER"
  worker=$3
  echo "needed $(needed_by "$exe")"
  if readelf -h "$exe" | grep -q 'Type: *DYN'; then echo "pie yes"; else echo "pie no"; fi
  echo "relro $(relro_of "$exe")"
  if defines "$exe" "$worker"; then echo "defined yes"; else echo "defined no"; fi
  echo "main $(branches_in "$exe" main | tr '\n' ' ' | sed 's/ $//')"
  echo "worker $(branches_in "$exe" "$worker" | tr '\n' ' ' | sed 's/ $//')"
  echo "calls $(routines_called "$exe" "$worker" | tr '\n' ' ' | sed 's/ $//')"
  exit 0
  ;;
hits)
  [ $# -eq 3 ] || usage "hits needs EXE WORKER"
  hits_of "$exe" "$3"
  exit 0
  ;;
instructions)
  [ $# -eq 3 ] || usage "instructions needs EXE INPUT"
  [ -r "$3" ] || fail "no readable input $3"
  count=$(instructions_of "$exe" "$3")
  [ -n "$count" ] || fail "$name: callgrind reported no instruction count"
  echo "$count"
  exit 0
  ;;
esac
echo "$name: $mode ok"
