// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "net/updatecheck.h"

namespace tarnview {

// The update offer whose updater could not be fetched, verified or started
// at the last attempt, remembered per user in $XDG_CONFIG_HOME/tarnview.ini
// (group "Update", key "Refused": the version label and the address). A
// start does not offer that same offer again, so a broken update never
// stands between the user and the main window; a new label or a new address
// is a new offer. The menu's update command asks the service regardless.
void RememberRefusedUpdate(const UpdateOffer &offer);
bool IsRefusedUpdate(const UpdateOffer &offer);

} // namespace tarnview
