// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <QtGlobal>

namespace tarnview {

// The per-user record of where the running copy's main window is: QSettings
// INI file $XDG_CONFIG_HOME/DOZUZE.ini, group "Nubix", key "FrmHwnd", the
// window handle as decimal text.
inline constexpr char kFrmHwndStore[] = "DOZUZE";
inline constexpr char kFrmHwndGroup[] = "Nubix";
inline constexpr char kFrmHwndKey[] = "FrmHwnd";

// Records `handle` (overwriting any earlier value).
void WriteFrmHwnd(qint32 handle);

// The recorded handle, or 0 when there is none or it is not exactly a
// decimal signed 32-bit number (see ParseFrmHwnd).
qint32 ReadFrmHwnd();

// The stored text as a handle: an optional minus sign and decimal digits,
// blanks around them allowed, within the signed 32-bit range. Anything else
// is 0, "12abc" included: a half-readable value must not lead us to some
// other window, and 0 simply means a normal start.
qint32 ParseFrmHwnd(const QString &text);

} // namespace tarnview
