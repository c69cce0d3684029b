#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Installs what is missing, builds what the demo runs (the back end, the
# host kit, pktio and the capture generator), and runs the main job: a
# replay of a generated capture (IPv4 and IPv6, TCP and UDP, VLAN-tagged,
# ARP) through four workers, ending with pktio's summary of what each worker
# received. Root only to install what is missing: a replay opens no packet
# socket.
#   PIO_JOBS=$(nproc)   parallel build jobs
# Options after the script's name go to pktio replay (--json, -v, ...).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${PIO_JOBS:-$(nproc)}
say() { echo "demo: $*" >&2; }
bash scripts/setup.sh
say "building the back end, pktio and the capture generator in build/ (a minute the first time; log: build/demo-build.log)"
mkdir -p build
{ cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
  cmake --build build -j "$jobs" --target packet_io_pcap kova_support kova_services pktio pio_gencap; } \
  >build/demo-build.log 2>&1 || { tail -40 build/demo-build.log >&2; exit 1; }
say "replaying build/demo.pcap (20000 generated frames between 200 pairs of hosts, each pair over IPv4 and IPv6: 400 conversations) through four workers"
./build/pio_gencap build/demo.pcap 20000 --pairs 200 --size mixed --mix mixed --seed 1
exec ./build/pktio replay build/demo.pcap --workers 4 "$@"
