#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# make_seeds.sh GENCAP SEEDS_TOOL OUT_DIR CAPTURES_DIR
# Seeds for every fuzz target, from two generated captures and the shared
# real captures (when that folder is there).
set -e
gencap=$1 seeds=$2 out=$3 caps=$4
rm -rf "$out"
mkdir -p "$out"
"$gencap" "$out/generated-mixed.pcap" 300 --pairs 40 --size mixed --mix mixed --seed 11
"$gencap" "$out/generated-imix.pcap" 100 --pairs 8 --size imix --mix plain --seed 12
set -- "$out"/generated-*.pcap
for c in "$caps"/*.pcap "$caps"/*.pcapng; do
  [ -f "$c" ] && set -- "$@" "$c"
done
"$seeds" "$out" "$@"
