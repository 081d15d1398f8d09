#!/usr/bin/env bash
# tiny-suite-check judged on the real programs and on folders where one program is made
# to fail in one way.
#   checker.sh CHECKER PROGRAMS CASE
set -uo pipefail
checker=$1 programs=$2 case=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# fake PROGRAM BODY: $work/bin holds the real programs but PROGRAM, a script running BODY.
fake() {
  mkdir -p "$work/bin"
  ln -sf "$programs"/* "$work/bin/"
  rm -f "$work/bin/$1"
  printf '#!/bin/sh\n%s\n' "$2" >"$work/bin/$1"
  chmod +x "$work/bin/$1"
}

# expect STATUS TEXT ARGS...: the checker, given ARGS, exits with STATUS and says TEXT:
# on standard output when it ran the cases, as its one line on standard error when not.
expect() {
  local status=$1 text=$2 got
  shift 2
  "$checker" "$@" >"$work/out" 2>"$work/err"
  got=$?
  cat "$work/out" "$work/err"
  [ "$got" = "$status" ] || fail "exit status $got, not $status"
  if [ "$status" = 2 ]; then
    [ ! -s "$work/out" ] || fail "bad usage, but something ran"
    [ "$(wc -l <"$work/err")" = 1 ] || fail "bad usage takes more than one line"
    grep -qF -- "$text" "$work/err" || fail "no '$text' on standard error"
  else
    [ ! -s "$work/err" ] || fail "standard error is not empty"
    grep -qF -- "$text" "$work/out" || fail "no '$text' on standard output"
    tail -n 1 "$work/out" | grep -Eq '^[0-9]+ passed, [0-9]+ failed$' || fail "no 'N passed, M failed' at the end"
  fi
}

case $case in
passes)
  expect 0 " 0 failed" --programs "$programs" --random-cases 90 --junit "$work/report.xml"
  grep -q '<testsuite name="random" tests="90" failures="0">' "$work/report.xml" || fail "no JUnit report"
  ;;
own-folder) expect 0 "checking the programs in $(dirname "$checker")" --random-cases 0 ;;
launcher) expect 0 " 0 failed" --programs "$programs" --launcher "env --" --random-cases 30 ;;
wrong-status)
  fake remainder-64 'exit 3'
  expect 1 "remainder-64, case exits_7" --programs "$work/bin" --random-cases 0
  grep -qF "got:      exit status 3" "$work/out" || fail "the status it got is not shown"
  ;;
wrong-reader)
  fake whole-line-reader 'head -c 99 >/dev/null'
  expect 1 "whole-line-reader, case random_" --programs "$work/bin" --random-cases 30
  ;;
hangs)
  fake idle-worker 'exec sleep 600'
  expect 1 "did not end within 1 s" --programs "$work/bin" --random-cases 0 --timeout 1
  ;;
writes-without-end)
  fake loop-sum 'exec yes'
  expect 1 "capture capped at 1048576 bytes" --programs "$work/bin" --random-cases 0 --timeout 1
  ;;
killed-by-signal)
  fake argument-echo 'kill -SEGV $$'
  expect 1 "killed by signal Segmentation fault" --programs "$work/bin" --random-cases 0
  ;;
leaves-output-open)
  fake recursive-sum 'sleep 600 & exit 55'
  expect 1 "a process it left held its output open" --programs "$work/bin" --random-cases 0
  ;;
missing-folder) expect 2 "no folder $work/nowhere" --programs "$work/nowhere" ;;
not-a-folder) expect 2 "$checker is not a folder" --programs "$checker" ;;
missing-program)
  fake loop-sum 'exit 45'
  rm "$work/bin/loop-sum"
  expect 2 "$work/bin/loop-sum is missing" --programs "$work/bin"
  ;;
not-executable)
  fake loop-sum 'exit 45'
  chmod -x "$work/bin/loop-sum"
  expect 2 "$work/bin/loop-sum is not an executable file" --programs "$work/bin"
  ;;
unknown-option) expect 2 "unknown option '--frobnicate'" --frobnicate ;;
bad-number) expect 2 "--random-cases takes a whole number" --random-cases abc ;;
bad-launcher) expect 2 "cannot start the launcher 'no-such-launcher'" --launcher no-such-launcher ;;
*) fail "unknown case $case" ;;
esac
