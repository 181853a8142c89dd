#!/usr/bin/env bash
# Installs what is needed, builds the launcher and opens its window.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
# The launcher without test hooks (no WebDriver automation, no overridable hosts).
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARY_TEST_HOOKS=OFF
cmake --build build/release -j "$(nproc)" --target tessary-launcher
exec build/release/app/tessary-launcher "$@"
