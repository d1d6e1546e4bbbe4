#!/usr/bin/env bash
# Sets everything up and runs the whole test suite on a private X display.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$BUILD"
exec xvfb-run -a -s "-screen 0 1280x800x24" \
  ctest --output-on-failure --parallel "$JOBS" --timeout 600 "$@"
