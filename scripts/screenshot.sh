#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Retakes docs/screenshot.png: the end-to-end play test plays a generated clip
# in the real program on a private X display with a window manager, and its
# picture of the window, frame included, becomes the README's screenshot.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
xvfb-run -a -s "-screen 0 1280x800x24" bash -c '
  openbox & wm=$!
  # The window manager is up once it names itself on the root window.
  for _ in $(seq 50); do
    xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id" && break
    sleep 0.1
  done
  xdotool mousemove 1279 799  # keep the pointer off the picture
  "$1/tests/tst_e2e_play" typedWebLinkPlays:http
  status=$?
  kill "$wm"
  exit "$status"' screenshot "$BUILD"
cp "$BUILD/e2e-playing-http.png" "$ROOT/docs/screenshot.png"
echo "docs/screenshot.png: $(file -b "$ROOT/docs/screenshot.png")"
