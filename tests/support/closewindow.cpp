// SPDX-License-Identifier: GPL-3.0-or-later
// Kept apart from the tests: Xlib's macros clash with Qt's headers.
#include "support/closewindow.h"

#include <X11/Xlib.h>

#include <functional>

namespace tarnview::testing {

namespace {

// Sends one 32-bit client message about `windowId` of type `type`, its data filled by `fill`
// (which may look up atoms), to the window itself or to the root window (`toRoot`, as window
// manager requests go). True when it was sent.
bool sendClientMessage(const QString &windowId, const char *type, bool toRoot,
                       const std::function<void(Display *, long *)> &fill)
{
    bool ok = false;
    const Window window = windowId.toULong(&ok);
    if (!ok)
        return false;
    Display *display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, type, False);
    event.xclient.format = 32;
    fill(display, event.xclient.data.l);
    const bool sent = toRoot ? XSendEvent(display, DefaultRootWindow(display), False,
                                          SubstructureRedirectMask | SubstructureNotifyMask, &event) != 0
                             : XSendEvent(display, window, False, NoEventMask, &event) != 0;
    XSync(display, False);
    XCloseDisplay(display);
    return sent;
}

} // namespace

bool requestWindowClose(const QString &windowId)
{
    return sendClientMessage(windowId, "WM_PROTOCOLS", false, [](Display *display, long *data) {
        data[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
        data[1] = CurrentTime;
    });
}

bool requestWindowMaximised(const QString &windowId, bool maximised)
{
    return sendClientMessage(windowId, "_NET_WM_STATE", true, [maximised](Display *display, long *data) {
        data[0] = maximised ? 1 : 0; // _NET_WM_STATE_ADD, _REMOVE
        data[1] = static_cast<long>(XInternAtom(display, "_NET_WM_STATE_MAXIMIZED_VERT", False));
        data[2] = static_cast<long>(XInternAtom(display, "_NET_WM_STATE_MAXIMIZED_HORZ", False));
        data[3] = 1; // from an application
    });
}

} // namespace tarnview::testing
