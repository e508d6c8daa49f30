#!/bin/sh
# Runs the speed goals side by side and prints one table (see bench/goals.cpp).
#   bench/run.sh [BUILD_DIR] [--runs N] [--only factory,timers,sleeps,files,mount]
# The machine's load is printed first: wall times on a busy machine swing.
set -e
here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build/release"
case "$1" in --*|"") ;; *) build=$1; shift ;; esac
cmake --build "$build" --target devemu bench_goals >/dev/null
echo "load: $(uptime | sed 's/.*load average/load average/')"
exec "$build/bench/bench_goals" "$@"
