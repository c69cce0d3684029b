#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# What -w's file order costs: pktio replay FILE -w OUT (the file's order,
# with 4 workers) beside the same replay without a file, with --split (a
# file per worker, no order to keep) and beside what a user would otherwise
# run, tcpdump -r FILE -w OUT. Rounds of the four side by side; medians of
# the wall times and of the ratios within each round. Judges nothing.
#   bench/write_order.sh BUILD [FRAMES=2000000] [ROUNDS=5]
set -euo pipefail
build=$1 frames=${2:-2000000} rounds=${3:-5}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cap=$tmp/in.pcap
"$build/pio_gencap" "$cap" "$frames" --pairs 4096 --size imix --mix plain >/dev/null
cat "$cap" >/dev/null # from the page cache from here on
now() { date +%s.%N; }
secs() { # command...: its wall time
  local t0 t1
  t0=$(now)
  "$@" >/dev/null 2>&1
  t1=$(now)
  echo "$t1 - $t0" | bc -l
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
names=(none ordered split tcpdump)
declare -A t r
for ((i = 0; i < rounds; i++)); do
  rm -rf "$tmp/out" "$tmp/o.pcap"
  t[none]+="$(secs "$build/pktio" replay "$cap" --workers 4 -q) "
  t[ordered]+="$(secs "$build/pktio" replay "$cap" --workers 4 -q -w "$tmp/o.pcap") "
  rm -f "$tmp/o.pcap"
  t[split]+="$(secs "$build/pktio" replay "$cap" --workers 4 -q --split "$tmp/out") "
  rm -rf "$tmp/out"
  t[tcpdump]+="$(secs tcpdump -r "$cap" -w "$tmp/o.pcap") "
done
echo "write order: $frames frames (imix, $(du -m "$cap" | cut -f1) MB), 4 workers, $rounds rounds, medians"
tcp=$(tr ' ' '\n' <<<"${t[tcpdump]}" | grep . | median)
for n in "${names[@]}"; do
  m=$(tr ' ' '\n' <<<"${t[$n]}" | grep . | median)
  # The ratio to tcpdump, round by round.
  ratios=$(paste <(tr ' ' '\n' <<<"${t[$n]}" | grep .) <(tr ' ' '\n' <<<"${t[tcpdump]}" | grep .) |
    awk '{ print $1 / $2 }' | median)
  printf '  %-8s %7.3f s   %5.2fx tcpdump -r -w\n' "$n" "$m" "$ratios"
done
