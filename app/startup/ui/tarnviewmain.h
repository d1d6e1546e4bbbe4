// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace tarnview {

// What the browser engine must know before the application object exists:
// the sandbox off when running as root, the window's pages sharing one
// renderer process, GL contexts shared with it.
void PrepareBrowserEngine();

// The program's start: hand off to a running copy, check for an update, or
// open the main window; then run the event loop. Returns the exit code.
int Main(int argc, char **argv);

} // namespace tarnview
