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
// it names none. A magnet link is never a torrent path, whatever it ends with.
QString TorrentOfCommandLine(const QString &commandLine);

// True when `text` starts with "magnet:", in any case.
bool IsMagnetLink(const QString &text);

// The magnet link a command line names (cleaned as above; a web browser's
// magnet handler passes one), or an empty text when it names none.
QString MagnetOfCommandLine(const QString &commandLine);

// The options that print something and end the program at once, before any
// window, hand-off or service start: -h/--help and -v/--version, wherever
// they stand among the arguments (args[0] is the program); the first one
// decides. An argument that starts with "-" and is none of them is an unknown
// option (Unknown): the program refuses it with its usage. Paths and links
// never start with "-" as the desktop passes them.
// --pair HOST:PORT CODE [NAME] and --unpair set up or forget the household service and end too.
enum class InfoOption { None, Help, Version, Pair, Unpair, FindHousehold, Unknown };
InfoOption InfoOptionOf(const QStringList &args);

// What the options print (UTF-8, ending with a line end).
QString HelpText(const QString &programName);
QString VersionText();

} // namespace tarnview
