#!/usr/bin/env bash
# Sets everything up and runs the whole test suite on a private X display.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$BUILD"
# -noreset: by default the X server resets itself whenever its last client
# leaves, and a program of a test that connects during the reset fails to
# start; between two tests that happens all the time.
exec xvfb-run -a -s "-screen 0 1280x800x24 -noreset" \
  ctest --output-on-failure --parallel "$JOBS" --timeout 600 "$@"
