#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Installs the Debian packages this project builds and tests with, only those
# that dpkg says are missing. Quiet and quick when everything is there.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libpcap-dev                      # the capture library the back end links
  libgtest-dev libgmock-dev        # unit tests
  libbenchmark-dev                 # bench/
  libcli11-dev nlohmann-json3-dev  # pktio's options and --json output
  clang libclang-rt-14-dev         # fuzz targets and sanitizer runtimes
  tshark tcpdump tcpreplay         # independent judges and traffic in e2e tests
  iproute2 python3                 # namespaces and veth pairs; small test scripts
  ethtool                          # per-queue NAPI and counters of veth devices (bench/live_rate.sh)
  python3-jsonschema               # pktio's --json documents checked against their schema
  libmimalloc-dev                  # frame-copy allocator, chosen by measurement (bench/run)
  doxygen dpkg-dev                 # the API reference (docs target); the Debian packages (cpack)
  lintian                          # kit_deb judges the Debian packages with it
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg -s "$p" >/dev/null 2>&1 || ! grep -q '^Status: install ok installed' <<<"$(dpkg -s "$p" 2>/dev/null)"; then
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: missing packages: ${missing[*]}; run this script as root (or: sudo apt-get install ${missing[*]})" >&2
  exit 1
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# tshark asks whether non-root users may capture; answer no without a prompt.
echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
