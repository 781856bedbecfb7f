#!/usr/bin/env bash
# Checks the include layering, then builds every variant with warnings as errors and runs the
# tests: plain with GCC, AddressSanitizer + UndefinedBehaviorSanitizer with Clang, the fuzz
# targets (Clang) for a bounded time each; the benchmarks are built with the plain variant.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
fuzz_seconds=${QIV_FUZZ_SECONDS:-20}

step() { printf '\n=== %s\n' "$*"; }

step "include layering"
scripts/check-layering.sh

step "plain build (with the benchmarks) and tests"
cmake -S . -B build/plain -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQIV_BENCH=ON -DQIV_WERROR=ON
ninja -C build/plain
ctest --test-dir build/plain --output-on-failure -j "$jobs" --timeout 300

step "fuzz targets (${fuzz_seconds} s each)"
cmake -S . -B build/fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQIV_FUZZ=ON -DQIV_TESTS=OFF -DQIV_WERROR=ON
ninja -C build/fuzz qiv_fuzz_all
# One target per core at a time; each runs for the same bounded time.
run_fuzz() {
  target=$1
  name=$(basename "$target")
  corpus="build/fuzz/corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  [ -d "fuzz/seeds/$name" ] && seeds=("fuzz/seeds/$name")
  if "$target" -max_total_time="$fuzz_seconds" -print_final_stats=0 "$corpus" "${seeds[@]}" \
      > "build/fuzz/$name.log" 2>&1; then
    echo "--- $name: $(tail -n 1 "build/fuzz/$name.log")"
  else
    echo "--- $name FAILED"
    tail -n 60 "build/fuzz/$name.log"
    return 1
  fi
}
export -f run_fuzz
export fuzz_seconds
ls build/fuzz/fuzz/*_fuzz | xargs -P "$jobs" -I{} bash -c 'run_fuzz {}'

step "sanitizer build (Clang) and tests"
cmake -S . -B build/asan -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=Debug -DQIV_SANITIZE=ON -DQIV_WERROR=ON
ninja -C build/asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs" --timeout 600
