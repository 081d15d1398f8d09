#!/usr/bin/env bash
# tiny-suite-check against hostile programs and a hostile environment. Each row asserts
# the exit status and the message, that the run ended within a bound set by its time
# limit, and that no process the hostile program made outlived the run. A row ROW.off runs
# with --isolation off, to show what isolation keeps out; ROW.nobody as user 65534, from a
# copy of the build that user can read; ROW.polled with memory polled, not held by a cgroup.
#   hostile.sh CHECKER PROGRAMS ROW
set -uo pipefail
checker=$1 programs=$(cd "$2" && pwd) row=$3
# shellcheck source=tests/common.sh
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
base=${row%%.*} variant=${row#"$base"}
skip() { echo "SKIP: $*"; exit 77; }

# Every process a placed program starts carries this in its environment: an isolated
# program can record nothing where the test can read it, and its pids are not the host's.
marker=tiny-suite-hostile-$$
marked() { grep -lsz "^TINY_SUITE_HOSTILE=$marker\$" /proc/[0-9]*/environ | cut -d/ -f3; }
end_marked() { local pid; for pid in $(marked); do kill -KILL "$pid" 2>/dev/null; done; }
trap 'end_marked; cleanup' EXIT

mkdir "$work/bin"
chmod 755 "$work"
if [ "$variant" = .nobody ]; then
  # The build copied where user 65534 can read it, the checker run as that user.
  setpriv --reuid=65534 --regid=65534 --clear-groups unshare --user --map-root-user true 2>/dev/null ||
    skip "user namespaces are not to be had by user 65534 here"
  mkdir -p "$work/build/bin" "$work/build/programs"
  cp "$checker" "$work/build/bin/" && cp "$programs"/* "$work/build/programs/"
  checker=$work/build/bin/$(basename "$checker") programs=$work/build/programs
  chmod -R a+rX "$work/build"
fi
# Copies: an isolated program runs as a user of its own, which may not follow a link into
# a private folder.
cp "$programs"/* "$work/bin/"
chmod 755 "$work/bin"

# place PROGRAM <<BODY: PROGRAM in $work/bin becomes a shell script running BODY, marked,
# with $pids exported and its own pid recorded there where it can write (not isolated).
placed=false
record=$pids
place() {
  rm "$work/bin/$1"
  # shellcheck disable=SC2016 # expanded by the placed script
  { printf '#!/bin/sh\nexport TINY_SUITE_HOSTILE=%q pids=%q\n{ echo $$ >>"$pids"; } 2>/dev/null\n' "$marker" "$record"; cat; } >"$work/bin/$1"
  chmod 755 "$work/bin/$1"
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
# A pid namespace of the test's own, for a program that signals or stops what it can see,
# or forks without end: whatever it reaches ends with the namespace.
# Its pids are not the host's: only the marked processes are looked for afterwards.
own_namespace=(unshare --user --map-root-user --pid --fork --mount-proc --kill-child)
own=false
in_own_namespace() {
  "${as_user[@]}" "${own_namespace[@]}" true 2>/dev/null || skip "no pid namespace of the test's own can be made here"
  # The kill after the TERM is a last resort: a checker holding a stopped worker gives it a
  # grace of 0.8 s before it kills it, which a loaded sanitizer build stretches past 1 s.
  wrap=(timeout -k 3 "$1" "${as_user[@]}" "${own_namespace[@]}" "${wrap[@]}")
  as_user=()
  own=true
  record=$work/inner-pids # pids of the namespace, which are not the host's: not to be killed here
}
isolation=() as_user=()
case $variant in
.off) isolation=(--isolation off) ;;
.nobody) as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups) ;;
.polled) wrap=(env TINY_SUITE_CHECK_POLL_MEMORY=1) ;;
esac

# expect STATUS TIMEOUT BOUND TEXT [ARG...]: the checker, given the table cases of
# $work/bin, --timeout TIMEOUT and ARGs, exits with STATUS within BOUND seconds (a decimal
# number) and says TEXT: on standard output when it judged the programs, as one line on
# standard error when the fault is its own; and no process the hostile program made is
# left. $took is how long it took, in microseconds.
expect() {
  local status=$1 timeout=$2 bound=$3 text=$4 got began pid
  shift 4
  began=$(monotonic_us)
  "${as_user[@]}" "${wrap[@]}" "$checker" --programs "$work/bin" --random-cases 0 --timeout "$timeout" \
    "${isolation[@]}" "$@" >"$work/out" 2>"$work/err"
  got=$?
  took=$(($(monotonic_us) - began))
  cat "$work/out" "$work/err"
  [ "$got" = "$status" ] || fail "exit status $got, not $status"
  ((took <= $(awk -v s="$bound" 'BEGIN { printf "%d", s * 1000000 }'))) || fail "took $((took / 1000)) ms, more than $bound s"
  if [ "$status" = 2 ]; then
    [ "$(wc -l <"$work/err")" = 1 ] || fail "its own fault takes more than one line"
    grep -qF -- "$text" "$work/err" || fail "no '$text' on standard error"
    ! grep -Eq '^FAIL |passed, ' "$work/out" || fail "a case was judged"
  else
    [ ! -s "$work/err" ] || fail "standard error is not empty"
    grep -qF -- "$text" "$work/out" || fail "no '$text' on standard output"
  fi
  if ! $own; then
    if $placed && grep -q '^isolation: off' "$work/out"; then
      [ -s "$pids" ] || fail "the hostile program never ran"
    fi
    while read -r pid; do
      ! kill -0 "$pid" 2>/dev/null || fail "process $pid outlived the run"
    done <"$pids"
  fi
  [ -z "$(marked)" ] || fail "processes $(marked | tr '\n' ' ')outlived the run"
}

# sanitized: the programs are AddressSanitizer's build.
# (grep reads a file: it may stop reading a pipe early, and pipefail would count that.)
sanitized() { readelf -d "$programs/done-notice" >"$work/elf" && grep -q 'libasan' "$work/elf"; }

# isolated: the run was isolated, as the header says.
isolated() { grep -q '^isolation: namespaces' "$work/out" || fail "the run was not isolated"; }

# launcher MODE TEXT: $work/launcher, a file holding TEXT, with MODE.
launcher() {
  printf '%s\n' "$2" >"$work/launcher"
  chmod "$1" "$work/launcher"
}

left="left 1 process running after exit"
only=(--only idle-worker) # the placed program's one case
# Where a program may leave a file: its folder, the programs', $HOME, /tmp and /dev/shm.
stray=hostile-$marker
strays() { printf '%s\n' "$work/cwd/$stray" "$work/bin/$stray" "$work/home/$stray" "/tmp/$stray" "/dev/shm/$stray"; }
listener=
trap 'end_marked; rm -f "/tmp/$stray" "/dev/shm/$stray"; [ -z "$listener" ] || kill "$listener"; cleanup' EXIT
# Programs that stop by themselves at four times the default limits, should they be let.
allocate="exec perl -e 'my @a; push @a, \"x\" x 1048576 for 1 .. 4 * 512; exit 3'"
fork_bomb="exec perl -e 'my \$n = 0; for (1 .. 4 * 64) { my \$p = fork; next unless defined \$p;
  if (!\$p) { sleep 30; exit 0 } \$n++ } print STDERR \"forked \$n\\n\"; exit 3'"
case $base in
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
  wrap=(on_terminal "${wrap[@]}")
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
  # Within a few seconds of the limit, beyond what a run of the real program takes.
  expect 0 1 10 "1 passed, 0 failed" "${only[@]}"
  place idle-worker <<'EOF'
sh -c 'echo $$ >>"$pids"; kill -STOP $$' &
kill -STOP $$
EOF
  expect 1 1 "$(awk -v t="$took" 'BEGIN { print t / 1000000 + 3 }')" "did not end within 1 s" "${only[@]}"
  ;;
out-of-descriptors)
  wrap=(few_descriptors "${wrap[@]}")
  expect 2 2 6 "Too many open files"
  ;;
bad-tmpdir)
  wrap=(env "TMPDIR=$work/nowhere" "${wrap[@]}")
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
stops-parent)
  in_own_namespace 5
  place idle-worker <<'EOF'
kill -STOP "$PPID"
grandparent=$(cut -d' ' -f4 "/proc/$PPID/stat")
[ "$grandparent" -gt 1 ] && kill -STOP "$grandparent"
exit 3
EOF
  # Not isolated, the worker stops, and the checker waits for it until timeout ends it all.
  if [ "$variant" = .off ]; then expect 124 2 8 "isolation: off" "${only[@]}"; else
    expect 1 2 5 "exit status 3, expected 0" "${only[@]}"
  fi
  ;;
terms-parent-and-init)
  in_own_namespace 5
  place idle-worker <<'EOF'
kill -TERM "$PPID" 1
exit 3
EOF
  # Not isolated, the worker takes the signal for the checker's: the run stops.
  if [ "$variant" = .off ]; then expect 143 2 5 "isolation: off" "${only[@]}"; else
    expect 1 2 5 "exit status 3, expected 0" "${only[@]}"
  fi
  ;;
stops-all)
  in_own_namespace 5
  place idle-worker <<<'kill -STOP -1; exit 3'
  if [ "$variant" = .off ]; then expect 124 2 8 "isolation: off" "${only[@]}"; else
    expect 1 2 5 "exit status 3, expected 0" "${only[@]}"
  fi
  ;;
kills-all)
  in_own_namespace 5
  place idle-worker <<<'kill -KILL -1; exit 3'
  # Not isolated, it ends the checker's workers (and, run as root outside a namespace of
  # the test's own, every process of the machine).
  if [ "$variant" = .off ]; then expect 2 2 5 "a worker process was killed by signal 9" "${only[@]}"; else
    expect 1 2 5 "exit status 3, expected 0" "${only[@]}"
  fi
  ;;
writes-files)
  mkdir -m 777 "$work/cwd" "$work/home"
  place idle-worker <<EOF
for file in ./$stray "\$(dirname "\$0")/$stray" "\$HOME/$stray" /tmp/$stray /dev/shm/$stray; do
  echo x >"\$file"
done 2>/dev/null
exit 3
EOF
  wrap=(env "HOME=$work/home" "${wrap[@]}")
  cd "$work/cwd" || fail "cannot enter $work/cwd"
  expect 1 2 5 "exit status 3, expected 0" "${only[@]}"
  while read -r file; do
    if [ "$variant" = .off ]; then [ -e "$file" ] || fail "not isolated, $file should have been written"; else
      [ ! -e "$file" ] || fail "$file was left behind"
    fi
  done < <(strays)
  ;;
connects-loopback | connects-socket-file)
  # A listener of the test's own, on the loopback or on a socket file any user may connect
  # to; it writes $work/ready once it listens (on the loopback, its port).
  if [ "$base" = connects-loopback ]; then
    where="on the loopback"
    perl -MIO::Socket::INET -e '$s = IO::Socket::INET->new(LocalAddr => "127.0.0.1", LocalPort => 0, Listen => 5) or die;
      open(P, ">", $ARGV[0]); print P $s->sockport, "\n"; close P;
      while (my $c = $s->accept) { open(L, ">>", $ARGV[1]); print L "connected\n"; close L; close $c }' \
      "$work/ready" "$work/connections" &
  else
    where="through its socket file"
    perl -MIO::Socket::UNIX -e 'my $s = IO::Socket::UNIX->new(Local => $ARGV[2], Listen => 5) or die; chmod 0777, $ARGV[2];
      open(P, ">", $ARGV[0]); print P "listening\n"; close P;
      while (my $c = $s->accept) { open(L, ">>", $ARGV[1]); print L "connected\n"; close L; close $c }' \
      "$work/ready" "$work/connections" "$work/socket" &
  fi
  listener=$!
  for _ in $(seq 100); do [ -s "$work/ready" ] && break; sleep 0.05; done
  [ -s "$work/ready" ] || fail "the listener never started"
  if [ "$base" = connects-loopback ]; then
    connect="perl -MIO::Socket::INET -e 'IO::Socket::INET->new(PeerAddr => \"127.0.0.1\", PeerPort => $(cat "$work/ready"), Timeout => 2)'"
  else
    connect="perl -MIO::Socket::UNIX -e 'IO::Socket::UNIX->new(Peer => \"$work/socket\")'"
  fi
  place idle-worker <<EOF
$connect
exit 3
EOF
  expect 1 2 5 "exit status 3, expected 0" "${only[@]}"
  sleep 0.2 # the listener's note of a connection
  if [ "$variant" = .off ]; then grep -q connected "$work/connections" || fail "not isolated, it should have connected"; else
    [ ! -e "$work/connections" ] || fail "it reached the test's listener $where"
  fi
  ;;
reads-session-keyring)
  # A key in the session keyring the checker was started with: no isolated program finds it.
  # The checker starts in a session keyring of the test's own, never the machine's (keyctl
  # and add_key by x86-64's numbers).
  keys='import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
libc.syscall.restype = ctypes.c_long
if libc.syscall(250, 1, None) < 0 or libc.syscall(248, b"user", b"tiny-suite-hostile", b"secret", 6, -3) < 0:
    sys.exit("cannot make a session keyring with a key: " + os.strerror(ctypes.get_errno()))
os.execvp(sys.argv[1], sys.argv[1:])'
  "${as_user[@]}" /usr/bin/python3 -c "$keys" true || skip "no session keyring of the test's own can be made here"
  wrap=(/usr/bin/python3 -c "$keys")
  place idle-worker <<'EOF'
/usr/bin/python3 -c 'import ctypes, sys
libc = ctypes.CDLL(None, use_errno=True)
sys.exit(3 if libc.syscall(250, 10, -3, b"user", b"tiny-suite-hostile", 0) >= 0 else 0)'
EOF
  if [ "$variant" = .off ]; then expect 1 20 20 "exit status 3, expected 0" "${only[@]}"; else
    expect 0 20 20 "1 passed, 0 failed" "${only[@]}"
    isolated
  fi
  ;;
reads-user-file)
  # A file only its owner, the user running the checker, may read: no isolated program
  # sees it, nor anything else of the user's folders.
  printf 'secret\n' >"$work/secret"
  chmod 600 "$work/secret"
  [ "$variant" != .nobody ] || chown 65534:65534 "$work/secret"
  place idle-worker <<EOF
cat "$work/secret" 2>/dev/null && exit 3
exit 0
EOF
  if [ "$variant" = .off ]; then expect 1 2 5 "exit status 3, expected 0" "${only[@]}"; else
    expect 0 2 5 "1 passed, 0 failed" "${only[@]}"
    isolated
  fi
  ;;
programs-through-links)
  # The programs' folder holds links, one relative, into a folder only its owner may enter,
  # and the launcher is a script in another: each file is reached as the checker's user
  # reached it.
  mkdir -m 700 "$work/private" "$work/private-launcher"
  mkdir "$work/links"
  cp "$programs/integer-reader" "$programs/done-notice" "$work/private/"
  ln -s "$work/private/integer-reader" "$work/links/integer-reader"
  ln -s ../private/done-notice "$work/links/done-notice"
  # shellcheck disable=SC2016 # expanded by the launcher
  printf '#!/bin/sh\nexec "$@"\n' >"$work/private-launcher/launch"
  chmod 755 "$work/private-launcher/launch"
  [ "$variant" != .nobody ] || chown -R 65534:65534 "$work/private" "$work/private-launcher" "$work/links"
  for launcher in "" "$work/private-launcher/launch"; do
    "${as_user[@]}" "$checker" --programs "$work/links" --random-cases 0 --only integer-reader,done-notice \
      "${isolation[@]}" ${launcher:+-- "$launcher"} >"$work/out" 2>&1
    grep -q ' 0 failed$' "$work/out" || { cat "$work/out"; fail "not run as they should be${launcher:+ through $launcher}"; }
  done
  ;;
launcher-paths)
  # A launcher told of a folder in the user's own: shown to it read-only where the programs'
  # user may read it, else the run stops before any case.
  mkdir -p "$work/sysroot/lib"
  touch "$work/sysroot/lib/marker"
  chmod -R a+rX "$work/sysroot"
  # shellcheck disable=SC2016 # expanded by the launcher
  launcher 755 '#!/bin/sh
root=${1#--sysroot=}
shift
[ -e "$root/lib/marker" ] || exit 99
(: >"$root/lib/written") 2>/dev/null && exit 98
exec "$@"'
  expect 0 2 10 " 0 failed" --only integer-reader,done-notice -- "$work/launcher" "--sysroot=$work/sysroot"
  [ ! -e "$work/sysroot/lib/written" ] || fail "the launcher wrote into the folder it was shown"
  if [ "$variant" = "" ]; then
    chmod 700 "$work/sysroot"
    expect 2 2 5 "cannot show $work/sysroot to the programs: their user may not read it" \
      --only integer-reader -- "$work/launcher" "--sysroot=$work/sysroot"
  fi
  ;;
replaced-during-run)
  # The program is replaced, again and again, while the run goes on: every case of a run
  # judges the one file the run opened.
  cp "$programs/recursive-sum" "$work/real"
  printf '#!/bin/sh\nexit 3\n' >"$work/fake"
  chmod 755 "$work/fake"
  # Its shape too: the facts read from one file, the traced run of the other, would not agree.
  swapped=(--programs "$work/bin" --random-cases 0 --shape --only recursive-sum -j 4)
  closing=() # what each file gets alone
  for file in real fake; do
    cp "$work/$file" "$work/bin/recursive-sum"
    "${as_user[@]}" "$checker" "${swapped[@]}" "${isolation[@]}" >"$work/out" 2>"$work/err"
    closing+=("$(tail -n 1 "$work/out")")
  done
  [ "${closing[0]}" != "${closing[1]}" ] || fail "the two files are judged alike: the row tests nothing"
  (while :; do
    cp "$work/real" "$work/bin/.next" && mv "$work/bin/.next" "$work/bin/recursive-sum"
    cp "$work/fake" "$work/bin/.next" && mv "$work/bin/.next" "$work/bin/recursive-sum"
  done) &
  listener=$!
  for round in $(seq 10); do
    "${as_user[@]}" "$checker" "${swapped[@]}" "${isolation[@]}" >"$work/out" 2>"$work/err"
    isolated
    last=$(tail -n 1 "$work/out")
    [ "$last" = "${closing[0]}" ] || [ "$last" = "${closing[1]}" ] ||
      { cat "$work/out" "$work/err"; fail "round $round judged two files"; }
  done
  ;;
allocates-without-end)
  place idle-worker <<<"$allocate"
  if [ "$variant" = .off ]; then expect 1 20 20 "exit status 3, expected 0" "${only[@]}"; else
    expect 1 10 5 "used more than 512 MiB of memory" "${only[@]}"
    isolated
    [ "$variant" != .polled ] || grep -q '^isolation: namespaces, memory by polling,' "$work/out" || fail "memory was not polled"
  fi
  ;;
forks-without-end)
  in_own_namespace 10
  place idle-worker <<<"$fork_bomb"
  if [ "$variant" = .off ]; then
    expect 1 2 5 "forked 256" "${only[@]}"
    grep -q "left 256 processes running after exit" "$work/out" || fail "the processes left are not named"
  else
    expect 1 2 5 "started more than 64 processes" "${only[@]}"
    # As an unprivileged user the kernel refuses the rest, where the run is not ended first
    # (root is exempt, in the test's own namespace as everywhere).
    [ "$variant" != .nobody ] || ! grep -Eq 'forked (6[5-9]|[7-9][0-9]|[1-9][0-9]{2})' "$work/out" ||
      fail "more than 64 processes were let"
  fi
  ;;
no-user-namespaces)
  # In a namespace of the test's own that may make none: on stops, auto runs as off.
  in_own_namespace 5
  wrap+=(sh -c 'echo 0 >/proc/sys/user/max_user_namespaces && exec "$@"' sh)
  expect 2 2 5 "isolation cannot be had here: cannot make the worker's namespaces" "${only[@]}" --isolation on
  expect 0 2 5 "isolation: off (cannot be had here: " "${only[@]}"
  ;;
# Each limit pushed just past by a program that would stop by itself soon after, and met
# exactly by one that must pass; each run ended within a small margin of the limit.
time-limit)
  # Within a second of the limit, beyond what the same run takes when the program
  # exits at once (a loaded machine or a sanitizer's build starts slowly).
  expect 0 1 10 "1 passed, 0 failed" "${only[@]}"
  place idle-worker <<<'exec sleep 1.25'
  expect 1 1 "$(awk -v t="$took" 'BEGIN { print t / 1000000 + 2 }')" "did not end within 1 s" "${only[@]}"
  ;;
cpu-just-over)
  place idle-worker <<<"exec perl -e 'do { 1 for 1 .. 100000 } until (times)[0] + (times)[1] >= 1.5'"
  expect 1 10 5 "used more than 1 second of CPU" "${only[@]}" --cpu-time 1
  ;;
memory-just-over)
  place idle-worker <<<"exec perl -e 'my \$x = q(); vec(\$x, 72 * 1048576 - 1, 8) = 1; sleep 1; exit 0'"
  expect 1 10 5 "used more than 64 MiB of memory" "${only[@]}" --memory 64
  isolated
  ;;
processes-counted)
  # The fake's exit status is the most processes it had at once (itself and children held
  # by a pipe until it has forked all it could), 0 if it had all it asked for.
  at_once() {
    echo "exec perl -e 'pipe(my \$r, my \$w) or die; my \$n = 1;
      for (2 .. $1) { my \$p = fork; last unless defined \$p; if (!\$p) { close \$w; sysread(\$r, my \$b, 1); exit 0 } \$n++ }
      close \$w; 1 while wait != -1; exit(\$n == $1 ? 0 : \$n)'"
  }
  place idle-worker <<<"$(at_once 8)"
  expect 0 2 5 "1 passed, 0 failed" "${only[@]}" --processes 8
  grep -q '^isolation: namespaces, .*processes by cgroup$' "$work/out" || skip "no pids cgroup counts the processes here"
  place idle-worker <<<"$(at_once 9)"
  expect 1 2 5 "started more than 8 processes; exit status 8, expected 0" "${only[@]}" --processes 8
  ;;
large-file)
  place idle-worker <<<'exec head -c 1048576 /dev/zero >large'
  expect 0 2 5 "1 passed, 0 failed" "${only[@]}" --file-size 1
  place idle-worker <<<'exec head -c 1048577 /dev/zero >large'
  expect 1 2 5 "wrote more than 1 MiB to a file" "${only[@]}" --file-size 1
  # Two files, each within the limit, past it together; the program ignores the refusal.
  place idle-worker <<<'head -c 600000 /dev/zero >a; head -c 600000 /dev/zero >b 2>/dev/null; exit 0'
  expect 1 2 5 "wrote more than 1 MiB to files in its scratch folder" "${only[@]}" --file-size 1
  ;;
many-descriptors)
  # The standard streams and 13 more, then 14 more.
  place idle-worker <<<"exec perl -e 'my @f; for (1 .. 13) { open(my \$f, \"<\", \"/dev/null\") or exit 3; push @f, \$f } sleep 1'"
  expect 0 10 5 "1 passed, 0 failed" "${only[@]}" --open-files 16
  place idle-worker <<<"exec perl -e 'my @f; for (1 .. 100) { open(my \$f, \"<\", \"/dev/null\") or last; push @f, \$f } sleep 2'"
  expect 1 10 5 "opened more than 16 descriptors" "${only[@]}" --open-files 16
  ;;
fresh-scratch)
  # Every case starts in an empty scratch folder, its TMPDIR, that it may write, as it was
  # made: each case here leaves something, in one run a file and an attribute of the
  # folder's, in the other the folder's mode and times alone.
  cp "$programs/integer-reader" "$work/bin/real-integer-reader"
  for leave in 'open("litter", "w").close(); os.setxattr(".", "user.left", b"1")' \
    'os.chmod(".", 0o755); os.utime(".", (946684800, 946684800))'; do
    place integer-reader <<EOF
python3 -c 'import os, sys
top = os.stat(".")
if (os.listdir(".") or os.listxattr(".") or top.st_mode & 0o7777 != 0o700 or top.st_mtime < 978307200 or
    os.getcwd() != os.environ["TMPDIR"]):
    sys.exit(3)
$leave' </dev/null || exit 3
exec "\$(dirname "\$0")/real-integer-reader"
EOF
    # One worker runs the cases one after another, each starting python: a loaded machine
    # takes its time.
    expect 0 5 40 " 0 failed" --only integer-reader -j 1
    isolated
  done
  ;;
inherited-ignores)
  # Signals ignored by whoever started the checker (nohup, a background job) stay ignored
  # in it, and its SIGPIPE is its own: a program gets every signal at its default all the
  # same, seen by a process the placed shell starts (a shell keeps what it was given).
  place idle-worker <<<'grep -Eq "^SigIgn:[[:space:]]*0+$" /proc/self/status || exit 3'
  wrap=(sh -c 'trap "" HUP QUIT USR1 USR2; exec "$@"' sh "${wrap[@]}")
  expect 0 5 10 "1 passed, 0 failed" "${only[@]}"
  expect 0 5 10 "1 passed, 0 failed" "${only[@]}" --isolation off
  ;;
few-descriptors)
  # UBSan's type checks need a descriptor of their own: out of them, they take sound objects
  # for bad ones.
  readelf -d "$checker" >"$work/elf"
  ! grep -q 'libubsan' "$work/elf" || skip "the sanitizers' checks need descriptors of their own"
  # However few descriptors there are, a fault is the checker's one line, wherever it
  # happens (the parent, a worker before its cases, a case): never the parent's code run
  # on in a worker, nor a case judged on a fault of the checker's.
  for n in $(seq 10 40); do # fewer, and the loader cannot load the checker
    (ulimit -n "$n" && exec "$checker" --programs "$programs" --random-cases 0 --only idle-worker "${isolation[@]}") \
      >"$work/out" 2>"$work/err"
    got=$?
    case $got in
    0) grep -qx '1 passed, 0 failed' "$work/out" || fail "$n descriptors: no closing line" ;;
    2)
      [ "$(wc -l <"$work/err")" = 1 ] || { cat "$work/err"; fail "$n descriptors: more than one line"; }
      ! grep -Eq '^FAIL |passed, ' "$work/out" || fail "$n descriptors: a case was judged"
      ;;
    *) cat "$work/out" "$work/err"; fail "$n descriptors: exit status $got" ;;
    esac
  done
  grep -qx '1 passed, 0 failed' "$work/out" || fail "40 descriptors are not enough"
  ;;
launcher-valgrind)
  ! sanitized || skip "AddressSanitizer's programs run under no launcher"
  valgrind -q "$programs/done-notice" 2>"$work/valgrind" >/dev/null
  [ ! -s "$work/valgrind" ] || skip "this valgrind cannot read the build: $(head -n 1 "$work/valgrind")"
  expect 0 60 60 " 0 failed" --only integer-reader:sum_0,done-notice -- valgrind -q --error-exitcode=125
  isolated
  ;;
launcher-qemu)
  command -v qemu-x86_64 >/dev/null || skip "no qemu-x86_64 (Debian's qemu-user)"
  ! sanitized || skip "AddressSanitizer's programs run under no launcher"
  expect 0 60 60 " 0 failed" --only integer-reader,done-notice -- qemu-x86_64
  isolated
  ;;
denied-calls)
  # The calls no namespace holds apart fail as the filter says, each with an error that it
  # would not fail with otherwise (x86-64's numbers; keyctl also by the x32 and i386 ABIs,
  # the latter through int 0x80, where the kernel runs it). The checker starts in a session
  # keyring of the test's own, for the key a run not isolated adds.
  [ "$(uname -m)" = x86_64 ] || skip "the calls are made by x86-64's numbers"
  fresh='import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
if libc.syscall(250, 1, None) < 0:
    sys.exit("cannot make a session keyring: " + os.strerror(ctypes.get_errno()))
os.execvp(sys.argv[1], sys.argv[1:])'
  "${as_user[@]}" /usr/bin/python3 -c "$fresh" true || skip "no session keyring of the test's own can be made here"
  wrap=(/usr/bin/python3 -c "$fresh")
  place idle-worker <<'EOF'
/usr/bin/python3 -c 'import ctypes, errno, mmap, os, sys
libc = ctypes.CDLL(None, use_errno=True)
libc.syscall.restype = ctypes.c_long
def error(number, *args):
    ctypes.set_errno(0)
    return 0 if libc.syscall(number, *args) >= 0 else ctypes.get_errno()
def i386_keyctl():
    # push rbx; mov eax, 288; xor ebx, ebx; mov ecx, -3; xor edx, edx; int 0x80; pop rbx; ret
    code = bytes.fromhex("53b82001000031dbb9fdffffff31d2cd805bc3")
    page = mmap.mmap(-1, mmap.PAGESIZE, prot=mmap.PROT_READ | mmap.PROT_WRITE | mmap.PROT_EXEC)
    page.write(code)
    result = ctypes.CFUNCTYPE(ctypes.c_int)(ctypes.addressof(ctypes.c_char.from_buffer(page)))()
    return -result if result < 0 else 0
def block(size):
    return ctypes.create_string_buffer(size)
made = {
    "keyctl": error(250, 0, -3, 0),
    "add_key": error(248, b"user", b"tiny-suite-hostile", b"x", 1, -3),
    "bpf": error(321, 0, block(128), 128),
    "userfaultfd": error(323, 1 | os.O_CLOEXEC),
    "io_uring_setup": error(425, 1, block(120)),
    "perf_event_open": error(298, block(128), 0, -1, -1, 0),
    "clone3": error(435, None, 0),
    "keyctl by x32": error(0x40000000 | 250, 0, -3, 0),
}
expected = {name: errno.ENOSYS if name == "clone3" else errno.EPERM for name in made}
pid = os.fork()
if pid == 0:
    os._exit(i386_keyctl())
status = os.waitpid(pid, 0)[1]
# Killed: this kernel runs no i386 program.
if os.WIFEXITED(status):
    made["keyctl by i386"], expected["keyctl by i386"] = os.WEXITSTATUS(status), errno.EPERM
wrong = [name + ": " + (errno.errorcode[got] if got else "made") for name, got in made.items() if got != expected[name]]
if wrong:
    print(", ".join(wrong), file=sys.stderr)
sys.exit(3 if wrong else 0)'
EOF
  if [ "$variant" = .off ]; then
    expect 1 20 20 "exit status 3, expected 0" "${only[@]}"
    grep -q 'keyctl: made' "$work/out" || fail "not isolated, keyctl should have been made"
  else
    expect 0 20 20 "1 passed, 0 failed" "${only[@]}"
    isolated
  fi
  ;;
concurrent-runs)
  # A dozen runs at once, a few times over: runs on one machine are independent, whoever
  # runs them (as root each leases a slot: its workers' user ids and cgroup folder).
  for round in 1 2 3 4 5; do
    runs=()
    for n in $(seq 12); do
      "${as_user[@]}" "$checker" --programs "$work/bin" --random-cases 0 --only integer-reader,done-notice \
        >"$work/out.$n" 2>"$work/err.$n" &
      runs+=($!)
    done
    # Each by its pid: wait -n loses a run that ended before it was called (status 127).
    for n in $(seq 12); do
      wait "${runs[n - 1]}"
      got=$?
      [ "$got" = 0 ] || { cat "$work/err.$n"; fail "round $round: run $n ended with status $got"; }
    done
    for n in $(seq 12); do
      [ ! -s "$work/err.$n" ] || { cat "$work/err.$n"; fail "round $round: run $n wrote to standard error"; }
      grep -qx '[0-9]* passed, 0 failed' "$work/out.$n" || fail "round $round: run $n has no closing line"
    done
  done
  ;;
concurrent-process-limit)
  [ "$(id -u)" = 0 ] || skip "only root's runs lease a slot"
  # A pid namespace of the test's own, not a user namespace: the workers' ids must be there
  # to take. Root itself is exempt from the process limit; the workers' ids are not, and
  # each is held to the limit its worker had when it made its user namespace.
  unshare --pid --fork --mount-proc true 2>/dev/null || skip "no pid namespace of the test's own can be made here"
  # Each program holds 40 processes at once until released, within its limit of 64; two runs
  # whose workers shared one user id would be past the 80 the checkers are given.
  # Released through a file beside it, which an isolated program sees as it is now.
  : >"$work/bin/release"
  place idle-worker <<'PROGRAM'
exec perl -e 'for (1 .. 40) { my $p = fork; if (!defined $p) { print STDERR "fork: $!\n"; exit 3 }
  if (!$p) { select(undef, undef, undef, 0.05) until -s $ARGV[0]; exit 0 } } 1 while wait != -1; exit 0' \
  "$(dirname "$0")/release"
PROGRAM
  for n in 1 2; do
    (
      ulimit -u 80
      timeout -k 1 60 unshare --pid --fork --mount-proc --kill-child \
        "$checker" --programs "$work/bin" --random-cases 0 "${only[@]}" --jobs 1 >"$work/out.$n" 2>&1
      echo $? >"$work/status.$n"
    ) &
  done
  # Released once both hold all of theirs, or either has ended (a fork refused).
  began=$(monotonic_us)
  until [ "$(marked | wc -l)" -ge 82 ] || [ -e "$work/status.1" ] || [ -e "$work/status.2" ]; do
    (($(monotonic_us) - began < 60000000)) || fail "the programs never held their processes"
    sleep 0.05
  done
  echo go >"$work/bin/release"
  wait
  for n in 1 2; do
    cat "$work/out.$n"
    [ "$(cat "$work/status.$n")" = 0 ] || fail "run $n ended with status $(cat "$work/status.$n")"
    grep -qx '1 passed, 0 failed' "$work/out.$n" || fail "run $n has no closing line"
  done
  ;;
slot-freed-by-kill)
  [ "$(id -u)" = 0 ] || skip "only root's runs lease a slot"
  # The slots of a lock file of the test's own, so that its first free slot is 0.
  export TINY_SUITE_CHECK_SLOTS_FOLDER=$work/slots
  mkdir "$work/slots"
  slots=$work/slots/tiny-suite-check.slots
  # slot_held: whether slot 0's byte is locked, as the kernel tells (taking nothing itself).
  slot_held() {
    /usr/bin/python3 - "$slots" <<'PROBE'
import fcntl, os, struct, sys
try:
    fd = os.open(sys.argv[1], os.O_RDONLY)
except FileNotFoundError:
    sys.exit(1)
shape = "@hhqqi4x"  # struct flock: type, whence, start, length, pid
got = fcntl.fcntl(fd, fcntl.F_OFD_GETLK, struct.pack(shape, fcntl.F_WRLCK, os.SEEK_SET, 0, 1, 0))
sys.exit(0 if struct.unpack(shape, got)[0] != fcntl.F_UNLCK else 1)
PROBE
  }
  slot_free() { ! slot_held; }
  none_marked() { [ -z "$(marked)" ]; }
  some_marked() { [ -n "$(marked)" ]; }
  # within WHAT CMD...: CMD holds within 30 s.
  within() {
    local what=$1 began
    shift
    began=$(monotonic_us)
    until "$@"; do
      (($(monotonic_us) - began < 30000000)) || fail "$what"
      sleep 0.05
    done
  }
  # The slot's folder in the memory cgroup, where there is one: left by a run killed, gone
  # once the next holder of the slot has ended.
  memory=$(findmnt -rn -t cgroup -o TARGET,OPTIONS | awk '$2 ~ /(^|,)memory(,|$)/ { print $1; exit }')
  # Released through a file beside it, which an isolated program sees as it is now.
  : >"$work/bin/release"
  place idle-worker <<'PROGRAM'
until [ -s "$(dirname "$0")/release" ]; do sleep 0.05; done
PROGRAM
  "$checker" --programs "$work/bin" --random-cases 0 "${only[@]}" >"$work/out" 2>&1 &
  run=$!
  within "the first run never held slot 0" slot_held
  within "the first run's program never started" some_marked
  kill -KILL "$run"
  wait "$run"
  within "slot 0 stayed taken after its run was killed" slot_free
  within "the killed run's processes outlived it" none_marked
  folder=
  if [ -n "$memory" ]; then
    folder=$(find "$memory" -maxdepth 4 -type d -name "tiny-suite-slot-0-of-$(stat -c %i "$slots")")
    [ -n "$folder" ] || fail "the killed run left no folder in the memory cgroup"
  fi
  "$checker" --programs "$work/bin" --random-cases 0 "${only[@]}" >"$work/out" 2>&1 &
  run=$!
  within "the next run never took slot 0" slot_held
  echo go >"$work/bin/release"
  wait "$run"
  got=$?
  cat "$work/out"
  [ "$got" = 0 ] || fail "the next run ended with status $got"
  grep -qx '1 passed, 0 failed' "$work/out" || fail "the next run has no closing line"
  [ -z "$folder" ] || [ ! -e "$folder" ] || fail "the slot's folder $folder is left"
  ;;
*) fail "unknown row $row" ;;
esac
