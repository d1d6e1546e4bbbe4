#!/usr/bin/env bash
# Builds and runs the benchmark of the disk work a window asks for.
# Usage: bench/uidisk/run.sh [build dir] [folder on the disk to measure]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build}"
ninja -C "$build" uidisk_bench
exec "$build/bench/uidisk_bench" "${2:-}"
