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
  # Copies: an isolated program runs as a user of its own, which may not follow a link
  # into a private folder such as the build's under a mktemp -d clone.
  [ -e "$folder/remainder-64" ] || cp "$programs"/* "$folder/"
  rm -f "$folder/$1"
  printf '#!/bin/sh\n%s\n' "$2" >"$folder/$1"
  chmod +x "$folder/$1"
}

# breaks PROGRAM BODY EXPECTED [ARG...]: PROGRAM's cases, or those ARGs choose, run with
# PROGRAM a script running BODY beside the real one, $real. Each line of EXPECTED,
# "CASE: DIFFERENCE", is one case's whole failure line up to its conditions, in the order
# the cases run, and every other case passes.
breaks() {
  local program=$1 body=$2
  fake "$program" "real=\"\$(dirname \"\$0\")/real-$program\"
$body"
  cp "$programs/$program" "$work/bin/real-$program"
  shift 2
  fails_only "$program" "$@"
}

# fails_only PROGRAM EXPECTED [ARG...]: as breaks, with PROGRAM already in $work/bin.
fails_only() {
  local program=$1 expected=$2 failed total
  shift 2
  local only=(--only "$program")
  # An option is given once: ARGs that choose cases of their own replace the program's.
  [[ " $* " != *" --only "* ]] || only=()
  run --programs "$work/bin" --random-cases 0 "${only[@]}" "$@"
  [ "$got" = 1 ] || fail "exit status $got, not 1"
  [ ! -s "$work/err" ] || fail "standard error is not empty"
  # The conditions of a case, which its line ends with, start at " (standard input".
  diff <(printf '%s\n' "$expected" | sed "s/^/FAIL $program, case /") \
    <(grep '^FAIL ' "$work/out" | sed 's/ (standard input .*//') || fail "not the failures expected"
  failed=$(grep -c '^FAIL ' "$work/out")
  total=$("$checker" --list --random-cases 0 "${only[@]}" "$@" | wc -l)
  [ "$(tail -n 1 "$work/out")" = "$((total - failed)) passed, $failed failed" ] || fail "the other cases did not pass"
}

# kind_of_stream FD TEST: a BODY for breaks: the real program, its exit status one more
# where descriptor FD is open and perl's TEST holds of it, or, TEST "closed", where it is
# closed. (perl itself would find a closed standard stream open on /dev/null.)
kind_of_stream() {
  local test="(: 3<&$1) 2>/dev/null && perl -MFcntl -e 'exit !($2)'"
  [ "$2" != closed ] || test="! (: 3<&$1) 2>/dev/null"
  # shellcheck disable=SC2016 # expanded by the fake
  printf '"$real"; status=$?\n%s && status=$((status + 1))\nexit $status\n' "$test"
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

# timeless FILE: the report without its times and measures, and what tells one run from
# another: its command line, start and jobs.
timeless() {
  sed -E 's/ (time|timestamp)="[0-9.T:-]+"//g; s/"(wall_|cpu_)?seconds": [0-9.]+//g
    s/"peak_memory_bytes": ([0-9]+|null)//g; s/"memory_by": ("[a-z]+"|null)//g
    /^  "run": /d; /<property name="(command|started|jobs)" /d' "$1"
}

# junit_valid XML: the JUnit report holds to the common (Ant) JUnit schema, and junitparser,
# as CI tools read it, finds each suite's counts in it.
junit_valid() {
  /usr/bin/python3 - "$(dirname "${BASH_SOURCE[0]}")/junit.xsd" "$1" <<'EOF' ||
import sys, junitparser
from lxml import etree
schema = etree.XMLSchema(etree.parse(sys.argv[1]))
if not schema.validate(etree.parse(sys.argv[2])):
    sys.exit(str(schema.error_log))
for suite in junitparser.JUnitXml.fromfile(sys.argv[2]):
    cases = list(suite)
    assert suite.tests == len(cases), suite.name
    failed = sum(any(isinstance(r, junitparser.Failure) for r in c.result) for c in cases)
    skipped = sum(any(isinstance(r, junitparser.Skipped) for r in c.result) for c in cases)
    assert (suite.failures, suite.skipped, suite.errors) == (failed, skipped, 0), suite.name
EOF
    fail "$1 does not hold to the JUnit schema"
}

# valid JSON: the report holds to the schema installed beside the checker, and its totals
# count its records.
valid() {
  /usr/bin/python3 - "$(dirname "$checker")/../share/tiny-suite/report.schema.json" "$1" <<'EOF' ||
import json, sys, jsonschema
schema, report = (json.load(open(path)) for path in sys.argv[1:])
jsonschema.Draft202012Validator.check_schema(schema)
jsonschema.Draft202012Validator(schema).validate(report)
totals, cases = report["totals"], report["cases"]
for state in "passed", "failed", "not_run":
    assert totals[state] == sum(c["state"] == state for c in cases), (state, totals)
assert totals["cases"] == len(cases), totals
EOF
    fail "$1 does not hold to the report's schema"
}

# What the Python checks of a report begin with: bytes_of(OBJECT), the bytes a report's
# byte string holds, and stands_for(OBJECT, WHOLE), whether it is WHOLE or, cut, the
# start of it with WHOLE's length and SHA-256.
read_bytes='
import base64, hashlib, json, sys
def bytes_of(b):
    kept = b["text"].encode() if "text" in b else base64.b64decode(b["base64"], validate=True)
    assert len(kept) == b.get("kept", b["bytes"]), b
    return kept
def stands_for(b, whole):
    if b["bytes"] != len(whole):
        return False
    if "kept" in b:
        return hashlib.sha256(whole).hexdigest() == b["sha256"] and bytes_of(b) == whole[:b["kept"]]
    return bytes_of(b) == whole
'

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
--only=integer-reader:no_such_case|--only: integer-reader has no case 'no_such_case' (--list --only integer-reader lists its cases)
--only integer-reader:exits_7|--only: integer-reader has no case 'exits_7': exits_7 is a case of argument-echo and remainder-64
--only integer-reader:random_0|--only: integer-reader has no case 'random_0': random_0 is a case of bounded-line-reader
--only loop-sum:random_1|--only: loop-sum has no case 'random_1': random_1 is a case of whole-line-reader
--only integer-reader:random_5 --random-cases 0|'random_5': there are no random cases with --random-cases 0
--only integer-reader:random_5 --random-cases 1|'random_5': only random_0 exists with --random-cases 1
--only integer-reader:random_5 --random-cases 5|'random_5': only random_0 to random_4 exist with --random-cases 5
--only integer-reader:random_7 --random-cases 5|'random_7': random_7 is a case of whole-line-reader, and only random_0 to random_4 exist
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
--only nope|--only: no program 'nope' (the programs: bounded-line-reader, integer-reader, whole-line-reader,
--seed 1 --seed 1|--seed is given more than once
-j 2 --jobs=3|--jobs is given more than once
--json $work/a.json --json $work/b.json|--json is given more than once
--junit $work/same --json $work/same|--junit and --json name the same file
--junit - --json $work/stdout-link|--junit and --json name the same file
--json $work/new.json --facts $work/../$(basename "$work")/new.json|--json and --facts name the same file
--max-failures 0|--max-failures takes a whole number from 1 to
EOF
}

case $case in
passes)
  expect 0 " 0 failed" --programs "$programs" --random-cases 90 --junit "$work/report.xml"
  grep -Eq '^  <testsuite name="random" .* tests="90" failures="0" errors="0" skipped="0" time="[0-9.]+">$' \
    "$work/report.xml" || fail "no JUnit report"
  junit_valid "$work/report.xml"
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
# One rule of the verdict each, broken by a program that keeps every other, at the
# nearest miss: the status in full (not modulo 128), a signal whose number is the status
# expected, output and standard error to the byte and at the cap, the bytes taken, and
# each kind of standard input and output as it is made (each fake tells it from its
# descriptor).
status-off-by-128) breaks remainder-64 'exit 135' 'exits_7: exit status 135, expected 7' ;;
signal-numbered-as-status) breaks remainder-64 'kill -BUS $$' 'exits_7: killed by signal 7 (Bus error)' ;;
cannot-start)
  fake loop-sum ''
  echo '#!/nonexistent-tiny-suite-interpreter' >"$work/bin/loop-sum"
  fails_only loop-sum 'exits_45: could not be started: No such file or directory'
  ;;
output-where-none) breaks idle-worker 'printf x' 'exits_0: standard output "x", expected ""' ;;
output-one-byte-more)
  breaks done-notice 'printf "done\n." 2>/dev/null; exit 0' "$(printf '%s: standard output "done\\n.", expected "done\\n"\n' \
    writes_done never_reads_stdin stdin_closed)"
  ;;
output-one-byte-other)
  breaks first-value-print 'printf "73\n" 2>/dev/null; exit 0' "$(printf '%s: standard output "73\\n", expected "72\\n"\n' \
    writes_72 never_reads_stdin stdin_closed)"
  ;;
output-at-the-cap)
  breaks idle-worker 'head -c 1048576 /dev/zero | tr "\0" a' \
    "exits_0: standard output \"$(printf 'a%.0s' $(seq 60))\"... (1048576 bytes), expected \"\""
  ;;
output-past-the-cap) breaks idle-worker 'head -c 1048577 /dev/zero' 'exits_0: wrote more than 1048576 bytes to standard output' ;;
ended-with-what-it-started)
  # Ended at the cap before it exited: a process it started, even out of its session, is
  # ended with it, not left after an exit there never was.
  breaks idle-worker 'setsid sleep 600 & exec head -c 1048577 /dev/zero' \
    'exits_0: wrote more than 1048576 bytes to standard output'
  ;;
error-one-byte) breaks idle-worker 'printf x >&2' 'exits_0: wrote "x" to standard error' ;;
error-past-the-cap) breaks idle-worker 'head -c 1048577 /dev/zero >&2' 'exits_0: wrote more than 1048576 bytes to standard error' ;;
taken-where-none)
  # shellcheck disable=SC2016 # expanded by the fake
  breaks four-value-report 'dd bs=1 count=1 of=/dev/null status=none 2>/dev/null; exec "$real"' \
    'never_reads_stdin: took 1 bytes of input, expected 0'
  ;;
taken-one-more)
  # From a file and a terminal; from the non-blocking pipe there is nothing more to take.
  # shellcheck disable=SC2016 # expanded by the fake
  breaks integer-reader '"$real"; status=$?; dd bs=1 count=1 of=/dev/null status=none 2>/dev/null; exit $status' \
    "$(printf '%s\n' 'newline_left_in_stream: took 2 bytes of input, expected 1' \
      'terminal_line_taken_whole: took 13 bytes of input, expected 12')" \
    --only integer-reader:newline_left_in_stream,integer-reader:terminal_line_taken_whole,integer-reader:non_blocking_no_data_ready
  ;;
stdin-file) breaks argument-echo "$(kind_of_stream 0 '-f STDIN')" 'exits_7: exit status 8, expected 7' ;;
stdin-pipe)
  breaks integer-reader "$(kind_of_stream 0 '-p STDIN && !(fcntl(STDIN, F_GETFL, 0) & O_NONBLOCK)')" \
    'pipe: exit status 147, expected 146'
  ;;
stdin-non-blocking-pipe)
  breaks integer-reader "$(kind_of_stream 0 '-p STDIN && fcntl(STDIN, F_GETFL, 0) & O_NONBLOCK')" \
    'non_blocking_no_data_ready: exit status 147, expected 146'
  ;;
stdin-terminal) breaks integer-reader "$(kind_of_stream 0 '-t STDIN')" 'terminal_line_taken_whole: exit status 147, expected 146' ;;
stdin-dev-null)
  # st_rdev 1:3, /dev/null's
  breaks integer-reader "$(kind_of_stream 0 '-c STDIN && (stat STDIN)[6] == 259')" 'dev_null: exit status 105, expected 104'
  ;;
stdin-closed) breaks integer-reader "$(kind_of_stream 0 closed)" 'stdin_closed: exit status 105, expected 104' ;;
stdin-directory) breaks integer-reader "$(kind_of_stream 0 '-d STDIN')" 'stdin_directory: exit status 105, expected 104' ;;
stdout-captured)
  breaks four-value-report "$(kind_of_stream 1 '-p STDOUT')" "$(printf '%s: exit status 1, expected 0\n' \
    writes_its_line never_reads_stdin stdin_closed)"
  ;;
stdout-closed) breaks integer-reader "$(kind_of_stream 1 closed)" 'stdout_closed: exit status 110, expected 109' ;;
stdout-full)
  # st_rdev 1:7, /dev/full's
  breaks four-value-report "$(kind_of_stream 1 '-c STDOUT && (stat STDOUT)[6] == 263')" 'stdout_full: exit status 1, expected 0'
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
    valid "$work/$jobs.json"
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
  valid "$work/report.json"
  listed=$("$checker" --random-cases=30 --list | wc -l)
  python3 -c "$read_bytes"'
report = json.load(open(sys.argv[1]))
totals, cases = report["totals"], report["cases"]
assert "%d passed, %d failed" % (totals["passed"], totals["failed"]) == sys.argv[2], totals
assert totals["cases"] == len(cases) == int(sys.argv[3]), len(cases)
wrong = next(c for c in cases if c["program"] == "remainder-64")
assert wrong["expected"]["status"] == 7 and wrong["got"]["status"] == 3 and wrong["state"] == "failed", wrong
assert wrong["failure"].startswith("remainder-64, case exits_7: exit status 3, expected 7"), wrong
reader = next(c for c in cases if c["case"] == "line_of_10")
assert bytes_of(reader["input"]) == b"0123456789\nnext\n" and "text" in reader["input"], reader
assert bytes_of(reader["got"]["output"]) == b"\x1b[1m\xff\x00<&>\n" and "base64" in reader["got"]["output"], reader
assert not reader["passed"] and reader["state"] == "failed", reader
' "$work/report.json" "$(tail -n 1 "$work/out")" "$listed" || fail "the JSON report does not hold the run"
  # Each element's counts are what it holds, written whole with no room left around them.
  xpath() { xmllint --xpath "$1" "$work/report.xml"; }
  junit_valid "$work/report.xml"
  for element in '/testsuites/testsuite[1]' '/testsuites/testsuite[2]'; do
    for count in testcase:tests failure:failures skipped:skipped error:errors; do
      [ "$(xpath "count($element//${count%:*})")" = "$(xpath "string($element/@${count#*:})")" ] ||
        fail "the JUnit report's ${count#*:} of $element are not what it holds"
    done
  done
  ! grep -Eq '" +/?>' "$work/report.xml" || fail "the JUnit report has blanks before the end of a tag"
  ;;
report-targets)
  # A report onto a FIFO or a device node is written through it, never put in its place;
  # "-" is standard output, the run's lines then on standard error; a socket is refused.
  mkfifo "$work/fifo"
  cat "$work/fifo" >"$work/from-fifo" &
  reader=$!
  echo "$reader" >>"$pids"
  run --programs "$programs" --random-cases 0 --json "$work/fifo"
  [ -p "$work/fifo" ] || fail "the FIFO was replaced"
  wait "$reader"
  [ "$got" = 0 ] || fail "onto a FIFO: exit status $got, not 0"
  valid "$work/from-fifo"
  if mknod "$work/null" c 1 3 2>/dev/null; then
    run --programs "$programs" --random-cases 0 --junit "$work/null" --json "$work/null-too"
    [ "$got" = 0 ] || fail "onto a device node: exit status $got, not 0"
    [ -c "$work/null" ] || fail "the device node was replaced"
  fi
  run --programs "$programs" --random-cases 0 --json -
  [ "$got" = 0 ] || fail "onto -: exit status $got, not 0"
  valid "$work/out"
  [ "$(tail -n 1 "$work/err")" = "93 passed, 0 failed" ] || fail "the run's lines are not on standard error"
  expect 2 "only one report can go to standard output (-)" --json - --junit -
  python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$work/socket"
  expect 2 "cannot write a report to $work/socket: it is a socket" --json "$work/socket"
  [ -S "$work/socket" ] || fail "the socket was replaced"
  ;;
report-killed)
  # A run killed while it writes its reports leaves nothing of them behind; the report it
  # was to replace stays as it was.
  echo earlier >"$work/r.json"
  "$checker" --programs "$programs" -j 1 --json "$work/r.json" --junit "$work/r.xml" >/dev/null 2>&1 &
  checking=$!
  sleep 1
  kill -KILL "$checking"
  wait "$checking" 2>/dev/null
  left=$(find "$work" -maxdepth 1 -name '.r.*')
  [ -z "$left" ] || fail "a killed run left $left"
  [ "$(cat "$work/r.json")" = earlier ] || fail "the earlier report was touched"
  [ ! -e "$work/r.xml" ] || fail "a report was put in place unfinished"
  ;;
report-reader-gone)
  # A report's reader that leaves early, of standard output or of a FIFO, ends the run as
  # it ends any filter: killed by SIGPIPE, no fault told. The report, of hundreds of KiB, is
  # more than a pipe holds, so the writer finds the reader gone.
  mkfifo "$work/fifo"
  for target in - "$work/fifo"; do
    if [ "$target" = - ]; then
      "$checker" --programs "$programs" --random-cases 0 --full-report --json - 2>"$work/err" | head -c 100 >/dev/null
      got=${PIPESTATUS[0]}
    else
      head -c 100 "$target" >/dev/null &
      echo $! >>"$pids"
      run --programs "$programs" --random-cases 0 --full-report --json "$target" >/dev/null
    fi
    [ "$got" = $((128 + $(kill -l PIPE))) ] || fail "$target: exit status $got, not killed by SIGPIPE"
    ! grep -q '^tiny-suite-check: ' "$work/err" || fail "$target: $(cat "$work/err")"
  done
  ;;
report-leftovers)
  # Where the file system has no unnamed files, a named one stands in beside the report,
  # locked while it lives. A live run's is left alone; a killed run's is swept by the next
  # report of the name there, and nothing else: not another name, another form, a file
  # that is not regular or not the user's, or one locked.
  export TINY_SUITE_CHECK_TEST_NO_TMPFILE=1
  temporaries() { find "$work" -maxdepth 1 -name '.r.json.tiny-suite-??????'; }
  run --programs "$programs" --random-cases 30 --json "$work/r.json" --junit "$work/r.xml"
  [ "$got" = 0 ] || fail "exit status $got, not 0"
  well_formed "$work/r.xml" "$work/r.json"
  valid "$work/r.json"
  [ -z "$(find "$work" -maxdepth 1 -name '.r.*')" ] || fail "a complete run left $(find "$work" -maxdepth 1 -name '.r.*')"
  fake idle-worker 'exec sleep 600'
  "$checker" --programs "$work/bin" --only idle-worker --timeout 3600 --json "$work/r.json" >/dev/null 2>&1 &
  checking=$!
  echo "$checking" >>"$pids"
  for _ in $(seq 400); do [ -n "$(temporaries)" ] && break; sleep 0.05; done
  left=$(temporaries)
  [ -n "$left" ] || fail "no named temporary report"
  run --programs "$programs" --random-cases 0 --only integer-reader --json "$work/r.json"
  [ "$got" = 0 ] || fail "beside a live run: exit status $got, not 0"
  [ -e "$left" ] || fail "a live run's temporary report was swept"
  kill -KILL "$checking"
  wait "$checking" 2>/dev/null
  [ -e "$left" ] || fail "the killed run left nothing: the row tests nothing"
  kept=(.r.json.backup .r.json.tiny-suite-locked .r.json.tiny-suite-seven77 .r.json.tiny-suite-five5
    .r.json.tiny-suite-a-b_cd .r.jsonX.tiny-suite-abcdef .x.r.json.tiny-suite-abcdef .r.tiny-suite-abcdef)
  for name in "${kept[@]}"; do echo mine >"$work/$name"; done
  # A live run's lock is a record lock of its process: another process holds this one.
  /usr/bin/python3 -c 'import fcntl, sys, time
locked = open(sys.argv[1], "r+")
fcntl.lockf(locked, fcntl.LOCK_EX)
print("held", flush=True)
time.sleep(600)' "$work/.r.json.tiny-suite-locked" >"$work/held" &
  echo "$!" >>"$pids"
  for _ in $(seq 200); do [ -s "$work/held" ] && break; sleep 0.05; done
  [ -s "$work/held" ] || fail "cannot lock a file"
  mkdir "$work/.r.json.tiny-suite-folder"
  ln -s r.abcdef "$work/.r.json.tiny-suite-link12"
  mkfifo "$work/.r.json.tiny-suite-fifo12"
  kept+=(.r.json.tiny-suite-folder .r.json.tiny-suite-link12 .r.json.tiny-suite-fifo12)
  if echo theirs >"$work/.r.json.tiny-suite-nobody" && chown nobody "$work/.r.json.tiny-suite-nobody" 2>/dev/null; then
    kept+=(.r.json.tiny-suite-nobody)
  fi
  unset TINY_SUITE_CHECK_TEST_NO_TMPFILE # swept as well where the report needs no named file
  run --programs "$programs" --random-cases 0 --only integer-reader --json "$work/r.json"
  [ "$got" = 0 ] || fail "after a killed run: exit status $got, not 0"
  valid "$work/r.json"
  [ ! -e "$left" ] || fail "the killed run's temporary report was not swept"
  for name in "${kept[@]}"; do
    [ -e "$work/$name" ] || [ -L "$work/$name" ] || fail "$name was swept"
  done
  ;;
shape-reports)
  # loop-sum built at -O2: it behaves as defined, but main returns 45 itself.
  fake loop-sum 'exit 45'
  rm "$work/bin/loop-sum"
  printf '%s\n' 'extern "C" int sum_below(int bound) { int t = 0; for (int i = 0; i < bound; ++i) t += i; return t; }' \
    'int main() { return sum_below(10); }' | c++ -O2 -x c++ - -o "$work/bin/loop-sum" || fail "cannot build loop-sum"
  run --programs "$work/bin" --random-cases 0 --shape --json "$work/report.json" --junit "$work/report.xml" \
    --facts "$work/facts.json"
  [ "$got" = 1 ] || fail "exit status $got, not 1"
  grep -qxF 'FAIL loop-sum, case shape.main: main makes no call (it returns 45 itself), expected one call of sum_below' \
    "$work/out" || fail "no line for loop-sum's main"
  well_formed "$work/report.xml" "$work/report.json"
  valid "$work/report.json"
  /usr/bin/python3 - "$(dirname "$checker")/../share/tiny-suite/facts.schema.json" "$work/facts.json" <<'EOF' ||
import json, sys, jsonschema
schema, facts = (json.load(open(path)) for path in sys.argv[1:])
jsonschema.Draft202012Validator(schema).validate(facts)
programs = [p["program"] for p in facts["programs"]]
assert len(programs) == len(set(programs)) > 1 and "loop-sum" in programs, programs
EOF
    fail "the facts do not hold to their schema"
  # Under a launcher other than qemu-user the traced run is not made: not run, and no failure.
  run --programs "$programs" --random-cases 0 --only loop-sum:shape.entries,recursive-sum:shape.entries \
    --json "$work/launched.json" -- env --
  [ "$got" = 0 ] || fail "exit status $got, not 0"
  grep -qxF 'SKIP recursive-sum, case shape.entries: not counted under the launcher "env": entries are counted natively, under ptrace, or under qemu-user, through its gdb stub' "$work/out" || fail "no SKIP line"
  tail -n 1 "$work/out" | grep -qxF '0 passed, 0 failed, 2 not run' || fail "the closing line does not count what was not run"
  valid "$work/launched.json"
  ;;
junit-counts)
  # Each JUnit count against the run it must tell of: a case passed, one failed and one
  # not run (the traced run is not made under env) in each place they are counted.
  fake remainder-64 'exit 3'
  run --programs "$work/bin" --random-cases 0 --shape --junit "$work/report.xml" \
    --only remainder-64:exits_7,integer-reader:zero,integer-reader:sum_0,loop-sum:shape.entries -- env --
  [ "$got" = 1 ] || fail "exit status $got, not 1"
  [ "$(tail -n 1 "$work/out")" = "2 passed, 1 failed, 1 not run" ] || fail "not the run expected"
  diff <(grep -Eo '^ *<testsuite .* tests="[0-9]+" failures="[0-9]+" errors="[0-9]+" skipped="[0-9]+"' "$work/report.xml" |
    sed -E 's/ (package|id|timestamp|hostname)="[^"]*"//g') - <<'EOF' || fail "the JUnit counts are not the run's"
  <testsuite name="table" tests="3" failures="1" errors="0" skipped="0"
  <testsuite name="shape" tests="1" failures="0" errors="0" skipped="1"
EOF
  junit_valid "$work/report.xml"

  ;;
seeds)
  # One seed gives the same random inputs every time, another seed others; the report
  # names the seed.
  for seed in 1 1 2; do
    run --programs "$programs" --random-cases 30 --seed "$seed" --json "$work/$seed.json" >/dev/null
    [ "$got" = 0 ] || fail "--seed $seed: exit status $got, not 0"
    python3 -c 'import json, sys
report = json.load(open(sys.argv[1]))
assert report["seed"] == int(sys.argv[2]), report["seed"]
for c in report["cases"]:
    if c["group"] == "random":
        print(c["program"], c["case"], c["input"])' "$work/$seed.json" "$seed" >>"$work/inputs.$seed" ||
      fail "--seed $seed: the report does not hold the seed"
  done
  [ "$(wc -l <"$work/inputs.2")" = 30 ] || fail "not 30 random cases"
  [ "$(sort -u "$work/inputs.1" | wc -l)" = 30 ] || fail "one seed gave other inputs the second time"
  # Lines of a few bytes may come out the same; most may not.
  (($(comm -12 <(sort -u "$work/inputs.1") <(sort "$work/inputs.2") | wc -l) < 10)) || fail "two seeds gave the same inputs"
  ;;
odd-bytes)
  # A folder name with an escape byte and 0xFF, programs that write random bytes: the
  # JSON report gives back every byte of them, the other reports only valid text.
  folder=$work/$'odd\033\377<&>"name'
  # The bytes beside the programs, which an isolated program sees, as it sees nothing else of the test's.
  mkdir -p "$folder"
  head -c 3000 /dev/urandom >"$folder/out.bytes"
  head -c 200 /dev/urandom >"$folder/err.bytes"
  # Text that is well-formed UTF-8 holding every control character, and what JSON escapes.
  python3 -c 'import sys; sys.stdout.buffer.write(bytes(range(32)) + "\x7f\"\\/ é\u2028".encode() +
                  "".join(map(chr, range(0x80, 0xa0))).encode())' >"$folder/control.bytes"
  # shellcheck disable=SC2016 # expanded by the fakes
  fake remainder-64 'cat "$(dirname "$0")/out.bytes"; exit 3' "$folder"
  # shellcheck disable=SC2016
  fake integer-reader 'cat "$(dirname "$0")/err.bytes" >&2; exit 104' "$folder"
  # shellcheck disable=SC2016
  fake done-notice 'cat "$(dirname "$0")/control.bytes"' "$folder"
  run --programs "$folder" --random-cases 30 --junit "$work/report.xml" --json "$work/report.json"
  [ "$got" = 1 ] || fail "exit status $got, not 1"
  well_formed "$work/report.xml" "$work/report.json"
  valid "$work/report.json"
  python3 -c "$read_bytes"'
report = json.load(open(sys.argv[1]))
folder, out, err = sys.argv[2].encode("utf-8", "surrogateescape"), open(sys.argv[3], "rb").read(), open(sys.argv[4], "rb").read()
assert stands_for(report["programs"], folder), report["programs"]
writer = next(c for c in report["cases"] if c["program"] == "remainder-64")
assert stands_for(writer["got"]["output"], out), writer
reader = next(c for c in report["cases"] if c["program"] == "integer-reader" and c["case"] == "zero")
assert stands_for(reader["got"]["error"], err), reader
control = open(sys.argv[5], "rb").read()
notice = next(c for c in report["cases"] if c["program"] == "done-notice" and c["case"] == "writes_done")
assert "text" in notice["got"]["output"] and stands_for(notice["got"]["output"], control), notice
' "$work/report.json" "$folder" "$folder/out.bytes" "$folder/err.bytes" "$folder/control.bytes" ||
    fail "the JSON report does not give back the bytes"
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
  expect 2 "in $work/two, missing: loop-sum" --programs "$work/two" --only loop-sum
  ;;
list)
  # What --list prints is what a run takes, in its order.
  run --list --only integer-reader,remainder-64:exits_7 --random-cases 10
  [ "$got" = 0 ] || fail "--list: exit status $got"
  [ "$(sed -n '1p;$p' "$work/out" | tr '\n' ' ')" = "integer-reader zero integer-reader random_8 " ] ||
    fail "--list does not start with the table and end with the last random case"
  mv "$work/out" "$work/list"
  # The programs in the README's order, which is the registry's.
  # shellcheck disable=SC2016 # the backquotes are the README's
  diff <(sed -n '/^| Program |/,/^$/s/^| `\([a-z0-9-]*\)` | .*/\1/p' "$(dirname "${BASH_SOURCE[0]}")/../README.md") \
    <("$checker" --list --random-cases 0 | cut -d ' ' -f 1 | uniq) || fail "--list does not follow the README's order"
  run --programs "$programs" --only integer-reader,remainder-64:exits_7 --random-cases 10 --json "$work/report.json"
  python3 -c 'import json, sys; [print(c["program"], c["case"]) for c in json.load(open(sys.argv[1]))["cases"]]' \
    "$work/report.json" | diff "$work/list" - || fail "--list does not list the cases a run takes"
  ;;
keep-inputs-full)
  # A folder with room for one kept input: the run stops with its one line, and what it
  # kept is whole, none cut short by the full disk, and no temporary file is left, with
  # unnamed temporary files and with the named ones of a file system that has none.
  unshare --user --map-root-user --mount true 2>/dev/null || exit 77
  fake whole-line-reader 'exit 9'
  run --programs "$work/bin" --isolation off --random-cases 30 --only whole-line-reader --keep-inputs "$work/all"
  [ "$got" = 1 ] || fail "exit status $got, not 1"
  mkdir "$work/small"
  for named in 0 1; do
    # The small folder is there only inside the namespace: what it kept is looked at there.
    # shellcheck disable=SC2016 # expanded by the inner shell
    TINY_SUITE_CHECK_TEST_NO_TMPFILE=$named unshare --user --map-root-user --mount bash -c '
      mount -t tmpfs -o size=4k none "$1/small" || exit 3
      "${@:2}" --keep-inputs "$1/small" >"$1/out" 2>"$1/err"
      echo $? >"$1/status"
      for kept in "$1"/small/*; do
        [ ! -e "$kept" ] || cmp -s "$kept" "$1/all/${kept##*/}" || echo "${kept##*/}"
      done >"$1/cut"
      find "$1/small" -mindepth 1 -name ".*" >"$1/temporaries"' _ "$work" "$checker" --programs "$work/bin" \
      --isolation off --random-cases 30 --only whole-line-reader || fail "cannot make a small folder in a namespace of its own"
    [ "$(cat "$work/status")" = 2 ] || fail "named $named: exit status $(cat "$work/status") on a full disk, not 2"
    grep -q "No space left on device" "$work/err" || fail "named $named: no word of the full disk"
    [ ! -s "$work/cut" ] || fail "named $named: kept cut short: $(cat "$work/cut")"
    [ ! -s "$work/temporaries" ] || fail "named $named: left $(cat "$work/temporaries")"
  done
  ;;
keep-inputs)
  # One file for each failing case whose standard input holds its input, named in its
  # record with the command that runs it again; none for one whose standard input is
  # closed, /dev/null or a folder.
  fake whole-line-reader 'head -c 99 >/dev/null'
  expect 1 "whole-line-reader, case line_of_10:" --programs "$work/bin" --random-cases 0 --keep-inputs "$work/inputs" \
    --json "$work/report.json"
  valid "$work/report.json"
  printf '0123456789\nnext\n' | cmp - "$work/inputs/whole-line-reader.line_of_10.input" || fail "the input kept is not the case's"
  python3 -c 'import json, os, sys
report, folder, bin = json.load(open(sys.argv[1])), sys.argv[2], sys.argv[3]
failed = [c for c in report["cases"] if c["state"] == "failed"]
kept = [c for c in failed if "input" in c]
assert len(kept) < len(failed), "every failing case holds an input"
for c in failed:
    name = c["program"] + "." + c["case"] + ".input"
    assert c["replay"] == ["tiny-suite-check", "--programs", bin, "--only", c["program"] + ":" + c["case"]], c["replay"]
    assert ("kept_input" in c) == ("input" in c), c
    if "input" in c:
        assert c["kept_input"]["text"] == folder + "/" + name, c
assert sorted(os.listdir(folder)) == sorted(c["program"] + "." + c["case"] + ".input" for c in kept)
' "$work/report.json" "$work/inputs" "$work/bin" || fail "not one input kept per failing case that has one, told in its record"
  ;;
max-failures)
  # The first N failures in case order, whatever -j; the rest not run, in the reports too.
  two_wrong
  for jobs in 1 16; do
    run --programs "$work/bin" --random-cases 150 -j "$jobs" --max-failures 3 --json "$work/$jobs.json" --junit "$work/$jobs.xml"
    [ "$got" = 1 ] || fail "-j $jobs: exit status $got, not 1"
    mv "$work/out" "$work/$jobs.out"
    valid "$work/$jobs.json"
    junit_valid "$work/$jobs.xml"
  done
  diff "$work/1.out" "$work/16.out" || fail "the lines differ between -j 1 and -j 16"
  [ "$(grep -c '^FAIL ' "$work/1.out")" = 3 ] || fail "not 3 failures"
  total=$("$checker" --list --random-cases 150 | wc -l)
  last=$(tail -n 1 "$work/1.out")
  [[ "$last" =~ ^([0-9]+)\ passed,\ 3\ failed,\ ([0-9]+)\ not\ run$ ]] || fail "no count of the cases not run: $last"
  ((BASH_REMATCH[1] + 3 + BASH_REMATCH[2] == total && BASH_REMATCH[2] > 0)) || fail "the counts are not every case's"
  diff <(timeless "$work/1.json") <(timeless "$work/16.json") || fail "the JSON reports differ"
  ;;
report-unwritable)
  # A report that cannot be written once the run is over leaves the run's own closing
  # line, then one line of why, and status 2: a full device of the test's own.
  if mknod "$work/full" c 1 7 2>/dev/null; then
    run --programs "$programs" --random-cases 0 --json "$work/full"
    [ "$got" = 2 ] || fail "exit status $got, not 2"
    [ "$(tail -n 1 "$work/out")" = "93 passed, 0 failed" ] || fail "no closing line before the fault"
    [ "$(cat "$work/err")" = "tiny-suite-check: cannot write $work/full: No space left on device" ] ||
      fail "not the one line of the fault"
  fi
  ;;
reader-gone)
  # A reader of the run's lines that leaves (head) ends the run as it ends any filter:
  # killed by SIGPIPE, and nothing said of it.
  "$checker" --programs "$programs" --random-cases 30 2>"$work/err" | head -n 1 >"$work/out"
  got=${PIPESTATUS[0]}
  [ "$got" = $((128 + $(kill -l PIPE))) ] || fail "exit status $got, not killed by SIGPIPE"
  [ ! -s "$work/err" ] || fail "standard error: $(cat "$work/err")"
  grep -q '^checking the programs in ' "$work/out" || fail "not the first line"
  ;;
small-report)
  # A passing case keeps its sizes and digests, not its bytes: a default run's report stays
  # small; --full-report keeps every byte, and the digests are of those bytes.
  run --programs "$programs" --json "$work/short.json"
  [ "$got" = 0 ] || fail "exit status $got, not 0"
  valid "$work/short.json"
  size=$(stat -c %s "$work/short.json")
  ((size < 5000000)) || fail "a default run's report is $size bytes"
  run --programs "$programs" --random-cases 300 --json "$work/short.json"
  run --programs "$programs" --random-cases 300 --full-report --json "$work/full.json"
  valid "$work/full.json"
  python3 -c "$read_bytes"'
short, full = (json.load(open(path))["cases"] for path in sys.argv[1:3])
digests = 0
for s, f in zip(short, full):
    assert (s["program"], s["case"]) == (f["program"], f["case"])
    if "input" in s and "text" not in s["input"] and "base64" not in s["input"]:
        assert s["input"]["bytes"] == f["input"]["bytes"] and s["input"]["bytes"] > 64, s["case"]
        if "kept" not in f["input"]:
            assert hashlib.sha256(bytes_of(f["input"])).hexdigest() == s["input"]["sha256"], s["case"]
            digests += 1
    elif "input" in s:
        assert s["input"] == f["input"] and s["input"]["bytes"] <= 64, s["case"]
assert digests > 100, digests
' "$work/short.json" "$work/full.json" || fail "the short records do not stand for the full ones"
  ;;
whole-inputs)
  # Every failing case's input, as --keep-inputs writes it whole, is in the JSON report:
  # whole up to its threshold (a random line of 49578 bytes among them), cut with its
  # length and SHA-256 beyond.
  fake whole-line-reader 'head -c 99 >/dev/null'
  run --programs "$work/bin" --only whole-line-reader --random-cases 30 --keep-inputs "$work/inputs" --json "$work/report.json" >/dev/null
  [ "$got" = 1 ] || fail "exit status $got, not 1"
  valid "$work/report.json"
  python3 -c "$read_bytes"'
report, folder = json.load(open(sys.argv[1])), sys.argv[2]
whole = cut = 0
for c in report["cases"]:
    if c["state"] == "failed" and "input" in c:
        kept = open(folder + "/" + c["program"] + "." + c["case"] + ".input", "rb").read()
        assert stands_for(c["input"], kept), c["case"]
        whole += "kept" not in c["input"] and len(kept) > 20000
        cut += "kept" in c["input"]
assert whole > 0 and cut > 0, (whole, cut)
' "$work/report.json" "$work/inputs" || fail "the JSON report does not hold the inputs kept"
  ;;
bad-usage)
  echo "an earlier report" >"$work/keep.xml"
  ln -s out "$work/stdout-link" # run's standard output, as a report path
  while IFS='|' read -r words text; do
    args=()
    eval "args=($words)"
    # Each option once: a row that gives --programs or --junit itself goes without ours.
    mine=(--programs "$programs")
    [[ " $words " != *" --programs"* ]] || mine=()
    [[ " $words " == *" --junit"* ]] || mine+=(--junit "$work/keep.xml")
    run "${mine[@]}" "${args[@]}"
    [ "$got" = 2 ] || fail "$words: exit status $got, not 2"
    [ ! -s "$work/out" ] || fail "$words: bad usage, but something ran"
    [ "$(wc -l <"$work/err")" = 1 ] || fail "$words: bad usage takes more than one line"
    grep -qF -- "$text" "$work/err" || fail "$words: no '$text' on standard error"
    [ "$(cat "$work/keep.xml")" = "an earlier report" ] || fail "$words: the earlier report was touched"
    [ "$(find "$work" -maxdepth 1 -name '.keep.xml.*' | wc -l)" = 0 ] || fail "$words: a temporary report is left"
  done < <(bad_usage_rows)
  ;;
interrupted)
  # A signal in the middle of a case ends it and the checker, which dies by the same signal
  # once it has said how far the run got and written the reports of the cases that ran,
  # marked as cut short. The sleeper is found by its environment: an isolated one can write
  # no file to tell of it.
  marker=tiny-suite-sleeper-$$
  sleepers() { grep -lsz "^TINY_SUITE_SLEEPER=$marker\$" /proc/[0-9]*/environ | cut -d/ -f3 | tr '\n' ' '; }
  fake idle-worker "TINY_SUITE_SLEEPER=$marker exec sleep 600"
  echo "an earlier report" >"$work/keep.xml"
  set -m # background jobs keep SIGINT, as they would from a terminal
  for signal in TERM INT HUP; do
    "$checker" --programs "$work/bin" --random-cases 0 --junit "$work/keep.xml" --json "$work/cut.json" \
      >"$work/out" 2>"$work/err" &
    checker_pid=$!
    # A busy machine may take a while to set up the isolated workers.
    for _ in $(seq 400); do [ -n "$(sleepers)" ] && break; sleep 0.05; done
    [ -n "$(sleepers)" ] || fail "the sleeper never started"
    began=$(monotonic_us)
    kill -"$signal" "$checker_pid"
    wait "$checker_pid"
    got=$?
    took=$(($(monotonic_us) - began))
    cat "$work/out" "$work/err"
    [ "$got" = $((128 + $(kill -l "$signal"))) ] || fail "SIG$signal: exit status $got"
    # Well within the 30 s time limit the sleeper would otherwise hold the run for.
    ((took < 5000000)) || fail "SIG$signal: took $((took / 1000)) ms to stop"
    [ -z "$(sleepers)" ] || fail "SIG$signal: processes $(sleepers)outlived the run"
    # Results come in case order: those that ran are cases before idle-worker's, all of them
    # but any another worker still had under way when the signal came (a busy machine).
    before=$("$checker" --list --random-cases 0 | sed '/^idle-worker /,$d' | wc -l)
    if ! [[ $(tail -n 1 "$work/out") =~ ^interrupted\ after\ ([0-9]+)\ cases:\ ([0-9]+)\ passed,\ 0\ failed$ ]] ||
      [ "${BASH_REMATCH[1]}" != "${BASH_REMATCH[2]}" ] || [ "${BASH_REMATCH[1]}" -gt "$before" ]; then
      fail "SIG$signal: no closing line of the cases that ran"
    fi
    ran=${BASH_REMATCH[1]}
    junit_valid "$work/keep.xml"
    valid "$work/cut.json"
    [ "$(xmllint --xpath 'string(//testsuite[1]/properties/property[@name="interrupted"]/@value)' "$work/keep.xml")" = "SIG$signal" ] ||
      fail "SIG$signal: the JUnit report is not marked as cut short"
    python3 -c 'import json, sys
report = json.load(open(sys.argv[1]))
assert report["totals"]["interrupted"] == sys.argv[2] and report["totals"]["cases"] == int(sys.argv[3]), report["totals"]
' "$work/cut.json" "SIG$signal" "$ran" || fail "SIG$signal: the JSON report is not of the cases that ran, cut short"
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
missing-folder) expect 2 "no folder $work/nowhere: No such file or directory" --programs "$work/nowhere" ;;
default-folder)
  # A copy of the checker with no programs beside it says where it looked and why there.
  mkdir -p "$work/copy/bin"
  cp "$checker" "$work/copy/bin/"
  default="(the default: ../libexec/tiny-suite from the folder holding tiny-suite-check; give another with --programs DIR)"
  checker=$work/copy/bin/tiny-suite-check
  expect 2 "no folder $work/copy/libexec/tiny-suite: No such file or directory $default"
  mkdir -p "$work/copy/libexec/tiny-suite"
  expect 2 "in $work/copy/libexec/tiny-suite, missing: loop-sum $default" --only loop-sum
  ;;
empty-folder)
  # Every program missing is named at once, in the registry's order.
  mkdir "$work/empty"
  mapfile -t all < <("$checker" --list --random-cases 0 | cut -d ' ' -f 1 | uniq)
  names=$(printf '%s, ' "${all[@]:0:${#all[@]}-1}")
  expect 2 "in $work/empty, all ${#all[@]} programs are missing: ${names%, } and ${all[-1]}" --programs "$work/empty"
  ;;
not-a-folder) expect 2 "$checker is not a folder" --programs "$checker" ;;
missing-program)
  fake loop-sum 'exit 45'
  rm "$work/bin/loop-sum"
  expect 2 "in $work/bin, missing: loop-sum" --programs "$work/bin"
  rm "$work/bin/integer-reader" "$work/bin/remainder-64"
  expect 2 "in $work/bin, missing: integer-reader, loop-sum and remainder-64" --programs "$work/bin"
  ;;
not-executable)
  fake loop-sum 'exit 45'
  chmod -x "$work/bin/loop-sum"
  expect 2 "in $work/bin, not an executable file: loop-sum" --programs "$work/bin"
  rm "$work/bin/idle-worker" "$work/bin/remainder-64"
  mkdir "$work/bin/remainder-64"
  expect 2 "in $work/bin, missing: idle-worker; not executable files: loop-sum and remainder-64" --programs "$work/bin"
  ;;
foreign-machine)
  # A program's machine is read from its file: one built for another names the emulator
  # and the C library it needs where they are missing, and programs built for two
  # machines are no one run. The file is an AArch64 header that names an interpreter.
  fake loop-sum 'exit 45'
  python3 -c 'import struct, sys
header = b"\x7fELF" + bytes([2, 1, 1]) + bytes(9) + struct.pack("<HHIQQQIHHHHHH", 2, 183, 1, 0, 64, 0, 0, 64, 56, 1, 0, 0, 0)
sys.stdout.buffer.write(header + struct.pack("<IIQQQQQQ", 3, 4, 0, 0, 0, 0, 0, 1))' >"$work/bin/loop-sum"
  # The checker with nothing on its PATH, where no emulator is found.
  printf '#!/bin/sh\nPATH=%q exec %q "$@"\n' "$work/nowhere" "$checker" >"$work/no-emulator"
  chmod +x "$work/no-emulator"
  real_checker=$checker checker=$work/no-emulator
  expect 2 "the programs are built for arm64; to run them here, install qemu-user libc6-arm64-cross (no qemu-aarch64)" \
    --programs "$work/bin" --only loop-sum
  checker=$real_checker
  expect 2 "the programs are built for different machines: integer-reader for amd64, loop-sum for arm64" \
    --programs "$work/bin" --only integer-reader,loop-sum
  ;;
foreign-emulated)
  # Built for AArch64 and for i386 (ILP32: the integer reader's out-of-range rows convert
  # through a 32-bit long), each is run as its machine needs with no launcher given.
  for arch in aarch64-linux-gnu i686-linux-gnu; do
    command -v "$arch-g++" >/dev/null || skip "no $arch-g++ (bash .ci/install cross)"
    mkdir "$work/$arch"
    for program in integer-reader done-notice; do
      "$arch-g++" -std=c++20 -fno-exceptions -o "$work/$arch/$program" "$(dirname "$0")"/../*/"$program.cpp" ||
        fail "cannot build $program for $arch"
    done
    run --programs "$work/$arch" --only integer-reader,done-notice --random-cases 50
    [ "$got" = 0 ] || fail "$arch: exit status $got, not 0"
  done
  grep -q "^checking the programs in $work/i686-linux-gnu$\|^checking the programs in $work/i686-linux-gnu (i386, under qemu-i386 -L /usr/i686-linux-gnu)$" \
    "$work/out" || fail "the i386 programs were not run as their machine needs"
  ;;
entries-emulated)
  # Built for AArch64, the worker's entries are counted under the qemu-aarch64 the checker
  # chooses, through its gdb stub, in the sandbox and out of it; built for i386, which runs
  # natively where its loader is installed, under qemu-i386 all the same, which ptrace
  # here has no breakpoint for.
  for pair in aarch64-linux-gnu:qemu-aarch64 i686-linux-gnu:qemu-i386; do
    arch=${pair%:*}
    command -v "$arch-g++" >/dev/null || skip "no $arch-g++ (bash .ci/install cross)"
    command -v "${pair#*:}" >/dev/null || skip "no ${pair#*:} (Debian's qemu-user)"
    mkdir "$work/$arch"
    for program in recursive-sum done-notice; do
      "$arch-g++" -std=c++20 -O0 -o "$work/$arch/$program" "$(dirname "$0")"/../*/"$program.cpp" ||
        fail "cannot build $program for $arch"
    done
    for isolation in auto off; do
      run --programs "$work/$arch" --random-cases 0 --isolation "$isolation" \
        --only recursive-sum:shape.entries,done-notice:shape.entries
      [ "$got" = 0 ] || fail "$arch, --isolation $isolation: exit status $got, not 0"
      tail -n 1 "$work/out" | grep -qxF '2 passed, 0 failed' ||
        fail "$arch, --isolation $isolation: the entries were not counted"
    done
  done
  ;;
progress)
  # On a terminal, a line of how far the run is, redrawn while the cases run and cleared
  # before the results, on standard error alone: each case of the slow reader takes a
  # twentieth of a second on one job, so the line is drawn many times.
  # shellcheck disable=SC2016 # expanded by the fake
  fake integer-reader 'sleep 0.05; exec "$(dirname "$0")/real-integer-reader"'
  cp "$programs/integer-reader" "$work/bin/real-integer-reader"
  total=$("$checker" --list --random-cases 0 --only integer-reader | wc -l)
  SHELL=/bin/sh script -qec "$(printf '%q ' "$checker" --programs "$work/bin" --random-cases 0 --only integer-reader \
    -j 1)>$(printf '%q' "$work/out")" "$work/terminal" </dev/null >/dev/null || fail "the run on a terminal failed"
  cat "$work/out"
  [ "$(tail -n 1 "$work/out")" = "$total passed, 0 failed" ] || fail "no closing line"
  ! grep -q 'left' "$work/out" || fail "progress on standard output"
  drawn=$(tr '\r' '\n' <"$work/terminal" | grep -Ec "^\[[0-9]+/$total\] 0 failed, [0-9]+/s, [0-9]+:[0-5][0-9] left"$'\e'"\[K")
  ((drawn >= 3)) || fail "the progress line was drawn $drawn times"
  # The last thing on the terminal clears the line (script's record of it has a line of
  # its own before and after, the last after a newline of its own).
  case $(sed '1d;$d' "$work/terminal" | tail -c 5 | od -An -c | tr -d ' \n') in
  *'\r033[K' | *'\r033[K\n') ;;
  *) fail "the progress line is left on the terminal" ;;
  esac
  ;;
unknown-option) expect 2 "unknown option '--frobnicate'" --frobnicate ;;
bad-number) expect 2 "--random-cases takes a whole number" --random-cases abc ;;
bad-launcher) expect 2 "cannot start the launcher 'no-such-launcher'" --launcher no-such-launcher ;;
*) fail "unknown case $case" ;;
esac
