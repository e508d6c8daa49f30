#!/usr/bin/env bash
# The suite under AddressSanitizer + UndefinedBehaviorSanitizer (the `debug`
# preset) and under ThreadSanitizer (`tsan`, suppressions in tests/tsan.supp),
# then each fuzzer for a short fixed time from its corpus (scripts/fuzz.sh).
# Usage: scripts/sanitize.sh [FUZZ_SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
for preset in debug tsan; do
  echo "sanitize: $preset"
  cmake --preset "$preset" "${launcher[@]}" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
bash scripts/fuzz.sh "${1:-30}"
