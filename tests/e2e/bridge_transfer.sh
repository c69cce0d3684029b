#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# A real TCP transfer through pktio bridge: a 20 MB file over HTTP from one
# network namespace to another, the bridge in a third between two veth pairs
# with every offload at its default (the senders' segmentation offload hands
# the bridge aggregates of up to 64 KB). The bytes' checksum must be equal.
#
#   bridge_transfer.sh PKTIO BACKEND CASE [MODEL]
#   CASE:  ipv4 | ipv6 | mtu9000 (IPv4; every MTU raised to 9000 during the
#          transfer) | filter (the bridge's expression "tcp port 8080": ARP
#          must be forwarded though it is outside it) | capture_filter (the
#          same with --capture-filter: ARP is neither seen nor forwarded, so
#          no connection starts, as that option promises) | segments (IPv4,
#          the bridge's own devices without segmentation offload, so the
#          kernel cuts each aggregate as a device without TSO would: tcpdump
#          on the far ends must see no frame longer than the MTU)
#   MODEL: rtc (run to completion, the default) | handoff
#
# Exit 0 passed, 77 skipped (with the reason), anything else failed.
set -u
PKTIO=$1 BACKEND=$2 CASE=$3 MODEL=${4:-rtc}
skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; kill -INT $BR_PID 2>/dev/null; sleep 0.5; cat "$W/bridge.out" "$W/report.json" 2>/dev/null | tail -60; exit 1; }
[ "$(id -u)" = 0 ] || skip "needs root (network namespaces and veth devices)"
for t in ip curl python3 sha256sum; do command -v $t >/dev/null || skip "needs $t"; done

# Names of at most 13 characters, unique to this run.
TAG=$(printf 'b%05d' $(( $$ % 100000 )))
NA=${TAG}a NB=${TAG}b NR=${TAG}r
W=$(mktemp -d)
BR_PID= SRV_PID=
cleanup() {
    [ -n "$BR_PID" ] && kill "$BR_PID" 2>/dev/null
    [ -n "$SRV_PID" ] && kill "$SRV_PID" 2>/dev/null
    wait 2>/dev/null
    for n in $NA $NB $NR; do ip netns del "$n" 2>/dev/null; done
    rm -rf "$W"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

for n in $NA $NB $NR; do ip netns add "$n" || skip "cannot make network namespaces"; done
# The veth ends are made inside the namespaces: no device of the test ever
# exists outside them.
ip -n "$NA" link add ha netns "$NA" type veth peer name ra netns "$NR" || skip "cannot make veth devices"
ip -n "$NB" link add hb netns "$NB" type veth peer name rb netns "$NR" || skip "cannot make veth devices"
for n in $NA $NB $NR; do ip -n "$n" link set lo up; done
ip -n "$NA" addr add 10.37.0.1/24 dev ha
ip -n "$NB" addr add 10.37.0.2/24 dev hb
ip -n "$NA" addr add fd37::1/64 dev ha nodad
ip -n "$NB" addr add fd37::2/64 dev hb nodad
for d in ra rb; do ip netns exec "$NR" sysctl -qw net.ipv6.conf.$d.disable_ipv6=1; done
ip -n "$NA" link set ha up
ip -n "$NB" link set hb up
ip -n "$NR" link set ra up
ip -n "$NR" link set rb up

head -c $((20 * 1024 * 1024)) /dev/urandom > "$W/file"
WANT=$(sha256sum < "$W/file" | cut -d' ' -f1)
PORT=8080
ip netns exec "$NB" python3 -m http.server $PORT --bind :: --directory "$W" >/dev/null 2>&1 &
SRV_PID=$!

ARGS=(bridge ra rb --workers 2 --json -v)
[ "$MODEL" = handoff ] && ARGS+=(--hand-off)
[ "$CASE" = filter ] && ARGS+=(tcp port $PORT)
[ "$CASE" = capture_filter ] && ARGS+=(--capture-filter tcp port $PORT)
ip netns exec "$NR" "$PKTIO" --backend "$BACKEND" "${ARGS[@]}" >"$W/report.json" 2>"$W/bridge.out" &
BR_PID=$!
if [ "$CASE" = capture_filter ]; then
    for i in $(seq 50); do
        grep -q "Ctrl-C to stop" "$W/bridge.out" && break
        sleep 0.1
    done
    ip netns exec "$NA" curl -s -o /dev/null --max-time 2 "http://10.37.0.2:$PORT/" &&
        fail "a connection crossed a bridge whose capture filter leaves ARP out"
    kill -INT $BR_PID
    wait $BR_PID
    BR_PID=
    grep -q "is the capture filter: frames outside it are neither seen nor forwarded" "$W/bridge.out" ||
        fail "no start-up line for the capture filter"
    echo "PASS: capture_filter $MODEL: ARP outside the capture filter was not forwarded, as asked"
    exit 0
fi
# The bridge is up once a request crosses it (ARP first) and the server
# answers.
for i in $(seq 100); do
    ip netns exec "$NA" curl -s -o /dev/null --max-time 1 "http://10.37.0.2:$PORT/" && break
    kill -0 $BR_PID 2>/dev/null || fail "pktio bridge ended at start"
    [ "$i" = 100 ] && fail "no HTTP answer across the bridge"
    sleep 0.1
done
# In the filter case neither neighbour cache may hold the other: the
# transfer's own ARP (or neighbour discovery) must cross the bridge.
if [ "$CASE" = filter ]; then
    ip -n "$NA" neigh flush dev ha
    ip -n "$NB" neigh flush dev hb
fi

URL="http://10.37.0.2:$PORT/file"
[ "$CASE" = ipv6 ] && URL="http://[fd37::2]:$PORT/file"
# One transfer: its bytes must be the file's.
transfer() {
    rm -f "$W/got"
    ip netns exec "$NA" curl -s --max-time 60 -o "$W/got" -w '%{speed_download}\n' "$URL" >"$W/speed" ||
        fail "curl failed with status $? ($1)"
    GOT=$(sha256sum < "$W/got" | cut -d' ' -f1)
    [ "$GOT" = "$WANT" ] || fail "checksum differs ($1): $(stat -c %s "$W/got") of $((20 * 1024 * 1024)) bytes"
    RATES="$RATES $1 $(awk '{printf "%.1f", $1 / 1048576}' "$W/speed") MB/s"
}
RATES=
if [ "$CASE" = mtu9000 ]; then
    # Raised while the bridge runs: its slots were made for 1500.
    for d in ra rb; do ip -n "$NR" link set $d mtu 9000; done
    ip -n "$NA" link set ha mtu 9000
    ip -n "$NB" link set hb mtu 9000
    transfer "offloads on"
    # Frames of 9014 bytes, no aggregates: longer than the slot all the same.
    command -v ethtool >/dev/null || skip "needs ethtool"
    ip netns exec "$NA" ethtool -K ha tso off gso off >/dev/null 2>&1
    ip netns exec "$NB" ethtool -K hb tso off gso off >/dev/null 2>&1
    transfer "segmentation offload off"
elif [ "$CASE" = segments ]; then
    command -v ethtool >/dev/null && command -v tcpdump >/dev/null || skip "needs ethtool and tcpdump"
    for d in ra rb; do ip netns exec "$NR" ethtool -K $d tso off gso off >/dev/null 2>&1; done
    # Frames longer than an MTU of 1500 at either end; the transfer's own
    # segments as the comparison.
    for end in "$NA ha" "$NB hb"; do
        set -- $end
        ip netns exec "$1" tcpdump -i "$2" -n -Q in -w "$W/$2.pcap" tcp 2>/dev/null &
        TD_PIDS="${TD_PIDS:-} $!"
    done
    sleep 1
    transfer "the bridge's devices without segmentation offload"
    sleep 0.5
    kill -INT $TD_PIDS 2>/dev/null
    wait $TD_PIDS 2>/dev/null
    command -v tshark >/dev/null || skip "needs tshark"
    for d in ha hb; do
        total=$(tshark -r "$W/$d.pcap" 2>/dev/null | wc -l)
        long=$(tshark -r "$W/$d.pcap" -Y 'frame.len > 1514' 2>/dev/null | wc -l)
        [ "$total" -gt 1000 ] || fail "only $total frames captured on $d"
        [ "$long" = 0 ] || fail "$long of $total frames on $d longer than the MTU: an aggregate was not cut"
    done
    RATES="$RATES, no frame longer than the MTU on either end"
else
    transfer "offloads on"
fi
kill -INT $BR_PID
wait $BR_PID
BR_RC=$?
BR_PID=
# A signal is how a live run ends: 0 or 130, and no sanitizer's report.
[ $BR_RC = 0 ] || [ $BR_RC = 130 ] || fail "pktio bridge ended with status $BR_RC"
grep -q "Sanitizer" "$W/bridge.out" && fail "a sanitizer reported"
python3 - "$W/report.json" "$CASE" <<'EOF' || fail "report"
import json, sys
doc = json.load(open(sys.argv[1]))
tot = doc["totals"]
case = sys.argv[2]
fwd, failed = tot["forwarded"], tot["forward_failed"]
print("forwarded", fwd, "not sent", failed, "passed uninspected", tot.get("passed_uninspected"))
if sum(failed) != 0:
    sys.exit("frames not sent: %s (%s)" % (failed, tot.get("forward_errors")))
if case == "filter":
    if doc["options"]["filter_selects"] != "callback":
        sys.exit("the expression did not select for the callback")
    if sum(tot["passed_uninspected"]) == 0:
        sys.exit("nothing passed without inspection (ARP at least must)")
EOF
if [ "$CASE" = filter ]; then
    grep -q "selects what the callback sees" "$W/bridge.out" || fail "no start-up line for the filter"
fi
# Frames longer than the slot came (aggregates, or jumbo frames) and were
# read whole.
grep -q "are read whole" "$W/bridge.out" || fail "no frame was read whole"
echo "PASS: $CASE $MODEL: 20 MB each,$RATES, checksum equal"
