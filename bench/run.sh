#!/usr/bin/env bash
# Builds the benchmarks (Release) and runs each; every figure is printed as "BENCH <name> <value> <unit>".
# Sizes scale with SCAN_BENCH_MIB, FETCH_BENCH_MIB and PATCH_BENCH_MIB (defaults: about 1 GiB each) and
# VERIFY_BENCH_FILES (default 50,000 files); INSTALL_BENCH_ROUNDS sets the runs of each side of the
# small-files install against curl (default 5, the fastest counts).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSARY_TESTS=OFF -DTESSARY_TEST_HOOKS=ON
cmake --build build/bench -j "$(nproc)" --target benchmarks tessary_page sample_content focus_window
echo "# page assets"
bash bench/page_assets.sh build/bench/ui/page
for b in build/bench/bench/*_bench; do
  [ -x "$b" ] || continue
  echo "# $(basename "$b")"
  "$b"
done
echo "# window_bench"
xvfb-run -a -n $(( $$ % 5000 + 100 )) -s "-screen 0 1280x720x24" env DBUS_SESSION_BUS_ADDRESS=disabled: \
  /usr/bin/python3 bench/window_bench.py build/bench/app/tessary-launcher-test build/bench/bench/bare_webview \
  build/bench/sample/sample_content build/bench/tests/e2e/focus_window
echo "# page_first_state"
xvfb-run -a -n $(( $$ % 5000 + 5100 )) -s "-screen 0 1280x720x24" env DBUS_SESSION_BUS_ADDRESS=disabled: \
  /usr/bin/python3 bench/page_first_state.py build/bench/app/tessary-launcher-test build/bench/sample/sample_content
