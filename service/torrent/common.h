// SPDX-License-Identifier: GPL-3.0-or-later
// What the parts of the torrent engine share: the clock, the limits they agree on, small
// conversions and the debug log.
#pragma once

#include <libtorrent/fwd.hpp>
#include <libtorrent/bitfield.hpp>
#include <libtorrent/sha1_hash.hpp>
#include <libtorrent/socket.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tnsvc::torrent {

namespace lt = libtorrent;
using Clock = std::chrono::steady_clock;


inline constexpr auto kIdleLimit = std::chrono::minutes(5);
inline constexpr auto kHousekeepingInterval = std::chrono::seconds(10);
inline constexpr auto kWatchInterval = std::chrono::seconds(1);
// The library tells a finished torrent's seeding state right after the finish, in the same
// turn of its network thread; this is ample for that alert to be handled.
inline constexpr auto kFinishSettles = std::chrono::seconds(1);
inline constexpr auto kListenWait = std::chrono::seconds(5);
inline constexpr auto kAddWait = std::chrono::seconds(30); // for the network thread to add a torrent
inline constexpr auto kStalledAfter = std::chrono::seconds(3);   // when a waiting reader counts as stalled
inline constexpr auto kMaxRetryDelay = std::chrono::seconds(8);  // between calls to a starving torrent's peers
inline constexpr auto kReannounceEvery = std::chrono::seconds(10);
inline constexpr auto kFirstDiskRetryDelay = std::chrono::seconds(2);
inline constexpr auto kMaxDiskRetryDelay = std::chrono::seconds(30);
inline constexpr std::int64_t kRoomForRetry = 1024 * 1024; // space freed that makes a full disk worth a try
inline constexpr auto kGiveUpEcho = std::chrono::seconds(5); // a read right after a stall verdict ends at once
inline constexpr std::int64_t kReadAheadBytes = 8 * 1024 * 1024;
// Of the read-ahead, the pieces within these distances are requested before the rest.
inline constexpr std::int64_t kNearestBytes = 256 * 1024;
inline constexpr std::int64_t kNearBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kReadChunk = 256 * 1024;
inline constexpr auto kSaveStateEvery = std::chrono::minutes(10);
// A player page shown for a torrent: the start of its file is asked for from the moment the
// file list is known, before the page's own request comes; for so long at most.
inline constexpr auto kWarmFor = std::chrono::seconds(60);
inline constexpr std::int64_t kWarmBytes = 2 * 1024 * 1024;
inline constexpr int kNoWarm = -2;
inline constexpr int kFirstPlayable = -1;
inline constexpr std::size_t kMaxStateBytes = 4 * 1024 * 1024;
inline constexpr std::int64_t kMinReserve = 1024LL * 1024 * 1024;
// Free space above the reserve that lets a held download go on again: it does not start and
// stop on every block.
inline constexpr std::int64_t kReserveSlack = 8 * 1024 * 1024;

bool ParseEndpoint(const std::string &text, lt::tcp::endpoint &out);
lt::sha1_hash HashFromHex(const std::string &hex);
std::string HexOf(const lt::sha1_hash &h);
// The torrent's hash as the engine keys it: upper-case hex of its v1 info-hash.
std::string HashOf(const lt::torrent_handle &h);

// A file's verified byte ranges, file-relative, end exclusive, merged, from the torrent's
// pieces.
std::vector<std::pair<std::int64_t, std::int64_t>> VerifiedRanges(const lt::file_storage &fs, lt::file_index_t file,
                                                                  const lt::typed_bitfield<lt::piece_index_t> &have);

// A debug line of the torrents' log area, stamped with the time since the engine started.
void Log(const std::string &line);
void StartLogClock();

} // namespace tnsvc::torrent
