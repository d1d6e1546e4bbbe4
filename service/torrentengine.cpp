// SPDX-License-Identifier: GPL-3.0-or-later
#include "torrentengine.h"

#include "cachebudget.h"
#include "hex.h"

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/address.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/posix_disk_io.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <thread>

namespace lt = libtorrent;

namespace tnsvc {

namespace {

using Clock = std::chrono::steady_clock;

bool ParseEndpoint(const std::string &text, lt::tcp::endpoint &out)
{
    std::string host;
    int port = 0;
    if (!ParseListen(text, host, port) || port == 0)
        return false;
    lt::error_code ec;
    const lt::address addr = lt::make_address(host, ec);
    if (ec)
        return false;
    out = lt::tcp::endpoint(addr, static_cast<unsigned short>(port));
    return true;
}

lt::sha1_hash HashFromHex(const std::string &hex)
{
    std::string bytes;
    lt::sha1_hash h;
    if (tarnview::HexDecode(hex, bytes) && bytes.size() == static_cast<std::size_t>(h.size()))
        std::copy(bytes.begin(), bytes.end(), h.begin());
    return h;
}

std::string HexOf(const lt::sha1_hash &h) { return tarnview::HexEncode(h.data(), h.size(), tarnview::HexCase::Upper); }

constexpr auto kPieceWait = std::chrono::seconds(120);
constexpr auto kIdleLimit = std::chrono::minutes(5);
constexpr auto kHousekeepingInterval = std::chrono::seconds(10);
constexpr auto kListenWait = std::chrono::seconds(5);
constexpr std::int64_t kReadAheadBytes = 8 * 1024 * 1024;

} // namespace

std::string MagnetInfoHash(const std::string &magnet)
{
    lt::error_code ec;
    const lt::add_torrent_params p = lt::parse_magnet_uri(magnet, ec);
    if (ec || !p.info_hashes.has_v1())
        return {};
    return HexOf(p.info_hashes.v1);
}

struct TorrentEngine::Impl {
    struct Entry {
        lt::torrent_handle handle;
        Clock::time_point added;
        Clock::time_point lastUse;
        std::map<int, int> activeFiles; // file index -> streams reading it
        int streams = 0;
        bool parked = false; // idle: nothing is downloaded any more
    };
    struct PieceData {
        boost::shared_array<char> buffer;
        int size = 0;
        bool error = false;
        Clock::time_point at;
    };
    using AlertHandler = std::function<void(const lt::alert &)>;

    EngineSettings settings;
    TorrentStore &store;
    std::string cacheDir;
    std::vector<lt::tcp::endpoint> peers; // the configured ones
    std::unique_ptr<lt::session> session;
    std::thread alertThread;
    std::thread housekeepingThread;
    std::atomic<bool> stopping{false};
    const Clock::time_point born = Clock::now();
    std::unordered_map<int, AlertHandler> alertHandlers; // by alert type

    std::mutex mutex;
    std::condition_variable changed;
    std::condition_variable housekeepingDue;
    bool housekeepingAsked = false;
    std::map<std::string, Entry> torrents;
    std::map<std::pair<std::string, int>, PieceData> pieces; // read results by (hash, piece)
    std::set<std::pair<std::string, int>> pendingReads;
    std::vector<std::shared_ptr<const lt::torrent_info>> learned; // metadata to store
    enum class Listen { Pending, Up, Failed } listen = Listen::Pending;
    std::string listenError;

    Impl(EngineSettings s, TorrentStore &st, std::string cache)
        : settings(std::move(s)), store(st), cacheDir(std::move(cache))
    {
        for (const std::string &text : settings.peers) {
            lt::tcp::endpoint ep;
            if (ParseEndpoint(text, ep))
                peers.push_back(ep);
        }
        RegisterAlertHandlers();
    }

    void Log(const std::string &line) const
    {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - born).count();
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "[%lld.%03lld] ", static_cast<long long>(ms / 1000),
                      static_cast<long long>(ms % 1000));
        std::cerr << "tarnview-service: " << stamp << line << "\n";
    }

    std::string SavePath(const std::string &hash) const { return cacheDir + "/" + hash; }

    // Adds the torrent to the session (mutex held). With metadata from the store when there
    // is some, else by hash or by the magnet link's own parameters.
    Entry *Ensure(const std::string &hash, const std::string &magnet = std::string())
    {
        auto it = torrents.find(hash);
        if (it != torrents.end())
            return &it->second;
        lt::add_torrent_params p;
        lt::error_code ec;
        if (auto info = store.Find(hash)) {
            p.ti = std::make_shared<lt::torrent_info>(*info);
        } else if (!magnet.empty()) {
            p = lt::parse_magnet_uri(magnet, ec);
            if (ec)
                return nullptr;
        } else {
            p.info_hashes = lt::info_hash_t(HashFromHex(hash));
        }
        p.save_path = SavePath(hash);
        // Nothing is downloaded until a reader asks for a file.
        p.flags |= lt::torrent_flags::default_dont_download;
        p.flags &= ~lt::torrent_flags::auto_managed;
        p.flags &= ~lt::torrent_flags::paused;
        for (const std::string &tracker : settings.trackers)
            p.trackers.push_back(tracker);
        // Peers known when the torrent starts (the configured ones and a link's x.pe) are
        // called at once; added later they would wait for the session's next connection round.
        p.peers.insert(p.peers.end(), peers.begin(), peers.end());
        MakeFolders(p.save_path);
        lt::torrent_handle h = session->add_torrent(std::move(p), ec);
        if (ec || !h.is_valid())
            return nullptr;
        Entry e;
        e.handle = h;
        e.added = e.lastUse = Clock::now();
        return &torrents.emplace(hash, std::move(e)).first->second;
    }

    // Calls the configured peers again (a reader starts after they were dropped).
    void ConnectPeers(const lt::torrent_handle &h)
    {
        for (const lt::tcp::endpoint &ep : peers)
            h.connect_peer(ep);
    }

    std::shared_ptr<const lt::torrent_info> InfoOf(const Entry &e)
    {
        auto ti = e.handle.torrent_file();
        return ti && ti->is_valid() ? ti : nullptr;
    }

    // Which files download: those being read at normal priority, the rest not at all.
    void ApplyFilePriorities(Entry &e, const lt::torrent_info &info)
    {
        std::vector<lt::download_priority_t> prio(static_cast<std::size_t>(info.num_files()), lt::dont_download);
        for (const auto &[file, count] : e.activeFiles) {
            if (count > 0 && file >= 0 && file < info.num_files())
                prio[static_cast<std::size_t>(file)] = lt::default_priority;
        }
        e.handle.prioritize_files(prio);
    }

    // --- alerts: one handler per alert type, all run with the mutex held ---

    template <class A> void On(void (Impl::*handler)(const A &))
    {
        const int type = A::alert_type; // a copy: the library does not export the member
        alertHandlers[type] = [this, handler](const lt::alert &a) {
            (this->*handler)(static_cast<const A &>(a));
        };
    }

    void RegisterAlertHandlers()
    {
        On<lt::listen_succeeded_alert>(&Impl::OnListenSucceeded);
        On<lt::listen_failed_alert>(&Impl::OnListenFailed);
        On<lt::read_piece_alert>(&Impl::OnReadPiece);
        On<lt::metadata_received_alert>(&Impl::OnMetadataReceived);
    }

    void OnListenSucceeded(const lt::listen_succeeded_alert &a)
    {
        if (a.socket_type == lt::socket_type_t::tcp)
            listen = Listen::Up;
    }

    void OnListenFailed(const lt::listen_failed_alert &a)
    {
        if (a.socket_type == lt::socket_type_t::tcp && listen == Listen::Pending) {
            listen = Listen::Failed;
            listenError = a.error.message();
        }
    }

    void OnReadPiece(const lt::read_piece_alert &a)
    {
        const auto key = std::make_pair(HexOf(a.handle.info_hashes().v1), static_cast<int>(a.piece));
        pendingReads.erase(key);
        PieceData data;
        data.buffer = a.buffer;
        data.size = a.size;
        data.error = static_cast<bool>(a.error);
        data.at = Clock::now();
        pieces[key] = std::move(data);
    }

    void OnMetadataReceived(const lt::metadata_received_alert &a)
    {
        if (auto ti = a.handle.torrent_file())
            learned.push_back(std::move(ti));
    }

    void AlertLoop()
    {
        while (!stopping) {
            session->wait_for_alert(std::chrono::milliseconds(200));
            std::vector<lt::alert *> alerts;
            session->pop_alerts(&alerts);
            std::vector<std::shared_ptr<const lt::torrent_info>> toStore;
            {
                std::lock_guard lock(mutex);
                for (const lt::alert *a : alerts) {
                    if (settings.debug)
                        Log(std::string("bt: ") + a->what() + ": " + a->message());
                    if (auto handler = alertHandlers.find(a->type()); handler != alertHandlers.end())
                        handler->second(*a);
                }
                toStore.swap(learned);
            }
            changed.notify_all();
            // Metadata learned from peers is kept, so the next start knows the torrent.
            for (const auto &ti : toStore)
                store.AddInfo(ti);
        }
    }

    // --- housekeeping: idle torrents, the cache budget, stale piece reads ---

    void AskForHousekeeping()
    {
        housekeepingAsked = true;
        housekeepingDue.notify_one();
    }

    void HousekeepingLoop()
    {
        std::unique_lock lock(mutex);
        while (!stopping) {
            housekeepingDue.wait_for(lock, kHousekeepingInterval, [this] { return stopping || housekeepingAsked; });
            if (stopping)
                break;
            housekeepingAsked = false;
            ParkIdleTorrents();
            // Pieces read for a reader that has gone since.
            std::erase_if(pieces, [](const auto &kv) { return Clock::now() - kv.second.at > std::chrono::seconds(30); });
            // Walking the cache can take long on a slow disk: readers go on meanwhile.
            lock.unlock();
            std::vector<CacheFolder> folders = MeasureCacheFolders(cacheDir);
            lock.lock();
            std::vector<std::string> loose; // folders of torrents not in the session
            for (const std::string &name : FoldersOverBudget(std::move(folders), settings.cacheBytes,
                                                             [this](const std::string &n) { return IsBeingRead(n); })) {
                if (auto it = torrents.find(name); it != torrents.end()) {
                    session->remove_torrent(it->second.handle, lt::session_handle::delete_files);
                    torrents.erase(it);
                } else if (NormalizeInfoHash(name) == name) {
                    loose.push_back(name);
                }
            }
            lock.unlock();
            for (const std::string &name : loose) {
                std::error_code ec;
                std::filesystem::remove_all(SavePath(name), ec);
            }
            lock.lock();
        }
    }

    // A folder that must stay: its torrent is being read, or it is not a torrent's at all (mutex held).
    bool IsBeingRead(const std::string &name) const
    {
        if (NormalizeInfoHash(name) != name)
            return true;
        auto it = torrents.find(name);
        return it != torrents.end() && it->second.streams > 0;
    }

    // Torrents nobody has read for a while stop downloading (mutex held).
    void ParkIdleTorrents()
    {
        const auto now = Clock::now();
        for (auto &[hash, e] : torrents) {
            if (e.streams == 0 && !e.parked && now - e.lastUse > kIdleLimit) {
                e.parked = true;
                e.handle.clear_piece_deadlines();
                if (auto info = InfoOf(e)) {
                    e.activeFiles.clear();
                    ApplyFilePriorities(e, *info);
                }
            }
        }
    }
};

TorrentEngine::TorrentEngine(EngineSettings settings, TorrentStore &store, std::string cacheDir)
    : d(std::make_unique<Impl>(std::move(settings), store, std::move(cacheDir)))
{
}

TorrentEngine::~TorrentEngine() { Stop(); }

const EngineSettings &TorrentEngine::Settings() const { return d->settings; }

bool TorrentEngine::Start(std::string &error)
{
    if (!MakeFolders(d->cacheDir)) {
        error = "cannot create " + d->cacheDir;
        return false;
    }
    lt::settings_pack pack;
    pack.set_str(lt::settings_pack::user_agent, "tarnview-service/2.3");
    pack.set_str(lt::settings_pack::listen_interfaces,
                 HostPort(d->settings.btInterface, d->settings.btPort));
    pack.set_bool(lt::settings_pack::enable_dht, d->settings.dht);
    // Local peer discovery only where a DHT is wanted too; no router port mapping: the
    // service is a local helper, it must not open ports on the user's router.
    pack.set_bool(lt::settings_pack::enable_lsd, d->settings.dht);
    pack.set_bool(lt::settings_pack::enable_upnp, false);
    pack.set_bool(lt::settings_pack::enable_natpmp, false);
    pack.set_bool(lt::settings_pack::enable_outgoing_utp, d->settings.utp);
    pack.set_int(lt::settings_pack::upload_rate_limit, d->settings.uploadKBps * 1024);
    // A reader waits on the swarm: come back to a dropped peer soon, not after a minute.
    pack.set_int(lt::settings_pack::min_reconnect_time, 2);
    // New connections are made on the session's tick: a short one lets a looked-up torrent's
    // peers be called within a tenth of a second instead of half a second.
    pack.set_int(lt::settings_pack::tick_interval, 100);
    // A looked-up torrent wants nothing until it is played, which makes seeds "redundant";
    // keeping them connected lets the first piece request go out at once.
    pack.set_bool(lt::settings_pack::close_redundant_connections, false);
    // Several configured peers may share one address (seeders on this machine, or behind
    // one router); without this only the last of them would ever be connected.
    pack.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
    pack.set_int(lt::settings_pack::alert_mask,
                 static_cast<int>(static_cast<std::uint32_t>(lt::alert_category::error | lt::alert_category::status
                                                            | lt::alert_category::storage
                                                            | lt::alert_category::piece_progress)));
    if (d->settings.debug)
        pack.set_int(lt::settings_pack::alert_mask, static_cast<int>(static_cast<std::uint32_t>(lt::alert_category::all)));
    pack.set_int(lt::settings_pack::alert_queue_size, 10000);
    lt::session_params params(std::move(pack));
    // Plain reads and writes instead of memory-mapped files: a long stream must not pull
    // the whole file into the service's resident memory.
    params.disk_io_constructor = lt::posix_disk_io_constructor;
    try {
        d->session = std::make_unique<lt::session>(std::move(params));
    } catch (const std::exception &e) {
        error = std::string("cannot start the BitTorrent session: ") + e.what();
        return false;
    }
    d->alertThread = std::thread([this] { d->AlertLoop(); });
    d->housekeepingThread = std::thread([this] { d->HousekeepingLoop(); });
    // The first lookup must not find a session that is still opening its sockets.
    std::unique_lock lock(d->mutex);
    d->changed.wait_for(lock, kListenWait, [this] { return d->listen != Impl::Listen::Pending; });
    if (d->listen != Impl::Listen::Up)
        std::cerr << "tarnview-service: the BitTorrent side cannot listen on "
                  << HostPort(d->settings.btInterface, d->settings.btPort) << ": "
                  << (d->listenError.empty() ? std::string("no answer") : d->listenError)
                  << "; only outgoing connections are made\n";
    return true;
}

void TorrentEngine::RequestStop()
{
    {
        std::lock_guard lock(d->mutex);
        d->stopping = true;
    }
    d->changed.notify_all();
    d->housekeepingDue.notify_all();
}

void TorrentEngine::Stop()
{
    if (!d->session)
        return;
    RequestStop();
    if (d->alertThread.joinable())
        d->alertThread.join();
    if (d->housekeepingThread.joinable())
        d->housekeepingThread.join();
    d->session.reset();
}

std::shared_ptr<const lt::torrent_info> TorrentEngine::Metadata(const std::string &infoHash, const Cancelled &cancelled,
                                                                 std::chrono::milliseconds wait)
{
    const std::string hash = NormalizeInfoHash(infoHash);
    if (hash.empty())
        return nullptr;
    if (auto info = d->store.Find(hash))
        return info;
    std::unique_lock lock(d->mutex);
    if (d->stopping || !d->session)
        return nullptr;
    Impl::Entry *e = d->Ensure(hash);
    if (!e)
        return nullptr;
    const auto deadline = Clock::now() + wait;
    for (;;) {
        auto it = d->torrents.find(hash);
        if (it == d->torrents.end())
            return nullptr;
        if (auto info = d->InfoOf(it->second)) {
            lock.unlock();
            d->store.AddInfo(info);
            return info;
        }
        if (d->stopping || Clock::now() >= deadline || (cancelled && cancelled()))
            return nullptr;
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
    std::lock_guard lock(d->mutex);
    if (!d->stopping && d->session)
        d->Ensure(hash, magnet);
    return hash;
}

StreamStatus TorrentEngine::Status(const std::string &infoHash, int fileIndex)
{
    StreamStatus s;
    const std::string hash = NormalizeInfoHash(infoHash);
    std::lock_guard lock(d->mutex);
    auto it = d->torrents.find(hash);
    if (it == d->torrents.end()) {
        s.metadata = static_cast<bool>(d->store.Find(hash));
        return s;
    }
    s.known = true;
    s.readers = it->second.streams;
    const lt::torrent_status st = it->second.handle.status();
    s.metadata = st.has_metadata;
    s.peers = st.num_peers;
    s.seeds = st.num_seeds;
    s.downloadRate = st.download_payload_rate;
    const auto waited = Clock::now() - it->second.added;
    s.waitedSeconds = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(waited).count());
    s.failed = !st.has_metadata && waited > std::chrono::seconds(d->settings.metadataWaitSeconds);
    if (auto info = d->InfoOf(it->second); info && fileIndex >= 0 && fileIndex < info->num_files()) {
        const auto progress = it->second.handle.file_progress(lt::torrent_handle::piece_granularity);
        const std::int64_t size = info->files().file_size(lt::file_index_t(fileIndex));
        if (size > 0 && static_cast<std::size_t>(fileIndex) < progress.size())
            s.fileProgress = static_cast<double>(progress[static_cast<std::size_t>(fileIndex)]) / static_cast<double>(size);
    }
    return s;
}

std::uint64_t TorrentEngine::Read(const std::string &infoHash, int fileIndex, std::uint64_t first, std::uint64_t last,
                                  const std::function<bool(const char *, std::size_t)> &write,
                                  const Cancelled &cancelled)
{
    try {
        return ReadPieces(infoHash, fileIndex, first, last, write, cancelled);
    } catch (const std::exception &) {
        // Adding the torrent failed (the service is stopping): end this response.
        return 0;
    }
}

std::uint64_t TorrentEngine::ReadPieces(const std::string &infoHash, int fileIndex, std::uint64_t first,
                                        std::uint64_t last, const std::function<bool(const char *, std::size_t)> &write,
                                        const Cancelled &cancelled)
{
    const std::string hash = NormalizeInfoHash(infoHash);
    std::unique_lock lock(d->mutex);
    if (d->stopping || !d->session)
        return 0;
    Impl::Entry *entry = d->Ensure(hash);
    if (!entry)
        return 0;
    const auto info = d->InfoOf(*entry);
    if (!info || fileIndex < 0 || fileIndex >= info->num_files())
        return 0;
    const lt::file_storage &fs = info->files();
    const lt::file_index_t file(fileIndex);
    const std::int64_t fileSize = fs.file_size(file);
    if (fileSize <= 0 || last >= static_cast<std::uint64_t>(fileSize) || first > last)
        return 0;
    const std::int64_t fileStart = fs.file_offset(file);
    const std::int64_t pieceLength = info->piece_length();
    const int lastPieceOfRange = static_cast<int>((fileStart + static_cast<std::int64_t>(last)) / pieceLength);
    const int window = static_cast<int>(std::max<std::int64_t>(4, kReadAheadBytes / pieceLength));

    lt::torrent_handle handle = entry->handle;
    entry->streams++;
    entry->activeFiles[fileIndex]++;
    entry->lastUse = Clock::now();
    entry->parked = false;
    d->ApplyFilePriorities(*entry, *info);
    // While nothing was wanted the torrent counted as finished and seeds were dropped;
    // call the configured peers again now instead of after the reconnect delay.
    d->ConnectPeers(handle);
    TouchFolder(d->SavePath(hash));
    d->AskForHousekeeping(); // the download may grow the cache

    std::uint64_t delivered = 0;
    std::uint64_t pos = first;
    int deadlinesUpTo = -1;
    try {
        while (pos <= last) {
            const std::int64_t absolute = fileStart + static_cast<std::int64_t>(pos);
            const int piece = static_cast<int>(absolute / pieceLength);
            // The pieces just ahead of the reader come first, the nearest soonest.
            const int windowEnd = std::min(lastPieceOfRange, piece + window);
            if (windowEnd > deadlinesUpTo) {
                for (int p = std::max(piece, deadlinesUpTo + 1); p <= windowEnd; ++p)
                    handle.set_piece_deadline(lt::piece_index_t(p), (p - piece) * 100);
                deadlinesUpTo = windowEnd;
            }

            // Wait until the piece is on disk; asking libtorrent to read a missing piece
            // would stop the torrent.
            auto waitStart = Clock::now();
            bool abandoned = false;
            while (!handle.have_piece(lt::piece_index_t(piece))) {
                if (d->stopping || (cancelled && cancelled()) || Clock::now() - waitStart > kPieceWait) {
                    abandoned = true;
                    break;
                }
                d->changed.wait_for(lock, std::chrono::milliseconds(100));
            }
            if (abandoned)
                break;

            const auto key = std::make_pair(hash, piece);
            Impl::PieceData data;
            waitStart = Clock::now();
            for (;;) {
                auto found = d->pieces.find(key);
                if (found != d->pieces.end()) {
                    data = std::move(found->second);
                    d->pieces.erase(found);
                    break;
                }
                if (d->pendingReads.count(key) == 0) {
                    d->pendingReads.insert(key);
                    handle.read_piece(lt::piece_index_t(piece));
                }
                if (d->stopping || (cancelled && cancelled()) || Clock::now() - waitStart > kPieceWait) {
                    abandoned = true;
                    break;
                }
                d->changed.wait_for(lock, std::chrono::milliseconds(100));
            }
            if (abandoned || data.error || !data.buffer)
                break;

            const std::int64_t inPiece = absolute - static_cast<std::int64_t>(piece) * pieceLength;
            const std::int64_t available = static_cast<std::int64_t>(data.size) - inPiece;
            if (available <= 0)
                break;
            const std::uint64_t n = std::min<std::uint64_t>(static_cast<std::uint64_t>(available), last - pos + 1);
            lock.unlock();
            const bool ok = write(data.buffer.get() + inPiece, static_cast<std::size_t>(n));
            data = {};
            lock.lock();
            if (!ok)
                break;
            pos += n;
            delivered += n;
        }
    } catch (const std::exception &) {
        // The torrent went away under the reader (the service is stopping).
        if (!lock.owns_lock())
            lock.lock();
    }

    if (d->settings.debug)
        d->Log("reader of " + hash + "/" + std::to_string(fileIndex) + " ends after " + std::to_string(delivered)
               + " bytes");
    auto it = d->torrents.find(hash);
    if (it != d->torrents.end()) {
        Impl::Entry &e = it->second;
        e.streams--;
        e.lastUse = Clock::now();
        if (--e.activeFiles[fileIndex] <= 0)
            e.activeFiles.erase(fileIndex);
        // The file keeps downloading at normal priority for a while after the reader left
        // (a seek comes back as a new request); only the deadlines go.
        if (e.streams == 0)
            e.handle.clear_piece_deadlines();
    }
    return delivered;
}

} // namespace tnsvc
