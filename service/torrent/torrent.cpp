// SPDX-License-Identifier: GPL-3.0-or-later
#include "torrent/torrent.h"

#include "peerwatch.h"
#include "torrentfiles.h"

#include <libtorrent/alert_types.hpp>
#include <libtorrent/announce_entry.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include <algorithm>
#include <iterator>

namespace tnsvc::torrent {

Torrent::Torrent(TorrentHost &h, lt::torrent_handle th, std::shared_ptr<PeerBook> b,
                 std::shared_ptr<const lt::torrent_info> files)
    : host(&h), handle(std::move(th)), book(std::move(b)), info(std::move(files))
{
    added = lastUse = lastAsked = lastProgress = Clock::now();
}

// The library skips trackers and web seeds it has already.
void Torrent::AddSources(const std::vector<std::string> &trackers, const std::vector<std::string> &webSeeds,
                         const std::vector<std::string> &httpSeeds, const std::vector<lt::tcp::endpoint> &peers)
{
    for (const std::string &url : trackers) {
        lt::announce_entry tracker(url);
        tracker.tier = 0; // announced at once, beside the ones it has
        handle.add_tracker(tracker);
    }
    for (const std::string &url : webSeeds)
        handle.add_url_seed(url);
    for (const std::string &url : httpSeeds)
        handle.add_http_seed(url);
    for (const lt::tcp::endpoint &ep : peers) {
        book->Remember(ep);
        if (!book->IsBanned(ep))
            handle.connect_peer(ep);
    }
}

// A .torrent stored after the torrent joined the session: its trackers and web seeds (its file
// list is handed to the library by the session, without the mutex).
void Torrent::AddStoredSources(const lt::torrent_info &stored)
{
    storedSourcesAdded = true;
    std::vector<std::string> trackers;
    for (const lt::announce_entry &t : stored.trackers())
        trackers.push_back(t.url);
    std::vector<std::string> webSeeds;
    std::vector<std::string> httpSeeds;
    for (const lt::web_seed_entry &w : stored.web_seeds())
        (w.type == lt::web_seed_entry::http_seed ? httpSeeds : webSeeds).push_back(w.url);
    AddSources(trackers, webSeeds, httpSeeds, {});
}

// The start of the file a player page will read is asked for now: peers see the service
// interested, and unchoke it, before the page's request comes.
void Torrent::StartWarm()
{
    if (warmFile == kNoWarm || warm || !readers.empty() || !info)
        return;
    const std::shared_ptr<const lt::torrent_info> files = info;
    int file = warmFile;
    if (file == kFirstPlayable) {
        const std::vector<TorrentFileEntry> playable = PlayableListedFiles(FilesOf(*files));
        file = playable.empty() ? -1 : playable.front().index;
    }
    warmFile = kNoWarm;
    if (file < 0 || file >= files->num_files() || files->files().file_size(lt::file_index_t(file)) <= 0)
        return;
    const lt::file_storage &fs = files->files();
    const std::int64_t start = fs.file_offset(lt::file_index_t(file));
    const std::int64_t size = std::min(fs.file_size(lt::file_index_t(file)), kWarmBytes);
    warm = std::make_unique<Reader>(Reader{file, static_cast<int>(start / files->piece_length()),
                                           static_cast<int>((start + size - 1) / files->piece_length())});
    readers.push_back(warm.get());
    warmUntil = Clock::now() + kWarmFor;
    parked = false;
    host->KeepReserve(); // the pieces there is no room for are held before any deadline
    ArmDeadlines(*files);
    StartDownloading();
}

// A real reader came, or the page's request did not.
void Torrent::EndWarm()
{
    if (!warm)
        return;
    readers.remove(warm.get());
    warm.reset();
    if (readers.empty())
        book->SetAwaitedPieces({});
}

// New file priorities reset every piece's priority, the held ones too, until the library has
// applied them and the held pieces are set again (FilePrioritiesApplied); a deadline lifts a
// piece to top priority. With the reserve in play the torrent waits in upload mode meanwhile,
// or a peer with free request slots could be asked for pieces there is no room for.
void Torrent::HoldForNewFile(int file)
{
    if (uploadOnly || wantedFiles.count(file) || !host->ReserveTight())
        return;
    uploadOnly = true;
    leaveUploadModeAt = -1;
    HoldDownloads();
}

// Files being read download at normal priority, and keep it while the torrent is in use:
// lowering one would cancel requests on the wire, and dropping the torrent's last wanted file
// makes it "not interested" for a moment, which some peers answer with a long choke.
void Torrent::WantFile(const lt::torrent_info &files, int file)
{
    HoldForNewFile(file);
    if (!wantedFiles.insert(file).second)
        return;
    std::vector<lt::download_priority_t> prio(static_cast<std::size_t>(files.num_files()), lt::dont_download);
    for (int f : wantedFiles)
        prio[static_cast<std::size_t>(f)] = lt::default_priority;
    handle.prioritize_files(prio);
    priorityCalls++;
}

// Deadlines on the next missing pieces ahead of every reader, nearest first. New ones are set
// before stale ones go, so the list of urgent pieces never runs empty while readers wait: each
// time it does, the library cancels every other request on the wire, and a peer that then
// neither sends nor rejects those stalls the reader.
void Torrent::ArmDeadlines(const lt::torrent_info &files)
{
    if (readers.empty()) {
        book->SetAwaitedPieces({});
        return;
    }
    const int window = static_cast<int>(std::max<std::int64_t>(4, kReadAheadBytes / files.piece_length()));
    // Before the first snapshot every piece counts as missing: the library ignores a deadline
    // for a piece it has. A held piece is treated as had: a deadline would lift it to top
    // priority.
    auto have = [&](int p) { return Has(p) || held.count(p) > 0; };
    std::vector<int> awaited; // the pieces readers are at and do not have
    for (const Reader *r : readers) {
        if (!have(r->piece))
            awaited.push_back(r->piece);
    }
    book->SetAwaitedPieces(std::move(awaited));
    std::map<int, int> wanted; // piece -> distance from its reader
    for (const Reader *r : readers) {
        int count = 0;
        for (int p = r->piece; p <= r->lastPiece && count < window; ++p) {
            if (have(p))
                continue;
            auto [it, fresh] = wanted.emplace(p, count);
            if (!fresh)
                it->second = std::min(it->second, count);
            ++count;
        }
    }
    for (const auto &[piece, distance] : wanted) {
        if (deadlines.emplace(piece, distance).second)
            handle.set_piece_deadline(lt::piece_index_t(piece), distance * 100);
    }
    for (auto it = deadlines.begin(); it != deadlines.end();) {
        if (wanted.count(it->first) == 0) {
            if (!have(it->first))
                handle.reset_piece_deadline(lt::piece_index_t(it->first));
            it = deadlines.erase(it);
        } else {
            it->second = wanted[it->first];
            ++it;
        }
    }
    PrioritizeNearest(files);
}

// Deadline pieces are requested on the session's tick; the requests made in between (the
// first ones when a peer unchokes us, the ones that keep a fast peer's queue full) go by piece
// priority, at random among equals. A deadline makes a piece top priority, so with the whole
// read-ahead at the top those requests would go anywhere in it: the priority falls with the
// distance from the reader instead.
void Torrent::PrioritizeNearest(const lt::torrent_info &files)
{
    if (deadlines.empty())
        return;
    const std::int64_t pieceLength = files.piece_length();
    std::vector<std::pair<lt::piece_index_t, lt::download_priority_t>> prio;
    prio.reserve(deadlines.size());
    for (const auto &[piece, distance] : deadlines) {
        const std::int64_t bytesAway = static_cast<std::int64_t>(distance) * pieceLength;
        const lt::download_priority_t level = distance == 0 || bytesAway < kNearestBytes ? lt::top_priority
            : bytesAway < kNearBytes                                                    ? lt::download_priority_t(6)
                                                                                        : lt::download_priority_t(5);
        prio.emplace_back(lt::piece_index_t(piece), level);
    }
    handle.prioritize_pieces(prio);
}

// Gives the waiting readers' pieces their deadlines afresh, for a swarm that let them lapse.
// The pieces are set again before any is taken off (see ArmDeadlines).
void Torrent::RearmDeadlines(const lt::torrent_info &files)
{
    std::map<int, int> old;
    old.swap(deadlines);
    ArmDeadlines(files);
    for (const auto &entry : old) {
        if (deadlines.count(entry.first) == 0)
            handle.reset_piece_deadline(lt::piece_index_t(entry.first));
    }
}

void Torrent::LeaveUploadMode()
{
    uploadOnly = false;
    leaveUploadModeAt = -1;
    if (!host->ReserveHeld())
        handle.unset_flags(lt::torrent_flags::upload_mode);
}

// A reader starts: out of upload mode once its file's priority is in force.
void Torrent::StartDownloading()
{
    if (!uploadOnly)
        return;
    if (prioritiesApplied >= priorityCalls)
        LeaveUploadMode();
    else
        leaveUploadModeAt = priorityCalls;
}

// The pieces the library may fetch: those of the wanted files and those ahead of the readers
// (a player page's start is asked for by deadlines alone).
std::set<int> Torrent::Fetchable() const
{
    std::set<int> out;
    if (!info)
        return out;
    const lt::file_storage &fs = info->files();
    const std::int64_t pieceLength = info->piece_length();
    for (int f : wantedFiles) {
        const std::int64_t start = fs.file_offset(lt::file_index_t(f));
        const std::int64_t size = fs.file_size(lt::file_index_t(f));
        if (size <= 0)
            continue;
        for (int p = static_cast<int>(start / pieceLength); p <= static_cast<int>((start + size - 1) / pieceLength); ++p)
            out.insert(p);
    }
    for (const Reader *r : readers) {
        for (int p = r->piece; p <= r->lastPiece; ++p)
            out.insert(p);
    }
    return out;
}

// What it may still write: its missing fetchable pieces, counted whole.
std::int64_t Torrent::MissingBytes() const
{
    std::int64_t need = 0;
    if (!info)
        return need;
    for (int p : Fetchable()) {
        if (!Has(p))
            need += info->piece_size(lt::piece_index_t(p));
    }
    return need;
}

void Torrent::SetPiecePriorities(const std::set<int> &which, lt::download_priority_t level)
{
    if (which.empty())
        return;
    std::vector<std::pair<lt::piece_index_t, lt::download_priority_t>> prio;
    prio.reserve(which.size());
    for (int p : which)
        prio.emplace_back(lt::piece_index_t(p), level);
    handle.prioritize_pieces(prio);
}

// The pieces the reserve has no room for go to priority 0 (their deadlines first: a deadline
// lifts a piece again); the ones it lets through again get their priority and deadlines back.
void Torrent::Hold(std::set<int> pieces)
{
    std::set<int> newlyHeld;
    std::set<int> released;
    std::set_difference(pieces.begin(), pieces.end(), held.begin(), held.end(), std::inserter(newlyHeld, newlyHeld.end()));
    std::set_difference(held.begin(), held.end(), pieces.begin(), pieces.end(), std::inserter(released, released.end()));
    held = std::move(pieces);
    reserveStarved = std::any_of(readers.begin(), readers.end(), [&](const Reader *r) { return held.count(r->piece) > 0; });
    for (int p : newlyHeld) {
        if (deadlines.erase(p))
            handle.reset_piece_deadline(lt::piece_index_t(p));
    }
    SetPiecePriorities(newlyHeld, lt::dont_download);
    SetPiecePriorities(released, lt::default_priority);
    if (!released.empty() && info)
        ArmDeadlines(*info);
}

void Torrent::PieceFinished(int piece)
{
    lastProgress = Clock::now();
    peerCallDelay = std::chrono::seconds(1);
    pieces.Verified(piece);
    // Writes go through again since the last retry: the next full disk is retried soon. (A
    // piece written before a failure may pass its check after it: the problem stays until a
    // retry.)
    if (diskError.empty())
        diskRetryDelay = kFirstDiskRetryDelay;
    deadlines.erase(piece);
    if (info)
        ArmDeadlines(*info);
}

void Torrent::FilePrioritiesApplied()
{
    prioritiesApplied++;
    // New file priorities reset every piece's: the held ones go back to 0 before the torrent
    // may leave upload mode, and the urgent ones go back up, or the first requests would go to
    // pieces picked at random.
    SetPiecePriorities(held, lt::dont_download);
    if (info)
        PrioritizeNearest(*info);
    if (uploadOnly && leaveUploadModeAt >= 0 && prioritiesApplied >= leaveUploadModeAt)
        LeaveUploadMode();
}

// Everything wanted is here: not interested in any peer already, so upload mode changes
// nothing on the wire and keeps the next reader's priority changes quiet. The alert may be
// older than a reader that came since and wants more (a file of its own, a piece not here):
// then nothing is finished, and upload mode would hold that reader until the next reader of
// the torrent.
void Torrent::Finished()
{
    if (MayHoldFinished())
        finishedAt = Clock::now();
}

bool Torrent::MayHoldFinished() const
{
    if (uploadOnly || waiting > 0 || prioritiesApplied < priorityCalls)
        return false;
    // Finished only as far as the free-space reserve let it: the held pieces are still wanted,
    // and come once there is room.
    if (!held.empty())
        return false;
    // Finished before a player page's start was asked for (an alert of the time nothing was
    // wanted): that start is still to come.
    if (warm) {
        for (int p = warm->piece; p <= warm->lastPiece; ++p) {
            if (!Has(p))
                return false;
        }
    }
    return true;
}

void Torrent::HoldFinished(Clock::time_point now, const std::string &hash)
{
    if (!finishedAt || now - *finishedAt < kFinishSettles)
        return;
    finishedAt.reset();
    if (Complete()) {
        Log("complete: seeding " + hash);
        return;
    }
    if (state != lt::torrent_status::finished || !MayHoldFinished())
        return;
    uploadOnly = true;
    leaveUploadModeAt = -1;
    HoldDownloads();
}

bool Torrent::Complete() const
{
    if (state == lt::torrent_status::seeding)
        return true;
    return info && pieces.known && pieces.have.size() == static_cast<std::size_t>(info->num_pieces())
        && std::all_of(pieces.have.begin(), pieces.have.end(), [](bool b) { return b; });
}

// Never for a complete torrent, which has nothing to hold: the library drops its piece picker
// once every piece is in, and turning upload mode on then cancels the peers' requests not sent
// yet through that picker, a NULL pointer. A peer still holds some whenever it picked a whole
// piece and asks for a few blocks of it at a time while a faster peer brought the rest.
void Torrent::HoldDownloads()
{
    if (!Complete())
        handle.set_flags(lt::torrent_flags::upload_mode);
}

void Torrent::StateUpdated(const lt::torrent_status &st, Clock::time_point now)
{
    state = st.state;
    swarm.numPeers = st.num_peers;
    if (st.total_payload_download != swarm.payload) {
        swarm.payload = st.total_payload_download;
        lastProgress = now;
        peerCallDelay = std::chrono::seconds(1);
    }
}

void Torrent::FileFailed(const lt::file_error_alert &a, std::int64_t freeBytes)
{
    if (diskError.empty())
        Log("cannot write the download of " + HashOf(handle) + ": " + a.error.message() + "; trying again later");
    diskError = a.error.message();
    // Until the next retry a full disk stays said: what fails after it (the check of a piece
    // that could not be written finds its file too short) must not hide it.
    diskFull = diskFull || a.error == std::errc::no_space_on_device || a.error == std::errc::file_too_large;
    recheck = recheck || a.op == lt::operation_t::file_read;
    freeAtDiskError = freeBytes;
    nextDiskRetry = Clock::now() + diskRetryDelay;
}

void Torrent::RetryDisk(Clock::time_point now, bool roomAgain, const std::string &hash)
{
    if (diskError.empty() || (now < nextDiskRetry && !roomAgain))
        return;
    // The disk may have room again: go on where the download stopped; what is verified stays.
    // A failed write puts the torrent into upload mode (the library would leave it by itself
    // only after ten minutes), and a failure to open or read a file stops it with an error.
    // The problem is said again by the next failure.
    handle.clear_error();
    if (!uploadOnly && !host->ReserveHeld())
        handle.unset_flags(lt::torrent_flags::upload_mode);
    if (recheck) {
        Log("checking the download of " + hash + " again after a failed read");
        handle.force_recheck();
        pieces.Forget();
        recheck = false;
    }
    handle.resume();
    diskError.clear();
    diskFull = false;
    diskRetryDelay = std::min<Clock::duration>(diskRetryDelay * 2, kMaxDiskRetryDelay);
    nextDiskRetry = now + diskRetryDelay;
}

// Every peer the torrent ever heard of is called again: peers that went away come back on the
// same address. With nobody connected the peer list starts afresh, so that the library's own
// back-off after failed calls does not keep them out; not when a peer was banned, whose ban
// the library keeps in that list (a tracker or another peer could name it again). Banned
// peers are never called again.
void Torrent::CallPeersAgain(bool nobodyConnected, bool dht)
{
    if (nobodyConnected && book->BannedCount() == 0)
        handle.clear_peers();
    for (const lt::tcp::endpoint &ep : book->Endpoints())
        handle.connect_peer(ep, lt::peer_info::resume_data);
    const auto now = Clock::now();
    if (now - lastAnnounce >= kReannounceEvery) {
        lastAnnounce = now;
        handle.force_reannounce(0, -1, lt::torrent_handle::ignore_min_interval);
        if (dht)
            handle.force_dht_announce();
    }
}

void Torrent::Park(Clock::time_point now)
{
    if (warm && now > warmUntil)
        EndWarm();
    if (streams > 0 || parked || now - lastUse <= kIdleLimit)
        return;
    parked = true;
    handle.clear_piece_deadlines();
    deadlines.clear();
    if (info && !wantedFiles.empty()) {
        wantedFiles.clear();
        granted.clear();
        held.clear(); // every piece is at priority 0 now
        reserveStarved = false;
        handle.prioritize_files(
            std::vector<lt::download_priority_t>(static_cast<std::size_t>(info->num_files()), lt::dont_download));
        priorityCalls++;
    }
    if (!uploadOnly) {
        uploadOnly = true;
        leaveUploadModeAt = -1;
        HoldDownloads();
    }
}

} // namespace tnsvc::torrent
