// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace tarnview {

// The program's start: hand off to a running copy, check for an update, or
// open the main window; then run the event loop. Returns the exit code.
int Main(int argc, char **argv);

} // namespace tarnview
