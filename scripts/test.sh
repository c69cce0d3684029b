#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Installs what is missing, builds, and runs every test suite:
#   plain   everything, the soak tests included (alone, after the rest)
#   asan    address + undefined sanitizers, all but the soak tests
#   tsan    the thread sanitizer, all but the soak tests
#   clang   a clang build of everything, warnings as errors, and the unit tests
#   fuzz    every libFuzzer target for a bounded time (clang build)
# Each stage prints how long it took, and a summary closes the run.
#   PIO_STAGES="plain asan tsan clang fuzz"   the stages to run (default: all)
#   PIO_FUZZ_SECONDS=60                 time per fuzz target
#   PIO_JOBS=$(nproc)                   parallel build and test jobs
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/setup.sh

jobs=${PIO_JOBS:-$(nproc)}
stages=${PIO_STAGES:-plain asan tsan clang fuzz}
fuzz_seconds=${PIO_FUZZ_SECONDS:-60}
summary=()

build() { # dir cmake-options...
  local dir=$1
  shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPIO_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" >/dev/null
}

stage() { # name build-dir with-soak cmake-options...
  local name=$1 dir=$2 soak=$3
  shift 3
  local t0=$SECONDS
  echo "== $name: configure and build ($dir)"
  build "$dir" "$@"
  local tb=$SECONDS
  echo "== $name: tests"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" -LE soak)
  if [ "$soak" = yes ]; then
    # Soak tests measure rates and memory: each runs with the machine to itself.
    # Their figures (memory against its bound, rates, drops) go to the log.
    echo "== $name: soak tests"
    local soak_log=$dir/soak.log
    if (cd "$dir" && ctest -V -L soak) >"$soak_log" 2>&1; then
      grep -E '(soak: |overload |after the load|tests passed)' "$soak_log" | sed -E 's/^[0-9]+: //'
    else
      cat "$soak_log"
      return 1
    fi
  fi
  summary+=("$name: build $((tb - t0)) s, tests $((SECONDS - tb)) s")
  echo "== $name: $((SECONDS - t0)) s"
}

# Users build with the compiler they have: the other one must build our code
# without a warning, and the fast tests must pass with it.
clang_stage() {
  local dir=build-clang t0=$SECONDS
  echo "== clang: configure and build ($dir)"
  CC=clang CXX=clang++ build "$dir" -DPIO_BENCH=OFF
  local tb=$SECONDS
  echo "== clang: unit tests"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" -L unit)
  summary+=("clang: build $((tb - t0)) s, tests $((SECONDS - tb)) s")
  echo "== clang: $((SECONDS - t0)) s"
}

fuzz_stage() {
  local dir=build-fuzz t0=$SECONDS
  echo "== fuzz: configure and build ($dir, clang)"
  CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPIO_FUZZ=ON -DPIO_BENCH=OFF -DPIO_WERROR=ON >/dev/null
  cmake --build "$dir" -j "$jobs" --target fuzz_all >/dev/null
  local tb=$SECONDS
  local abs=$root/$dir
  sh tests/fuzz/make_seeds.sh "$abs/pio_gencap" "$abs/pio_fuzz_seeds" "$abs/seeds" "$root/../shared/captures" | tail -1
  # The capture-file target replays each input in a child whose packet
  # sockets take the kernel some 30 ms each to release: run a few of it side
  # by side, as that wait costs no CPU.
  local capjobs=$(( jobs / 3 > 1 ? jobs / 3 : 1 ))
  local targets=(intake locator segment capfile) pids=()
  echo "== fuzz: ${targets[*]}, $fuzz_seconds s each, side by side"
  for t in "${targets[@]}"; do
    local run=$abs/run-$t
    rm -rf "$run/artifacts" "$run"/fuzz-*.log
    mkdir -p "$run/artifacts" "$abs/corpus/$t"
    local extra=()
    [ "$t" = capfile ] && extra=(-jobs="$capjobs" -workers="$capjobs" -rss_limit_mb=0)
    (cd "$run" && exec "$abs/fuzz_$t" -max_total_time="$fuzz_seconds" -max_len=20000 -timeout=60 \
      -print_final_stats=1 -artifact_prefix="$run/artifacts/" "${extra[@]}" \
      "$abs/corpus/$t" "$abs/seeds/$t" "$root/tests/fuzz/regressions/$t" >"$run/log" 2>&1) &
    pids+=($!)
  done
  local failed=0 i=0
  for t in "${targets[@]}"; do
    local rc=0
    wait "${pids[$i]}" || rc=$?
    i=$((i + 1))
    local run=$abs/run-$t
    local runs
    # With -jobs each process writes fuzz-N.log, and the main log repeats them.
    local logs=("$run"/fuzz-*.log)
    [ -f "${logs[0]}" ] || logs=("$run/log")
    runs=$(cat "${logs[@]}" |
      awk '/^stat::number_of_executed_units:/ { n += $2; k++ } END { if (k) printf "%d runs in %d process(es)", n, k }' || true)
    local findings
    findings=$(find "$run/artifacts" -type f | wc -l)
    echo "fuzz_$t: exit $rc, ${runs:-no run count}, $findings finding(s)"
    summary+=("fuzz_$t: ${runs:-?}, $findings finding(s)")
    if [ "$rc" -ne 0 ] || [ "$findings" -ne 0 ]; then
      failed=1
      tail -40 "$run/log"
      # Keep every finding as a regression case: commit it once fixed.
      for f in "$run/artifacts"/*; do
        [ -f "$f" ] || continue
        cp "$f" "tests/fuzz/regressions/$t/"
        echo "kept tests/fuzz/regressions/$t/$(basename "$f") ($(wc -c <"$f") bytes):"
        od -A d -t x1 "$f" | head -20
      done
    fi
  done
  summary+=("fuzz: build $((tb - t0)) s, fuzzing $((SECONDS - tb)) s")
  echo "== fuzz: $((SECONDS - t0)) s"
  return $failed
}

for s in $stages; do
  case $s in
    plain) stage plain build yes ;;
    asan) ASAN_OPTIONS=detect_leaks=1 stage address+undefined build-asan no -DPIO_SANITIZE=ON -DPIO_BENCH=OFF ;;
    tsan) stage thread build-tsan no -DPIO_TSAN=ON -DPIO_BENCH=OFF ;;
    clang) clang_stage ;;
    fuzz) fuzz_stage ;;
    *) echo "unknown stage $s (plain asan tsan clang fuzz)" >&2; exit 2 ;;
  esac
done

echo "== summary ($jobs cores)"
for line in "${summary[@]}"; do
  echo "   $line"
done
echo "   total: $SECONDS s"
