// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>

namespace tarnview {

// The `.torrent` association of the desktop: a desktop entry
// TN_torrent.desktop in $XDG_DATA_HOME/applications, made the default handler
// of application/x-bittorrent in $XDG_CONFIG_HOME/mimeapps.list. Unset or
// relative XDG variables mean ~/.local/share and ~/.config. Nothing here shows
// a message; failures are only returned.

inline constexpr char kTorrentDesktopId[] = "TN_torrent.desktop";
inline constexpr char kTorrentMimeType[] = "application/x-bittorrent";

// $XDG_DATA_HOME (or ~/.local/share) and $XDG_CONFIG_HOME (or ~/.config).
QString XdgDataHome();
QString XdgConfigHome();

// Full path of the desktop entry this module writes.
QString TorrentDesktopEntryPath();

// `path` as one argument of a desktop entry's Exec key. A path with a space
// or another character the Exec rules reserve is put in double quotes, and
// inside them ", `, $ and \ are escaped with a backslash, every backslash of
// that escaped again for the string-value layer; line breaks and tabs become
// \n, \r, \t. % is always written %%. A plain path is left unquoted (some
// tools read the first word of Exec as the program). Empty for an empty path
// or one that holds any other control character (such a path cannot be
// written into an entry safely).
QString DesktopExecQuote(const QString &path);

// The text of the desktop entry that opens torrents with `executablePath`.
// Its display name is "使用Tarnview直接播放" (the text file managers show in
// their "open with" lists); it is hidden from application menus. Empty when
// the path cannot be quoted (see DesktopExecQuote).
QByteArray TorrentDesktopEntry(const QString &executablePath);

// `mimeapps` (the content of a mimeapps.list, possibly empty) with
// `mimeType` mapped to `desktopId` in [Default Applications]. Every other line
// and group stays byte for byte as it was; an existing line for the type is
// replaced in place (later duplicates in the group are dropped), otherwise the
// line goes right after the group header, and a missing group is appended.
QByteArray WithDefaultApplication(const QByteArray &mimeapps, const QByteArray &mimeType,
                                  const QByteArray &desktopId);

// The package's own TN_torrent.desktop (in $XDG_DATA_DIRS) when its Exec
// starts `executablePath`, else empty.
QString SystemTorrentEntry(const QString &executablePath);

// For a program the package installed (SystemTorrentEntry finds its entry):
// makes that entry the default for application/x-bittorrent (and adds it to
// the type's associations), and removes a per-user TN_torrent.desktop that
// would stand in front of it. Removing the package then removes what the
// default names, and openers fall back to the next handler as on a system
// that never had the association. Otherwise (a program run from elsewhere):
// writes the desktop entry for `executablePath`, makes it the default for
// application/x-bittorrent, installs `iconSourcePng` as the 256x256 hicolor
// icon "tarnview" (and `icon48SourcePng`, when given, as the 48x48 one), then
// refreshes the folder's desktop database when update-desktop-database is
// installed (no shell, waits at most a few seconds; its result does not
// count). Every step is tried; true only when all of them succeeded. The icon
// sources may be Qt resource paths. Files are replaced atomically.
bool RegisterTorrentAssociation(const QString &executablePath, const QString &iconSourcePng,
                                const QString &icon48SourcePng = QString());

// Removes the desktop entry (and refreshes the desktop database). The line in
// mimeapps.list and the icons stay: the default then names an entry that no
// longer exists, which desktops ignore. Where the package installed an entry
// of the same id, a per-user entry marked hidden takes its place instead
// (the user cannot remove the installed one). True when no usable entry is
// left.
bool RemoveTorrentAssociation();

} // namespace tarnview
