#!/usr/bin/env bash
# Boots the default device image in the emulator: a window where a display is
# available, otherwise a headless run of the shipped factory scenario.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target devemu
exec build/release/emulator/devemu demo "$@"
