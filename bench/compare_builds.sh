#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Side-by-side benchmark of two builds of the back end (before and after a
# restructure), in alternating rounds within one run; prints per row the
# median of each build and the median of the per-round ratios after/before.
#
#   BEFORE_BUILD=DIR AFTER_BUILD=DIR [PIO_BENCH_REPS=5] bash bench/compare_builds.sh
#
# Both build dirs need: bench_replay bench_live live_send pio_gencap pktio libpacket_io_pcap.so
# (cmake --build DIR --target bench_replay bench_frame_alloc bench_live bench_transmit live_send tx_burst
#  pio_gencap packet_io_pcap pktio).
#
# Rows, each round running both builds, the order swapped from round to round:
#   replay: bench_replay's capture section (1 worker, no-op callback) on frames64 and imix (1M frames, 4096
#     pairs), and `bench_replay one` with 1/4/8 workers x 0/1 us callback on frames64; REPLAY_SUB (3)
#     sub-rounds per round, each a ratio of its own (these runs last ~0.1 s each).
#     Host: HOST_BUILD's bench_replay (default BEFORE_BUILD), the library chosen by PIO_BENCH_BACKEND.
#   inline: bench/live_inline.sh, 20k frames/s through a bridge between two veths, 1 worker
#     (INLINE_WORKERS), hand-off and run to completion: CPU % over the traffic, p50 and p99 us, frames lost.
#     Host: HOST_BUILD's bench_live; library by PIO_BENCH_BACKEND / BEFORE_LIB.
#   burst: bench/live_burst.sh, pktio bridge at the senders' top rate, 2M 64 B frames from 4 senders,
#     4 workers, run to completion and hand-off: CPU ns per forwarded frame, senders' pps, loss %.
#     Each build's own pktio and library.
# The live scripts make their own network namespace and veth pairs and remove them.
# SCRIPTS (default: BEFORE_BUILD's source tree's bench/) is where the live scripts are taken from.
# OUT (default $TMPDIR/pio_compare/runs/<time>) keeps the raw figures (rows.txt) and each script's output.
set -euo pipefail

: "${AFTER_BUILD:?AFTER_BUILD=<build dir of the new tree> is required}"
: "${BEFORE_BUILD:?BEFORE_BUILD=<build dir of the old tree> is required}"
AFTER_BUILD=$(cd "$AFTER_BUILD" && pwd)
BEFORE_BUILD=$(cd "$BEFORE_BUILD" && pwd)
HOST_BUILD=$(cd "${HOST_BUILD:-$BEFORE_BUILD}" && pwd)
ROUNDS=${PIO_BENCH_REPS:-5}
REPLAY_SUB=${REPLAY_SUB:-3}
INLINE_WORKERS=${INLINE_WORKERS:-1}
LIVE=${LIVE:-"inline burst"}
CAPS=${CAPS:-${TMPDIR:-/tmp}/pio_compare/captures}
if [ -z "${SCRIPTS:-}" ]; then
  src=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$BEFORE_BUILD/CMakeCache.txt")
  SCRIPTS=$src/bench
fi
OUT=${OUT:-${TMPDIR:-/tmp}/pio_compare/runs/$(date +%Y%m%d-%H%M%S)}
mkdir -p "$OUT" "$CAPS"

for b in "$BEFORE_BUILD" "$AFTER_BUILD"; do
  for f in bench_replay bench_live live_send pio_gencap pktio libpacket_io_pcap.so; do
    [ -e "$b/$f" ] || { echo "compare: $b/$f is missing" >&2; exit 1; }
  done
done
[ "$(id -u)" -eq 0 ] || { echo "compare: needs root (packet sockets, namespaces)" >&2; exit 1; }

declare -A lib=([before]=$BEFORE_BUILD/libpacket_io_pcap.so [after]=$AFTER_BUILD/libpacket_io_pcap.so)
declare -A dir=([before]=$BEFORE_BUILD [after]=$AFTER_BUILD)
f64=$CAPS/frames64.pcap
fimix=$CAPS/imix.pcap
[ -s "$f64" ] || "$HOST_BUILD/pio_gencap" "$f64" 1000000 --pairs 4096 --size 64 --mix plain >/dev/null
[ -s "$fimix" ] || "$HOST_BUILD/pio_gencap" "$fimix" 1000000 --pairs 4096 --size imix --mix plain >/dev/null
cat "$f64" "$fimix" >/dev/null

rows=$OUT/rows.txt # round build row value
: >"$rows"
rec() { # round build row value ("-", "": no figure; a rate of 0: a failed run)
  local v=${4:--}
  case $3:$v in *_Mfps:0 | *_Mfps:0.* ) awk -v x="$v" 'BEGIN { exit !(x == 0) }' && v=- ;; esac
  echo "$1 $2 $3 $v" >>"$rows"
}

# One build's replay rows for one sub-round.
replay_rows() { # round build
  local r=$1 b=$2 out
  out=$(PIO_BENCH_REPS=1 PIO_BENCH_BACKEND=${lib[$b]} "$HOST_BUILD/bench_replay" capture "$f64" "$fimix")
  echo "$out" >>"$OUT/replay-$b.txt"
  rec "$r" "$b" replay_capture_64_Mfps "$(awk '$1 == "frames64.pcap" { print $4 }' <<<"$out")"
  rec "$r" "$b" replay_capture_imix_Mfps "$(awk '$1 == "imix.pcap" { print $4 }' <<<"$out")"
  local n c
  for c in 0 1; do
    for n in 1 4 8; do
      out=$(PIO_BENCH_BACKEND=${lib[$b]} "$HOST_BUILD/bench_replay" one "$f64" "$n" "$c")
      rec "$r" "$b" "replay_N${n}x${c}us_Mfps" "$(awk '{ print $1 }' <<<"$out")"
    done
  done
}

# The in-line rows: one round of live_inline.sh; "this build" and "before" are
# given the two libraries in the round's order (the script runs its own first).
inline_round() { # round first second
  local r=$1 first=$2 second=$3 out key b
  out=$(ROUNDS=1 WORKERS=$INLINE_WORKERS PIO_BENCH_BACKEND=${lib[$first]} BEFORE_LIB=${lib[$second]} \
    bash "$SCRIPTS/live_inline.sh" "$HOST_BUILD" 2>&1) || true
  echo "$out" >"$OUT/inline-$r.txt"
  local n=$INLINE_WORKERS
  for key in "be$n:$first:handoff" "rc$n:$first:rtc" "bf$n:$second:handoff" "bfr$n:$second:rtc"; do
    IFS=: read -r k b mode <<<"$key"
    local line
    line=$(grep "^live_inline contender=$k " <<<"$out" || true)
    for f in cpu_pct p50_us p99_us lost; do
      v=$(tr ' ' '\n' <<<"$line" | sed -n "s/^$f=//p")
      rec "$r" "$b" "inline_${mode}_N${n}_$f" "${v:--}"
    done
  done
}

# The burst rows: one round of live_burst.sh with the two builds in the
# round's order ("rtc"/"handoff" are its first build's, "before_*" its second's).
burst_round() { # round first second
  local r=$1 first=$2 second=$3 out c b mode line f v
  out=$(ROUNDS=1 SENDERS=4 WORKERS=4 bash "$SCRIPTS/live_burst.sh" "${dir[$first]}" "${dir[$second]}" 2>&1) || true
  echo "$out" >"$OUT/burst-$r.txt"
  for c in rtc:$first:rtc handoff:$first:handoff before_rtc:$second:rtc before_handoff:$second:handoff; do
    IFS=: read -r k b mode <<<"$c"
    line=$(grep "^live_burst contender=$k " <<<"$out" || true)
    for f in cpu_ns_per_frame sender_pps lost_pct; do
      v=$(tr ' ' '\n' <<<"$line" | sed -n "s/^$f=//p")
      rec "$r" "$b" "burst_${mode}_N4_$f" "${v:--}"
    done
  done
}

t_start=$(date +%s)
echo "compare: before $BEFORE_BUILD ($(git -C "$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$BEFORE_BUILD/CMakeCache.txt")" rev-parse --short HEAD 2>/dev/null || echo '?'))"
echo "compare: after  $AFTER_BUILD ($(git -C "$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$AFTER_BUILD/CMakeCache.txt")" rev-parse --short HEAD 2>/dev/null || echo '?'))"
echo "compare: $ROUNDS rounds (replay: x$REPLAY_SUB sub-rounds), live: $LIVE; raw figures in $OUT; load $(cut -d' ' -f1-3 /proc/loadavg)"
# A warm-up run of each library, not counted (the first runs of a fresh process tree are faster or slower).
for b in before after; do
  PIO_BENCH_REPS=1 PIO_BENCH_BACKEND=${lib[$b]} "$HOST_BUILD/bench_replay" capture "$f64" "$fimix" >/dev/null
done
for ((r = 0; r < ROUNDS; r++)); do
  if ((r % 2 == 0)); then first=before second=after; else first=after second=before; fi
  for ((s = 0; s < REPLAY_SUB; s++)); do
    sr=$((r * REPLAY_SUB + s))
    if ((sr % 2 == 0)); then replay_rows "$sr" before; replay_rows "$sr" after
    else replay_rows "$sr" after; replay_rows "$sr" before; fi
  done
  case " $LIVE " in *" inline "*) inline_round "$r" "$first" "$second" ;; esac
  case " $LIVE " in *" burst "*) burst_round "$r" "$first" "$second" ;; esac
  echo "compare: round $((r + 1))/$ROUNDS done at $(($(date +%s) - t_start)) s, load $(cut -d' ' -f1-3 /proc/loadavg)"
done

python3 - "$rows" <<'PY'
import collections, statistics, sys
vals = collections.defaultdict(dict)  # row -> round -> build -> value
order = []
for line in open(sys.argv[1]):
    r, b, row, v = line.split()
    if row not in order:
        order.append(row)
    vals[row].setdefault(r, {})[b] = None if v == "-" else float(v)
print()
print("%-34s %4s %12s %12s %9s %17s" % ("row", "n", "before med", "after med", "a/b med", "a/b min..max"))
for row in order:
    rounds = vals[row]
    bef = [d["before"] for d in rounds.values() if d.get("before") is not None]
    aft = [d["after"] for d in rounds.values() if d.get("after") is not None]
    ratios = [d["after"] / d["before"] for d in rounds.values()
              if d.get("before") and d.get("after") is not None]
    med = lambda v: statistics.median(v) if v else float("nan")
    fails = sum(1 for d in rounds.values() for b in ("before", "after") if d.get(b) is None)
    note = "  (%d runs without a figure)" % fails if fails else ""
    # Loss rows: a ratio of zeros means nothing; show the sums instead.
    if row.endswith("_lost") or row.endswith("_lost_pct"):
        print("%-34s %4d %12s %12s %9s %17s%s" % (row, len(rounds), "max %g" % max(bef, default=0),
              "max %g" % max(aft, default=0), "-", "-", note))
        continue
    rng = "%.3f..%.3f" % (min(ratios), max(ratios)) if ratios else "-"
    print("%-34s %4d %12.3f %12.3f %9.3f %17s%s" % (row, len(rounds), med(bef), med(aft),
          med(ratios), rng, note))
PY
echo
echo "compare: $(($(date +%s) - t_start)) s; load at end $(cut -d' ' -f1-3 /proc/loadavg)"
