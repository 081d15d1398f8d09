#!/usr/bin/env bash
# tiny-suite-check against hostile programs and a hostile environment. Each row asserts
# the exit status and the message, that the run ended within a bound set by its time
# limit, and that no process the hostile program made outlived the run.
#   hostile.sh CHECKER PROGRAMS ROW
set -uo pipefail
checker=$1 programs=$2 row=$3
# shellcheck source=tests/common.sh
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
mkdir "$work/bin"
ln -s "$programs"/* "$work/bin/"


# place PROGRAM <<BODY: PROGRAM in $work/bin becomes a shell script running BODY, with
# $pids exported and its own pid already recorded there.
placed=false
place() {
  rm "$work/bin/$1"
  # shellcheck disable=SC2016 # expanded by the placed script
  { printf '#!/bin/sh\nexport pids=%q\necho $$ >>"$pids"\n' "$pids"; cat; } >"$work/bin/$1"
  chmod +x "$work/bin/$1"
  placed=true
}

# How the checker is run: as it is, or through one of these.
wrap=()
on_terminal() { # on a new pseudo-terminal, then that terminal's modes
  SHELL=/bin/bash script -qec "$(printf '%q ' "$@"); status=\$?; stty -a; exit \$status" /dev/null </dev/null
}
# Too few for a case's streams (a worker holds up to a dozen), enough for a sanitizer's
# own checks once the checker has let them go: UBSan's type check makes a pipe, and with
# fewer it takes the caught error for a bad object.
few_descriptors() { (ulimit -n 10 && exec "$@"); }

# expect STATUS TIMEOUT BOUND TEXT [ARG...]: the checker, given the table cases of
# $work/bin, --timeout TIMEOUT and ARGs, exits with STATUS within BOUND seconds and says
# TEXT: on standard output when it judged the programs, as one line on standard error
# when the fault is its own; and every process recorded in $pids is gone.
expect() {
  local status=$1 timeout=$2 bound=$3 text=$4 got began took pid
  shift 4
  began=${EPOCHREALTIME/./}
  "${wrap[@]}" "$checker" --programs "$work/bin" --random-cases 0 --timeout "$timeout" "$@" >"$work/out" 2>"$work/err"
  got=$?
  took=$((${EPOCHREALTIME/./} - began))
  cat "$work/out" "$work/err"
  [ "$got" = "$status" ] || fail "exit status $got, not $status"
  ((took <= bound * 1000000)) || fail "took $((took / 1000)) ms, more than $bound s"
  if [ "$status" = 2 ]; then
    [ "$(wc -l <"$work/err")" = 1 ] || fail "its own fault takes more than one line"
    grep -qF -- "$text" "$work/err" || fail "no '$text' on standard error"
    ! grep -Eq '^FAIL |passed, ' "$work/out" || fail "a case was judged"
  else
    [ ! -s "$work/err" ] || fail "standard error is not empty"
    grep -qF -- "$text" "$work/out" || fail "no '$text' on standard output"
  fi
  ! $placed || [ -s "$pids" ] || fail "the hostile program never ran"
  while read -r pid; do
    ! kill -0 "$pid" 2>/dev/null || fail "process $pid outlived the run"
  done <"$pids"
}

# launcher MODE TEXT: $work/launcher, a file holding TEXT, with MODE.
launcher() {
  printf '%s\n' "$2" >"$work/launcher"
  chmod "$1" "$work/launcher"
}

left="left 1 process running after exit"
case $row in
group-escape)
  place idle-worker <<'EOF'
perl -e 'setpgrp(0, 0); sleep 600' &
echo $! >>"$pids"
EOF
  expect 1 2 6 "$left"
  ;;
session-escape)
  place idle-worker <<'EOF'
setsid perl -e '$| = 1; while (1) { print STDERR "escaped\n"; select(undef, undef, undef, 0.1) }' &
echo $! >>"$pids"
EOF
  expect 1 2 6 "$left"
  ;;
daemon)
  place idle-worker <<'EOF'
(setsid sh -c 'echo $$ >>"$pids"; exec sleep 600' </dev/null >/dev/null 2>&1 &)
EOF
  expect 1 2 6 "$left"
  ;;
quiet-leftover)
  place idle-worker <<'EOF'
sh -c 'echo $$ >>"$pids"; exec sleep 600' <&- >&- 2>&- &
EOF
  expect 1 2 6 "$left"
  ;;
terminal-writer)
  place idle-worker <<'EOF'
exec 3>/dev/tty
printf 'HOST%s\n' ILE >&3
stty -echo <&3
EOF
  wrap=(on_terminal)
  expect 1 2 6 "idle-worker, case exits_0"
  grep -q 'echo' "$work/out" || fail "the terminal's modes are not shown"
  ! grep -q 'HOSTILE' "$work/out" || fail "the program wrote to the terminal"
  ! grep -Eq '(^|[[:space:]])-echo([[:space:]]|$)' "$work/out" || fail "the program turned the terminal's echo off"
  ;;
endless-writer)
  place idle-worker <<<'exec yes'
  expect 1 30 5 "wrote more than 1048576 bytes to standard output"
  ;;
stops-itself)
  place idle-worker <<'EOF'
sh -c 'echo $$ >>"$pids"; kill -STOP $$' &
kill -STOP $$
EOF
  expect 1 1 3 "did not end within 1 s"
  ;;
out-of-descriptors)
  wrap=(few_descriptors)
  expect 2 2 6 "Too many open files"
  ;;
bad-tmpdir)
  wrap=(env "TMPDIR=$work/nowhere")
  expect 2 2 6 "cannot make a temporary file in $work/nowhere"
  ;;
launcher-without-interpreter-line)
  launcher 755 'exec "$@"'
  expect 2 2 6 "cannot start the launcher '$work/launcher': Exec format error" --launcher "$work/launcher"
  ;;
launcher-missing-interpreter)
  launcher 755 "#!$work/nowhere/sh"
  expect 2 2 6 "cannot start the launcher '$work/launcher'" --launcher "$work/launcher"
  ;;
launcher-not-executable)
  launcher 644 '#!/bin/sh'
  expect 2 2 6 "cannot start the launcher '$work/launcher'" --launcher "$work/launcher"
  ;;
*) fail "unknown row $row" ;;
esac
