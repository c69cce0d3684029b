#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# The loss-free live rate of pktio bridge on veth pairs:
#
#   tcpreplay -> A == U [pktio bridge U D] D == B
#
# For 64-byte and IMIX frames and 1, 2 and 4 workers, a short bisection over
# tcpreplay --pps finds the highest rate at which every frame sent into A
# arrives at B (the kernel's counters of A and B judge; the bridge's summary
# gives its drop counters), next to the rate at which tcpreplay alone sends
# into a veth (--topspeed), and the rate it reaches while bare libpcap in
# immediate mode reads the far end. The same bisection runs a bridge written
# with bare libpcap (bench_live bare-bridge: two immediate-mode handles with
# the back end's ring and in-line snapshot, a thread each, pcap_inject), as
# the row "bare", and the back end under a host that does nothing but accept
# each frame (bench_live backend-bridge, rows "be<n>"), which leaves out
# what pktio's own callback costs. Prints a table and one line per row:
#   live_bridge_lossfree_pps N=<n|bare|be<n>> size=<s> <value>
# Everything runs in a private network namespace of its own. Needs root.
#
#   bench/live_bridge.sh [BUILD_DIR]   (default: build)
#   STEP_S=1.5 STEPS=6 WORKERS="1 2 4" SIZES="64 imix" BARE=1 BACKEND_WORKERS="1" to change the run
set -euo pipefail
# shellcheck source=bench/live_lib.sh
. "$(dirname "$0")/live_lib.sh"
live_begin live_bridge "$@"

build=$(cd "${1:-build}" && pwd)
pktio=$build/pktio
gencap=$build/pio_gencap
STEP_S=${STEP_S:-1.5}
STEPS=${STEPS:-6}
WORKERS=${WORKERS:-"1 2 4"}
SIZES=${SIZES:-"64 imix"}
BARE=${BARE:-1}
BACKEND_WORKERS=${BACKEND_WORKERS-1}
bench_live=$build/bench_live
[ -x "$bench_live" ] || BARE=0 BACKEND_WORKERS=
live_need tcpreplay tcpdump "$pktio" "$gencap"

tmp=$live_tmp
pktio_pid=
stop_bridge() {
  [ -n "$pktio_pid" ] && kill -INT "$pktio_pid" 2>/dev/null && wait "$pktio_pid" 2>/dev/null
}
live_at_exit stop_bridge

stem=lb$$
a=${stem}a u=${stem}u d=${stem}d b=${stem}b
live_veth "$a" "$u"
live_veth "$d" "$b"

rx() { live_counter "$1" rx_packets; }
# rx_packets once it has stopped moving: the bridge has forwarded what it
# still held (its queues can hold many frames after an overloaded step).
settled_rx() { live_settled_rx "$1"; }

# The workers bind to CPUs 1..N; keep the sender off them where there is room.
live_pin

frames_of_file=200000
for size in $SIZES; do
  "$gencap" "$tmp/$size.pcap" $frames_of_file --size "$size" --mix plain --pairs 256 >/dev/null
done

# One tcpreplay step: sends n frames at pps (or --topspeed) into dev; prints
# "sent achieved_pps".
replay() { # file dev n pps|top
  local rate=(--pps "$4")
  [ "$4" = top ] && rate=(--topspeed)
  local out
  out=$("${live_pin_cmd[@]}" tcpreplay -K -q -i "$2" --loop=1000 --limit="$3" "${rate[@]}" "$1" 2>&1) || { echo "0 0"; return; }
  local sent pps
  sent=$(awk '/Successful packets:/ { print $3 }' <<<"$out")
  pps=$(awk '/Rated:/ { for (i = 1; i <= NF; i++) if ($i ~ /^pps/) print int($(i-1)) }' <<<"$out")
  echo "${sent:-0} ${pps:-0}"
}

# tcpreplay alone into a veth whose far end nobody reads.
declare -A top top_read
for size in $SIZES; do
  n=1000000
  read -r sent pps < <(replay "$tmp/$size.pcap" "$a" $n top)
  top[$size]=$pps
done
# The same with bare libpcap reading U as the back end's in-line handles do
# (immediate mode, 128 MB ring, snapshot 16384, inbound only): each frame the
# kernel puts in a capture ring costs the sending CPU too, so this is the
# fastest any immediate-mode capture lets tcpreplay send here.
for size in $SIZES; do
  tcpdump -i "$u" -n -w /dev/null -Q in -s 16384 --immediate-mode -B 131072 2>/dev/null &
  td=$!
  sleep 1.5
  read -r sent pps < <(replay "$tmp/$size.pcap" "$a" 1000000 top)
  kill -INT "$td"; wait "$td" 2>/dev/null || true
  top_read[$size]=$pps
done

# Is the bridge loss-free at pps? Sets verdict (ok|loss), pps (achieved),
# sent and arrived; returns 0 where ok.
step() { # size pps
  local n
  n=$(awk -v r="$2" -v s="$STEP_S" 'BEGIN { n = int(r * s); if (n < 1000) n = 1000; print n }')
  local b0 b1
  b0=$(settled_rx "$b")
  read -r sent pps < <(replay "$tmp/$1.pcap" "$a" "$n" "$2")
  b1=$(settled_rx "$b")
  arrived=$(( b1 - b0 ))
  verdict=loss
  [ "$sent" -gt 0 ] && [ "$arrived" -eq "$sent" ] && verdict=ok
  [ -n "${VERBOSE:-}" ] && echo "  size $1 asked $2 pps: achieved $pps pps, sent $sent, arrived $arrived: $verdict" >&2
  live_reached=$pps
  [ "$verdict" = ok ]
}
step_size() { step "$size" "$1"; }

declare -A best notes
contenders=$WORKERS
[ "$BARE" = 1 ] && contenders="$contenders bare"
for n in $BACKEND_WORKERS; do contenders="$contenders be$n"; done
for n in $contenders; do
  if [ "$n" = bare ]; then
    # Runs until stopped; it opens its handles within a second.
    "$bench_live" bare-bridge "$u" "$d" 128 100000 >"$tmp/bridge-$n.out" 2>&1 &
    pktio_pid=$!
    sleep 1
  elif [ "${n#be}" != "$n" ]; then
    "$bench_live" backend-bridge "$u" "$d" "${n#be}" 100000 >"$tmp/bridge-$n.out" 2>&1 &
    pktio_pid=$!
    sleep 1
  else
    "$pktio" bridge "$u" "$d" --workers "$n" --json >"$tmp/bridge-$n.json" 2>"$tmp/bridge-$n.err" &
    pktio_pid=$!
    for _ in $(seq 100); do grep -q "Ctrl-C to stop" "$tmp/bridge-$n.err" && break; sleep 0.05; done
  fi
  for size in $SIZES; do
    # Bisect between a rate known to be loss-free and one that is not.
    live_bisect step_size "${top[$size]}" "$STEPS" 64
    case $live_end in
      top) notes[$n,$size]="sender-bound: no loss at the fastest paced rate tcpreplay reached" ;;
      low) notes[$n,$size]="loss even at $live_lo pps ($arrived of $sent arrived)" ;;
      *) notes[$n,$size]="bridge-bound: loss above this rate" ;;
    esac
    best[$n,$size]=$live_best
  done
  # pktio stops on SIGINT and writes its summary; bench_live's bridges have
  # nothing to report here and may block the stop signals, so they are killed.
  case $n in
    bare | be*) kill -KILL "$pktio_pid"; wait "$pktio_pid" 2>/dev/null || true; pktio_pid=; continue ;;
  esac
  kill -INT "$pktio_pid"
  wait "$pktio_pid" 2>/dev/null || true
  pktio_pid=
  drops=$(python3 -c "import json,sys; t=json.load(open(sys.argv[1]))['totals']; print(t['app_drops'], t['lib_drops'], t['accepted'][0])" \
    "$tmp/bridge-$n.json" 2>/dev/null || echo "? ? ?")
  read -r app lib fwd <<<"$drops"
  notes[$n]="bridge summary over all steps: $fwd forwarded, $app dropped by the back end, $lib by libpcap"
done

echo
echo "Loss-free live rate of pktio bridge over veth pairs (frames/s; bisection with tcpreplay --pps, ${STEP_S} s steps;"
echo "the rate is what tcpreplay reached; a loss is any frame sent into A that did not arrive at B)"
echo "topspeed: tcpreplay into A with nobody reading U; with reader: bare libpcap in immediate mode reading U"
printf '%-6s %8s %16s %16s %16s\n' size workers lossless_pps topspeed_pps with_reader_pps
for size in $SIZES; do
  for n in $contenders; do
    printf '%-6s %8s %16s %16s %16s  %s\n' "$size" "$n" "${best[$n,$size]}" "${top[$size]}" "${top_read[$size]}" "${notes[$n,$size]:-}"
  done
done
for n in $WORKERS; do echo "N=$n: ${notes[$n]}"; done
echo
for size in $SIZES; do
  for n in $contenders; do
    live_result live_bridge_lossfree_pps "N=$n" "size=$size" "${best[$n,$size]}"
  done
done
