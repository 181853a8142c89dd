#!/usr/bin/env bash
# Prints the Brotli size of the page's scripts and style sheets as the window embeds them.
set -euo pipefail
dir=${1:?page folder}
bytes=0
while IFS= read -r -d '' f; do
  bytes=$((bytes + $(brotli -c -q 11 "$f" | wc -c)))
done < <(find "$dir" -type f \( -name '*.js' -o -name '*.css' \) -print0)
awk -v b="$bytes" 'BEGIN { printf "BENCH page_assets_kib %.1f KiB\n", b / 1024 }'
