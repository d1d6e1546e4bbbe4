// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "http/routetable.h"
#include "servicecontext.h"

#include <string>

namespace tnsvc {

// The torrent side: the file listing, torrent upload, file streams and their status.
void AddTorrentRoutes(http::RouteTable &routes, ServiceContext &ctx);

// The player page for file `fileIndex` of a torrent (or the page that waits for its file
// list), and for the largest playable file of a magnet link.
void AnswerTorrentPlayer(ServiceContext &ctx, const std::string &hash, int fileIndex, http::Response &res);
void AnswerMagnetPlayer(ServiceContext &ctx, const std::string &magnet, http::Response &res);

} // namespace tnsvc
