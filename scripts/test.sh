#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test suite:
# a plain build, then address + undefined sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
stage() { # name build-dir cmake-options... ; then ctest with CTEST_ARGS
  local name=$1 dir=$2; shift 2
  local t0=$SECONDS
  echo "== $name: configure and build ($dir)"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" >/dev/null
  echo "== $name: tests"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" ${CTEST_ARGS:-})
  echo "== $name: $((SECONDS - t0)) s"
}

stage plain build
ASAN_OPTIONS=detect_leaks=1 stage address+undefined build-asan -DPIO_SANITIZE=ON -DPIO_BENCH=OFF
