// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

namespace tarnview {

class TorrentHashReader;

// Hands this start over to a running copy. Finds the recorded window's Play
// button and picture box, and the input box inside the picture box; when one
// of them is missing (no record, the copy has ended, the handle names
// something else, the owner does not answer in time) returns false and the
// caller goes on with a normal start. Otherwise, when the cleaned command
// line is a .torrent path, writes its info-hash into the other copy's input
// box through `seedhash` and posts a click to its Play button (no click when
// the hash reader cannot be loaded: the box then still holds its old text,
// and the reader has told the user); when it is a magnet link, writes the
// link into that box and posts the click the same way; in every case
// makes the other window visible (a minimised one stays minimised) and
// returns true: the caller then ends without a window. A torrent's bytes go
// to `handOverTorrent` (when given) before its hash reaches the other copy,
// which then asks its service for the listing.
bool HandOffToRunningInstance(const QString &commandLine, TorrentHashReader &seedhash,
                              const std::function<void(const QByteArray &torrentFile)> &handOverTorrent = {});

} // namespace tarnview
