// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace tarnview {

// Window classes of the program's own controls. Searches by class (a second
// start looking for the running copy's input box) find only these.
inline constexpr char kMainWindowClass[] = "TarnviewMainWindow";
inline constexpr char kCommandButtonClass[] = "TarnviewCommandButton";
inline constexpr char kPictureBoxClass[] = "TarnviewPictureBox";
inline constexpr char kTextBoxClass[] = "TarnviewTextBox";

} // namespace tarnview
