#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Installs what is missing, builds, and runs the main job: a replay of a
# generated capture (IPv4 and IPv6, TCP and UDP, VLAN-tagged, ARP) through
# four workers, ending with the summary of what each worker received.
set -euo pipefail
cd "$(dirname "$0")/.."
say() { echo "demo: $*" >&2; }
say "checking the packages it needs (scripts/setup.sh)"
bash scripts/setup.sh
say "configuring and building in build/ (a minute or two the first time; build/demo-build.log has the details)"
mkdir -p build
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >build/demo-build.log 2>&1 || { cat build/demo-build.log >&2; exit 1; }
cmake --build build -j "$(nproc)" >>build/demo-build.log 2>&1 || { tail -40 build/demo-build.log >&2; exit 1; }
say "generating build/demo.pcap and replaying it through four workers"
./build/pio_gencap build/demo.pcap 20000 --pairs 200 --size mixed --mix mixed --seed 1
exec ./build/pktio replay build/demo.pcap --workers 4 "$@"
