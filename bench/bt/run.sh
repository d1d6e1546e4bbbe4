#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Time to the first frame through the real program: a torrent's hash played from
# tarnview-seed on 127.0.0.1 against the same video played as an http link from a
# local web server, in one run; prints both medians and their ratio (goal <= 1.5).
#
#   bench/bt/run.sh [BUILD_DIR] [bt_firstframe options: --runs N --seconds S --size WxH]
#
# Exit status: 0 goal met, 3 goal missed, 1 a run failed.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$root/build
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then
  build=$1
  shift
fi
build=$(cd "$build" && pwd)

if [ -z "${TARNVIEW_BENCH_IN_XVFB:-}" ]; then
  exec env TARNVIEW_BENCH_IN_XVFB=1 xvfb-run -a -s "-screen 0 1280x800x24" "$0" "$build" "$@"
fi

bench=$build/bench/bt_firstframe
for f in "$bench" "$build/bin/tarnview" "$build/bin/tarnview-service" "$build/bin/tarnview-seed"; do
  if [ ! -x "$f" ]; then
    echo "missing $f; build it: ninja -C $build bt_firstframe tarnview tarnview-service tarnview-seed seedhash" >&2
    exit 1
  fi
done
if [ "$(id -u)" -eq 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
exec "$bench" "$@"
