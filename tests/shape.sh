#!/usr/bin/env bash
# What the benchmark and the sweep measure of a built program that a checker's run does not:
#   shape.sh instructions EXE INPUT      callgrind's whole-process instruction count of one run
#                                        with standard input from INPUT
# The shape itself (the libraries, the worker, main's call, the worker's calls, how often a
# run enters the worker) is tiny-suite-check --shape's.
set -euo pipefail

fail() { echo "FAIL: $*" >&2; exit 1; }
usage() { echo "usage: shape.sh instructions EXE INPUT ($*)" >&2; exit 2; }

# Callgrind's count of instructions from the first to the last of one run with stdin from INPUT.
instructions_of() {
  { valgrind --tool=callgrind --callgrind-out-file=/dev/null "$1" <"$2" 2>&1 >/dev/null || true; } |
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}

[ $# -ge 2 ] || usage "need a measure and an executable"
mode=$1 exe=$2
[ "$mode" = instructions ] || usage "unknown measure $mode"
[ $# -eq 3 ] || usage "instructions needs EXE INPUT"
[ -f "$exe" ] || fail "$(basename "$exe") was not built (no file $exe)"
[ -r "$3" ] || fail "no readable input $3"
count=$(instructions_of "$exe" "$3")
[ -n "$count" ] || fail "$(basename "$exe"): callgrind reported no instruction count"
echo "$count"
