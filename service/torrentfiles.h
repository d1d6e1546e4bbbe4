// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "torrentstore.h"

#include <vector>

namespace tnsvc {

// The files of a torrent as its listing offers them, so that the first one is the film: the
// torrent's videos, largest first (equal sizes in the torrent's order), each keeping its own
// index. Pad files, subtitles, texts, pictures, audio and a "sample" clip beside a larger video
// are left out. A torrent without a video is listed whole, pad files aside, in its own order.
std::vector<TorrentFileEntry> ListedFiles(std::vector<TorrentFileEntry> files);

// The listed files the player can play, in the listing's order: the entries of the player's
// file list, the first of them what a magnet link plays.
std::vector<TorrentFileEntry> PlayableListedFiles(std::vector<TorrentFileEntry> files);

// The file's path below the torrent's own folder (a one-file torrent's path is its name).
std::string PathInTorrent(const TorrentFileEntry &file);

} // namespace tnsvc
