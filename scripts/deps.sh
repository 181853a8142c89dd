#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent and non-interactive.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config git
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev
  nlohmann-json3-dev libcurl4-openssl-dev libbrotli-dev brotli
  libspdlog-dev libfmt-dev libsodium-dev minisign libcpp-httplib-dev libglib2.0-dev
  librust-blake3-dev b3sum curl
  libgtk-3-dev libwebkit2gtk-4.1-dev libepoxy-dev libgl1-mesa-dri
  webkit2gtk-driver xvfb xauth python3 python3-selenium
  x11-utils libxtst6 python3-gi gir1.2-gtk-3.0
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The page's build needs Node.js 20.19 or newer with npm; Debian's packages
# are used only where no Node.js with npm is present.
if ! command -v npm >/dev/null 2>&1; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y --no-install-recommends nodejs npm
fi
