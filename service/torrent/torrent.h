// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "config.h"
#include "torrent/common.h"
#include "torrent/snapshot.h"

#include <libtorrent/download_priority.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_status.hpp>

#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tnsvc {
class PeerBook;
}

namespace tnsvc::torrent {

// One request reading a file: where it is and how far it goes, in pieces.
struct Reader {
    int file = 0;
    int piece = 0;
    int lastPiece = 0;
};

// What a torrent needs of the session it is in: the free-space reserve, which every torrent
// of the download's file system shares.
class TorrentHost {
public:
    // Every download waits in upload mode until there is room again.
    virtual bool ReserveHeld() const = 0;
    // The missing pieces the torrents may fetch do not fit above the reserve.
    virtual bool ReserveTight() const = 0;
    // Looks at the free space and lets through, or holds, what fits.
    virtual void KeepReserve() = 0;

protected:
    ~TorrentHost() = default;
};

// One torrent of the session: its readers and what they need of the library (deadlines,
// file and piece priorities, upload mode), the retry of a download that cannot be written,
// idle parking, its sources and the snapshots readers read. Every member is guarded by the
// engine's mutex; the handle's calls used here only post to the network thread.
class Torrent {
public:
    Torrent(TorrentHost &host, lt::torrent_handle handle, std::shared_ptr<PeerBook> book,
            std::shared_ptr<const lt::torrent_info> info);

    TorrentHost *host;
    lt::torrent_handle handle;
    std::shared_ptr<PeerBook> book;
    Clock::time_point added;
    Clock::time_point lastUse;
    Clock::time_point lastAsked; // by a lookup or a reader
    bool everRead = false;
    std::list<Reader *> readers;
    std::map<int, int> activeFiles; // file index -> readers of it
    std::set<int> wantedFiles;      // files at normal priority
    std::map<int, int> deadlines;   // pieces we gave a deadline -> distance from their reader
    int priorityCalls = 0;          // file priority changes asked for
    int prioritiesApplied = 0;      // ... and done by the disk thread
    // While the torrent wants nothing it is held in upload mode, and it leaves it once a
    // reader's file priority is in force: peers then see one "interested" instead of the
    // library's interested/not-interested bursts while priorities settle.
    bool uploadOnly = true;
    int leaveUploadModeAt = -1; // priorityCalls value after which upload mode ends
    int streams = 0;
    int waiting = 0;     // readers blocked on a piece that is not here yet
    bool parked = false; // idle: nothing is downloaded any more
    // The library's state of the torrent, from its state alerts: a seed has every piece.
    lt::torrent_status::state_t state = lt::torrent_status::checking_resume_data;
    // Finished with nothing wanted left: upload mode is due once the state alert that follows
    // the finish has come (HoldFinished).
    std::optional<Clock::time_point> finishedAt;
    // Progress and what is done while readers wait for it.
    SwarmSnapshot swarm;
    Clock::time_point lastProgress;
    Clock::time_point starvedAt{}; // a reader gave up for lack of data
    Clock::time_point nextPeerCall{};
    Clock::duration peerCallDelay = std::chrono::seconds(1);
    Clock::time_point lastAnnounce{};
    // A download that cannot be written (full disk): retried with back-off.
    std::string diskError;
    bool diskFull = false;
    std::int64_t freeAtDiskError = 0; // free space of the download's disk when it filled
    Clock::time_point nextDiskRetry{};
    Clock::duration diskRetryDelay = kFirstDiskRetryDelay;
    // A piece could not be read back for its check (a file cut short by a failed write): the
    // library keeps that piece as written but unchecked for good, so the retry checks the
    // files again.
    bool recheck = false;
    // Added without its file list while the service held no .torrent for it: the trackers
    // and web seeds of a .torrent stored later are added when it comes.
    bool storedSourcesAdded = false;
    bool settingMetadata = false; // the network thread takes the stored file list
    PieceSnapshot pieces;
    // The file list, once known: from the store when the torrent joined the session, else
    // from the library after its metadata alert (fetched without the mutex).
    std::shared_ptr<const lt::torrent_info> info;
    // The file a player page will read (kFirstPlayable: the first listed one that plays),
    // and the stand-in reader of its start until the page's request comes.
    int warmFile = kNoWarm;
    std::unique_ptr<Reader> warm;
    Clock::time_point warmUntil{};
    // While the free space above the reserve cannot hold every missing piece the torrents
    // want, only `granted` pieces may be fetched (they fit, counted whole); the other missing
    // ones are `held` at priority 0, so the library cannot ask for them at all.
    std::set<int> granted;
    std::set<int> held;
    bool reserveStarved = false; // a reader is at a held piece

    bool Has(int piece) const { return pieces.Has(piece); }
    // Every piece is here, as far as the alerts told.
    bool Complete() const;
    // Upload mode holds the torrent's downloads; never turned on for a complete one.
    void HoldDownloads();

    // Sources named by a link or a torrent file, added to the torrent in the session.
    void AddSources(const std::vector<std::string> &trackers, const std::vector<std::string> &webSeeds,
                    const std::vector<std::string> &httpSeeds, const std::vector<lt::tcp::endpoint> &peers);
    void AddStoredSources(const lt::torrent_info &stored);

    void StartWarm();
    void EndWarm();

    void HoldForNewFile(int file);
    void WantFile(const lt::torrent_info &files, int file);
    void ArmDeadlines(const lt::torrent_info &files);
    void RearmDeadlines(const lt::torrent_info &files);
    void StartDownloading();
    void LeaveUploadMode();

    // The reserve: the pieces it may fetch, what it still needs of them, the held ones.
    std::set<int> Fetchable() const;
    std::int64_t MissingBytes() const;
    void Hold(std::set<int> pieces);

    // The library's news of this torrent.
    void PieceFinished(int piece);
    void FilePrioritiesApplied();
    void Finished();
    // Upload mode for a torrent that finished a moment ago and still wants nothing more
    // (once a second).
    void HoldFinished(Clock::time_point now, const std::string &hash);
    void StateUpdated(const lt::torrent_status &st, Clock::time_point now);
    void FileFailed(const lt::file_error_alert &a, std::int64_t freeBytes);

    // The once-a-second watch: a download that cannot be written is tried again; readers
    // that wait get the torrent's peers called again.
    void RetryDisk(Clock::time_point now, bool roomAgain, const std::string &hash);
    void CallPeersAgain(bool nobodyConnected, bool dht);
    // Nobody has read it for a while: it stops downloading.
    void Park(Clock::time_point now);

private:
    bool MayHoldFinished() const;
    void PrioritizeNearest(const lt::torrent_info &files);
    void SetPiecePriorities(const std::set<int> &which, lt::download_priority_t level);
};

} // namespace tnsvc::torrent
