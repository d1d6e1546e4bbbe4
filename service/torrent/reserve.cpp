// SPDX-License-Identifier: GPL-3.0-or-later
#include "torrent/reserve.h"

#include "cachebudget.h"

#include <libtorrent/torrent_info.hpp>

#include <algorithm>
#include <limits>
#include <vector>

namespace tnsvc::torrent {

namespace {

// More than the torrents may still write, without a look at each piece: their wanted files
// whole (a piece more at each end) and their readers' ranges.
std::int64_t MostNeeded(const Torrents &torrents)
{
    std::int64_t most = 0;
    for (const auto &[hash, t] : torrents) {
        if (!t.info)
            continue;
        const std::int64_t pieceLength = t.info->piece_length();
        for (int f : t.wantedFiles)
            most += t.info->files().file_size(lt::file_index_t(f)) + 2 * pieceLength;
        for (const Reader *r : t.readers)
            most += (static_cast<std::int64_t>(r->lastPiece) - r->piece + 1) * pieceLength;
    }
    return most;
}

bool AnyHeld(const Torrents &torrents)
{
    return std::any_of(torrents.begin(), torrents.end(),
                       [](const auto &t) { return !t.second.held.empty() || !t.second.granted.empty(); });
}

std::int64_t NeededBytes(const Torrents &torrents)
{
    std::int64_t need = 0;
    for (const auto &[hash, t] : torrents)
        need += t.MissingBytes();
    return need;
}

} // namespace

std::int64_t FreeSpaceReserve::Bytes() const
{
    if (configured_ >= 0)
        return configured_;
    return std::max(kMinReserve, DiskBytes(folder_) / 20);
}

std::int64_t FreeSpaceReserve::Room() const
{
    const std::int64_t reserve = Bytes();
    if (reserve <= 0)
        return std::numeric_limits<std::int64_t>::max();
    return FreeDiskBytes(folder_) - reserve;
}

bool FreeSpaceReserve::Tight(const Torrents &torrents) const
{
    const std::int64_t room = Room();
    return MostNeeded(torrents) > room && NeededBytes(torrents) > room;
}

// The reserve is decided before the bytes come, not after they landed: a look at the free
// space comes only once a second or after a verified piece, and a fast peer fills a request
// queue of several MiB in between. So while the missing pieces the torrents may fetch do not
// fit above the reserve, only pieces that fit are let through, nearest to their readers first,
// each counted whole until it is verified (its blocks written so far are counted twice: the
// free space has fallen by them already); every other one is held at priority 0. A granted
// piece stays granted: its requests may be on the wire.
void FreeSpaceReserve::Budget(Torrents &torrents) const
{
    const std::int64_t room = Room();
    // On a disk with room for all of it (the usual case) no piece is looked at.
    if (MostNeeded(torrents) <= room && !AnyHeld(torrents))
        return;
    const bool tight = NeededBytes(torrents) > room;
    std::int64_t left = room;
    for (auto &[hash, t] : torrents) {
        for (auto it = t.granted.begin(); it != t.granted.end();) {
            if (t.Has(*it) || !tight) {
                it = t.granted.erase(it);
            } else {
                left -= t.info->piece_size(lt::piece_index_t(*it));
                ++it;
            }
        }
    }
    if (tight) {
        // Candidates ahead of every reader, by their distance from it.
        struct Candidate {
            int distance;
            Torrent *torrent;
            int piece;
        };
        std::vector<Candidate> candidates;
        for (auto &[hash, t] : torrents) {
            if (!t.info)
                continue;
            const std::int64_t most = std::max<std::int64_t>(0, left) / t.info->piece_length() + 1;
            for (const Reader *r : t.readers) {
                int distance = 0;
                for (int p = r->piece; p <= r->lastPiece && distance < most; ++p) {
                    if (t.Has(p) || t.granted.count(p))
                        continue;
                    candidates.push_back({distance++, &t, p});
                }
            }
        }
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const Candidate &a, const Candidate &b) { return a.distance < b.distance; });
        for (const Candidate &c : candidates) {
            if (c.torrent->granted.count(c.piece))
                continue;
            const std::int64_t size = c.torrent->info->piece_size(lt::piece_index_t(c.piece));
            if (size > left)
                break;
            c.torrent->granted.insert(c.piece);
            left -= size;
        }
    }
    for (auto &[hash, t] : torrents) {
        std::set<int> held;
        if (tight && t.info) {
            for (int p : t.Fetchable()) {
                if (!t.Has(p) && !t.granted.count(p))
                    held.insert(p);
            }
        }
        t.Hold(std::move(held));
    }
}

// Pieces are let through only as far as they fit above the reserve (Budget). Should the free
// space still fall below it (a write of another program), every download waits in upload mode
// until there is room again, with some to spare so that it does not start and stop on every
// block.
void FreeSpaceReserve::Keep(Torrents &torrents)
{
    const std::int64_t reserve = Bytes();
    if (reserve <= 0 && !held_)
        return;
    Budget(torrents);
    const std::int64_t free = FreeDiskBytes(folder_);
    const bool hold = held_ ? free < reserve + kReserveSlack : free < reserve;
    if (hold == held_)
        return;
    held_ = hold;
    Log(std::string(hold ? "holding downloads: " : "downloads go on: ") + std::to_string(free / (1024 * 1024))
        + " MiB free, " + std::to_string(reserve / (1024 * 1024)) + " MiB kept free");
    for (auto &[hash, t] : torrents) {
        if (t.uploadOnly)
            continue;
        if (hold)
            t.HoldDownloads();
        else if (t.diskError.empty())
            t.handle.unset_flags(lt::torrent_flags::upload_mode);
    }
}

} // namespace tnsvc::torrent
