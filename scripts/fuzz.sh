#!/usr/bin/env bash
# Builds the fuzzers (the `fuzz` preset, clang) and runs each for SECONDS from its
# corpus in fuzz/corpus/. Usage: scripts/fuzz.sh [SECONDS] [FUZZER...]
# (fuzzers: registry script config shellcfg updater resfile). New inputs go to a scratch
# folder, never into the corpus; a finding stops the run, and its input is left
# in build/fuzz/findings/: add it to fuzz/corpus/NAME/ and the suite checks it.
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-30}"
shift || true
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(registry script config shellcfg updater resfile)
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake --preset fuzz "${launcher[@]}" >/dev/null
cmake --build --preset fuzz
mkdir -p build/fuzz/findings
# Host libraries' own process-long blocks are not findings (each justified in the file).
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
for t in "${targets[@]}"; do
  work="$(mktemp -d)"
  echo "fuzz: $t for ${secs}s"
  # One process, one job: the machine's other core stays free.
  if ! build/fuzz/fuzz/fuzz_"$t" -max_total_time="$secs" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="build/fuzz/findings/$t-" "$work" "fuzz/corpus/$t" 2>build/fuzz/findings/"$t".log; then
    tail -40 build/fuzz/findings/"$t".log
    rm -rf "$work"
    echo "fuzz: $t found a fault; its input is in build/fuzz/findings/" >&2
    exit 1
  fi
  grep -E "^(#[0-9]+.*DONE|stat::number_of_executed_units|stat::peak_rss_mb)" build/fuzz/findings/"$t".log || true
  grep -E " cov: " build/fuzz/findings/"$t".log | tail -1 || true
  rm -rf "$work"
done
