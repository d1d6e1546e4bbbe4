// SPDX-License-Identifier: GPL-3.0-or-later
#include "torrent/session.h"

#include "cachebudget.h"
#include "log.h"
#include "peerwatch.h"

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/extensions/ut_metadata.hpp>
#include <libtorrent/extensions/ut_pex.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/posix_disk_io.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include <algorithm>

namespace tnsvc {

using torrent::HashOf;
using torrent::Log;

TorrentEngine::Impl::Impl(EngineSettings s, TorrentStore &st)
    : settings(std::move(s)), store(st), cacheDir(settings.downloadDir), reserve(cacheDir, settings.reserveBytes)
{
    torrent::StartLogClock();
    for (const std::string &text : settings.peers) {
        lt::tcp::endpoint ep;
        if (torrent::ParseEndpoint(text, ep))
            peers.push_back(ep);
    }
    RegisterAlertHandlers();
}

bool TorrentEngine::Impl::Start(std::string &error)
{
    if (!MakeFolders(cacheDir)) {
        error = "cannot create " + cacheDir;
        return false;
    }
    ChooseListenPort();
    lt::settings_pack pack = SessionSettings(settings);
    {
        const std::string interfaces = ListenInterfaces(settings);
        listenSockets = 1 + static_cast<int>(std::count(interfaces.begin(), interfaces.end(), ','));
    }
    lt::session_params params(std::move(pack));
    // The default plugins but the library's smart ban: bans are decided by the block ledger of
    // the peer watch. (The library's one reads the blocks of a passed piece back from the disk
    // and was seen to crash the service when that piece was the torrent's last.)
    params.extensions.clear();
    const std::vector<lt::udp::endpoint> keptNodes = LoadSessionState(params);
    // Plain reads and writes instead of memory-mapped files: a long stream must not pull
    // the whole file into the service's resident memory.
    params.disk_io_constructor = lt::posix_disk_io_constructor;
    try {
        session = std::make_unique<lt::session>(std::move(params));
    } catch (const std::exception &e) {
        error = std::string("cannot start the BitTorrent session: ") + e.what();
        return false;
    }
    session->add_extension(&lt::create_ut_metadata_plugin);
    session->add_extension(&lt::create_ut_pex_plugin);
    session->add_extension(&MakePeerWatch);
    for (const lt::udp::endpoint &node : keptNodes)
        session->add_dht_node({node.address().to_string(), node.port()});
    alertThread = std::thread([this] { AlertLoop(); });
    housekeepingThread = std::thread([this] { HousekeepingLoop(); });
    // The first lookup must not find a session that is still opening its sockets.
    std::unique_lock lock(mutex);
    changed.wait_for(lock, torrent::kListenWait, [this] { return listen != Listen::Pending; });
    LeaveOutOwnPort();
    if (listen != Listen::Up)
        LogWarning(LogArea::Torrents, "the BitTorrent side cannot listen on "
                                          + ListenInterfaces(settings) + ": "
                                          + (listenError.empty() ? std::string("no answer") : listenError)
                                          + "; only outgoing connections are made");
    return true;
}

void TorrentEngine::Impl::Stop()
{
    if (!session)
        return;
    if (alertThread.joinable())
        alertThread.join();
    if (housekeepingThread.joinable())
        housekeepingThread.join();
    SaveSessionState();
    session.reset();
}

Torrent *TorrentEngine::Impl::Find(const lt::torrent_handle &h)
{
    auto it = torrents.find(HashOf(h));
    return it == torrents.end() ? nullptr : &it->second;
}

// Adds the torrent to the session, with metadata from the store when there is some, else by
// hash or by the magnet link's own parameters; a link's trackers, web seeds and peers are
// added to the torrent whether it is new or already in the session. Called with the mutex
// held; it is let go while the network thread adds the torrent or takes its metadata, so that
// nobody else waits on those calls (the torrent is not handed out meanwhile).
Torrent *TorrentEngine::Impl::Ensure(std::unique_lock<std::mutex> &lock, const std::string &hash,
                                     const std::string &magnet)
{
    lt::add_torrent_params link;
    lt::error_code ec;
    if (!magnet.empty()) {
        link = lt::parse_magnet_uri(magnet, ec);
        if (ec)
            return nullptr;
    }
    const auto giveUp = Clock::now() + torrent::kAddWait;
    for (;;) {
        if (stopping || !session)
            return nullptr;
        if (auto it = torrents.find(hash); it != torrents.end() && !it->second.settingMetadata) {
            Torrent &e = it->second;
            e.lastAsked = Clock::now();
            e.AddSources(link.trackers, link.url_seeds, {}, link.peers);
            link = {}; // added once, whatever happens next
            if (e.storedSourcesAdded)
                return &e;
            auto info = store.Find(hash);
            if (!info)
                return &e;
            e.AddStoredSources(*info);
            if (e.info)
                return &e;
            // Its file list: taken by the network thread without the mutex. Other callers
            // wait for it, as for the torrent itself.
            e.settingMetadata = true;
            const lt::torrent_handle handle = e.handle;
            lock.unlock();
            try {
                handle.set_metadata(info->info_section());
            } catch (const std::exception &) {
                // removed meanwhile
            }
            lock.lock();
            if (auto again = torrents.find(hash); again != torrents.end()) {
                again->second.settingMetadata = false;
                if (!again->second.info)
                    again->second.info = std::move(info);
            }
            changed.notify_all();
            continue;
        }
        if (Clock::now() >= giveUp)
            return nullptr;
        if (torrents.count(hash) == 0 && adding.count(hash) == 0) {
            if (!StartAdding(hash, magnet.empty() ? lt::add_torrent_params{} : std::move(link), !magnet.empty()))
                return nullptr;
            link = {}; // its sources go with the new torrent
        }
        // Woken by the add_torrent alert (OnTorrentAdded), by a file list taken, or the stop.
        changed.wait_until(lock, giveUp);
        if (torrents.count(hash) == 0 && adding.count(hash) == 0)
            return nullptr; // the library would not add it
    }
}

// Asks the network thread to add the torrent (mutex held; the call only posts). Paused, in
// upload mode, wanting nothing until a reader asks for a file.
bool TorrentEngine::Impl::StartAdding(const std::string &hash, lt::add_torrent_params link, bool fromLink)
{
    lt::add_torrent_params p;
    const auto info = store.Find(hash);
    if (info) {
        p.ti = std::make_shared<lt::torrent_info>(*info);
        // The stored file's own trackers and web seeds come with it.
        p.trackers = std::move(link.trackers);
        p.tracker_tiers = std::move(link.tracker_tiers);
        p.url_seeds = std::move(link.url_seeds);
        p.peers = std::move(link.peers);
    } else if (fromLink) {
        p = std::move(link);
    } else {
        p.info_hashes = lt::info_hash_t(torrent::HashFromHex(hash));
    }
    p.save_path = SavePath(hash);
    // Nothing is downloaded until a reader asks for a file.
    p.flags |= lt::torrent_flags::default_dont_download | lt::torrent_flags::upload_mode;
    p.flags &= ~lt::torrent_flags::auto_managed;
    for (const std::string &tracker : settings.trackers)
        p.trackers.push_back(tracker);
    // Peers known when the torrent starts (the configured ones and a link's x.pe) are
    // called at once when it is resumed: a torrent added running waits for the session's
    // connection round, once a second (half a second of a lookup, on average). So it is
    // added paused and resumed at once.
    p.flags |= lt::torrent_flags::paused;
    p.peers.insert(p.peers.end(), peers.begin(), peers.end());
    auto book = std::make_shared<PeerBook>(listenPort);
    for (const lt::tcp::endpoint &ep : p.peers)
        book->Remember(ep);
    // The peer watch of the torrent keeps this pointer: the book lives in `adding` until the
    // torrent it belongs to is in `torrents`.
    p.userdata = lt::client_data_t(book.get());
    // The save folder is made by the first write: a torrent only looked up leaves none.
    try {
        session->async_add_torrent(std::move(p));
    } catch (const std::exception &) {
        return false;
    }
    adding[hash] = Adding{std::move(book), info};
    return true;
}

void TorrentEngine::Impl::OnTorrentAdded(const lt::add_torrent_alert &a)
{
    const lt::info_hash_t ids = a.params.ti ? a.params.ti->info_hashes() : a.params.info_hashes;
    const std::string hash = torrent::HexOf(ids.v1);
    auto it = adding.find(hash);
    if (it == adding.end())
        return;
    Adding added = std::move(it->second);
    adding.erase(it);
    if (a.error || !a.handle.is_valid()) {
        LogWarning(LogArea::Torrents, "cannot add the torrent " + hash + ": " + a.error.message());
        return;
    }
    a.handle.resume();
    Torrent &e = torrents.try_emplace(hash, *this, a.handle, std::move(added.book), added.info).first->second;
    e.storedSourcesAdded = static_cast<bool>(added.info);
}

bool TorrentEngine::Impl::LearnHave(std::unique_lock<std::mutex> &lock, const std::string &hash)
{
    auto it = torrents.find(hash);
    if (it == torrents.end())
        return false;
    if (it->second.pieces.known)
        return true;
    const lt::torrent_handle handle = it->second.handle;
    const int generation = it->second.pieces.generation;
    lock.unlock();
    lt::torrent_status st;
    bool asked = true;
    try {
        st = handle.status(lt::torrent_handle::query_pieces);
    } catch (const std::exception &) {
        asked = false;
    }
    lock.lock();
    it = torrents.find(hash);
    if (it == torrents.end())
        return false;
    // A check of the files made it stale, or it could not be asked: asked again by the
    // caller's next look.
    if (asked)
        it->second.pieces.Learn(st.pieces, generation);
    return true;
}

// --- alerts: one handler per alert type, all run with the mutex held ---

void TorrentEngine::Impl::RegisterAlertHandlers()
{
    On<lt::listen_succeeded_alert>(&Impl::OnListenSucceeded);
    On<lt::listen_failed_alert>(&Impl::OnListenFailed);
    On<lt::metadata_received_alert>(&Impl::OnMetadataReceived);
    On<lt::piece_finished_alert>(&Impl::OnPieceFinished);
    On<lt::file_prio_alert>(&Impl::OnFilePriorities);
    On<lt::torrent_finished_alert>(&Impl::OnTorrentFinished);
    On<lt::state_changed_alert>(&Impl::OnStateChanged);
    On<lt::file_error_alert>(&Impl::OnFileError);
    On<lt::torrent_checked_alert>(&Impl::OnChecked);
    On<lt::state_update_alert>(&Impl::OnStateUpdate);
    On<lt::add_torrent_alert>(&Impl::OnTorrentAdded);
}

void TorrentEngine::Impl::OnListenSucceeded(const lt::listen_succeeded_alert &a)
{
    if (a.socket_type == lt::socket_type_t::tcp) {
        listen = Listen::Up;
        listenPort = a.port;
    }
}

// With IPv4 and IPv6 both asked for, one of them failing (a machine without IPv6) is no
// failure.
void TorrentEngine::Impl::OnListenFailed(const lt::listen_failed_alert &a)
{
    if (a.socket_type == lt::socket_type_t::tcp && listen == Listen::Pending) {
        listenError = a.error.message();
        if (++listenFailures >= listenSockets)
            listen = Listen::Failed;
    }
}

void TorrentEngine::Impl::OnMetadataReceived(const lt::metadata_received_alert &a) { metadataArrived.push_back(a.handle); }

void TorrentEngine::Impl::OnPieceFinished(const lt::piece_finished_alert &a)
{
    Torrent *e = Find(a.handle);
    if (!e)
        return;
    e->PieceFinished(static_cast<int>(a.piece_index));
    KeepReserve();
}

void TorrentEngine::Impl::OnFilePriorities(const lt::file_prio_alert &a)
{
    if (Torrent *e = Find(a.handle))
        e->FilePrioritiesApplied();
}

void TorrentEngine::Impl::OnTorrentFinished(const lt::torrent_finished_alert &a)
{
    if (Torrent *e = Find(a.handle))
        e->Finished();
}

void TorrentEngine::Impl::OnStateChanged(const lt::state_changed_alert &a)
{
    if (Torrent *e = Find(a.handle))
        e->state = a.state;
}

// The torrents whose state changed since the last update, asked for once a second: what the
// watch over readers needs, without a round trip under the mutex.
void TorrentEngine::Impl::OnStateUpdate(const lt::state_update_alert &a)
{
    const auto now = Clock::now();
    for (const lt::torrent_status &st : a.status) {
        if (Torrent *e = Find(st.handle))
            e->StateUpdated(st, now);
    }
}

void TorrentEngine::Impl::OnChecked(const lt::torrent_checked_alert &a)
{
    if (Torrent *e = Find(a.handle))
        e->pieces.Forget();
}

void TorrentEngine::Impl::OnFileError(const lt::file_error_alert &a)
{
    if (Torrent *e = Find(a.handle))
        e->FileFailed(a, FreeDiskBytes(SavePath(HashOf(a.handle))));
}

// Parked stream readers look again (after a batch of alerts, at the stop); each
// wake-up only schedules its reader.
void TorrentEngine::Impl::WakeReaders()
{
    std::vector<std::function<void()>> woken;
    {
        std::lock_guard lock(mutex);
        woken.swap(readerWakers);
    }
    for (auto &w : woken)
        w();
}

void TorrentEngine::Impl::AlertLoop()
{
    while (!stopping) {
        session->wait_for_alert(std::chrono::milliseconds(200));
        std::vector<lt::alert *> alerts;
        session->pop_alerts(&alerts);
        std::vector<lt::torrent_handle> arrived;
        {
            std::lock_guard lock(mutex);
            for (const lt::alert *a : alerts) {
                if (settings.debug)
                    Log(std::string("bt: ") + a->what() + ": " + a->message());
                if (auto handler = alertHandlers.find(a->type()); handler != alertHandlers.end())
                    handler->second(*a);
            }
            arrived.swap(metadataArrived);
        }
        changed.notify_all();
        if (!alerts.empty())
            WakeReaders();
        if (arrived.empty())
            continue;
        // The file list is fetched from the network thread without the mutex, then shown
        // to the readers; metadata learned from peers is kept, so the next start knows the
        // torrent.
        std::vector<std::shared_ptr<const lt::torrent_info>> infos;
        for (const lt::torrent_handle &h : arrived) {
            std::shared_ptr<const lt::torrent_info> ti;
            try {
                ti = h.torrent_file();
            } catch (const std::exception &) {
            }
            infos.push_back(ti && ti->is_valid() ? ti : nullptr);
        }
        {
            std::lock_guard lock(mutex);
            for (std::size_t i = 0; i < arrived.size(); ++i) {
                if (Torrent *e = Find(arrived[i]); e && infos[i] && !e->info) {
                    e->info = infos[i];
                    e->StartWarm();
                }
            }
        }
        changed.notify_all();
        WakeReaders();
        for (const auto &ti : infos) {
            if (ti)
                store.AddInfo(ti);
        }
    }
}

} // namespace tnsvc
