#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# The highest loss-free rate of passive live capture on one device, bare
# libpcap against the back end, side by side:
#
#   live_send x S (one per CPU) -> SND == RCV [reader]
#
# Readers (bench_live rate): libpcap with the kernel's block ring (no
# immediate mode), one thread in pcap_loop; libpcap in immediate mode;
# K libpcap handles of the device in one PACKET_FANOUT group (hash), a thread
# each, block ring; and the back end with WORKERS workers: by default with one
# capture thread, with K capture threads, and in per-frame (immediate) mode,
# chosen by the environment it reads at dl_io_init (PACKET_IO_CAPTURE_THREADS,
# PACKET_IO_IMMEDIATE; a back end that does not read them runs as it always
# does, which the threads-seen column shows), and with its workers reading
# their own sockets (run to completion, PACKET_IO_RUN_TO_COMPLETION=1: the
# workers are the readers, so its CPU per frame is the "all" column).
# libpcap handles: snapshot
# 16384, promiscuous, 1 ms timeout, 128 MB ring.
#
# Traffic: 64-byte IPv4 UDP frames over PAIRS address pairs, both directions
# of each, from S live_send processes, each on a CPU of its own and owning a
# share of the pairs. On a veth device the kernel's receive work (the copy
# into every capture ring included) runs on the sending CPU. RCV has QUEUES
# receive queues, and with NAPI=1 (default; needs ethtool) each queue has a
# NAPI context of its own (GRO on RCV, TSO off on SND) and counts its frames:
# the senders bypass the queueing discipline, so the transmit queue, and with
# it the receive queue, is the one the sender's CPU maps to (set here through
# XPS: sender i -> queue i % QUEUES); one sender per queue by default, as two
# sharing a queue overflow its 256-frame ring. NAPI=0: the plain veth path,
# where the receive queue plays no part and veth counts nothing per queue.
#
# Loss-free: every frame sent is counted by the reader, and no counter saw a
# drop (libpcap's pcap_stats, the back end's, RCV's rx_packets and
# rx_dropped, SND's tx_dropped, RCV's per-queue drops, /proc/net/softnet_stat
# of the senders' CPUs); and the reader kept up: when the senders stopped, at
# most HELD_PCT % of the frames were still waiting for it (a 128 MB block ring
# holds about 900,000 of these frames, so a slower reader would otherwise
# pass a short step without loss). A step sends for STEP_S seconds; the first
# step of a bisection sends as fast as the senders go, then STEPS bisection
# steps between a loss-free rate and a lossy one. The rate is what the
# senders reached. ROUNDS rounds, the readers' order rotated each round; the
# table gives medians over the rounds. CPU: utime + stime of the reader's
# threads from /proc/<pid>/task/*/stat over the best loss-free step, per
# frame (read = the reading threads: all but the back end's workers and the
# bench's own; all = the whole process); quiet: the same over QUIET_S
# seconds with no traffic, as a share of one CPU. Judges nothing.
#
# Prints a table and lines for scripts:
#   live_rate_lossfree_pps reader=<r> <pps>
#   live_rate_cpu_ns_per_frame reader=<r> read=<ns> all=<ns>
#   live_rate_quiet_cpu_pct reader=<r> read=<pct> all=<pct>
# and, where bench_replay and pio_gencap are built, the replay path with the
# live settings in the environment against without (they are for live
# capture only; a replay should not move).
#
#   bench/live_rate.sh [BUILD_DIR]   (default: build)
#   STEP_S=2 STEPS=5 ROUNDS=3 HELD_PCT=3 QUIET_S=2 PAIRS=4096 WORKERS=4 K=4
#   QUEUES=4 SENDERS=$QUEUES (NAPI=0: 6) NAPI=1 READERS="block immediate fanout be1 be4 be_imm rtc"
#   REPLAY=0 skips the replay check; VERBOSE=1 prints every step
#   PIO_RATE_CALLBACK_US=5: each back-end callback spins that long
#   PIO_BENCH_BACKEND=path/libpacket_io_pcap.so: another build of the back end
# Everything runs in a private network namespace of its own. Needs root.
set -euo pipefail
# shellcheck source=bench/live_lib.sh
. "$(dirname "$0")/live_lib.sh"
# A mount namespace of its own too, so that its sysfs shows this network
# namespace's devices (and their queues).
live_begin live_rate --mount "$@"

build=$(cd "${1:-build}" && pwd)
STEP_S=${STEP_S:-2}
STEPS=${STEPS:-5}
ROUNDS=${ROUNDS:-3}
HELD_PCT=${HELD_PCT:-3}
QUIET_S=${QUIET_S:-2}
PAIRS=${PAIRS:-4096}
WORKERS=${WORKERS:-4}
K=${K:-4}
QUEUES=${QUEUES:-4}
NAPI=${NAPI:-1}
READERS=${READERS:-"block immediate fanout be1 be4 be_imm rtc"}
REPLAY=${REPLAY:-1}
bench=$build/bench_live
send=$build/live_send
live_need "$bench" "$send" taskset
[ "$live_sysfs" = 1 ] || { echo "live_rate: could not mount this namespace's sysfs"; exit 1; }
if [ "$NAPI" = 1 ] && ! command -v ethtool >/dev/null; then
  echo "live_rate: ethtool is missing (scripts/setup.sh installs it); the plain veth path instead (NAPI=0)"
  NAPI=0
fi
# One sender per queue where each queue has its own ring; six otherwise.
if [ "$NAPI" = 1 ]; then SENDERS=${SENDERS:-$QUEUES}; else SENDERS=${SENDERS:-6}; fi

tmp=$live_tmp
stem=lr$$
snd=${stem}s rcv=${stem}r
reader_pid=
sender_pids=()
stop_all() {
  for p in "${sender_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  if [ -n "$reader_pid" ]; then kill "$reader_pid" 2>/dev/null || true; wait "$reader_pid" 2>/dev/null || true; fi
}
live_at_exit stop_all

live_veth "$snd" "$rcv" numrxqueues "$QUEUES" numtxqueues "$QUEUES"
if [ "$NAPI" = 1 ]; then
  ethtool -K "$rcv" gro on >/dev/null
  ethtool -K "$snd" tso off >/dev/null
fi

# CPUs: the senders on the last ones this script may use, the reader on the
# others (the back end binds its workers within them).
live_cpus
cpus=("${live_cpu_list[@]}")
if [ "${#cpus[@]}" -lt $((SENDERS + 2)) ]; then
  echo "live_rate: ${#cpus[@]} CPUs are too few for $SENDERS senders and a reader; skipped"
  exit 0
fi
send_cpus=("${cpus[@]: -$SENDERS}")
read_cpus=$(IFS=,; echo "${cpus[*]:0:${#cpus[@]}-$SENDERS}")

# XPS: the queue each sender's CPU transmits on (sender i -> queue i % QUEUES).
cpumask() { # cpu... -> the kernel's mask format, 32-bit words high to low
  local words=() c w out=
  for c in "$@"; do w=$((c / 32)); words[w]=$(( ${words[w]:-0} | 1 << (c % 32) )); done
  for ((w = ${#words[@]} > 0 ? $(( $(printf '%s\n' "${!words[@]}" | sort -n | tail -1) )) : 0; w >= 0; w--)); do
    out+=$(printf '%s%08x' "${out:+,}" "${words[w]:-0}")
  done
  echo "$out"
}
for ((q = 0; q < QUEUES; q++)); do
  mine=()
  for ((i = q; i < SENDERS; i += QUEUES)); do mine+=("${send_cpus[i]}"); done
  [ ${#mine[@]} -gt 0 ] && echo "$(cpumask "${mine[@]}")" >"/sys/class/net/$snd/queues/tx-$q/xps_cpus"
done

# --- counters ---------------------------------------------------------------
stat_of() { live_counter "$1" "$2"; }
# Dropped frames in /proc/net/softnet_stat (hex, column 2) of the senders'
# CPUs (the last column is the CPU's number where the kernel prints it).
softnet_drops() {
  local s=0 row=0 cpu c f
  while read -r -a f; do
    cpu=$row
    [ ${#f[@]} -ge 13 ] && cpu=$((16#${f[12]}))
    for c in "${send_cpus[@]}"; do [ "$c" = "$cpu" ] && s=$((s + 16#${f[1]})); done
    row=$((row + 1))
  done </proc/net/softnet_stat
  echo "$s"
}
# Per-queue frames and drops of RCV (NAPI only): "q0 q1 ... drops".
queue_counts() {
  if [ "$NAPI" != 1 ]; then echo "-"; return; fi
  ethtool -S "$rcv" | awk -v n="$QUEUES" '
    $1 ~ /^rx_queue_[0-9]+_/ { split($1, f, "_"); what = substr($1, length(f[1] f[2] f[3]) + 4)
      if (what == "xdp_packets:") p[f[3]] = $2; else if (what == "drops:" || what == "xdp_drops:") d += $2 }
    END { for (i = 0; i < n; i++) printf "%d ", p[i]; print d + 0 }'
}
# CPU ticks of the reader: "read all threads" (read: every thread but the
# main one, the back end's workers and the thread parked in dl_io_run).
cpu_ticks() {
  local pid=$1 t
  for t in /proc/"$pid"/task/*; do
    printf '%s %s ' "${t##*/}" "$(cat "$t/comm" 2>/dev/null)"
    sed 's/.*) //' "$t/stat" 2>/dev/null | awk '{ print $12 + $13 }' || echo 0
  done | awk -v pid="$pid" '{ all += $3; if ($1 != pid && $2 != "vorn_pkt_proces" && $2 != "rate_run") { rd += $3; n++ } }
    END { print rd + 0, all + 0, n + 0 }'
}
hz=$(getconf CLK_TCK)
# The reader's status line, fresh: asks for one (SIGUSR1) and waits for it.
# Prints "frames lib_drops app_drops".
status() {
  local line seq0 seq
  line=$(cat "$tmp/status" 2>/dev/null) || line=
  seq0=${line%% *}
  kill -USR1 "$reader_pid" 2>/dev/null || true
  for _ in $(seq 200); do
    line=$(cat "$tmp/status" 2>/dev/null) || line=
    seq=${line%% *}
    [ -n "$seq" ] && [ "$seq" != "$seq0" ] && break
    sleep 0.002
  done
  sed 's/[a-z_]*=//g' <<<"$line" | awk '{ print $2, $3, $4 }'
}

# --- senders ----------------------------------------------------------------
# Sends FRAMES frames in all at PPS in all (0: as fast as they go); sets
# sent, reached (pps), refused.
send_all() { # pps frames
  local at i per_pps per_n
  at=$(awk -v t="$(date +%s.%N)" 'BEGIN { printf "%.6f", t + 0.1 }')
  per_pps=$(( $1 / SENDERS )) per_n=$(( $2 / SENDERS ))
  sender_pids=()
  for ((i = 0; i < SENDERS; i++)); do
    taskset -c "${send_cpus[i]}" "$send" "$snd" "$per_pps" "$per_n" --pairs "$PAIRS" --part "$i/$SENDERS" \
      --at "$at" >"$tmp/send.$i" 2>&1 &
    sender_pids+=($!)
  done
  wait "${sender_pids[@]}" || true
  sender_pids=()
  read -r sent reached refused < <(cat "$tmp"/send.* | sed 's/[a-z]*=//g' |
    awk '{ s += $1; r += $2; if ($3 > t) t = $3 } END { printf "%d %.0f %d\n", s, (t > 0 ? s / t : 0), r }')
}

# --- readers ----------------------------------------------------------------
label_of() {
  case $1 in
    block) echo "libpcap block ring, 1 thread" ;;
    immediate) echo "libpcap immediate, 1 thread" ;;
    fanout) echo "libpcap fanout, $K threads" ;;
    be1) echo "back end, 1 capture thread" ;;
    be4) echo "back end, $K capture threads" ;;
    be_imm) echo "back end, immediate" ;;
    rtc) echo "back end, run to completion" ;;
    *) echo "$1" ;;
  esac
}
start_reader() { # reader
  local args env=()
  case $1 in
    block | immediate) args=("$1" 1) ;;
    fanout) args=(fanout "$K") ;;
    be1) env=(PACKET_IO_CAPTURE_THREADS=1) args=(backend "$WORKERS") ;;
    be4) env=(PACKET_IO_CAPTURE_THREADS="$K") args=(backend "$WORKERS") ;;
    be_imm) env=(PACKET_IO_CAPTURE_THREADS=1 PACKET_IO_IMMEDIATE=1) args=(backend "$WORKERS") ;;
    rtc) env=(PACKET_IO_RUN_TO_COMPLETION=1) args=(backend "$WORKERS") ;;
    *) echo "live_rate: unknown reader $1"; exit 1 ;;
  esac
  rm -f "$tmp/status"
  env -u PACKET_IO_IMMEDIATE -u PACKET_IO_CAPTURE_THREADS -u PACKET_IO_RUN_TO_COMPLETION "${env[@]}" taskset -c "$read_cpus" \
    "$bench" rate "$rcv" "${args[@]}" "$tmp/status" >"$tmp/reader.out" 2>&1 &
  reader_pid=$!
  for _ in $(seq 100); do [ -s "$tmp/status" ] && break; kill -0 "$reader_pid" 2>/dev/null || break; sleep 0.05; done
  if [ ! -s "$tmp/status" ]; then
    echo "live_rate: reader $1 did not start: $(head -c 300 "$tmp/reader.out")"
    exit 1
  fi
  sleep 0.2
}
stop_reader() {
  kill -TERM "$reader_pid" 2>/dev/null || true
  wait "$reader_pid" 2>/dev/null || true
  reader_pid=
}

# One step at PPS (0: as fast as the senders go). Sets verdict (ok|loss),
# reached, sent, held_pct, rd_ns, all_ns, nread, why.
step() { # pps
  local frames
  local want=$1
  [ "$want" = 0 ] && want=$ceiling
  frames=$(awk -v r="$want" -v s="$STEP_S" -v n="$SENDERS" 'BEGIN { f = int(r * s); if (f < 1000 * n) f = 1000 * n; print f }')
  local f0 l0 a0 f1 l1 a1 fe rx0 rx1 rxd0 rxd1 txd0 txd1 sn0 sn1 q0 q1 c0 c1
  read -r f0 l0 a0 < <(status)
  rx0=$(stat_of "$rcv" rx_packets) rxd0=$(stat_of "$rcv" rx_dropped) txd0=$(stat_of "$snd" tx_dropped)
  sn0=$(softnet_drops) q0=$(queue_counts)
  c0=$(cpu_ticks "$reader_pid")
  send_all "$1" "$frames"
  read -r fe _ _ < <(status)
  # Settled: the count stopped moving for 100 ms (or everything arrived).
  local prev=-1 same=0
  for _ in $(seq 400); do
    sleep 0.05
    read -r f1 l1 a1 < <(status)
    [ $((f1 - f0)) -ge "$sent" ] && break
    if [ "$f1" = "$prev" ]; then same=$((same + 1)); [ $same -ge 2 ] && break; else same=0; fi
    prev=$f1
  done
  # The back end serves a request for libpcap's figure with its next wake
  # (50 ms on a quiet link); the line after that one has it.
  sleep 0.06
  read -r f1 l1 a1 < <(status)
  sleep 0.06
  read -r f1 l1 a1 < <(status)
  c1=$(cpu_ticks "$reader_pid")
  rx1=$(stat_of "$rcv" rx_packets) rxd1=$(stat_of "$rcv" rx_dropped) txd1=$(stat_of "$snd" tx_dropped)
  sn1=$(softnet_drops) q1=$(queue_counts)
  local got=$((f1 - f0)) held=$((sent - (fe - f0)))
  local qd=0
  if [ "$q0" != - ]; then
    qd=$(( ${q1##* } - ${q0##* } ))
    read -r -a qa <<<"$q0"; read -r -a qb <<<"$q1"
    for ((i = 0; i < QUEUES; i++)); do queue_total[i]=$(( ${queue_total[i]:-0} + qb[i] - qa[i] )); done
  fi
  held_pct=$(awk -v h="$held" -v s="$sent" 'BEGIN { printf "%.1f", (s > 0 ? 100 * (h > 0 ? h : 0) / s : 0) }')
  read -r r0 a0c _ <<<"$c0"; read -r r1 a1c nread <<<"$c1"
  rd_ns=$(awk -v t=$((r1 - r0)) -v hz="$hz" -v n="$got" 'BEGIN { printf "%.0f", (n > 0 ? t * 1e9 / hz / n : 0) }')
  all_ns=$(awk -v t=$((a1c - a0c)) -v hz="$hz" -v n="$got" 'BEGIN { printf "%.0f", (n > 0 ? t * 1e9 / hz / n : 0) }')
  why=
  [ "$got" -ne "$sent" ] && why+=" read $got of $sent;"
  [ $((l1 - l0)) -ne 0 ] && why+=" lib drops $((l1 - l0));"
  [ $((a1 - a0)) -ne 0 ] && why+=" back-end drops $((a1 - a0));"
  [ $((rx1 - rx0)) -ne "$sent" ] && why+=" device rx $((rx1 - rx0));"
  [ $((rxd1 - rxd0 + txd1 - txd0)) -ne 0 ] && why+=" device drops $((rxd1 - rxd0 + txd1 - txd0));"
  [ "$qd" -ne 0 ] && why+=" queue drops $qd;"
  [ $((sn1 - sn0)) -ne 0 ] && why+=" softnet drops $((sn1 - sn0));"
  awk -v h="$held_pct" -v m="$HELD_PCT" 'BEGIN { exit !(h > m) }' && why+=" held ${held_pct}% when sending stopped;"
  verdict=ok
  [ -n "$why" ] && verdict=loss
  if [ -n "${VERBOSE:-}" ]; then
    echo "  $cur asked ${1/#0/top} pps: reached $reached, sent $sent, refused $refused, held ${held_pct}%," \
      "read ${rd_ns} ns/frame: $verdict${why:+ (${why%;})}" >&2
  fi
  return 0
}

# The highest loss-free rate of the running reader. Sets best, best_rd,
# best_all, best_held, at_top (1: no loss as fast as the senders went), note
# (what the lowest lossy step saw).
bisect() {
  best=0 best_rd=- best_all=- best_held=- note= at_top=0
  live_bisect rate_step 0 "$STEPS" 8 64
  case $live_end in
    top) at_top=1 ;;
    low) note="loss even at $reached pps:${why%;}" ;;
  esac
}
# One step for live_bisect; keeps the CPU and held figures of the best step.
rate_step() { # pps
  step "$1"
  live_reached=$reached
  if [ "$verdict" = ok ]; then
    if [ "$reached" -gt "$best" ]; then best=$reached best_rd=$rd_ns best_all=$all_ns best_held=$held_pct; fi
    return 0
  fi
  note="at $reached pps:${why%;}"
  return 1
}

median() { live_median %d; }

# --- the run ----------------------------------------------------------------
read -r -a readers <<<"$READERS"
echo "live rate: $SENDERS senders on CPUs ${send_cpus[*]}, reader on CPUs $read_cpus; $rcv: $QUEUES receive queues," \
  "$([ "$NAPI" = 1 ] && echo "a NAPI context each (GRO on)" || echo "plain veth path")"

# The senders alone: nobody reads RCV.
n0=$(stat_of "$rcv" rx_packets)
q_start=$(queue_counts)
ceiling=2000000
send_all 0 $((SENDERS * 300000))
ceiling=$reached
alone_refused=$refused
if [ "$q_start" != - ]; then
  q_end=$(queue_counts)
  read -r -a qa <<<"$q_start"; read -r -a qb <<<"$q_end"
  spread=
  for ((i = 0; i < QUEUES; i++)); do spread+=" q$i=$(( qb[i] - qa[i] ))"; done
  echo "senders alone: $ceiling pps ($sent frames, $((${q_end##* } - ${q_start##* })) queue drops, $alone_refused sends refused);" \
    "per receive queue:$spread"
else
  echo "senders alone: $ceiling pps ($sent frames, $(( $(stat_of "$rcv" rx_packets) - n0 )) received)"
fi

declare -A rate cpu_rd cpu_all held notes seen quiet_rd quiet_all tops
for ((r = 0; r < ROUNDS; r++)); do
  for ((j = 0; j < ${#readers[@]}; j++)); do
    cur=${readers[(j + r) % ${#readers[@]}]}
    start_reader "$cur"
    if [ "$r" = 0 ]; then
      # A quiet link first: what the reader costs with no traffic.
      read -r q_rd0 q_all0 _ < <(cpu_ticks "$reader_pid")
      sleep "$QUIET_S"
      read -r q_rd1 q_all1 _ < <(cpu_ticks "$reader_pid")
      quiet_rd[$cur]=$(awk -v t=$((q_rd1 - q_rd0)) -v hz="$hz" -v s="$QUIET_S" 'BEGIN { printf "%.2f", 100 * t / hz / s }')
      quiet_all[$cur]=$(awk -v t=$((q_all1 - q_all0)) -v hz="$hz" -v s="$QUIET_S" 'BEGIN { printf "%.2f", 100 * t / hz / s }')
    fi
    bisect
    seen[$cur]=$nread
    stop_reader
    rate[$cur]+="$best "
    tops[$cur]=$(( ${tops[$cur]:-0} + at_top ))
    cpu_rd[$cur]+="$best_rd "
    cpu_all[$cur]+="$best_all "
    held[$cur]+="$best_held "
    [ -n "$note" ] && notes[$cur]+="
  round $((r + 1)), lowest lossy step $note"
    [ -n "${VERBOSE:-}" ] && echo "  round $((r + 1)) $cur: $best pps${note:+ (lowest lossy step $note)}" >&2
  done
done

echo
echo "Loss-free rate of live capture on $rcv (64-byte frames, $PAIRS address pairs both ways; frames/s the senders reached;"
echo "medians of $ROUNDS rounds; steps of ${STEP_S} s; held: % of the step's frames not yet read when the senders stopped;"
echo "ns/frame: CPU of the reading threads (read) and of the whole process (all) at that step; threads: reading threads seen;"
echo "at top: rounds in which nothing was lost as fast as the senders went, where the senders' CPUs, which do the"
echo "kernel's receive work for the reader too, set the rate)"
printf '%-30s %10s %-26s %6s %6s %8s %8s %7s\n' reader "pps" "rounds" "at top" "held%" "read ns" "all ns" threads
for cur in "${readers[@]}"; do
  printf '%-30s %10s %-26s %6s %6s %8s %8s %7s\n' "$(label_of "$cur")" "$(median <<<"${rate[$cur]}")" \
    "$(echo ${rate[$cur]} | tr ' ' '/')" "${tops[$cur]}/$ROUNDS" \
    "$(tr ' ' '\n' <<<"${held[$cur]}" | grep -v '^-\?$' | sort -n | tail -1)" \
    "$(median <<<"${cpu_rd[$cur]}")" "$(median <<<"${cpu_all[$cur]}")" "${seen[$cur]}"
done
send_all 0 $((SENDERS * 300000))
echo "senders alone (nobody reading): $ceiling pps at the start, $reached at the end"
for cur in "${readers[@]}"; do
  [ -n "${notes[$cur]:-}" ] && echo "$(label_of "$cur"):${notes[$cur]}"
done
if [ -n "${queue_total[*]:-}" ]; then
  line=
  for ((i = 0; i < QUEUES; i++)); do line+=" q$i=${queue_total[i]}"; done
  echo "frames per receive queue over all steps:$line"
fi
echo
printf '%-30s %14s %14s\n' "quiet link (${QUIET_S} s)" "read CPU %" "all CPU %"
for cur in "${readers[@]}"; do
  printf '%-30s %14s %14s\n' "$(label_of "$cur")" "${quiet_rd[$cur]}" "${quiet_all[$cur]}"
done
echo
for cur in "${readers[@]}"; do
  live_result live_rate_lossfree_pps "reader=$cur" "$(median <<<"${rate[$cur]}")"
done
for cur in "${readers[@]}"; do
  live_result live_rate_cpu_ns_per_frame "reader=$cur" "read=$(median <<<"${cpu_rd[$cur]}")" "all=$(median <<<"${cpu_all[$cur]}")"
done
for cur in "${readers[@]}"; do
  live_result live_rate_quiet_cpu_pct "reader=$cur" "read=${quiet_rd[$cur]}" "all=${quiet_all[$cur]}"
done

# The replay path with the live settings set: they are for live capture.
if [ "$REPLAY" = 1 ] && [ -x "$build/bench_replay" ] && [ -x "$build/pio_gencap" ]; then
  "$build/pio_gencap" "$tmp/r.pcap" 1000000 --pairs "$PAIRS" --size 64 --mix plain >/dev/null
  cat "$tmp/r.pcap" >/dev/null
  plain= knobs=
  for ((r = 0; r < 5; r++)); do
    plain+="$(env -u PACKET_IO_IMMEDIATE -u PACKET_IO_CAPTURE_THREADS "$build/bench_replay" one "$tmp/r.pcap" 1 0 |
      awk '{ print int($1 * 1000) }') "
    knobs+="$(PACKET_IO_IMMEDIATE=1 PACKET_IO_CAPTURE_THREADS="$K" "$build/bench_replay" one "$tmp/r.pcap" 1 0 |
      awk '{ print int($1 * 1000) }') "
  done
  echo
  echo "replay of 1,000,000 64-byte frames, 1 worker, callback does nothing (thousand frames/s, median of 5 alternated):"
  echo "  without the live settings: $(median <<<"$plain") ($(echo $plain | tr ' ' '/'));" \
    "with PACKET_IO_IMMEDIATE=1 PACKET_IO_CAPTURE_THREADS=$K: $(median <<<"$knobs") ($(echo $knobs | tr ' ' '/'))"
  live_result live_rate_replay_kfps settings=none "$(median <<<"$plain")"
  live_result live_rate_replay_kfps settings=live "$(median <<<"$knobs")"
fi
