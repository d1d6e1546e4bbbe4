// SPDX-License-Identifier: GPL-3.0-or-later
// The session's rounds: the watch over waiting readers once a second, the service's own
// addresses and port kept out of every call, the DHT's nodes across starts, idle torrents and
// the cache budget.
#include "torrent/session.h"

#include "atomicfile.h"
#include "log.h"
#include "cachebudget.h"
#include "cachesweep.h"
#include "peerwatch.h"

#include <libtorrent/ip_filter.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/write_resume_data.hpp>

#include <cstdlib>
#include <filesystem>
#include <random>

namespace tnsvc {

using torrent::Log;

// --- the watch over waiting readers, once a second ---

void TorrentEngine::Impl::WatchReaders()
{
    const auto now = Clock::now();
    for (auto &[hash, e] : torrents) {
        if (e.streams == 0 && e.diskError.empty())
            continue;
        // Peers and payload come from the state updates (OnStateUpdate).
        // Space freed on the download's disk is used at once, not only at the next retry.
        const bool roomAgain = e.diskFull && FreeDiskBytes(SavePath(hash)) > e.freeAtDiskError + torrent::kRoomForRetry;
        e.RetryDisk(now, roomAgain, hash);
        if (e.waiting == 0 || now - e.lastProgress < e.peerCallDelay || now < e.nextPeerCall)
            continue;
        e.CallPeersAgain(e.swarm.numPeers == 0, settings.dht);
        if (e.info)
            e.RearmDeadlines(*e.info);
        e.nextPeerCall = now + e.peerCallDelay;
        e.peerCallDelay = std::min<Clock::duration>(e.peerCallDelay * 2, torrent::kMaxRetryDelay);
        if (settings.debug)
            Log("readers of " + hash + " wait: peers " + std::to_string(e.swarm.numPeers) + ", calling peers again");
    }
}

// An address found to be the service's own, that no other peer of any torrent has, is
// never called again (mutex held; the filter is handed to the network thread).
void TorrentEngine::Impl::FilterOwnAddresses()
{
    bool added = false;
    for (auto &[hash, e] : torrents) {
        for (const lt::address &a : e.book->OwnAddressesAlone()) {
            const bool shared = std::any_of(torrents.begin(), torrents.end(), [&](const auto &t) {
                const auto eps = t.second.book->Endpoints();
                return std::any_of(eps.begin(), eps.end(), [&](const lt::tcp::endpoint &ep) { return ep.address() == a; });
            });
            // Other programs on this machine share its loopback address.
            if (shared || a.is_loopback() || !filteredOwn.insert(a).second)
                continue;
            ownFilter.add_rule(a, a, lt::ip_filter::blocked);
            added = true;
            Log("not calling " + a.to_string() + " any more: it is this service's own address");
        }
    }
    if (added)
        session->set_ip_filter(ownFilter);
}

// A port of the service's own: the one kept from an earlier start, else a new one at
// random, kept for the next start.
void TorrentEngine::Impl::ChooseListenPort()
{
    if (settings.btPort >= 0)
        return;
    if (const auto kept = ReadSmallFile(settings.btPortFile, 16)) {
        const int port = std::atoi(kept->c_str());
        if (port >= 1024 && port <= 65535) {
            settings.btPort = port;
            return;
        }
    }
    std::random_device random;
    settings.btPort = 20000 + static_cast<int>(random() % 40000);
    if (!settings.btPortFile.empty())
        (void)ReplaceFile(settings.btPortFile, std::to_string(settings.btPort) + "\n");
}

// Calls to the service's own port would reach itself: a tracker hands every client its own
// address back, and the library would call it. The port is left out of every call, unless
// it is one of the ports many clients share.
void TorrentEngine::Impl::LeaveOutOwnPort()
{
    if (listenPort <= 0 || (listenPort >= 6881 && listenPort <= 6889))
        return;
    lt::port_filter filter;
    filter.add_rule(static_cast<std::uint16_t>(listenPort), static_cast<std::uint16_t>(listenPort),
                    lt::port_filter::blocked);
    session->set_port_filter(filter);
}

// --- the DHT's nodes across starts ---

// Called without the mutex: it waits on the network thread.
void TorrentEngine::Impl::SaveSessionState()
{
    if (settings.sessionStateFile.empty() || !settings.dht || !session)
        return;
    try {
        const lt::session_params state = session->session_state(lt::session_handle::save_dht_state);
        const std::vector<char> bytes = lt::write_session_params_buf(state, lt::session_handle::save_dht_state);
        if (Result<void> saved = ReplaceFile(settings.sessionStateFile, std::string(bytes.begin(), bytes.end())); !saved)
            LogWarning(LogArea::Torrents, "cannot keep the DHT's nodes: " + saved.error());
    } catch (const std::exception &e) {
        LogWarning(LogArea::Torrents, std::string("cannot keep the DHT's nodes: ") + e.what());
    }
}

// The kept nodes seed the new session's routing table: the library starts its DHT before
// the listen sockets are open and would bootstrap each socket from nothing but the
// bootstrap nodes. Returns the nodes to add once the session runs.
std::vector<lt::udp::endpoint> TorrentEngine::Impl::LoadSessionState(lt::session_params &params) const
{
    if (settings.sessionStateFile.empty() || !settings.dht)
        return {};
    const auto bytes = ReadSmallFile(settings.sessionStateFile, torrent::kMaxStateBytes);
    if (!bytes)
        return {};
    try {
        lt::session_params saved =
            lt::read_session_params(lt::span<const char>(bytes->data(), static_cast<std::ptrdiff_t>(bytes->size())),
                                    lt::session_handle::save_dht_state);
        params.dht_state = std::move(saved.dht_state);
        std::vector<lt::udp::endpoint> nodes = params.dht_state.nodes;
        nodes.insert(nodes.end(), params.dht_state.nodes6.begin(), params.dht_state.nodes6.end());
        Log("the DHT starts from " + std::to_string(nodes.size()) + " nodes kept from the last run");
        return nodes;
    } catch (const std::exception &e) {
        LogWarning(LogArea::Torrents, std::string("the DHT's saved nodes cannot be read: ") + e.what());
    }
    return {};
}

// --- housekeeping: idle torrents, the cache budget ---

void TorrentEngine::Impl::AskForHousekeeping()
{
    housekeepingAsked = true;
    housekeepingDue.notify_one();
}

void TorrentEngine::Impl::HousekeepingLoop()
{
    std::unique_lock lock(mutex);
    auto nextHousekeeping = Clock::now() + torrent::kHousekeepingInterval;
    auto nextStateSave = Clock::now() + torrent::kSaveStateEvery;
    while (!stopping) {
        housekeepingDue.wait_for(lock, torrent::kWatchInterval, [this] { return stopping || housekeepingAsked; });
        if (stopping)
            break;
        KeepReserve();
        session->post_torrent_updates(); // answered by a state_update_alert
        WatchReaders();
        for (auto &[hash, t] : torrents)
            t.HoldFinished(Clock::now(), hash);
        FilterOwnAddresses();
        if (Clock::now() >= nextStateSave) {
            nextStateSave = Clock::now() + torrent::kSaveStateEvery;
            lock.unlock();
            SaveSessionState();
            lock.lock();
        }
        if (std::vector<std::string> gone = ForgetLookups(); !gone.empty()) {
            lock.unlock();
            for (const std::string &hash : gone)
                RemoveFolderWithoutData(SavePath(hash));
            lock.lock();
        }
        if (!housekeepingAsked && Clock::now() < nextHousekeeping)
            continue;
        housekeepingAsked = false;
        nextHousekeeping = Clock::now() + torrent::kHousekeepingInterval;
        ParkIdleTorrents();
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

// Torrents only looked up, and not asked for since, leave the session (mutex held).
// Returns their hashes.
std::vector<std::string> TorrentEngine::Impl::ForgetLookups()
{
    std::vector<std::string> gone;
    const auto now = Clock::now();
    for (auto it = torrents.begin(); it != torrents.end();) {
        if (LookupExpired(it->second.everRead, it->second.lastAsked, now,
                          std::chrono::seconds(settings.lookupKeepSeconds),
                          std::chrono::seconds(settings.metadataWaitSeconds))) {
            session->remove_torrent(it->second.handle);
            gone.push_back(it->first);
            it = torrents.erase(it);
        } else {
            ++it;
        }
    }
    return gone;
}

// A folder that must stay: its torrent is being read, or it is not a torrent's at all (mutex held).
bool TorrentEngine::Impl::IsBeingRead(const std::string &name) const
{
    if (NormalizeInfoHash(name) != name)
        return true;
    auto it = torrents.find(name);
    return it != torrents.end() && it->second.streams > 0;
}


// Torrents nobody has read for a while stop downloading (mutex held).
void TorrentEngine::Impl::ParkIdleTorrents()
{
    const auto now = Clock::now();
    for (auto &[hash, e] : torrents)
        e.Park(now);
}

} // namespace tnsvc
