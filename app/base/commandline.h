// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <QStringList>

namespace tarnview {

// The command line as one text: the arguments after the program's own name
// (args[0]), joined with single spaces. A path the desktop passes as one
// argument stays whole, spaces and all.
QString CommandLineText(const QStringList &args);

// The start-up cleaning of a command line: leading and trailing spaces are
// trimmed, then every double quote is removed.
QString CleanCommandLine(const QString &commandLine);

// True when the last 8 characters of `path`, lower-cased, are ".torrent".
bool IsTorrentPath(const QString &path);

// The torrent a command line names (cleaned as above), or an empty text when
// it names none.
QString TorrentOfCommandLine(const QString &commandLine);

} // namespace tarnview
