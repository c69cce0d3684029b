#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# The back end in-line: its CPU and capture-to-callback latency while it
# forwards a steady stream between two devices, against what a host would
# otherwise write (bare libpcap, one immediate-mode handle and thread per
# device, pcap_inject out of the other one), against the same bridge handing
# each frame to one of N threads by its address pair ("bare threads N=n",
# the same number of cross-CPU wake-ups as the back end with N workers), and
# against a bare immediate-mode reader of the same traffic that forwards
# nothing (the latency reference); the back end both ways, its capture
# threads handing frames to the workers ("back end N=n") and its workers
# reading their own sockets ("run to completion N=n").
#
#   tcpreplay -> A == U [bridge U D] D == B
#
# tcpreplay sends 64-byte frames into A at PPS; the bridge under test stands
# between U and D; what arrives at B is counted by B's kernel counter
# (rx_packets), so a frame lost anywhere on the way shows. Latency: the
# callback's clock minus the kernel's receive stamp (bench_live). CPU: the
# bridge process's rusage over the traffic's window (busy_cpu_pct), and over
# the whole run including a second of quiet before and after it.
#
# Contenders run in ROUNDS rounds, each contender once per round, the order
# rotated from round to round; the table gives medians over the rounds, and
# the ratios are medians of the ratios within each round. Judges nothing.
# Lines for scripts (keys reader, bare, bt<n>, be<n>, rc<n>, bf<n>, bfr<n>):
#   live_inline contender=<key> pps=<r> p50_us=.. p99_us=.. cpu_pct=.. drops=.. lost=..
#     cpu_x_bridge=.. p99_x_reader=.. p99_x_threads=..
#
#   bench/live_inline.sh [BUILD_DIR]   (default: build)
#   PPS=20000 SECONDS_RUN=3 WORKERS="1 4" ROUNDS=3 PAIRS=4096 BUFFER_MB=128
#   PIO_BENCH_BACKEND=path/libpacket_io_pcap.so: another build of the back end
#   BEFORE_LIB=path/libpacket_io_pcap.so adds rows "before N=n" and "before
#   rtc N=n" (run to completion) of another build, run in the same rounds (side by side
#   with the rows of this one)
# Everything runs in a private network namespace of its own. Needs root.
set -euo pipefail
# shellcheck source=bench/live_lib.sh
. "$(dirname "$0")/live_lib.sh"
# A mount namespace of its own too, so that its sysfs shows this network
# namespace's devices under /sys/class/net.
live_begin live_inline --mount "$@"

build=$(cd "${1:-build}" && pwd)
PPS=${PPS:-20000}
SECONDS_RUN=${SECONDS_RUN:-3}
WORKERS=${WORKERS:-"1 4"}
ROUNDS=${ROUNDS:-3}
PAIRS=${PAIRS:-4096}
BUFFER_MB=${BUFFER_MB:-128}
live_need tcpreplay "$build/bench_live" "$build/pio_gencap"

tmp=$live_tmp
stem=li$$
a=${stem}a u=${stem}u d=${stem}d b=${stem}b
bench_pid=
stop_bench() {
  if [ -n "$bench_pid" ]; then kill "$bench_pid" 2>/dev/null || true; wait "$bench_pid" 2>/dev/null || true; fi
}
live_at_exit stop_bench
live_veth "$a" "$u"
live_veth "$d" "$b"

# Frames the kernel has received on dev.
rx() { live_counter "$1" rx_packets; }

frames=$((PPS * SECONDS_RUN))
"$build/pio_gencap" "$tmp/f.pcap" "$frames" --pairs "$PAIRS" --size 64 --mix plain >/dev/null
cat "$tmp/f.pcap" >/dev/null

# The back end's workers bind to CPUs 1..N: keep the sender off them.
live_pin

# The contenders: key, label, bench_live's arguments (the duration follows).
declare -A label args lib envs
keys=(reader bare)
label[reader]="bare immediate reader"
args[reader]="bare $u $BUFFER_MB"
label[bare]="bare bridge"
args[bare]="bare-bridge $u $d $BUFFER_MB"
for n in $WORKERS; do
  keys+=("bt$n")
  label[bt$n]="bare threads N=$n"
  args[bt$n]="bare-threads-bridge $u $d $n"
  keys+=("be$n")
  label[be$n]="back end N=$n"
  args[be$n]="backend-bridge $u $d $n"
  keys+=("rc$n")
  label[rc$n]="run to completion N=$n"
  args[rc$n]="backend-bridge $u $d $n"
  envs[rc$n]="PACKET_IO_RUN_TO_COMPLETION=1"
done
if [ -n "${BEFORE_LIB:-}" ]; then
  for n in $WORKERS; do
    keys+=("bf$n")
    label[bf$n]="before N=$n"
    args[bf$n]="backend-bridge $u $d $n"
    lib[bf$n]=$BEFORE_LIB
    keys+=("bfr$n")
    label[bfr$n]="before rtc N=$n"
    args[bfr$n]="backend-bridge $u $d $n"
    envs[bfr$n]="PACKET_IO_RUN_TO_COMPLETION=1"
    lib[bfr$n]=$BEFORE_LIB
  done
fi

# One run: the contender under traffic. Appends to $tmp/runs:
#   round key sent delivered forwarded drops lost p50 p99 busy_cpu run_cpu p999 max
run_one() { # round key
  local round=$1 key=$2
  local b0 b1
  b0=$(rx "$b")
  # shellcheck disable=SC2086
  env ${envs[$key]:-} PIO_BENCH_BACKEND=${lib[$key]:-${PIO_BENCH_BACKEND:-}} "$build/bench_live" ${args[$key]} $((SECONDS_RUN + 2)) \
    >"$tmp/out" 2>"$tmp/err" &
  bench_pid=$!
  sleep 1
  local sent
  sent=$("${live_pin_cmd[@]}" tcpreplay -K -q --pps "$PPS" -i "$a" "$tmp/f.pcap" 2>&1 |
    awk '/Successful packets:/ { print $3 }') || true
  wait "$bench_pid" || true
  bench_pid=
  b1=$(rx "$b")
  local line
  line=$(grep 'frames=' "$tmp/out" || true)
  if [ -z "$line" ]; then
    echo "round $round ${label[$key]}: no figures ($(head -c 300 "$tmp/err" | tr '\n' ' '))"
    return
  fi
  local frames=0 app_drops=0 lib_drops=0 p50_us=-1 p99_us=-1 cpu_pct=0 busy_cpu_pct=0 p999_us=-1 max_us=-1
  eval "$(echo "$line" | tr ' ' '\n' | grep -E '^[a-z0-9_]+=-?[0-9.]+$')"
  local fwd=$((b1 - b0)) lost
  sent=${sent:-0}
  if [ "$key" = reader ]; then fwd=-; lost=-; else lost=$((sent - fwd)); fi
  echo "$round $key $sent $frames $fwd $((app_drops + lib_drops)) $lost $p50_us $p99_us $busy_cpu_pct $cpu_pct $p999_us $max_us" >>"$tmp/runs"
  printf '  round %d  %-22s sent %6s delivered %6s forwarded %6s drops %3s lost %3s p50 %4s p99 %5s p99.9 %5s max %5s us CPU %6s %% (run %s %%)\n' \
    "$round" "${label[$key]}" "$sent" "$frames" "$fwd" "$((app_drops + lib_drops))" "$lost" "$p50_us" "$p99_us" \
    "$p999_us" "$max_us" "$busy_cpu_pct" "$cpu_pct"
}

echo "in-line at $PPS frames/s, 64 B, $PAIRS address pairs, ${SECONDS_RUN} s of traffic per run, $ROUNDS rounds;" \
  "load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ -n "${BEFORE_LIB:-}" ]; then echo "before: $BEFORE_LIB"; fi
: >"$tmp/runs"
nk=${#keys[@]}
for ((r = 1; r <= ROUNDS; r++)); do
  for ((i = 0; i < nk; i++)); do
    run_one "$r" "${keys[$(((i + r - 1) % nk))]}"
  done
done
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo

# Medians over the rounds; drops and lost frames summed over them, max the
# longest wait of any frame in any round (99999: 100 ms or more). Ratios:
# within each round, the back end's CPU over the bare bridge's, its p99 over
# the bare reader's and over that of the bare threads with as many threads
# as it has workers, then the median of those.
printf '%-22s %8s %7s %9s %9s %6s %6s %6s %6s %6s %7s %7s %7s %7s %7s\n' contender "rate pps" sent delivered forwarded \
  drops lost "p50 us" "p99 us" "max us" "CPU %" "run %" "CPU x" "p99 x" "p99 x"
printf '%-22s %8s %7s %9s %9s %6s %6s %6s %6s %6s %7s %7s %7s %7s %7s\n' "" "" "" "" "(at B)" "(sum)" "(sum)" "" "" "(max)" \
  "traffic" "whole" "bridge" "reader" "threads"
for key in "${keys[@]}"; do
  awk -v key="$key" -v lbl="${label[$key]}" -v pps="$PPS" "$LIVE_AWK_MEDIAN"'
    BEGIN { mx = -1 }
    { cpu[$1, $2] = $10; p99[$1, $2] = $9 }
    $2 == key {
      n++; sent[n] = $3; got[n] = $4; fwd[n] = $5; p50[n] = $8; q99[n] = $9; busy[n] = $10; run[n] = $11
      drops += $6; if ($7 != "-") lost += $7; rounds[n] = $1; if ($13 > mx) mx = $13
    }
    END {
      if (n == 0) { printf "%-22s %8s  no figures in any round\n", lbl, pps; exit }
      cr = "-"; pr = "-"; tr = "-"
      if (key ~ /^(b[eft]|rc)[0-9]/) {
        m = 0; k = 0; j = 0; tk = "bt" substr(key, 3)
        for (i = 1; i <= n; i++) {
          if (((rounds[i], "bare") in cpu) && cpu[rounds[i], "bare"] > 0) cx[++m] = busy[i] / cpu[rounds[i], "bare"]
          if (((rounds[i], "reader") in p99) && p99[rounds[i], "reader"] > 0) px[++k] = q99[i] / p99[rounds[i], "reader"]
          if (key !~ /^bt/ && ((rounds[i], tk) in p99) && p99[rounds[i], tk] > 0) tx[++j] = q99[i] / p99[rounds[i], tk]
        }
        if (m) cr = sprintf("%.2f", median(cx, m))
        if (k) pr = sprintf("%.2f", median(px, k))
        if (j) tr = sprintf("%.2f", median(tx, j))
      }
      printf "%-22s %8s %7s %9s %9s %6s %6s %6s %6s %6s %7.2f %7.2f %7s %7s %7s\n", lbl, pps, median(sent, n), median(got, n),
        key == "reader" ? "-" : median(fwd, n), drops, key == "reader" ? "-" : lost, median(p50, n), median(q99, n), mx,
        median(busy, n), median(run, n), cr, pr, tr
      printf "contender=%s pps=%s p50_us=%s p99_us=%s cpu_pct=%s drops=%d lost=%s cpu_x_bridge=%s p99_x_reader=%s p99_x_threads=%s\n",
        key, pps, median(p50, n), median(q99, n), median(busy, n), drops, key == "reader" ? "-" : lost, cr, pr, tr >> "/dev/stderr"
    }' "$tmp/runs" 2>>"$tmp/lines"
done
echo
while read -r -a fields; do live_result live_inline "${fields[@]}"; done <"$tmp/lines"
