// SPDX-License-Identifier: GPL-3.0-or-later
#include "torrentengine.h"

#include "config.h"
#include "textutil.h"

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

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace lt = libtorrent;

namespace tnsvc {

namespace {

using Clock = std::chrono::steady_clock;

std::string Env(const char *name)
{
    const char *v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::vector<std::string> SplitList(const std::string &text)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto comma = text.find(',', start);
        std::string piece = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        while (!piece.empty() && piece.front() == ' ')
            piece.erase(piece.begin());
        while (!piece.empty() && piece.back() == ' ')
            piece.pop_back();
        if (!piece.empty())
            out.push_back(piece);
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return out;
}

bool ParseInt(const std::string &text, long long low, long long high, long long &out)
{
    long long v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v < low || v > high)
        return false;
    out = v;
    return true;
}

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

lt::sha1_hash HashFromHex(const std::string &upperHex)
{
    lt::sha1_hash h;
    for (int i = 0; i < 20; ++i) {
        auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'A' + 10; };
        h[i] = static_cast<char>(nibble(upperHex[2 * i]) * 16 + nibble(upperHex[2 * i + 1]));
    }
    return h;
}

std::string HexOf(const lt::sha1_hash &h)
{
    std::string out;
    for (char c : h) {
        const auto b = static_cast<unsigned char>(c);
        out += "0123456789ABCDEF"[b >> 4];
        out += "0123456789ABCDEF"[b & 0xF];
    }
    return out;
}

std::int64_t DiskUsage(const std::string &folder)
{
    std::int64_t total = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
            total += static_cast<std::int64_t>(st.st_blocks) * 512;
    }
    return total;
}

void TouchFolder(const std::string &folder)
{
    ::utimensat(AT_FDCWD, folder.c_str(), nullptr, 0);
}

constexpr auto kPieceWait = std::chrono::seconds(120);
constexpr auto kIdleLimit = std::chrono::minutes(5);
constexpr std::int64_t kReadAheadBytes = 8 * 1024 * 1024;

} // namespace

bool EngineSettingsFromEnvironment(EngineSettings &s, std::string &error)
{
    long long v = 0;
    for (const auto &[name, target] : {std::pair<const char *, bool *>{"TARNVIEW_SERVICE_DHT", &s.dht},
                                       std::pair<const char *, bool *>{"TARNVIEW_SERVICE_UTP", &s.utp}}) {
        const std::string text = AsciiLower(Env(name));
        if (text.empty())
            continue;
        if (text == "0" || text == "off" || text == "false" || text == "no") {
            *target = false;
        } else if (text == "1" || text == "on" || text == "true" || text == "yes") {
            *target = true;
        } else {
            error = std::string(name) + " must be 0 or 1";
            return false;
        }
    }
    for (const std::string &peer : SplitList(Env("TARNVIEW_SERVICE_PEERS"))) {
        lt::tcp::endpoint ep;
        if (!ParseEndpoint(peer, ep)) {
            error = "TARNVIEW_SERVICE_PEERS: not an ip:port address: " + peer;
            return false;
        }
        s.peers.push_back(peer);
    }
    s.trackers = SplitList(Env("TARNVIEW_SERVICE_TRACKERS"));
    struct Number {
        const char *name;
        long long low, high;
        std::function<void(long long)> set;
    };
    const Number numbers[] = {
        {"TARNVIEW_SERVICE_METADATA_WAIT", 0, 3600, [&](long long x) { s.metadataWaitSeconds = static_cast<int>(x); }},
        {"TARNVIEW_SERVICE_CACHE_MB", 16, 1LL << 30, [&](long long x) { s.cacheBytes = x * 1024 * 1024; }},
        {"TARNVIEW_SERVICE_UPLOAD_KBPS", 0, 1 << 20, [&](long long x) { s.uploadKBps = static_cast<int>(x); }},
        {"TARNVIEW_SERVICE_BT_PORT", 0, 65535, [&](long long x) { s.btPort = static_cast<int>(x); }},
    };
    for (const Number &n : numbers) {
        const std::string text = Env(n.name);
        if (text.empty())
            continue;
        if (!ParseInt(text, n.low, n.high, v)) {
            error = std::string(n.name) + " must be a number from " + std::to_string(n.low) + " to " + std::to_string(n.high);
            return false;
        }
        n.set(v);
    }
    const std::string iface = Env("TARNVIEW_SERVICE_BT_INTERFACE");
    if (!iface.empty()) {
        lt::error_code ec;
        lt::make_address(iface, ec);
        if (ec) {
            error = "TARNVIEW_SERVICE_BT_INTERFACE must be an IP address";
            return false;
        }
        s.btInterface = iface;
    }
    return true;
}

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

    EngineSettings settings;
    TorrentStore &store;
    std::string cacheDir;
    std::unique_ptr<lt::session> session;
    std::thread alertThread;
    std::atomic<bool> stopping{false};
    bool debug = !Env("TARNVIEW_SERVICE_DEBUG").empty();

    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, Entry> torrents;
    std::map<std::pair<std::string, int>, PieceData> pieces; // read results by (hash, piece)
    std::set<std::pair<std::string, int>> pendingReads;
    Clock::time_point lastHousekeeping;

    Impl(EngineSettings s, TorrentStore &st, std::string cache)
        : settings(std::move(s)), store(st), cacheDir(std::move(cache))
    {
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
        MakeFolders(p.save_path);
        lt::torrent_handle h = session->add_torrent(std::move(p), ec);
        if (ec || !h.is_valid())
            return nullptr;
        ConnectConfiguredPeers(h);
        Entry e;
        e.handle = h;
        e.added = e.lastUse = Clock::now();
        return &torrents.emplace(hash, std::move(e)).first->second;
    }

    // Called at once rather than at the session's next round of connection attempts.
    void ConnectConfiguredPeers(const lt::torrent_handle &h)
    {
        for (const std::string &peer : settings.peers) {
            lt::tcp::endpoint ep;
            if (ParseEndpoint(peer, ep))
                h.connect_peer(ep);
        }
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

    void AlertLoop()
    {
        while (!stopping) {
            session->wait_for_alert(std::chrono::milliseconds(200));
            std::vector<lt::alert *> alerts;
            session->pop_alerts(&alerts);
            std::vector<std::shared_ptr<const lt::torrent_info>> learned;
            {
                std::lock_guard lock(mutex);
                for (lt::alert *a : alerts) {
                    if (debug)
                        std::cerr << "tarnview-service: bt: " << a->what() << ": " << a->message() << "\n";
                    if (auto *rp = lt::alert_cast<lt::read_piece_alert>(a)) {
                        const auto key = std::make_pair(HexOf(rp->handle.info_hashes().v1), static_cast<int>(rp->piece));
                        pendingReads.erase(key);
                        PieceData data;
                        data.buffer = rp->buffer;
                        data.size = rp->size;
                        data.error = static_cast<bool>(rp->error);
                        data.at = Clock::now();
                        pieces[key] = std::move(data);
                    } else if (auto *mr = lt::alert_cast<lt::metadata_received_alert>(a)) {
                        if (auto ti = mr->handle.torrent_file())
                            learned.push_back(std::move(ti));
                    }
                }
                if (Clock::now() - lastHousekeeping > std::chrono::seconds(10)) {
                    lastHousekeeping = Clock::now();
                    ParkIdleTorrents();
                    EnforceCacheCap();
                    // Pieces read for a reader that has gone since.
                    std::erase_if(pieces, [](const auto &kv) { return Clock::now() - kv.second.at > std::chrono::seconds(30); });
                }
            }
            changed.notify_all();
            // Metadata learned from peers is kept, so the next start knows the torrent.
            for (const auto &ti : learned)
                store.AddInfo(ti);
        }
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

    // Keeps <cache> under the size cap by removing the least recently watched torrents'
    // downloads; torrents being read are kept (mutex held).
    void EnforceCacheCap()
    {
        struct Folder {
            std::string hash;
            std::int64_t bytes;
            std::int64_t stamp;
        };
        std::vector<Folder> folders;
        std::int64_t total = 0;
        std::error_code ec;
        for (const auto &entry : std::filesystem::directory_iterator(cacheDir, ec)) {
            std::error_code typeError;
            if (!entry.is_directory(typeError))
                continue;
            struct stat st {};
            if (::stat(entry.path().c_str(), &st) != 0)
                continue;
            Folder f{entry.path().filename().string(), DiskUsage(entry.path().string()),
                     static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
            total += f.bytes;
            folders.push_back(std::move(f));
        }
        if (total <= settings.cacheBytes)
            return;
        std::sort(folders.begin(), folders.end(), [](const Folder &a, const Folder &b) { return a.stamp < b.stamp; });
        for (const Folder &f : folders) {
            if (total <= settings.cacheBytes)
                break;
            auto it = torrents.find(f.hash);
            if (it != torrents.end()) {
                if (it->second.streams > 0)
                    continue;
                session->remove_torrent(it->second.handle, lt::session_handle::delete_files);
                torrents.erase(it);
            } else if (NormalizeInfoHash(f.hash) == f.hash) {
                std::filesystem::remove_all(SavePath(f.hash), ec);
            } else {
                continue;
            }
            total -= f.bytes;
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
    if (d->debug)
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
    d->lastHousekeeping = Clock::now();
    d->alertThread = std::thread([this] { d->AlertLoop(); });
    return true;
}

void TorrentEngine::RequestStop()
{
    d->stopping = true;
    d->changed.notify_all();
}

void TorrentEngine::Stop()
{
    if (!d->session)
        return;
    RequestStop();
    if (d->alertThread.joinable())
        d->alertThread.join();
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
    s.failed = !st.has_metadata
        && Clock::now() - it->second.added > std::chrono::seconds(d->settings.metadataWaitSeconds);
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
    d->ConnectConfiguredPeers(handle);
    TouchFolder(d->SavePath(hash));
    d->EnforceCacheCap();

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

    if (d->debug)
        std::cerr << "tarnview-service: reader of " << hash << "/" << fileIndex << " ends after " << delivered
                  << " bytes\n";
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
