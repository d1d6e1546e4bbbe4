// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "tnwin.h"

#include <QObject>

class QLineEdit;
class QPushButton;
class QSocketNotifier;
class QWidget;

namespace tarnview {

// Window classes of the program's own controls. Searches by class (a second
// start looking for the running copy's input box) find only these.
inline constexpr char kMainWindowClass[] = "TarnviewMainWindow";
inline constexpr char kCommandButtonClass[] = "TarnviewCommandButton";
inline constexpr char kPictureBoxClass[] = "TarnviewPictureBox";
inline constexpr char kTextBoxClass[] = "TarnviewTextBox";

// Serves this process's window-message socket from the Qt event loop, so
// messages from other processes (and posts to our own controls) are handled
// on the UI thread. It follows the socket as it is opened and closed.
// The Register* helpers below create one on their first call; create one
// yourself only when registering controls with tnw_register directly.
class WindowMessageServer : public QObject {
    Q_OBJECT
public:
    explicit WindowMessageServer(QObject *parent = nullptr);
    ~WindowMessageServer() override;

    // The descriptor being watched, or -1.
    int watchedFd() const;

private:
    static void onListenChanged(void *ctx, int fd);
    void watch(int fd);

    QSocketNotifier *m_notifier = nullptr;
};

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

} // namespace tarnview
