// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "shell/controlclasses.h"
#include "tnwin.h"

#include <QString>

class QLineEdit;
class QPushButton;
class QWidget;

namespace tarnview {

// This process's window-message socket is served from the Qt event loop, so
// messages from other processes (and posts to our own controls) are handled
// on the UI thread. The Register* helpers below start that service on their
// first call: one server per process, living as long as the application
// object, following the socket as the layer opens and closes it.

// Why other processes cannot reach this process's controls, as a message for
// the user (a second start could not hand its torrent over); empty when they
// can, or before the first control is registered.
QString MessageLayerProblem();

// Each helper registers the widget under its window class and returns its
// handle (0 on failure). The handle is unregistered when the widget is
// destroyed. Messages run on the widget's thread.
//
// Text box: select (0, -1 = all; -1, x = remove the selection) and replace the
// selection (can-undo 1: one undoable edit; 0: the undo history is dropped).
tnw_handle RegisterLineEdit(QLineEdit *edit, tnw_handle parent);
// Command button: a click presses it while it is enabled, else is ignored.
tnw_handle RegisterButton(QPushButton *button, tnw_handle parent);
// Picture box: a container that only serves as a parent in searches.
tnw_handle RegisterContainer(QWidget *container, tnw_handle parent);
// Top-level window: show command 5 makes it visible without restoring a
// minimised window; 0 hides it; 1 and 9 show it normal; 2, 6 and 3
// minimise or maximise it.
tnw_handle RegisterMainWindow(QWidget *window);

// Set (true) on a main window that is minimised in place of being hidden,
// because there is no notification area to bring a hidden one back from:
// show command 5 then brings it back as it would a hidden one. The window
// clears it once it is restored.
inline constexpr char kMinimisedForHidden[] = "tarnviewMinimisedForHidden";

} // namespace tarnview
