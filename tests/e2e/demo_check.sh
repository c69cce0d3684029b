#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# The README's first command as a newcomer runs it: `bash scripts/demo.sh` in
# a fresh copy of the tree (its tracked files as they stand, ../shared
# beside it where there is one), as root. It builds only what it runs, says
# what it does in a line or two on standard error, and its standard output
# is pktio's report alone, every frame of the capture in it.
#   demo_check.sh SOURCE-TREE
set -euo pipefail
src=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root (every worker opens a packet socket)"; exit 77; }
command -v tshark >/dev/null || { echo "skipped: needs tshark"; exit 77; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

mkdir "$tmp/repo"
(cd "$src" && git ls-files -z | tar --null -T - --ignore-failed-read -cf - 2>/dev/null) | tar -x -C "$tmp/repo"
[ -d "$src/../shared" ] && ln -s "$(cd "$src/../shared" && pwd)" "$tmp/shared"
rc=0
(cd "$tmp/repo" && PIO_JOBS=${PIO_JOBS:-4} bash scripts/demo.sh >"$tmp/out" 2>"$tmp/err") || rc=$?
[ $rc -eq 0 ] || fail "scripts/demo.sh exited with $rc: $(cat "$tmp/err")"

# What it said: its own lines (and setup's, should it install something).
! grep -qv '^\(demo\|setup\): ' "$tmp/err" || fail "standard error holds more than the demo's lines: $(cat "$tmp/err")"
[ "$(grep -c '^demo: ' "$tmp/err")" -le 2 ] || fail "more than two lines of its own: $(cat "$tmp/err")"
# The report, and nothing of the back end's.
out=$(cat "$tmp/out")
grep -q '^replaying .*/build/demo.pcap with 4 workers$' <<<"$out" || fail "not pktio's report: $out"
! grep -q $'\033\|\[Info\]\|\[Notice\]\|dumpfile' <<<"$out" || fail "the back end's lines in the report: $out"
frames=$(tshark -r "$tmp/repo/build/demo.pcap" 2>/dev/null | wc -l)
grep -qx "frames: $frames read, $frames delivered, 0 skipped (14 bytes or less)" <<<"$out" ||
  fail "want all $frames frames of the capture delivered: $out"
# The conversations it announces are the ones the report counts.
said=$(grep -o '[0-9]* conversations' "$tmp/err" | head -1 | cut -d' ' -f1)
[ -n "$said" ] && grep -qx "conversations: $said, on more than one worker: 0" <<<"$out" ||
  fail "the demo says ${said:-no number of} conversations: $(grep '^conversations' <<<"$out")"
# Built only what it runs.
for f in pktio pio_gencap libpacket_io_pcap.so libkova_support.so; do
  [ -e "$tmp/repo/build/$f" ] || fail "build/$f not built"
done
extra=$(cd "$tmp/repo/build" && ls -d test_* bench_* fuzz_* docs 2>/dev/null || true)
[ -z "$extra" ] || fail "built what it does not run: $extra"
echo "demo: $(head -1 "$tmp/err" | cut -c7-); report of $frames frames, nothing else on standard output"
