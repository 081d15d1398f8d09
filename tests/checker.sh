#!/usr/bin/env bash
# tiny-suite-check judged on the real programs, on folders where programs are made to
# fail, and on its command line.
#   checker.sh CHECKER PROGRAMS CASE
set -uo pipefail
checker=$1 programs=$2 case=$3
# shellcheck source=tests/common.sh
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"


# fake PROGRAM BODY [FOLDER]: FOLDER (default $work/bin) holds the real programs but
# PROGRAM, a script running BODY.
fake() {
  local folder=${3:-$work/bin}
  mkdir -p "$folder"
  [ -e "$folder/remainder-64" ] || ln -sf "$programs"/* "$folder/"
  rm -f "$folder/$1"
  printf '#!/bin/sh\n%s\n' "$2" >"$folder/$1"
  chmod +x "$folder/$1"
}

# The two wrong programs of the rows that compare reports: one wrong status, and a reader
# that takes too little and writes bytes that are not text.
two_wrong() {
  fake remainder-64 'exit 3'
  fake whole-line-reader 'head -c 99 >/dev/null; printf "\033[1m\377\000<&>\n"'
}

# run ARGS...: the checker's status in $got, its output in $work/out and $work/err.
run() {
  "$checker" "$@" >"$work/out" 2>"$work/err"
  got=$?
  cat "$work/out" "$work/err"
}

# expect STATUS TEXT ARGS...: the checker, given ARGS, exits with STATUS and says TEXT:
# on standard output when it ran the cases, as its one line on standard error when not.
expect() {
  local status=$1 text=$2
  shift 2
  run "$@"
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

# well_formed XML JSON: both reports parse.
well_formed() {
  xmllint --noout "$1" || fail "$1 is not well-formed XML"
  python3 -m json.tool "$2" >/dev/null || fail "$2 is not valid JSON"
}

# timeless FILE: the report without its times.
timeless() { sed -E 's/ time="[0-9.]+"//g; s/"seconds": [0-9.]+//g' "$1"; }

# Bad usage: each line's arguments (after --programs and --junit FILE, so that FILE
# must be left as it was) and the text of the one line it gets.
bad_usage_rows() {
  cat <<EOF
--programs ''|--programs needs a value that is not empty
--junit ''|--junit needs a value that is not empty
--json ''|--json needs a value that is not empty
--launcher ''|--launcher needs a command
--launcher ' '|--launcher needs a command
--keep-inputs ''|--keep-inputs needs a value that is not empty
--only ''|--only needs a value that is not empty
--only loop-sum,|--only takes PROGRAM or PROGRAM:CASE items
--only no-such-program|--only: no program 'no-such-program'
--only=integer-reader:no_such_case|--only: integer-reader has no case 'no_such_case'
--only loop-sum:random_1|--only: loop-sum has no case 'random_1'
--only integer-reader:random_5 --random-cases 5|--only: integer-reader has no case 'random_5'
--list=yes|--list takes no value
--timeout=0|--timeout takes a whole number from 1 to 86400, not '0'
--isolation maybe|--isolation takes auto, on or off, not 'maybe'
--memory 7|--memory takes a whole number from 8 to 1048576, not '7'
--processes 0|--processes takes a whole number from 1 to 4096, not '0'
--open-files=3|--open-files takes a whole number from 4 to 65536, not '3'
--random-cases 100000001|--random-cases takes a whole number from 0 to 100000000
--seed=-1|--seed takes a whole number
-j 0|-j takes a whole number from 1 to 1024, not '0'
-j1025|-j takes a whole number from 1 to 1024, not '1025'
--jobs=many|--jobs takes a whole number
--random-cases|--random-cases needs a value
--|-- needs a launcher command after it
-- ''|-- needs a launcher command after it
--launcher env -- env|either with --launcher or after --, not both
stray|unexpected 'stray' (a launcher goes after --)
--json $work|cannot write $work: Is a directory
--junit $work/nowhere/report.xml|cannot write $work/nowhere/report.xml: No such file or directory
EOF
}

case $case in
passes)
  expect 0 " 0 failed" --programs "$programs" --random-cases 90 --junit "$work/report.xml"
  grep -q '<testsuite name="random" tests="90" failures="0" *>' "$work/report.xml" || fail "no JUnit report"
  ;;
own-folder) expect 0 "checking the programs in $(cd "$(dirname "$checker")/../libexec/tiny-suite" && pwd -P)" --random-cases 0 ;;
launcher) expect 0 " 0 failed" --programs "$programs" --launcher "env --" --random-cases 30 ;;
launcher-after-dashes)
  fake integer-reader 'exit 104'
  expect 1 "integer-reader, case zero: took 0 bytes of input, expected 1" --programs "$work/bin" \
    --random-cases 0 --only integer-reader -- env --
  ;;
wrong-status)
  fake remainder-64 'exit 3'
  expect 1 "remainder-64, case exits_7: exit status 3, expected 7" --programs "$work/bin" --random-cases 0
  [ "$(grep -c '^FAIL ' "$work/out")" = 1 ] || fail "not one FAIL line"
  ;;
wrong-reader)
  fake whole-line-reader 'head -c 99 >/dev/null'
  expect 1 "whole-line-reader, case random_" --programs "$work/bin" --random-cases 30
  grep -q '^failed cases by program:$' "$work/out" || fail "no count of the failures by program"
  grep -q '^  whole-line-reader: [0-9]* of [0-9]*$' "$work/out" || fail "whole-line-reader's failures are not counted"
  ;;
hangs)
  fake idle-worker 'exec sleep 600'
  expect 1 "did not end within 1 s" --programs "$work/bin" --random-cases 0 --timeout 1
  ;;
writes-without-end)
  fake loop-sum 'exec yes'
  expect 1 "wrote more than 1048576 bytes to standard output" --programs "$work/bin" --random-cases 0 --timeout 1
  ;;
killed-by-signal)
  fake argument-echo 'kill -SEGV $$'
  expect 1 "killed by signal 11 (Segmentation fault)" --programs "$work/bin" --random-cases 0
  ;;
leaves-output-open)
  fake recursive-sum 'sleep 600 & exit 55'
  expect 1 "recursive-sum, case exits_55:" --programs "$work/bin" --random-cases 0
  grep -Eq 'left 1 process running after exit|held its output open' "$work/out" || fail "the process left is not named"
  ;;
jobs-agree)
  # The same lines and reports in the same order whatever the number of workers.
  two_wrong
  for jobs in 1 16; do
    run --programs "$work/bin" --random-cases 150 -j "$jobs" --junit "$work/$jobs.xml" --json "$work/$jobs.json" >/dev/null
    [ "$got" = 1 ] || fail "-j $jobs: exit status $got, not 1"
    mv "$work/out" "$work/$jobs.out"
    well_formed "$work/$jobs.xml" "$work/$jobs.json"
  done
  grep -q '^FAIL whole-line-reader, case random_1: ' "$work/1.out" || fail "no random case of whole-line-reader failed"
  diff "$work/1.out" "$work/16.out" || fail "the lines differ between -j 1 and -j 16"
  diff <(timeless "$work/1.xml") <(timeless "$work/16.xml") || fail "the JUnit reports differ"
  diff <(timeless "$work/1.json") <(timeless "$work/16.json") || fail "the JSON reports differ"
  ;;
reports)
  two_wrong
  run --programs="$work/bin" --random-cases=30 --jobs=4 --junit="$work/report.xml" --json="$work/report.json"
  [ "$got" = 1 ] || fail "exit status $got, not 1"
  well_formed "$work/report.xml" "$work/report.json"
  listed=$("$checker" --random-cases=30 --list | wc -l)
  python3 - "$work/report.json" "$(tail -n 1 "$work/out")" "$listed" <<'EOF' || fail "the JSON report does not hold the run"
import json, sys
report = json.load(open(sys.argv[1]))
totals, cases = report["totals"], report["cases"]
assert f'{totals["passed"]} passed, {totals["failed"]} failed' == sys.argv[2], totals
assert totals["cases"] == len(cases) == int(sys.argv[3]), len(cases)
assert totals["failed"] == sum(not c["passed"] for c in cases)
wrong = next(c for c in cases if c["program"] == "remainder-64")
assert wrong["expected"]["status"] == 7 and wrong["got"]["status"] == 3 and not wrong["passed"], wrong
assert wrong["failure"].startswith("remainder-64, case exits_7: exit status 3, expected 7"), wrong
reader = next(c for c in cases if c["case"] == "line_of_10")
assert reader["input"] == "0123456789\\nnext\\n" and reader["input_bytes"] == 16, reader
assert reader["got"]["output"] == "\\x1b[1m\\xff\\x00<&>\\n" and not reader["passed"], reader
EOF
  [ "$(xmllint --xpath 'count(//failure)' "$work/report.xml")" = "$(xmllint --xpath 'string(/testsuites/@failures)' "$work/report.xml")" ] ||
    fail "the JUnit report's count of failures is not its failures"
  ;;
odd-bytes)
  # A folder name with an escape byte and 0xFF, a program that writes random bytes.
  folder=$work/$'odd\033\377<&>"name'
  fake remainder-64 'head -c 3000 /dev/urandom; exit 3' "$folder"
  fake integer-reader 'head -c 200 /dev/urandom >&2; exit 104' "$folder"
  run --programs "$folder" --random-cases 30 --junit "$work/report.xml" --json "$work/report.json"
  [ "$got" = 1 ] || fail "exit status $got, not 1"
  well_formed "$work/report.xml" "$work/report.json"
  grep -qF 'odd\x1b\xff&lt;&amp;&gt;&quot;name' "$work/report.xml" || fail "the folder's name is not escaped in the XML"
  for file in "$work/out" "$work/report.xml" "$work/report.json"; do
    ! LC_ALL=C grep -q $'[\001-\011\013-\037\177]' "$file" || fail "control bytes in $file"
    iconv -f UTF-8 -t UTF-8 "$file" >/dev/null || fail "$file is not UTF-8"
  done
  ;;
only)
  # Only the chosen cases run, and the folder holds only their programs.
  mkdir "$work/two"
  fake remainder-64 'exit 3' "$work/two"
  find "$work/two" -mindepth 1 ! -name remainder-64 ! -name integer-reader -delete
  expect 1 "remainder-64, case exits_7: exit status 3" --programs "$work/two" --random-cases 9 \
    --only remainder-64,integer-reader:sum_0,integer-reader:random_5
  [ "$(tail -n 1 "$work/out")" = "2 passed, 1 failed" ] || fail "not the three chosen cases"
  expect 2 "$work/two/loop-sum is missing" --programs "$work/two" --only loop-sum
  ;;
list)
  # What --list prints is what a run takes, in its order.
  run --list --only integer-reader,remainder-64:exits_7 --random-cases 10
  [ "$got" = 0 ] || fail "--list: exit status $got"
  [ "$(sed -n '1p;$p' "$work/out" | tr '\n' ' ')" = "integer-reader zero integer-reader random_8 " ] ||
    fail "--list does not start with the table and end with the last random case"
  mv "$work/out" "$work/list"
  run --programs "$programs" --only integer-reader,remainder-64:exits_7 --random-cases 10 --json "$work/report.json"
  python3 -c 'import json, sys; [print(c["program"], c["case"]) for c in json.load(open(sys.argv[1]))["cases"]]' \
    "$work/report.json" | diff "$work/list" - || fail "--list does not list the cases a run takes"
  ;;
keep-inputs)
  fake whole-line-reader 'head -c 99 >/dev/null'
  expect 1 "whole-line-reader, case line_of_10:" --programs "$work/bin" --random-cases 0 --keep-inputs "$work/inputs"
  printf '0123456789\nnext\n' | cmp - "$work/inputs/whole-line-reader.line_of_10.input" || fail "the input kept is not the case's"
  [ "$(find "$work/inputs" -type f | wc -l)" = "$(grep -c '^FAIL ' "$work/out")" ] || fail "not one input per failure"
  ;;
bad-usage)
  echo "an earlier report" >"$work/keep.xml"
  while IFS='|' read -r words text; do
    args=()
    eval "args=($words)"
    run --programs "$programs" --junit "$work/keep.xml" "${args[@]}"
    [ "$got" = 2 ] || fail "$words: exit status $got, not 2"
    [ ! -s "$work/out" ] || fail "$words: bad usage, but something ran"
    [ "$(wc -l <"$work/err")" = 1 ] || fail "$words: bad usage takes more than one line"
    grep -qF -- "$text" "$work/err" || fail "$words: no '$text' on standard error"
    [ "$(cat "$work/keep.xml")" = "an earlier report" ] || fail "$words: the earlier report was touched"
    [ "$(find "$work" -maxdepth 1 -name '.keep.xml.*' | wc -l)" = 0 ] || fail "$words: a temporary report is left"
  done < <(bad_usage_rows)
  ;;
interrupted)
  # A signal in the middle of a case ends it and the checker, which dies by the same signal.
  # The sleeper is found by its environment: an isolated one can write no file to tell of it.
  marker=tiny-suite-sleeper-$$
  sleepers() { grep -lsz "^TINY_SUITE_SLEEPER=$marker\$" /proc/[0-9]*/environ | cut -d/ -f3 | tr '\n' ' '; }
  fake idle-worker "TINY_SUITE_SLEEPER=$marker exec sleep 600"
  echo "an earlier report" >"$work/keep.xml"
  set -m # background jobs keep SIGINT, as they would from a terminal
  for signal in TERM INT HUP; do
    "$checker" --programs "$work/bin" --random-cases 0 --junit "$work/keep.xml" >"$work/out" 2>"$work/err" &
    checker_pid=$!
    for _ in $(seq 100); do [ -n "$(sleepers)" ] && break; sleep 0.05; done
    [ -n "$(sleepers)" ] || fail "the sleeper never started"
    began=${EPOCHREALTIME/./}
    kill -"$signal" "$checker_pid"
    wait "$checker_pid"
    got=$?
    took=$((${EPOCHREALTIME/./} - began))
    cat "$work/out" "$work/err"
    [ "$got" = $((128 + $(kill -l "$signal"))) ] || fail "SIG$signal: exit status $got"
    ((took < 2000000)) || fail "SIG$signal: took $((took / 1000)) ms to stop"
    [ -z "$(sleepers)" ] || fail "SIG$signal: processes $(sleepers)outlived the run"
    [ "$(cat "$work/keep.xml")" = "an earlier report" ] || fail "SIG$signal: the earlier report was touched"
    [ "$(find "$work" -maxdepth 1 -name '.keep.xml.*' | wc -l)" = 0 ] || fail "SIG$signal: a temporary report is left"
  done
  ;;
help-and-version)
  run --help
  [ "$got" = 0 ] || fail "--help: exit status $got"
  grep -q '^usage: tiny-suite-check ' "$work/out" || fail "--help gives no usage"
  grep -qF 'at most' "$work/out" || grep -qF '0 to 100000000' "$work/out" || fail "--help does not state the limits"
  run --version
  [ "$got" = 0 ] || fail "--version: exit status $got"
  head -n 1 "$work/out" | grep -Eq '^tiny-suite-check \(tiny-suite\) [0-9]+\.[0-9]+\.[0-9]+$' ||
    fail "--version is not in the GNU form"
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
