// SPDX-License-Identifier: GPL-3.0-or-later
// The session side of the torrent engine: the library's session and its settings, the alert
// loop that feeds every torrent's snapshots, the listen port and the service's own addresses,
// the DHT's nodes across starts, and the housekeeping of idle torrents and of the cache.
#pragma once

#include "torrentengine.h"
#include "torrent/reserve.h"
#include "torrent/torrent.h"

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/address.hpp>
#include <libtorrent/alert.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tnsvc {

namespace lt = libtorrent;
using torrent::Clock;
using torrent::Torrent;

// The settings the library's session runs with, from the service's own.
lt::settings_pack SessionSettings(const EngineSettings &s);

struct TorrentEngine::Impl final : torrent::TorrentHost {
    using AlertHandler = std::function<void(const lt::alert &)>;

    EngineSettings settings;
    TorrentStore &store;
    std::string cacheDir;
    std::vector<lt::tcp::endpoint> peers; // the configured ones
    std::unique_ptr<lt::session> session;
    std::thread alertThread;
    std::thread housekeepingThread;
    std::atomic<bool> stopping{false};
    std::unordered_map<int, AlertHandler> alertHandlers; // by alert type

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::function<void()>> readerWakers; // parked stream readers
    std::condition_variable housekeepingDue;
    bool housekeepingAsked = false;
    torrent::Torrents torrents;
    // Torrents the network thread is adding: their peer book (the peer watch has its address
    // already) and stored file list, until the add_torrent alert.
    struct Adding {
        std::shared_ptr<PeerBook> book;
        std::shared_ptr<const lt::torrent_info> info;
    };
    std::map<std::string, Adding> adding;
    std::vector<lt::torrent_handle> metadataArrived; // whose file list to fetch and store
    enum class Listen { Pending, Up, Failed } listen = Listen::Pending;
    std::string listenError;
    int listenSockets = 1; // TCP sockets asked for
    int listenPort = 0;
    // The service's own addresses, kept out of every call: a tracker names them among the
    // peers, and the library would call itself again and again.
    lt::ip_filter ownFilter;
    std::set<lt::address> filteredOwn;
    int listenFailures = 0;
    torrent::FreeSpaceReserve reserve;

    Impl(EngineSettings s, TorrentStore &st);

    bool Start(std::string &error);
    void Stop();

    std::string SavePath(const std::string &hash) const { return cacheDir + "/" + hash; }
    Torrent *Find(const lt::torrent_handle &h);
    // Adds the torrent to the session, or adds a link's sources to it (mutex held, let go
    // while the network thread works).
    Torrent *Ensure(std::unique_lock<std::mutex> &lock, const std::string &hash,
                    const std::string &magnet = std::string());
    bool StartAdding(const std::string &hash, lt::add_torrent_params link, bool fromLink);
    // Takes the verified pieces from the library when they are not known; the mutex is let
    // go for the round trip. False when the torrent left the session meanwhile.
    bool LearnHave(std::unique_lock<std::mutex> &lock, const std::string &hash);

    // TorrentHost (mutex held)
    bool ReserveHeld() const override { return reserve.Held(); }
    bool ReserveTight() const override { return reserve.Tight(torrents); }
    void KeepReserve() override { reserve.Keep(torrents); }

    // --- alerts: one handler per alert type, all run with the mutex held ---
    template <class A> void On(void (Impl::*handler)(const A &))
    {
        const int type = A::alert_type; // a copy: the library does not export the member
        alertHandlers[type] = [this, handler](const lt::alert &a) { (this->*handler)(static_cast<const A &>(a)); };
    }
    void RegisterAlertHandlers();
    void OnListenSucceeded(const lt::listen_succeeded_alert &a);
    void OnListenFailed(const lt::listen_failed_alert &a);
    void OnMetadataReceived(const lt::metadata_received_alert &a);
    void OnPieceFinished(const lt::piece_finished_alert &a);
    void OnFilePriorities(const lt::file_prio_alert &a);
    void OnTorrentFinished(const lt::torrent_finished_alert &a);
    void OnStateChanged(const lt::state_changed_alert &a);
    void OnStateUpdate(const lt::state_update_alert &a);
    void OnTorrentAdded(const lt::add_torrent_alert &a);
    void OnChecked(const lt::torrent_checked_alert &a);
    void OnFileError(const lt::file_error_alert &a);
    void WakeReaders();
    void AlertLoop();

    // --- housekeeping (session_housekeeping.cpp) ---
    void WatchReaders();
    void FilterOwnAddresses();
    void ChooseListenPort();
    void LeaveOutOwnPort();
    void SaveSessionState();
    std::vector<lt::udp::endpoint> LoadSessionState(lt::session_params &params) const;
    void AskForHousekeeping();
    void HousekeepingLoop();
    std::vector<std::string> ForgetLookups();
    bool IsBeingRead(const std::string &name) const;
    void ParkIdleTorrents();
};

} // namespace tnsvc
