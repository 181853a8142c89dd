#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the normal build,
# the sanitizer build (AddressSanitizer + UBSan), and a short run of each fuzzer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)

# The normal build also makes the launcher's test build, whose window tests run under Xvfb.
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARY_TEST_HOOKS=ON
cmake --build build/release -j "$jobs"
ctest --test-dir build/release --output-on-failure -j "$jobs" --timeout 600

# No window tests here: WebKit's own processes are not instrumented and GTK's lifetime leaks swamp LeakSanitizer.
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSARY_SANITIZE=ON -DTESSARY_BENCH=OFF -DTESSARY_TEST_HOOKS=OFF
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs" --timeout 900

CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSARY_FUZZ=ON -DTESSARY_BENCH=OFF -DTESSARY_TESTS=OFF
cmake --build build/fuzz -j "$jobs" --target fuzzers
for f in build/fuzz/fuzz/fuzz_*; do
  [ -x "$f" ] || continue
  echo "fuzzing $(basename "$f") for 20 s"
  "$f" -max_total_time=20 -rss_limit_mb=2048 -print_final_stats=0 >/dev/null 2>"build/fuzz/$(basename "$f").log" || { tail -50 "build/fuzz/$(basename "$f").log"; exit 1; }
done
echo "all tests passed"
