#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# pktio bridge at the senders' top rate, before and after forwarding in
# bursts, side by side in the same rounds:
#
#   live_send x SENDERS -> A == U [bridge U D] D == B
#
# Each step offers FRAMES 64-byte frames as fast as the senders go (one
# pinned sender per part of the pairs, each through its own packet socket
# that bypasses the queueing discipline) into A; B's kernel counter says
# what arrived. Contenders: pktio bridge with WORKERS workers, run to
# completion ("rtc") and --hand-off ("handoff"), of this build and of
# BEFORE (a build of the tree before bursts: its pktio and back end), and a
# bare libpcap bridge (bench_live bare-bridge: an immediate-mode handle and a
# thread per device, pcap_inject out of the other). CPU: the bridge
# process's user+system time over the step, per frame that arrived.
#
# Rounds rotate the order; the table gives medians over the rounds, and the
# ratios are medians of the ratios within each round. Judges nothing.
# Lines for scripts:
#   live_burst contender=<key> offered=<n> arrived=<n> lost_pct=<p> cpu_ns_per_frame=<c> sender_pps=<r>
#
#   bench/live_burst.sh [BUILD_DIR] [BEFORE_BUILD_DIR]   (default: build, none)
#   FRAMES=2000000 SENDERS=2 WORKERS=4 ROUNDS=3
# Everything runs in a private network namespace of its own. Needs root.
set -euo pipefail
# shellcheck source=bench/live_lib.sh
. "$(dirname "$0")/live_lib.sh"
live_begin live_burst "$@"

build=$(cd "${1:-build}" && pwd)
before=${2:+$(cd "$2" && pwd)}
FRAMES=${FRAMES:-2000000}
SENDERS=${SENDERS:-2}
WORKERS=${WORKERS:-4}
ROUNDS=${ROUNDS:-3}
sender=$build/live_send
[ -x "$sender" ] || sender=$build/bench/live_send
live_need "$build/pktio" "$sender"

tmp=$live_tmp
bridge_pid=
stop_bridge() {
  if [ -n "$bridge_pid" ]; then kill -INT "$bridge_pid" 2>/dev/null || true; wait "$bridge_pid" 2>/dev/null || true; fi
}
live_at_exit stop_bridge
stem=lu$$
a=${stem}a u=${stem}u d=${stem}d b=${stem}b
live_veth "$a" "$u"
live_veth "$d" "$b"
settled_rx() { live_settled_rx "$1"; }
# The senders on the last CPUs, the workers bind from CPU 1 on.
live_cpus
sender_cpus=("${live_cpu_list[@]: -$SENDERS}")

# user+system ticks of a process and its threads.
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

contenders="rtc handoff"
[ -n "$before" ] && contenders="$contenders before_rtc before_handoff"
[ -x "$build/bench_live" ] && contenders="$contenders bare"

start() { # contender
  local pktio=$build/pktio lib=$build/libpacket_io_pcap.so mode=()
  case $1 in
    before_*) pktio=$before/pktio lib=$before/libpacket_io_pcap.so ;;
  esac
  case $1 in
    *handoff) mode=(--hand-off) ;;
    *rtc) mode=(--run-to-completion) ;;
  esac
  if [ "$1" = bare ]; then
    "$build/bench_live" bare-bridge "$u" "$d" 128 100000 >"$tmp/$1.out" 2>&1 &
    bridge_pid=$!
    sleep 1
    return
  fi
  "$pktio" --backend "$lib" bridge "$u" "$d" --workers "$WORKERS" "${mode[@]}" -q >"$tmp/$1.out" 2>&1 &
  bridge_pid=$!
  sleep 1.5
}

step() { # contender round
  local c=$1
  start "$c"
  local b0 t0 t1 b1 at
  b0=$(settled_rx "$b")
  t0=$(ticks "$bridge_pid")
  at=$(($(date +%s) + 1))
  local pids=() i=0
  for cpu in "${sender_cpus[@]}"; do
    taskset -c "$cpu" "$sender" "$a" 0 $((FRAMES / SENDERS)) --pairs 256 --part "$i/$SENDERS" --at "$at" >"$tmp/send$i" 2>&1 &
    pids+=($!)
    i=$((i + 1))
  done
  wait "${pids[@]}"
  b1=$(settled_rx "$b")
  t1=$(ticks "$bridge_pid")
  if [ "$c" = bare ]; then kill -KILL "$bridge_pid"; wait "$bridge_pid" 2>/dev/null || true; bridge_pid=; else stop_bridge; bridge_pid=; fi
  local sent=0 pps=0 s p
  for ((j = 0; j < i; j++)); do
    s=$(sed -n 's/.*sent=\([0-9]*\).*/\1/p' "$tmp/send$j")
    p=$(sed -n 's/.*pps=\([0-9.]*\).*/\1/p' "$tmp/send$j")
    sent=$((sent + ${s:-0}))
    pps=$(awk -v a="$pps" -v b="${p:-0}" 'BEGIN { printf "%d", a + b }')
  done
  local arrived=$((b1 - b0))
  awk -v c="$c" -v r="$2" -v s="$sent" -v a="$arrived" -v t=$((t1 - t0)) -v hz="$hz" -v pps="$pps" 'BEGIN {
    lost = s > 0 ? 100 * (s - a) / s : 0
    cpu = a > 0 ? t / hz * 1e9 / a : 0
    printf "%s %s %d %d %.2f %.0f %d\n", c, r, s, a, lost, cpu, pps }' >>"$tmp/rows"
}

: >"$tmp/rows"
set -- $contenders
n=$#
for ((r = 0; r < ROUNDS; r++)); do
  # Rotated: each contender leads once.
  for ((k = 0; k < n; k++)); do
    idx=$(((k + r) % n + 1))
    step "${!idx}" "$r"
  done
done

echo
echo "pktio bridge at the senders' top rate: $FRAMES 64-byte frames from $SENDERS senders, $WORKERS workers;"
echo "medians of $ROUNDS rounds; cpu = the bridge's user+system time per frame that arrived"
printf '%-16s %10s %10s %8s %14s %12s\n' contender offered arrived lost_% cpu_ns/frame sender_pps
for c in $contenders; do
  awk -v c="$c" "$LIVE_AWK_MEDIAN"'
    $1 == c { n++; s[n] = $3; a[n] = $4; l[n] = $5; u[n] = $6; p[n] = $7 }
    END { printf "%-16s %10d %10d %8.2f %14.0f %12d\n", c, median(s, n), median(a, n), median(l, n), median(u, n), median(p, n) }' "$tmp/rows"
done
# Ratios within rounds: this build's CPU per frame against the one before.
for m in rtc handoff; do
  [ -n "$before" ] || break
  awk -v m="$m" "$LIVE_AWK_MEDIAN"'
    $1 == m { now[$2] = $6 } $1 == "before_" m { then[$2] = $6 }
    END { for (r in now) if (then[r] > 0) v[++n] = now[r] / then[r]; printf "%s: cpu per frame after/before %.2fx (median of %d rounds)\n", m, median(v, n), n }' "$tmp/rows"
done
echo
for c in $contenders; do
  awk -v c="$c" "$LIVE_AWK_MEDIAN"'
    $1 == c { n++; s[n] = $3; a[n] = $4; l[n] = $5; u[n] = $6; p[n] = $7 }
    END { printf "live_burst contender=%s offered=%d arrived=%d lost_pct=%.2f cpu_ns_per_frame=%.0f sender_pps=%d\n", c, median(s, n), median(a, n), median(l, n), median(u, n), median(p, n) }' "$tmp/rows"
done
