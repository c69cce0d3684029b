#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Capture-to-callback latency of live capture, the back end (its default
# block ring, and in immediate mode) against bare libpcap in immediate mode
# on the same traffic, and the CPU that a quiet
# live capture costs. bench_live captures on one end of a veth pair while
# tcpreplay sends 64-byte frames into the other end at a fixed rate (default
# 20000 frames/s) for a few seconds. Latency: the callback's clock minus the
# kernel's receive stamp, in 1 us buckets. Bare libpcap runs with libpcap's
# default ring (2 MB) and with the back end's (128 MB), which shows what the
# ring size buys in immediate mode, where each frame takes a slot of the
# snapshot length. Lines for scripts:
#   live_latency_us capture=<bare2|bare128|be<n>|be_imm<n>|bf<n>> pps=<r> p50=<us> p99=<us> drops=<n>
#   quiet_capture_cpu_pct capture=<bare|be<n>|bf<n>> <pct>
#
#   bench/live_latency.sh [BUILD_DIR]   (default: build)
#   PPS=20000 SECONDS_RUN=3 WORKERS="1 4 8" QUIET_WORKERS=8 to change the run
#   BEFORE_LIB=path/libpacket_io_pcap.so adds rows of another build of the back end
#   RING_PPS=150000 RING_MB="2 8 32 128": the ring-size rows (bare libpcap at a higher rate)
# Everything runs in a private network namespace of its own. Needs root.
set -euo pipefail
# shellcheck source=bench/live_lib.sh
. "$(dirname "$0")/live_lib.sh"
live_begin live_latency "$@"

build=$(cd "${1:-build}" && pwd)
PPS=${PPS:-20000}
SECONDS_RUN=${SECONDS_RUN:-3}
WORKERS=${WORKERS:-"1 4 8"}
QUIET_WORKERS=${QUIET_WORKERS:-8}
live_need tcpreplay "$build/bench_live" "$build/pio_gencap"

tmp=$live_tmp
a=lt$$a b=lt$$b
live_veth "$a" "$b"

frames=$((PPS * SECONDS_RUN))
"$build/pio_gencap" "$tmp/f.pcap" "$frames" --pairs 256 --size 64 --mix plain >/dev/null

# One capture with traffic: prints the table row and a line for scripts.
row() { # key label mode arg
  local key=$1 label=$2 mode=$3 arg=$4
  PIO_BENCH_BACKEND=${lib:-} "$build/bench_live" "$mode" "$b" "$arg" $((SECONDS_RUN + 2)) >"$tmp/out" 2>"$tmp/err" &
  local pid=$!
  sleep 1
  tcpreplay -q --pps "$PPS" -i "$a" "$tmp/f.pcap" >/dev/null 2>&1 || true
  wait "$pid" || true
  local line
  line=$(cat "$tmp/out")
  [ -n "$line" ] || { echo "$label: no figures ($(head -c 200 "$tmp/err"))"; return; }
  local got app_drops lib_drops p50_us p99_us cpu_pct
  eval "$(echo "$line" | tr ' ' '\n' | grep = | sed 's/^frames=/got=/')"
  printf "%-22s %9s %9s %10s %9s %9s %8s %8s %8s\n" "$label" "$PPS" "$frames" "$got" "$app_drops" \
    "$lib_drops" "$p50_us" "$p99_us" "$cpu_pct"
  live_result live_latency_us "capture=$key" "pps=$PPS" "p50=$p50_us" "p99=$p99_us" "drops=$((app_drops + lib_drops))" \
    >>"$tmp/lines"
}

printf '%-22s %9s %9s %10s %9s %9s %8s %8s %8s\n' capture "rate pps" sent delivered "app drop" "lib drop" \
  "p50 us" "p99 us" "CPU %"
row bare2 "bare libpcap 2 MB" bare 2
row bare128 "bare libpcap 128 MB" bare 128
# The back end's default for passive capture is the kernel's block ring
# (frames wait up to the 1 ms block timeout); PACKET_IO_IMMEDIATE=1 asks for
# immediate mode, as bare libpcap runs here.
for n in $WORKERS; do
  row "be$n" "back end N=$n" backend "$n"
done
for n in $WORKERS; do
  PACKET_IO_IMMEDIATE=1 row "be_imm$n" "back end imm. N=$n" backend "$n"
done
if [ -n "${BEFORE_LIB:-}" ]; then
  for n in $WORKERS; do
    lib=$BEFORE_LIB row "bf$n" "before N=$n" backend "$n"
  done
fi
cat "$tmp/lines"
echo

# What the ring size buys in immediate mode: bare libpcap at a higher rate.
RING_PPS=${RING_PPS:-150000}
RING_MB=${RING_MB:-"2 8 32 128"}
ring_frames=$((RING_PPS * 2))
"$build/pio_gencap" "$tmp/r.pcap" "$ring_frames" --pairs 256 --size 64 --mix plain >/dev/null
printf '%-22s %9s %9s %10s %9s\n' "ring, immediate mode" "rate pps" sent delivered "lib drop"
for mb in $RING_MB; do
  "$build/bench_live" bare "$b" "$mb" 4 >"$tmp/out" 2>/dev/null &
  pid=$!
  sleep 1
  tcpreplay -q --pps "$RING_PPS" -i "$a" "$tmp/r.pcap" >/dev/null 2>&1 || true
  wait "$pid" || true
  got=$(tr ' ' '\n' <"$tmp/out" | sed -n 's/^frames=//p')
  lib=$(tr ' ' '\n' <"$tmp/out" | sed -n 's/^lib_drops=//p')
  printf '%-22s %9s %9s %10s %9s\n' "bare libpcap $mb MB" "$RING_PPS" "$ring_frames" "$got" "$lib"
done
echo

# A quiet link: nothing is sent; what the capture costs is its CPU time.
printf '%-22s %8s %12s\n' "quiet capture" seconds "CPU % of one"
quiet=("bare 128 -" "backend $QUIET_WORKERS -")
[ -n "${BEFORE_LIB:-}" ] && quiet+=("backend $QUIET_WORKERS $BEFORE_LIB")
for who in "${quiet[@]}"; do
  set -- $who
  other=$([ "$3" = - ] && echo "" || echo "$3")
  line=$(PIO_BENCH_BACKEND=$other "$build/bench_live" "$1" "$b" "$2" "$SECONDS_RUN" 2>/dev/null)
  cpu=$(echo "$line" | tr ' ' '\n' | sed -n 's/^cpu_pct=//p')
  if [ "$1" = bare ]; then label="bare libpcap" key=bare
  elif [ -n "$other" ]; then label="before N=$2" key=bf$2
  else label="back end N=$2" key=be$2; fi
  printf '%-22s %8s %12s\n' "$label" "$SECONDS_RUN" "$cpu"
  live_result quiet_capture_cpu_pct "capture=$key" "$cpu" >>"$tmp/quiet"
done
cat "$tmp/quiet"
