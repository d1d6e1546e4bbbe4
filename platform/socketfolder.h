// SPDX-License-Identifier: GPL-3.0-or-later
// The folder that holds the window-message sockets of one user, and the
// checks that keep other users out of it.
#pragma once

#include "tnwin.h"

#include <string>

namespace tnwin {

struct SocketFolder {
    int problem = TNW_LISTEN_OK; // a TNW_LISTEN_ code
    std::string path;            // the folder, when problem is TNW_LISTEN_OK
    std::string text;            // what is wrong, for the user, otherwise
};

// "tarnview-wm" in $XDG_RUNTIME_DIR when that is a folder of ours that only
// we can write to, else "tarnview-wm-<uid>" in $TMPDIR (absolute) or /tmp.
// The folder must be a real folder (no symbolic link), ours, and closed to
// everybody else; its parent must not let others replace it. With `create`
// a missing folder is made, and one of ours that is open to others is
// closed up: the sockets in it check who connects, so whatever someone else
// left there while it was open cannot speak for us.
SocketFolder findSocketFolder(bool create);

} // namespace tnwin
