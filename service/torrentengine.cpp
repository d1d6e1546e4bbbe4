// SPDX-License-Identifier: GPL-3.0-or-later
// The engine's calls for the service: each takes the engine's mutex only to look at or change
// its torrents' state, and asks the network thread without it.
#include "torrentengine.h"

#include "peerwatch.h"
#include "torrent/session.h"

#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

namespace tnsvc {

std::string MagnetInfoHash(const std::string &magnet)
{
    lt::error_code ec;
    const lt::add_torrent_params p = lt::parse_magnet_uri(magnet, ec);
    // A link that parses but carries only a v2 hash gives empty too, since the hash handed back is
    // always the v1 one.
    if (ec || !p.info_hashes.has_v1())
        return {};
    return torrent::HexOf(p.info_hashes.v1);
}

TorrentEngine::TorrentEngine(EngineSettings settings, TorrentStore &store, std::string defaultDownloadDir)
    : d(std::make_unique<Impl>(
          [&] {
              // The default folder is filled in before Impl is built, so Impl is constructed with
              // the settings that Settings() later reports.
              if (settings.downloadDir.empty())
                  settings.downloadDir = std::move(defaultDownloadDir);
              return std::move(settings);
          }(),
          store))
{
}

TorrentEngine::~TorrentEngine() { Stop(); }

const EngineSettings &TorrentEngine::Settings() const { return d->settings; }

bool TorrentEngine::Start(std::string &error) { return d->Start(error); }

void TorrentEngine::RequestStop()
{
    {
        // The flag changes under the mutex so that a waiter in Metadata() cannot test it, miss the
        // notification and then sleep; the wake-ups follow once the mutex is free.
        std::lock_guard lock(d->mutex);
        d->stopping = true;
    }
    d->changed.notify_all();
    d->WakeReaders();
    d->housekeepingDue.notify_all();
}

void TorrentEngine::Stop()
{
    // Without a session this returns before RequestStop(), so the stopping flag stays as it was.
    if (!d->session)
        return;
    RequestStop();
    d->Stop();
}

std::shared_ptr<const lt::torrent_info> TorrentEngine::Metadata(const std::string &infoHash, const Cancelled &cancelled,
                                                                 std::chrono::milliseconds wait)
{
    const std::string hash = NormalizeInfoHash(infoHash);
    if (hash.empty())
        return nullptr;
    // The store answers first, without the mutex or a session, so metadata already held is
    // returned even while the engine is stopping.
    if (auto info = d->store.Find(hash))
        return info;
    std::unique_lock lock(d->mutex);
    if (d->stopping || !d->session)
        return nullptr;
    Torrent *e = d->Ensure(lock, hash);
    if (!e)
        return nullptr;
    const auto deadline = Clock::now() + wait;
    for (;;) {
        // Looked up again on each round: waiting releases the mutex, and the torrent may have left
        // the session meanwhile, so the pointer from Ensure() is only tested for null.
        auto it = d->torrents.find(hash);
        if (it == d->torrents.end())
            return nullptr;
        if (auto info = it->second.info) {
            lock.unlock();
            d->store.AddInfo(info);
            return info;
        }
        // Tested after the info, so a wait of 0 still returns a file list that is already here.
        // `cancelled` runs with the mutex held and must not call back into the engine.
        if (d->stopping || Clock::now() >= deadline || (cancelled && cancelled()))
            return nullptr;
        // The 100 ms cap lets a cancellation, which does not signal `changed`, be noticed soon.
        d->changed.wait_for(lock, std::chrono::milliseconds(100));
    }
}

std::string TorrentEngine::Prefetch(const std::string &infoHashOrMagnet)
{
    std::string hash = NormalizeInfoHash(infoHashOrMagnet);
    std::string magnet;
    if (hash.empty()) {
        hash = MagnetInfoHash(infoHashOrMagnet);
        magnet = infoHashOrMagnet;
    }
    if (hash.empty())
        return {};
    std::unique_lock lock(d->mutex);
    // The hash is returned even when this is skipped, so a non-empty result does not prove that
    // the torrent joined the session.
    if (!d->stopping && d->session)
        d->Ensure(lock, hash, magnet);
    return hash;
}

std::string TorrentEngine::PrefetchToPlay(const std::string &infoHashOrMagnet, int fileIndex)
{
    const std::string hash = Prefetch(infoHashOrMagnet);
    if (hash.empty())
        return hash;
    std::lock_guard lock(d->mutex);
    auto it = d->torrents.find(hash);
    // Prefetch() has released the mutex, so the torrent may be gone. With a real reader present no
    // warm-up is started.
    if (it == d->torrents.end() || !it->second.readers.empty())
        return hash;
    it->second.warmFile = fileIndex < 0 ? torrent::kFirstPlayable : fileIndex;
    it->second.StartWarm(); // at once when the file list is known, else when it comes
    return hash;
}

StreamStatus TorrentEngine::Status(const std::string &infoHash, int fileIndex)
{
    StreamStatus s;
    const std::string hash = NormalizeInfoHash(infoHash);
    std::unique_lock lock(d->mutex);
    auto it = d->torrents.find(hash);
    if (it == d->torrents.end()) {
        lock.unlock();
        s.metadata = static_cast<bool>(d->store.Find(hash));
        return s;
    }
    const Torrent &e = it->second;
    s.known = true;
    s.readers = e.streams;
    s.banned = e.book->BannedCount();
    // What is needed later is copied out here, because `e` must not be touched once the mutex is
    // released.
    const lt::torrent_handle handle = e.handle;
    const auto now = Clock::now();
    const auto added = e.added;
    // Stays 0 until the wait reaches kStalledAfter, and the problem choice below relies on that.
    if (e.waiting > 0 && now - e.lastProgress >= torrent::kStalledAfter)
        s.stalledSeconds = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(now - e.lastProgress).count());
    const bool diskError = !e.diskError.empty();
    // A shortage of the shared reserve counts only while this torrent has streams; its own full
    // disk counts regardless.
    const bool diskFull = e.diskFull || ((d->reserve.Held() || e.reserveStarved) && e.streams > 0);
    lock.unlock();

    // The torrent's state comes from the network thread: asked for without the mutex.
    lt::torrent_status st;
    try {
        // The two flags make the library fill in `pieces` and `torrent_file`, which the file's
        // ranges below need.
        st = handle.status(lt::torrent_handle::query_pieces | lt::torrent_handle::query_torrent_file);
    } catch (const std::exception &) {
        return s; // removed meanwhile
    }
    s.metadata = st.has_metadata;
    s.peers = st.num_peers;
    s.seeds = st.num_seeds;
    s.connected = st.num_peers > 0;
    s.downloadRate = st.download_payload_rate;
    s.uploadRate = st.upload_payload_rate;
    s.waitedSeconds = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(now - added).count());
    // With a configured wait of 60, this is false at exactly 60 s and true beyond it, and false
    // again once metadata arrives.
    s.failed = !st.has_metadata && now - added > std::chrono::seconds(d->settings.metadataWaitSeconds);
    // Disk causes come first, since a download that cannot be written may also look stalled.
    if (diskFull)
        s.problem = "disk_full";
    else if (diskError)
        s.problem = "disk_error";
    else if (s.stalledSeconds > 0)
        s.problem = st.num_peers == 0 ? "no_peers" : "no_data";
    const auto info = st.torrent_file.lock();
    // An index of -1 or one past the end leaves the file's size, ranges and progress at zero.
    if (info && info->is_valid() && fileIndex >= 0 && fileIndex < info->num_files()) {
        const lt::file_index_t file(fileIndex);
        s.fileSize = info->files().file_size(file);
        s.ranges = torrent::VerifiedRanges(info->files(), file, st.pieces);
        // Ranges [0, 100) and [300, 350) add up to 150 bytes, which is a progress of 0.25 for a
        // 600-byte file.
        for (const auto &[from, to] : s.ranges)
            s.downloaded += to - from;
        if (s.fileSize > 0)
            s.fileProgress = static_cast<double>(s.downloaded) / static_cast<double>(s.fileSize);
    }
    return s;
}

} // namespace tnsvc
