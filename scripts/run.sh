#!/usr/bin/env bash
# Installs what is needed, builds the launcher and opens its window.
#
#   bash scripts/run.sh           the player's launcher, with the build's hosts
#   bash scripts/run.sh --demo    the launcher built against the sample content host on 127.0.0.1: a
#                                 small generated game (version 1.0.0, then 2.0.0 with a patch step),
#                                 news and a playtest schedule. The host runs while the window is open;
#                                 the launcher's data, logs and installs go to one temporary folder.
#                                 TESSARY_DEMO_PORT chooses the host's port (default 47610).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" != "--demo" ]; then
  bash scripts/deps.sh
  # The launcher without test hooks (no WebDriver automation, no overridable hosts).
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARY_TEST_HOOKS=OFF
  cmake --build build/release -j "$(nproc)" --target tessary-launcher
  exec build/release/app/tessary-launcher "$@"
fi
shift

port="${TESSARY_DEMO_PORT:-47610}"
origin="http://127.0.0.1:$port"
bash scripts/deps.sh
# A build of its own whose hosts are the sample host; the player's build is left as it is.
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARY_TEST_HOOKS=OFF -DTESSARY_BENCH=OFF \
  -DTESSARY_CONTENT_BASE_URL="$origin/tessary/Morrowgale/" -DTESSARY_GAME_WEB_ORIGIN="$origin" \
  -DTESSARY_IPV4_HOST=127.0.0.1
cmake --build build/demo -j "$(nproc)" --target tessary-launcher sample_content

demo="$(mktemp -d "${TMPDIR:-/tmp}/tessary-demo.XXXXXX")"
mkdir -p "$demo/config" "$demo/games"
# The install window proposes the demo's games folder (the user's Documents folder otherwise).
printf 'XDG_DOCUMENTS_DIR="%s"\n' "$demo/games" > "$demo/config/user-dirs.dirs"

python3 sample/sample_host.py --tool build/demo/sample/sample_content --root "$demo/host" --port "$port" \
  > "$demo/host.log" 2>&1 &
host=$!
stop_host() {
  kill "$host" 2>/dev/null || true
  wait "$host" 2>/dev/null || true
}
trap stop_host EXIT
until grep -q "^Sample content host at" "$demo/host.log" 2>/dev/null; do
  if ! kill -0 "$host" 2>/dev/null; then
    cat "$demo/host.log" >&2
    echo "The sample host did not start (is port $port taken? choose another with TESSARY_DEMO_PORT)." >&2
    exit 1
  fi
  sleep 0.1
done

cat <<EOF

Tessary Launcher demo
  Sample content host: $origin (news, playtest schedule, the game Morrowgale 1.0.0;
                       version 2.0.0 is published once 1.0.0 has been installed)
  Demo folder:         $demo
                       (launcher data, logs and installs; nothing of your own is touched)
  Install into:        $demo/games (proposed by the install window)
  Launcher log:        $demo/state/TessaryLauncher/logs/Tessary Launcher.log
  Publish 2.0.0 now:   python3 sample/sample_host.py --publish $demo/host
                       (the launcher sees it at its next refresh, e.g. after choosing the variant
                       in the options menu)

Try: Install, then Update, Play (the sample game is no real program: the launcher says why it
cannot start it), Repair and Uninstall in the options menu (the arrow beside the main button).
Closing the window stops the host.

EOF

status=0
env XDG_DATA_HOME="$demo/data" XDG_STATE_HOME="$demo/state" XDG_CONFIG_HOME="$demo/config" \
  XDG_CACHE_HOME="$demo/cache" build/demo/app/tessary-launcher "$@" > "$demo/launcher.out" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  tail -n 5 "$demo/launcher.out" >&2
fi
echo "The demo's files stay in $demo (remove them with: rm -rf '$demo')"
exit "$status"
