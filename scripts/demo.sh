#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job: a replay of a
# generated capture (IPv4 and IPv6, TCP and UDP, VLAN-tagged, ARP) through
# four workers, ending with the summary of what each worker received.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" >/dev/null
./build/pio_gencap build/demo.pcap 20000 --pairs 200 --size mixed --mix mixed --seed 1
exec ./build/pktio replay build/demo.pcap --workers 4 "$@"
