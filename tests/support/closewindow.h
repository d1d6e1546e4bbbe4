// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

namespace tarnview::testing {

// Asks the X window `windowId` (as xdotool prints it) to close, the way a
// window manager's close button does (WM_DELETE_WINDOW).
bool requestWindowClose(const QString &windowId);

// Asks the window manager to maximise (or restore) the X window `windowId`
// the way its maximise button does (_NET_WM_STATE, both directions).
bool requestWindowMaximised(const QString &windowId, bool maximised);

} // namespace tarnview::testing
