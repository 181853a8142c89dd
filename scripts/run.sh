#!/usr/bin/env bash
# Installs what is needed, builds everything and starts the launcher.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/release -j "$(nproc)"
if [ -x build/release/app/tessary-launcher ]; then
  exec build/release/app/tessary-launcher "$@"
fi
echo "Built the core and launcher libraries, tests and benchmarks; the launcher window is not built yet."
