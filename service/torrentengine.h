// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "config.h"
#include "torrentstore.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tnsvc {

struct StreamStatus {
    bool known = false;    // the torrent is in the session
    bool metadata = false; // its file list is known
    bool failed = false;   // no metadata within the wait
    int waitedSeconds = 0; // since the torrent joined the session
    int peers = 0;
    int seeds = 0;
    int banned = 0; // peer addresses banned for sending bad data
    bool connected = false;  // at least one peer or web seed connected
    double fileProgress = 0; // 0..1 of the file asked about, verified
    std::int64_t fileSize = 0;
    std::int64_t downloaded = 0; // verified bytes of the file
    // The file's verified bytes: [start, end) file-relative, in order, merged.
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    std::int64_t downloadRate = 0;
    std::int64_t uploadRate = 0;
    int readers = 0; // requests reading the torrent right now
    // Why readers get nothing, once they have waited a few seconds without new data: "" (data
    // flows, or nobody waits), "no_peers", "no_data" (peers, but none sends), "disk_full" or
    // "disk_error" (the download cannot be written; it is retried by itself).
    std::string problem;
    int stalledSeconds = 0; // how long readers have waited without new data
};

// The one BitTorrent session of the service: fetches metadata by info-hash or magnet link and
// reads the bytes of a file as the pieces arrive, asking for the pieces a reader needs next
// first. Downloads go to <downloads>/<HASH>/, bounded by the cache size and by the free space
// kept on their file system.
class TorrentEngine {
public:
    using Cancelled = std::function<bool()>;

    // Downloads go to settings.downloadDir, or to `defaultDownloadDir` when the settings name
    // none (Settings() then names it).
    TorrentEngine(EngineSettings settings, TorrentStore &store, std::string defaultDownloadDir);
    ~TorrentEngine();
    TorrentEngine(const TorrentEngine &) = delete;
    TorrentEngine &operator=(const TorrentEngine &) = delete;

    bool Start(std::string &error);
    // Tells every waiting reader to give up; Stop() then ends the session.
    void RequestStop();
    void Stop();

    const EngineSettings &Settings() const;

    // The torrent's metadata: from the store, else from peers within the configured wait.
    std::shared_ptr<const libtorrent::torrent_info> Metadata(const std::string &infoHash, const Cancelled &cancelled,
                                                             std::chrono::milliseconds wait);
    // Starts looking for the metadata of a hash (or a magnet link) without waiting.
    // Returns the upper-case v1 hash, or empty when the text names no torrent.
    std::string Prefetch(const std::string &infoHashOrMagnet);
    // Prefetch for a player page that will read file `fileIndex` (-1: the first listed file
    // that plays): the start of that file is asked for as soon as the file list is known,
    // before the page's own request.
    std::string PrefetchToPlay(const std::string &infoHashOrMagnet, int fileIndex);
        StreamStatus Status(const std::string &infoHash, int fileIndex);

    // Hands on bytes first..last (inclusive) of file `fileIndex` as their pieces arrive and
    // pass their hash check. Returns the number of bytes handed on; stops early when `write`
    // fails, `cancelled` turns true, the service stops or no new data comes for the stall
    // wait (a read right after such an end, with still nothing new, ends at once).
    std::uint64_t Read(const std::string &infoHash, int fileIndex, std::uint64_t first, std::uint64_t last,
                       const std::function<bool(const char *, std::size_t)> &write, const Cancelled &cancelled);

    // Read() for a reader that must not wait: bytes first..last of file `fileIndex` are pulled
    // as their pieces are verified. It counts as a reader of the torrent (deadlines, priority,
    // stall) from OpenReader() until it goes.
    class StreamReader {
    public:
        enum class State {
            Data,    // verified bytes appended
            Pending, // none verified yet at its position: `wake` is kept
            End,     // all handed on, or the read ended as Read() ends (stall, stop, torrent gone)
        };
        ~StreamReader();
        StreamReader(const StreamReader &) = delete;
        StreamReader &operator=(const StreamReader &) = delete;
        // Appends at most `most` bytes to `out`. On Pending, `wake` is called once at the next
        // change worth a look (a batch of alerts, the stop), from the engine's threads, so it
        // must only schedule; `*recheck` says when the stall verdict is due without one.
        State Pull(std::string &out, std::size_t most, const std::function<void()> &wake,
                   std::chrono::milliseconds *recheck);
        std::uint64_t Delivered() const;

        struct Inside;

    private:
        friend class TorrentEngine;
        explicit StreamReader(std::unique_ptr<Inside> inside);
        std::unique_ptr<Inside> in_;
    };
    // Nothing where Read() would hand on nothing at once (no such file or range, stopping, a
    // stall verdict a moment ago).
    std::unique_ptr<StreamReader> OpenReader(const std::string &infoHash, int fileIndex, std::uint64_t first,
                                             std::uint64_t last);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// Hex or base-32 btih of a magnet link, as upper-case hex; empty when there is none.
std::string MagnetInfoHash(const std::string &magnet);

} // namespace tnsvc
