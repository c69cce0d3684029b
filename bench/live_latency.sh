#!/usr/bin/env bash
# Capture-to-callback latency of live capture: pktio capture on one end of a
# veth pair while tcpreplay sends 64-byte frames into the other end at a
# fixed rate (default 100000 frames/s, about half the loss-free bridge rate
# measured on this kind of machine), for a few seconds. The latency is the
# host's work time stamp minus the frame's capture time stamp, read from
# pktio's summary (p50 and p99, upper edges of power-of-two buckets).
#
#   bench/live_latency.sh [BUILD_DIR]   (default: build)
#   PPS=100000 SECONDS_RUN=3 WORKERS="1 4" to change the run
# Everything runs in a private network namespace of its own. Needs root.
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
PPS=${PPS:-100000}
SECONDS_RUN=${SECONDS_RUN:-3}
WORKERS=${WORKERS:-"1 4"}

if [ "$(id -u)" -ne 0 ]; then
  echo "live_latency: needs root (network namespace, veth devices, packet sockets); skipped"
  exit 0
fi
if [ -z "${PIO_LATENCY_NETNS:-}" ]; then
  PIO_LATENCY_NETNS=1 exec unshare --net bash "$0" "$build"
fi

tmp=$(mktemp -d /tmp/pio_latency.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
ip link set lo up
a=lt$$a b=lt$$b
ip link add "$a" type veth peer name "$b"
for dev in $a $b; do
  echo 1 >"/proc/sys/net/ipv6/conf/$dev/disable_ipv6"
  ip link set "$dev" up
done

frames=$((PPS * SECONDS_RUN))
"$build/pio_gencap" "$tmp/f.pcap" "$frames" --pairs 256 --size 64 --mix plain

printf '%-8s %10s %10s %12s %12s %10s %10s\n' workers "rate pps" frames delivered dropped "p50 us" "p99 us"
for n in $WORKERS; do
  "$build/pktio" capture "$b" --workers "$n" --duration $((SECONDS_RUN + 3)) --json >"$tmp/out.json" 2>/dev/null &
  pid=$!
  sleep 1
  tcpreplay -q --pps "$PPS" -i "$a" "$tmp/f.pcap" >/dev/null 2>&1 || true
  wait "$pid" || true
  python3 - "$tmp/out.json" "$n" "$PPS" "$frames" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
t = d["totals"]
lat = d["latency_us"]
print("%-8s %10s %10s %12d %12d %10.0f %10.0f" % (sys.argv[2], sys.argv[3], sys.argv[4], t["frames"],
      t["app_drops"] + t["lib_drops"], lat["p50"], lat["p99"]))
print("live_latency_us N=%s pps=%s p50=%.0f p99=%.0f" % (sys.argv[2], sys.argv[3], lat["p50"], lat["p99"]))
PY
done
