#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with; only what is missing.
set -euo pipefail
pkgs=(
  g++ cmake ninja-build pkg-config ccache clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libsdl2-dev libfreetype-dev fonts-liberation
  libtomlplusplus-dev libcli11-dev nlohmann-json3-dev libfontconfig-dev
  libpng-dev libarchive-dev
  xvfb xdotool x11-apps python3
  g++-mingw-w64-i686 binutils-mingw-w64-i686 gcc-mingw-w64-i686
  libxml2-utils chromium
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
