#!/usr/bin/env bash
# Program files of any size through the checker's --shape: a sparse 600 MiB build of
# done-notice is judged as its program (each shape case as at its own size: an optimised
# build's main may take the worker in), and a 1 GiB loop-sum
# whose last loaded segment claims the whole file fails each shape case with one line of
# its own. Neither is the run's fault: the run ends with status 1, not 2.
#   shape-files.sh CHECKER PROGRAMS
set -euo pipefail

fail() { echo "FAIL: $*" >&2; exit 1; }

[ $# -eq 2 ] || { echo "usage: shape-files.sh CHECKER PROGRAMS" >&2; exit 2; }
checker=$1 programs=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
cp -- "$programs"/* "$work/bin/"

facts="libraries worker main calls start entries"
only=
for fact in $facts; do only+="${only:+,}done-notice:shape.$fact"; done
# done-notice's verdicts at its own size, which the large file must get again.
"$checker" --programs "$work/bin" --random-cases 0 --shape --only "$only" >"$work/own" 2>&1 || true
grep '^FAIL done-notice' "$work/own" >"$work/own-failures" || true

# Sparse: made here, never committed, and costing no disk.
truncate -s 600M "$work/bin/done-notice"
truncate -s 1G "$work/bin/loop-sum"
python3 - "$work/bin/loop-sum" <<'PY'
import struct, sys
with open(sys.argv[1], "r+b") as f:
    header = f.read(64)
    phoff, = struct.unpack_from("<Q", header, 0x20)
    phnum, = struct.unpack_from("<H", header, 0x38)
    last = None
    for i in range(phnum):
        f.seek(phoff + i * 56)
        if struct.unpack("<I", f.read(4))[0] == 1:  # PT_LOAD
            last = phoff + i * 56
    f.seek(last + 8)
    offset, = struct.unpack("<Q", f.read(8))
    f.seek(last + 32)
    f.write(struct.pack("<QQ", (1 << 30) - offset, (1 << 30) - offset))
PY

for fact in $facts; do only+=",loop-sum:shape.$fact"; done
status=0
"$checker" --programs "$work/bin" --random-cases 0 --shape --only "$only" >"$work/out" 2>&1 || status=$?
[ "$status" -eq 1 ] || { cat "$work/out" >&2; fail "the run ended with status $status, expected 1"; }
{ grep '^FAIL done-notice' "$work/out" || true; } | diff "$work/own-failures" - ||
  fail "done-notice at 600 MiB is judged otherwise than at its own size: $(cat "$work/out")"
for fact in $facts; do
  grep -q "^FAIL loop-sum, case shape.$fact: too large to read: its headers, loaded segments and symbol tables come to more than the 32 MiB this reads$" "$work/out" ||
    fail "no line for loop-sum's shape.$fact: $(cat "$work/out")"
done
