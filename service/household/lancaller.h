// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace tnsvc {

// Who sent a request, as far as the household mode is concerned.
struct LanCaller {
    bool viaLan = false;  // it came through the LAN door (TLS), not from this machine
    bool paired = false;  // ... with the key of a paired device
};

} // namespace tnsvc
