#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# How a worker's burst should leave: sendmmsg through a bound packet socket
# (what the back end does) against the kernel's transmit ring with one send
# per burst, for bursts of 1 to 64 frames of 64 bytes, each frame with a
# zero virtio-net header as the back end's sends carry. tx_burst sends into
# a veth whose peer nobody reads; CPU per frame of the sending process (the
# kernel's delivery to the peer included), medians of ROUNDS runs side by
# side. Judges nothing. Lines for scripts:
#   live_tx_burst mode=<mmsg|ring> burst=<b> cpu_ns_per_frame=<c> pps=<r>
#
#   bench/live_tx_burst.sh [BUILD_DIR]   (default: build)
#   FRAMES=1000000 BURSTS="1 8 32 64" ROUNDS=3
# Runs in a private network namespace of its own. Needs root.
set -euo pipefail
# shellcheck source=bench/live_lib.sh
. "$(dirname "$0")/live_lib.sh"
live_begin live_tx_burst "$@"

build=$(cd "${1:-build}" && pwd)
FRAMES=${FRAMES:-1000000}
BURSTS=${BURSTS:-"1 8 32 64"}
ROUNDS=${ROUNDS:-3}
tx=$build/tx_burst
live_need "$tx"
stem=lx$$
live_veth "${stem}a" "${stem}b"
live_pin
: >"$live_tmp/rows"
for ((r = 0; r < ROUNDS; r++)); do
  for b in $BURSTS; do
    for m in mmsg ring; do
      "${live_pin_cmd[@]}" "$tx" "${stem}a" "$m" "$FRAMES" "$b" --vnet >>"$live_tmp/rows"
    done
  done
done
# The medians of one mode and burst, printed with FMT (mode, burst, cpu, pps).
medians() { # mode burst fmt
  sed -n "s/^mode=$1 burst=$2 .*cpu_ns_per_frame=\([0-9]*\) pps=\([0-9]*\)$/\1 \2/p" "$live_tmp/rows" |
    awk -v m="$1" -v b="$2" -v fmt="$3" "$LIVE_AWK_MEDIAN"'{ n++; c[n] = $1; p[n] = $2 }
      END { printf fmt, m, b, median(c, n), median(p, n) }'
}
echo "sending bursts of 64-byte frames into a veth: $FRAMES frames a run, medians of $ROUNDS rounds"
printf '%-6s %6s %16s %12s\n' mode burst cpu_ns/frame pps
for b in $BURSTS; do
  for m in mmsg ring; do medians "$m" "$b" '%-6s %6d %16.0f %12.0f\n'; done
done
echo
for b in $BURSTS; do
  for m in mmsg ring; do medians "$m" "$b" 'live_tx_burst mode=%s burst=%d cpu_ns_per_frame=%.0f pps=%.0f\n'; done
done
