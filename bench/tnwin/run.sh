#!/usr/bin/env bash
# Builds and runs the window-message flood benchmark.
# Usage: bench/tnwin/run.sh [build dir] [idle connections] [messages]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build}"
ninja -C "$build" tnwin_flood_bench
exec "$build/bench/tnwin_flood_bench" "${2:-300}" "${3:-2000}"
