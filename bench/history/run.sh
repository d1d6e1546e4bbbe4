#!/usr/bin/env bash
# Builds and runs the history benchmark.  Usage: bench/history/run.sh [build dir] [rows]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build}"
rows="${2:-100000}"
ninja -C "$build" history_bench
# The list widget needs no screen.
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
exec "$build/bench/history_bench" "$rows"
