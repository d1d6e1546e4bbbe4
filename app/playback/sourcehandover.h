// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "base/appcontext.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <optional>

namespace tarnview {

// What the program knows of a torrent besides its hash: the .torrent file it
// read (trackers, web seeds, the whole file list) or the magnet link it was
// given (trackers, peers, web seeds, a name). Without them the service has
// only the hash to go on, and finds nothing where there is no DHT: a private
// torrent, a tracker-only swarm, a lone seeder named in the link.
struct TorrentSources {
    QByteArray torrentFile;
    QString magnet;
    bool isEmpty() const { return torrentFile.isEmpty() && magnet.isEmpty(); }
};

// One request that hands sources to the service before the listing request.
struct SourceRequest {
    QString url;
    QByteArray body;
    QByteArray contentType;
};

// True when the torrent listing comes from the program's own service: the
// bundled service on this machine, which is the video service as well. Only
// that one is told more than the listing request; a service of another party
// never gets the user's files or links.
bool TakesSources(const AppContext &ctx);

// The request for `sources`: the .torrent's bytes to "http://" + listing host
// + "/torrents", or else the magnet link to serviceBase + "/magnet". None when
// there is nothing to send or the service is not ours (TakesSources).
std::optional<SourceRequest> SourceRequestFor(const AppContext &ctx, const TorrentSources &sources);

// Sends `request` and waits for the answer (a worker thread's work); true
// when the service took the sources. A failure is only logged: the listing
// request goes on as it would without them.
bool HandOverSources(const SourceRequest &request, const std::atomic<bool> *cancelled = nullptr);

} // namespace tarnview
