// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace tarnview {

class SeedHashLibrary;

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

// The command line as one text: the arguments after the program's own name
// (args[0]), joined with single spaces. A path the desktop passes as one
// argument stays whole, spaces and all.
QString CommandLineText(const QStringList &args);

// The start-up cleaning of a command line: leading and trailing spaces are
// trimmed, then every double quote is removed.
QString CleanCommandLine(const QString &commandLine);

// True when the last 8 characters of `path`, lower-cased, are ".torrent".
bool IsTorrentPath(const QString &path);

// Hands this start over to a running copy. Finds the recorded window's Play
// button and picture box, and the input box inside the picture box; when one
// of them is missing (no record, the copy has ended, the handle names
// something else, the owner does not answer in time) returns false and the
// caller goes on with a normal start. Otherwise, when the cleaned command
// line is a .torrent path, writes its info-hash into the other copy's input
// box through `seedhash` and posts a click to its Play button (no click when
// the hash reader cannot be loaded: the box then still holds its old text,
// and the reader has told the user); in every case
// makes the other window visible (a minimised one stays minimised) and
// returns true: the caller then ends without a window.
bool HandOffToRunningInstance(const QString &commandLine, SeedHashLibrary &seedhash);

} // namespace tarnview
