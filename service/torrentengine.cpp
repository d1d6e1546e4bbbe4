// SPDX-License-Identifier: GPL-3.0-or-later
#include "torrentengine.h"

#include "atomicfile.h"
#include "cachebudget.h"
#include "cachesweep.h"
#include "hex.h"
#include "log.h"
#include "peerwatch.h"
#include "torrentfiles.h"

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/address.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/announce_entry.hpp>
#include <libtorrent/extensions/ut_metadata.hpp>
#include <libtorrent/extensions/ut_pex.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/posix_disk_io.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <random>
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

constexpr auto kIdleLimit = std::chrono::minutes(5);
constexpr auto kHousekeepingInterval = std::chrono::seconds(10);
constexpr auto kWatchInterval = std::chrono::seconds(1);
constexpr auto kListenWait = std::chrono::seconds(5);
constexpr auto kStalledAfter = std::chrono::seconds(3);   // when a waiting reader counts as stalled
constexpr auto kMaxRetryDelay = std::chrono::seconds(8);  // between calls to a starving torrent's peers
constexpr auto kReannounceEvery = std::chrono::seconds(10);
constexpr auto kFirstDiskRetryDelay = std::chrono::seconds(2);
constexpr auto kMaxDiskRetryDelay = std::chrono::seconds(30);
constexpr std::int64_t kRoomForRetry = 1024 * 1024; // space freed that makes a full disk worth a try
constexpr auto kGiveUpEcho = std::chrono::seconds(5); // a read right after a stall verdict ends at once
constexpr std::int64_t kReadAheadBytes = 8 * 1024 * 1024;
// Of the read-ahead, the pieces within these distances are requested before the rest.
constexpr std::int64_t kNearestBytes = 256 * 1024;
constexpr std::int64_t kNearBytes = 2 * 1024 * 1024;
constexpr std::size_t kReadChunk = 256 * 1024;
constexpr auto kSaveStateEvery = std::chrono::minutes(10);
// A player page shown for a torrent: the start of its file is asked for from the moment the
// file list is known, before the page's own request comes; for so long at most.
constexpr auto kWarmFor = std::chrono::seconds(60);
constexpr std::int64_t kWarmBytes = 2 * 1024 * 1024;
constexpr int kNoWarm = -2;
constexpr int kFirstPlayable = -1;
constexpr std::size_t kMaxStateBytes = 4 * 1024 * 1024;
constexpr std::int64_t kMinReserve = 1024LL * 1024 * 1024;
// Free space above the reserve that lets a held download go on again: it does not start and
// stop on every block.
constexpr std::int64_t kReserveSlack = 8 * 1024 * 1024;

// A file's verified byte ranges, file-relative, end exclusive, merged, from the torrent's
// pieces.
std::vector<std::pair<std::int64_t, std::int64_t>> VerifiedRanges(const lt::file_storage &fs, lt::file_index_t file,
                                                                  const lt::typed_bitfield<lt::piece_index_t> &have)
{
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    const std::int64_t start = fs.file_offset(file);
    const std::int64_t size = fs.file_size(file);
    if (size <= 0 || have.empty())
        return out;
    const std::int64_t pieceLength = fs.piece_length();
    const int firstPiece = static_cast<int>(start / pieceLength);
    const int lastPiece = static_cast<int>((start + size - 1) / pieceLength);
    for (int piece = firstPiece; piece <= lastPiece && piece < have.size(); ++piece) {
        if (!have.get_bit(lt::piece_index_t(piece)))
            continue;
        const std::int64_t from = std::max<std::int64_t>(static_cast<std::int64_t>(piece) * pieceLength, start) - start;
        const std::int64_t to = std::min<std::int64_t>((static_cast<std::int64_t>(piece) + 1) * pieceLength, start + size) - start;
        if (!out.empty() && out.back().second == from)
            out.back().second = to;
        else
            out.emplace_back(from, to);
    }
    return out;
}

// Adds what a link or a torrent file knows of a torrent's sources to one that is already in
// the session. The library skips trackers and web seeds it has already.
void AddSources(const lt::torrent_handle &h, PeerBook &book, const std::vector<std::string> &trackers,
                const std::vector<std::string> &webSeeds, const std::vector<std::string> &httpSeeds,
                const std::vector<lt::tcp::endpoint> &peers)
{
    for (const std::string &url : trackers) {
        lt::announce_entry tracker(url);
        tracker.tier = 0; // announced at once, beside the ones it has
        h.add_tracker(tracker);
    }
    for (const std::string &url : webSeeds)
        h.add_url_seed(url);
    for (const std::string &url : httpSeeds)
        h.add_http_seed(url);
    for (const lt::tcp::endpoint &ep : peers) {
        book.Remember(ep);
        if (!book.IsBanned(ep))
            h.connect_peer(ep);
    }
}

// A file of the torrent opened for reading verified bytes, closed at the end of the read.
class FileReader {
public:
    FileReader() = default;
    FileReader(const FileReader &) = delete;
    FileReader &operator=(const FileReader &) = delete;
    ~FileReader()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // Reads exactly `size` bytes at `offset`; false on an error or a short file.
    bool ReadAt(const std::string &path, std::int64_t offset, char *out, std::size_t size)
    {
        if (fd_ < 0)
            fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0)
            return false;
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::pread(fd_, out + done, size - done, static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

private:
    int fd_ = -1;
};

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
    // One request reading a file: where it is and how far it goes, in pieces.
    struct Reader {
        int file = 0;
        int piece = 0;
        int lastPiece = 0;
    };
    struct Entry {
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
        // While the torrent wants nothing it is held in upload mode, and it leaves it once
        // a reader's file priority is in force: peers then see one "interested" instead of
        // the library's interested/not-interested bursts while priorities settle.
        bool uploadOnly = true;
        int leaveUploadModeAt = -1; // priorityCalls value after which upload mode ends
        int streams = 0;
        int waiting = 0; // readers blocked on a piece that is not here yet
        bool parked = false; // idle: nothing is downloaded any more
        // Progress and what is done while readers wait for it.
        std::int64_t payload = 0;
        Clock::time_point lastProgress;
        Clock::time_point starvedAt{}; // a reader gave up for lack of data
        Clock::time_point nextPeerCall{};
        Clock::duration peerCallDelay = std::chrono::seconds(1);
        Clock::time_point lastAnnounce{};
        int numPeers = 0;
        // A download that cannot be written (full disk): retried with back-off.
        std::string diskError;
        bool diskFull = false;
        std::int64_t freeAtDiskError = 0; // free space of the download's disk when it filled
        Clock::time_point nextDiskRetry{};
        Clock::duration diskRetryDelay = kFirstDiskRetryDelay;
        // A piece could not be read back for its check (a file cut short by a failed write):
        // the library keeps that piece as written but unchecked for good, so the retry checks
        // the files again.
        bool recheck = false;
        // Added without its file list while the service held no .torrent for it: the
        // trackers and web seeds of a .torrent stored later are added when it comes.
        bool storedSourcesAdded = false;
        // The verified pieces, kept from the piece alerts so that readers need not ask the
        // network thread: taken from the library once when not known (a reader's start, after
        // a check of the files), `haveGeneration` telling a snapshot that a check made stale.
        std::vector<bool> have;
        bool haveKnown = false;
        int haveGeneration = 0;
        // The file list, once known: from the store when the torrent joined the session, else
        // from the library after its metadata alert (fetched without the mutex).
        std::shared_ptr<const lt::torrent_info> info;
        // The file a player page will read (kFirstPlayable: the first listed one that plays),
        // and the stand-in reader of its start until the page's request comes.
        int warmFile = kNoWarm;
        std::unique_ptr<Reader> warm;
        Clock::time_point warmUntil{};
        // While the free space above the reserve cannot hold every missing piece the torrent
        // wants, only `granted` pieces may be fetched (they fit, counted whole); the other
        // missing ones are `held` at priority 0, so the library cannot ask for them at all.
        std::set<int> granted;
        std::set<int> held;
        bool reserveStarved = false; // a reader is at a held piece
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
    std::vector<std::function<void()>> readerWakers; // parked stream readers
    std::condition_variable housekeepingDue;
    bool housekeepingAsked = false;
    std::map<std::string, Entry> torrents;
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
    // The download's file system is down to its free-space reserve: every torrent waits in
    // upload mode until there is room again.
    bool reserveHeld = false;

    Impl(EngineSettings s, TorrentStore &st) : settings(std::move(s)), store(st), cacheDir(settings.downloadDir)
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
        LogDebug(LogArea::Torrents, stamp + line);
    }

    std::string SavePath(const std::string &hash) const { return cacheDir + "/" + hash; }

    Entry *Find(const lt::torrent_handle &h)
    {
        auto it = torrents.find(HexOf(h.info_hashes().v1));
        return it == torrents.end() ? nullptr : &it->second;
    }

    // Adds the torrent to the session (mutex held). With metadata from the store when there
    // is some, else by hash or by the magnet link's own parameters.
    // A link's trackers, web seeds and peers are added to the torrent whether it is new or
    // already in the session.
    Entry *Ensure(const std::string &hash, const std::string &magnet = std::string())
    {
        lt::add_torrent_params link;
        lt::error_code ec;
        if (!magnet.empty()) {
            link = lt::parse_magnet_uri(magnet, ec);
            if (ec)
                return nullptr;
        }
        auto it = torrents.find(hash);
        if (it != torrents.end()) {
            Entry &e = it->second;
            e.lastAsked = Clock::now();
            AddSources(e.handle, *e.book, link.trackers, link.url_seeds, {}, link.peers);
            if (!e.storedSourcesAdded) {
                if (auto info = store.Find(hash)) {
                    AddStoredSources(e, *info);
                    if (!e.info)
                        e.info = std::move(info);
                }
            }
            return &e;
        }
        lt::add_torrent_params p;
        const auto info = store.Find(hash);
        if (info) {
            p.ti = std::make_shared<lt::torrent_info>(*info);
            // The stored file's own trackers and web seeds come with it.
            p.trackers = std::move(link.trackers);
            p.tracker_tiers = std::move(link.tracker_tiers);
            p.url_seeds = std::move(link.url_seeds);
            p.peers = std::move(link.peers);
        } else if (!magnet.empty()) {
            p = std::move(link);
        } else {
            p.info_hashes = lt::info_hash_t(HashFromHex(hash));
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
        p.userdata = lt::client_data_t(book.get());
        // The save folder is made by the first write: a torrent only looked up leaves none.
        lt::torrent_handle h = session->add_torrent(std::move(p), ec);
        if (ec || !h.is_valid())
            return nullptr;
        h.resume();
        Entry e;
        e.handle = h;
        e.book = std::move(book);
        e.storedSourcesAdded = static_cast<bool>(info);
        e.info = info;
        e.added = e.lastUse = e.lastAsked = e.lastProgress = Clock::now();
        return &torrents.emplace(hash, std::move(e)).first->second;
    }

    // A .torrent stored after the torrent joined the session: its file list, trackers and
    // web seeds (mutex held; the calls only post to the network thread).
    void AddStoredSources(Entry &e, const lt::torrent_info &info)
    {
        e.storedSourcesAdded = true;
        std::vector<std::string> trackers;
        for (const lt::announce_entry &t : info.trackers())
            trackers.push_back(t.url);
        std::vector<std::string> webSeeds;
        std::vector<std::string> httpSeeds;
        for (const lt::web_seed_entry &w : info.web_seeds())
            (w.type == lt::web_seed_entry::http_seed ? httpSeeds : webSeeds).push_back(w.url);
        AddSources(e.handle, *e.book, trackers, webSeeds, httpSeeds, {});
        if (!e.info)
            e.handle.set_metadata(info.info_section());
    }

    // The start of the file a player page will read is asked for now (mutex held): peers see
    // the service interested, and unchoke it, before the page's request comes.
    void StartWarm(Entry &e)
    {
        if (e.warmFile == kNoWarm || e.warm || !e.readers.empty() || !e.info)
            return;
        const lt::torrent_info &info = *e.info;
        int file = e.warmFile;
        if (file == kFirstPlayable) {
            const std::vector<TorrentFileEntry> playable = PlayableListedFiles(FilesOf(info));
            file = playable.empty() ? -1 : playable.front().index;
        }
        e.warmFile = kNoWarm;
        if (file < 0 || file >= info.num_files() || info.files().file_size(lt::file_index_t(file)) <= 0)
            return;
        const lt::file_storage &fs = info.files();
        const std::int64_t start = fs.file_offset(lt::file_index_t(file));
        const std::int64_t size = std::min(fs.file_size(lt::file_index_t(file)), kWarmBytes);
        e.warm = std::make_unique<Reader>(Reader{file, static_cast<int>(start / info.piece_length()),
                                                 static_cast<int>((start + size - 1) / info.piece_length())});
        e.readers.push_back(e.warm.get());
        e.warmUntil = Clock::now() + kWarmFor;
        e.parked = false;
        KeepReserve(); // the pieces there is no room for are held before any deadline
        ArmDeadlines(e, info);
        StartDownloading(e);
    }

    // A real reader came, or the page's request did not (mutex held).
    static void EndWarm(Entry &e)
    {
        if (!e.warm)
            return;
        e.readers.remove(e.warm.get());
        e.warm.reset();
        if (e.readers.empty())
            e.book->SetAwaitedPieces({});
    }

    static bool Has(const Entry &e, int piece)
    {
        return e.haveKnown && piece >= 0 && static_cast<std::size_t>(piece) < e.have.size()
            && e.have[static_cast<std::size_t>(piece)];
    }

    // The files are checked (again): what was verified may be gone (mutex held).
    static void ForgetHave(Entry &e)
    {
        e.have.clear();
        e.haveKnown = false;
        ++e.haveGeneration;
    }

    // Takes the verified pieces from the library when they are not known; the mutex is let go
    // for the round trip. False when the torrent left the session meanwhile.
    bool LearnHave(std::unique_lock<std::mutex> &lock, const std::string &hash)
    {
        auto it = torrents.find(hash);
        if (it == torrents.end())
            return false;
        if (it->second.haveKnown)
            return true;
        const lt::torrent_handle handle = it->second.handle;
        const int generation = it->second.haveGeneration;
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
        Entry &e = it->second;
        if (!asked || e.haveGeneration != generation)
            return true; // asked again by the caller's next look
        if (e.have.size() < static_cast<std::size_t>(st.pieces.size()))
            e.have.resize(static_cast<std::size_t>(st.pieces.size()), false);
        // Pieces whose alert came meanwhile stay.
        for (int p = 0; p < st.pieces.size(); ++p) {
            if (st.pieces.get_bit(lt::piece_index_t(p)))
                e.have[static_cast<std::size_t>(p)] = true;
        }
        e.haveKnown = true;
        return true;
    }

    static std::shared_ptr<const lt::torrent_info> InfoOf(const Entry &e) { return e.info; }

    // Files being read download at normal priority, and keep it while the torrent is in use:
    // lowering one would cancel requests on the wire, and dropping the torrent's last wanted
    // file makes it "not interested" for a moment, which some peers answer with a long choke.
    void WantFile(Entry &e, const lt::torrent_info &info, int file)
    {
        HoldForNewFile(e, file);
        if (!e.wantedFiles.insert(file).second)
            return;
        std::vector<lt::download_priority_t> prio(static_cast<std::size_t>(info.num_files()), lt::dont_download);
        for (int f : e.wantedFiles)
            prio[static_cast<std::size_t>(f)] = lt::default_priority;
        e.handle.prioritize_files(prio);
        e.priorityCalls++;
    }

    // New file priorities reset every piece's priority, the held ones too, until the library
    // has applied them and the held pieces are set again (OnFilePriorities); a deadline lifts
    // a piece to top priority. With the reserve in play the torrent waits in upload mode
    // meanwhile, or a peer with free request slots could be asked for pieces there is no room
    // for (mutex held).
    void HoldForNewFile(Entry &e, int file)
    {
        if (e.uploadOnly || e.wantedFiles.count(file) || NeededBytes() <= RoomAboveReserve())
            return;
        e.uploadOnly = true;
        e.leaveUploadModeAt = -1;
        e.handle.set_flags(lt::torrent_flags::upload_mode);
    }

    // Deadlines on the next missing pieces ahead of every reader, nearest first (mutex held).
    // New ones are set before stale ones go, so the list of urgent pieces never runs empty
    // while readers wait: each time it does, the library cancels every other request on the
    // wire, and a peer that then neither sends nor rejects those stalls the reader.
    void ArmDeadlines(Entry &e, const lt::torrent_info &info)
    {
        if (e.readers.empty()) {
            e.book->SetAwaitedPieces({});
            return;
        }
        const int window = static_cast<int>(std::max<std::int64_t>(4, kReadAheadBytes / info.piece_length()));
        // Before the first snapshot every piece counts as missing: the library ignores a
        // deadline for a piece it has.
        // A held piece is treated as had: a deadline would lift it to top priority.
        auto have = [&](int p) { return Has(e, p) || e.held.count(p) > 0; };
        std::vector<int> awaited; // the pieces readers are at and do not have
        for (const Reader *r : e.readers) {
            if (!have(r->piece))
                awaited.push_back(r->piece);
        }
        e.book->SetAwaitedPieces(std::move(awaited));
        std::map<int, int> wanted; // piece -> distance from its reader
        for (const Reader *r : e.readers) {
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
            if (e.deadlines.emplace(piece, distance).second)
                e.handle.set_piece_deadline(lt::piece_index_t(piece), distance * 100);
        }
        for (auto it = e.deadlines.begin(); it != e.deadlines.end();) {
            if (wanted.count(it->first) == 0) {
                if (!have(it->first))
                    e.handle.reset_piece_deadline(lt::piece_index_t(it->first));
                it = e.deadlines.erase(it);
            } else {
                it->second = wanted[it->first];
                ++it;
            }
        }
        PrioritizeNearest(e, info);
    }

    // Deadline pieces are requested on the session's tick; the requests made in between
    // (the first ones when a peer unchokes us, the ones that keep a fast peer's queue full)
    // go by piece priority, at random among equals. A deadline makes a piece top priority,
    // so with the whole read-ahead at the top those requests would go anywhere in it: the
    // priority falls with the distance from the reader instead (mutex held).
    void PrioritizeNearest(Entry &e, const lt::torrent_info &info)
    {
        if (e.deadlines.empty())
            return;
        const std::int64_t pieceLength = info.piece_length();
        std::vector<std::pair<lt::piece_index_t, lt::download_priority_t>> prio;
        prio.reserve(e.deadlines.size());
        for (const auto &[piece, distance] : e.deadlines) {
            const std::int64_t bytesAway = static_cast<std::int64_t>(distance) * pieceLength;
            const lt::download_priority_t level = distance == 0 || bytesAway < kNearestBytes ? lt::top_priority
                : bytesAway < kNearBytes                                                    ? lt::download_priority_t(6)
                                                                                            : lt::download_priority_t(5);
            prio.emplace_back(lt::piece_index_t(piece), level);
        }
        e.handle.prioritize_pieces(prio);
    }

    // Gives the waiting readers' pieces their deadlines afresh, for a swarm that let them
    // lapse. The pieces are set again before any is taken off (see ArmDeadlines).
    void RearmDeadlines(Entry &e, const lt::torrent_info &info)
    {
        std::map<int, int> old;
        old.swap(e.deadlines);
        ArmDeadlines(e, info);
        for (const auto &entry : old) {
            if (e.deadlines.count(entry.first) == 0)
                e.handle.reset_piece_deadline(lt::piece_index_t(entry.first));
        }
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
        On<lt::metadata_received_alert>(&Impl::OnMetadataReceived);
        On<lt::piece_finished_alert>(&Impl::OnPieceFinished);
        On<lt::file_prio_alert>(&Impl::OnFilePriorities);
        On<lt::torrent_finished_alert>(&Impl::OnTorrentFinished);
        On<lt::file_error_alert>(&Impl::OnFileError);
        On<lt::torrent_checked_alert>(&Impl::OnChecked);
        On<lt::state_update_alert>(&Impl::OnStateUpdate);
    }

    void OnListenSucceeded(const lt::listen_succeeded_alert &a)
    {
        if (a.socket_type == lt::socket_type_t::tcp) {
            listen = Listen::Up;
            listenPort = a.port;
        }
    }

    // With IPv4 and IPv6 both asked for, one of them failing (a machine without IPv6) is no
    // failure.
    void OnListenFailed(const lt::listen_failed_alert &a)
    {
        if (a.socket_type == lt::socket_type_t::tcp && listen == Listen::Pending) {
            listenError = a.error.message();
            if (++listenFailures >= listenSockets)
                listen = Listen::Failed;
        }
    }

    void OnMetadataReceived(const lt::metadata_received_alert &a) { metadataArrived.push_back(a.handle); }

    void OnPieceFinished(const lt::piece_finished_alert &a)
    {
        Entry *e = Find(a.handle);
        if (!e)
            return;
        e->lastProgress = Clock::now();
        e->peerCallDelay = std::chrono::seconds(1);
        const auto piece = static_cast<std::size_t>(static_cast<int>(a.piece_index));
        if (e->have.size() <= piece)
            e->have.resize(piece + 1, false);
        e->have[piece] = true;
        // Writes go through again since the last retry: the next full disk is retried soon.
        // (A piece written before a failure may pass its check after it: the problem stays
        // until a retry.)
        if (e->diskError.empty())
            e->diskRetryDelay = kFirstDiskRetryDelay;
        e->deadlines.erase(static_cast<int>(a.piece_index));
        if (auto info = InfoOf(*e))
            ArmDeadlines(*e, *info);
        KeepReserve();
    }

    void OnFilePriorities(const lt::file_prio_alert &a)
    {
        Entry *e = Find(a.handle);
        if (!e)
            return;
        e->prioritiesApplied++;
        // New file priorities reset every piece's: the held ones go back to 0 before the
        // torrent may leave upload mode, and the urgent ones go back up, or the first requests
        // would go to pieces picked at random.
        SetHeldPriorities(*e, e->held, lt::dont_download);
        if (auto info = InfoOf(*e))
            PrioritizeNearest(*e, *info);
        if (e->uploadOnly && e->leaveUploadModeAt >= 0 && e->prioritiesApplied >= e->leaveUploadModeAt)
            LeaveUploadMode(*e);
    }

    // Everything wanted is here: not interested in any peer already, so upload mode changes
    // nothing on the wire and keeps the next reader's priority changes quiet.
    // The alert may be older than a reader that came since and wants more (a file of its
    // own, a piece not here): then nothing is finished, and upload mode would hold that reader
    // until the next reader of the torrent.
    void OnTorrentFinished(const lt::torrent_finished_alert &a)
    {
        Entry *e = Find(a.handle);
        if (!e || e->waiting > 0 || e->prioritiesApplied < e->priorityCalls)
            return;
        // Finished only as far as the free-space reserve let it: the held pieces are still
        // wanted, and come once there is room.
        if (!e->held.empty())
            return;
        // Finished before a player page's start was asked for (an alert of the time nothing
        // was wanted): that start is still to come.
        if (e->warm) {
            for (int p = e->warm->piece; p <= e->warm->lastPiece; ++p) {
                if (!Has(*e, p))
                    return;
            }
        }
        if (!e->uploadOnly) {
            e->uploadOnly = true;
            e->leaveUploadModeAt = -1;
            e->handle.set_flags(lt::torrent_flags::upload_mode);
        }
    }

    void LeaveUploadMode(Entry &e)
    {
        e.uploadOnly = false;
        e.leaveUploadModeAt = -1;
        if (!reserveHeld)
            e.handle.unset_flags(lt::torrent_flags::upload_mode);
    }

    // A reader starts: out of upload mode once its file's priority is in force.
    void StartDownloading(Entry &e)
    {
        if (!e.uploadOnly)
            return;
        if (e.prioritiesApplied >= e.priorityCalls)
            LeaveUploadMode(e);
        else
            e.leaveUploadModeAt = e.priorityCalls;
    }

    // The torrents whose state changed since the last update, asked for once a second: what
    // the watch over readers needs, without a round trip under the mutex.
    void OnStateUpdate(const lt::state_update_alert &a)
    {
        const auto now = Clock::now();
        for (const lt::torrent_status &st : a.status) {
            Entry *e = Find(st.handle);
            if (!e)
                continue;
            e->numPeers = st.num_peers;
            if (st.total_payload_download != e->payload) {
                e->payload = st.total_payload_download;
                e->lastProgress = now;
                e->peerCallDelay = std::chrono::seconds(1);
            }
        }
    }

    void OnChecked(const lt::torrent_checked_alert &a)
    {
        if (Entry *e = Find(a.handle))
            ForgetHave(*e);
    }

    void OnFileError(const lt::file_error_alert &a)
    {
        Entry *e = Find(a.handle);
        if (!e)
            return;
        if (e->diskError.empty())
            Log("cannot write the download of " + HexOf(a.handle.info_hashes().v1) + ": " + a.error.message()
                + "; trying again later");
        e->diskError = a.error.message();
        // Until the next retry a full disk stays said: what fails after it (the check of a piece
        // that could not be written finds its file too short) must not hide it.
        e->diskFull = e->diskFull || a.error == std::errc::no_space_on_device || a.error == std::errc::file_too_large;
        e->recheck = e->recheck || a.op == lt::operation_t::file_read;
        e->freeAtDiskError = FreeDiskBytes(SavePath(HexOf(a.handle.info_hashes().v1)));
        e->nextDiskRetry = Clock::now() + e->diskRetryDelay;
    }

    // Parked stream readers look again (after a batch of alerts, at the stop); each
    // wake-up only schedules its reader.
    void WakeReaders()
    {
        std::vector<std::function<void()>> woken;
        {
            std::lock_guard lock(mutex);
            woken.swap(readerWakers);
        }
        for (auto &w : woken)
            w();
    }

    void AlertLoop()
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
                    if (Entry *e = Find(arrived[i]); e && infos[i] && !e->info) {
                        e->info = infos[i];
                        StartWarm(*e);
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

    // --- the watch over waiting readers, once a second ---

    void WatchReaders()
    {
        const auto now = Clock::now();
        for (auto &[hash, e] : torrents) {
            if (e.streams == 0 && e.diskError.empty())
                continue;
            // Peers and payload come from the state updates (OnStateUpdate).
            // Space freed on the download's disk is used at once, not only at the next retry.
            const bool roomAgain = e.diskFull && FreeDiskBytes(SavePath(hash)) > e.freeAtDiskError + kRoomForRetry;
            if (!e.diskError.empty() && (now >= e.nextDiskRetry || roomAgain)) {
                // The disk may have room again: go on where the download stopped; what is
                // verified stays. A failed write puts the torrent into upload mode (the
                // library would leave it by itself only after ten minutes), and a failure to
                // open or read a file stops it with an error. The problem is said again by
                // the next failure.
                e.handle.clear_error();
                if (!e.uploadOnly && !reserveHeld)
                    e.handle.unset_flags(lt::torrent_flags::upload_mode);
                if (e.recheck) {
                    Log("checking the download of " + hash + " again after a failed read");
                    e.handle.force_recheck();
                    ForgetHave(e);
                    e.recheck = false;
                }
                e.handle.resume();
                e.diskError.clear();
                e.diskFull = false;
                e.diskRetryDelay = std::min<Clock::duration>(e.diskRetryDelay * 2, kMaxDiskRetryDelay);
                e.nextDiskRetry = now + e.diskRetryDelay;
            }
            if (e.waiting == 0 || now - e.lastProgress < e.peerCallDelay || now < e.nextPeerCall)
                continue;
            CallPeersAgain(e, e.numPeers == 0);
            if (auto info = InfoOf(e))
                RearmDeadlines(e, *info);
            e.nextPeerCall = now + e.peerCallDelay;
            e.peerCallDelay = std::min<Clock::duration>(e.peerCallDelay * 2, kMaxRetryDelay);
            if (settings.debug)
                Log("readers of " + hash + " wait: peers " + std::to_string(e.numPeers) + ", calling peers again");
        }
    }

    // Every peer the torrent ever heard of is called again: peers that went away come back
    // on the same address. With nobody connected the peer list starts afresh, so that the
    // library's own back-off after failed calls does not keep them out; not when a peer was
    // banned, whose ban the library keeps in that list (a tracker or another peer could name
    // it again). Banned peers are never called again.
    void CallPeersAgain(Entry &e, bool nobodyConnected)
    {
        if (nobodyConnected && e.book->BannedCount() == 0)
            e.handle.clear_peers();
        for (const lt::tcp::endpoint &ep : e.book->Endpoints())
            e.handle.connect_peer(ep, lt::peer_info::resume_data);
        const auto now = Clock::now();
        if (now - e.lastAnnounce >= kReannounceEvery) {
            e.lastAnnounce = now;
            e.handle.force_reannounce(0, -1, lt::torrent_handle::ignore_min_interval);
            if (settings.dht)
                e.handle.force_dht_announce();
        }
    }

    // An address found to be the service's own, that no other peer of any torrent has, is
    // never called again (mutex held; the filter is handed to the network thread).
    void FilterOwnAddresses()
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
    void ChooseListenPort()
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
    void LeaveOutOwnPort()
    {
        if (listenPort <= 0 || (listenPort >= 6881 && listenPort <= 6889))
            return;
        lt::port_filter filter;
        filter.add_rule(static_cast<std::uint16_t>(listenPort), static_cast<std::uint16_t>(listenPort),
                        lt::port_filter::blocked);
        session->set_port_filter(filter);
    }

    // --- the free-space reserve of the download's file system ---

    std::int64_t Reserve() const
    {
        if (settings.reserveBytes >= 0)
            return settings.reserveBytes;
        return std::max(kMinReserve, DiskBytes(cacheDir) / 20);
    }

    // Free bytes of the download's file system above the reserve (no limit without one).
    std::int64_t RoomAboveReserve() const
    {
        const std::int64_t reserve = Reserve();
        if (reserve <= 0)
            return std::numeric_limits<std::int64_t>::max();
        return FreeDiskBytes(cacheDir) - reserve;
    }

    // The pieces the library may fetch for a torrent: those of its wanted files and those ahead
    // of its readers (a player page's start is asked for by deadlines alone).
    static std::set<int> Fetchable(const Entry &e)
    {
        std::set<int> out;
        if (!e.info)
            return out;
        const lt::file_storage &fs = e.info->files();
        const std::int64_t pieceLength = e.info->piece_length();
        for (int f : e.wantedFiles) {
            const std::int64_t start = fs.file_offset(lt::file_index_t(f));
            const std::int64_t size = fs.file_size(lt::file_index_t(f));
            if (size <= 0)
                continue;
            for (int p = static_cast<int>(start / pieceLength); p <= static_cast<int>((start + size - 1) / pieceLength); ++p)
                out.insert(p);
        }
        for (const Reader *r : e.readers) {
            for (int p = r->piece; p <= r->lastPiece; ++p)
                out.insert(p);
        }
        return out;
    }

    // What every torrent may still write: its missing fetchable pieces, counted whole.
    std::int64_t NeededBytes() const
    {
        std::int64_t need = 0;
        for (const auto &[hash, e] : torrents) {
            if (!e.info)
                continue;
            for (int p : Fetchable(e)) {
                if (!Has(e, p))
                    need += e.info->piece_size(lt::piece_index_t(p));
            }
        }
        return need;
    }

    // Sets the priority of `pieces` (mutex held; posted to the network thread).
    static void SetHeldPriorities(Entry &e, const std::set<int> &pieces, lt::download_priority_t level)
    {
        if (pieces.empty())
            return;
        std::vector<std::pair<lt::piece_index_t, lt::download_priority_t>> prio;
        prio.reserve(pieces.size());
        for (int p : pieces)
            prio.emplace_back(lt::piece_index_t(p), level);
        e.handle.prioritize_pieces(prio);
    }

    // The reserve is decided before the bytes come, not after they landed: a look at the free
    // space comes only once a second or after a verified piece, and a fast peer fills a
    // request queue of several MiB in between. So while the missing pieces the torrents may
    // fetch do not fit above the reserve, only pieces that fit are let through, nearest to
    // their readers first, each counted whole until it is verified (its blocks written so far
    // are counted twice: the free space has fallen by them already); every other one is held
    // at priority 0. A granted piece stays granted: its requests may be on the wire.
    // (Mutex held.)
    void BudgetReserve()
    {
        const std::int64_t room = RoomAboveReserve();
        const bool tight = NeededBytes() > room;
        std::int64_t left = room;
        for (auto &[hash, e] : torrents) {
            for (auto it = e.granted.begin(); it != e.granted.end();) {
                if (Has(e, *it) || !tight) {
                    it = e.granted.erase(it);
                } else {
                    left -= e.info->piece_size(lt::piece_index_t(*it));
                    ++it;
                }
            }
        }
        if (tight) {
            // Candidates ahead of every reader, by their distance from it.
            struct Candidate {
                int distance;
                Entry *entry;
                int piece;
            };
            std::vector<Candidate> candidates;
            for (auto &[hash, e] : torrents) {
                if (!e.info)
                    continue;
                const std::int64_t most = std::max<std::int64_t>(0, left) / e.info->piece_length() + 1;
                for (const Reader *r : e.readers) {
                    int distance = 0;
                    for (int p = r->piece; p <= r->lastPiece && distance < most; ++p) {
                        if (Has(e, p) || e.granted.count(p))
                            continue;
                        candidates.push_back({distance++, &e, p});
                    }
                }
            }
            std::stable_sort(candidates.begin(), candidates.end(),
                             [](const Candidate &a, const Candidate &b) { return a.distance < b.distance; });
            for (const Candidate &c : candidates) {
                if (c.entry->granted.count(c.piece))
                    continue;
                const std::int64_t size = c.entry->info->piece_size(lt::piece_index_t(c.piece));
                if (size > left)
                    break;
                c.entry->granted.insert(c.piece);
                left -= size;
            }
        }
        for (auto &[hash, e] : torrents) {
            std::set<int> held;
            if (tight && e.info) {
                for (int p : Fetchable(e)) {
                    if (!Has(e, p) && !e.granted.count(p))
                        held.insert(p);
                }
            }
            std::set<int> newlyHeld;
            std::set<int> released;
            std::set_difference(held.begin(), held.end(), e.held.begin(), e.held.end(),
                                std::inserter(newlyHeld, newlyHeld.end()));
            std::set_difference(e.held.begin(), e.held.end(), held.begin(), held.end(),
                                std::inserter(released, released.end()));
            e.held = std::move(held);
            e.reserveStarved = std::any_of(e.readers.begin(), e.readers.end(),
                                           [&](const Reader *r) { return e.held.count(r->piece) > 0; });
            for (int p : newlyHeld) {
                if (e.deadlines.erase(p))
                    e.handle.reset_piece_deadline(lt::piece_index_t(p));
            }
            SetHeldPriorities(e, newlyHeld, lt::dont_download);
            SetHeldPriorities(e, released, lt::default_priority);
            if (!released.empty() && e.info)
                ArmDeadlines(e, *e.info);
        }
    }

    // Keeps the free-space reserve (mutex held; a look at the file system and calls that only
    // post to the network thread): pieces are let through only as far as they fit above it
    // (BudgetReserve). Should the free space still fall below it (a write of another program),
    // every download waits in upload mode until there is room again, with some to spare so
    // that it does not start and stop on every block.
    void KeepReserve()
    {
        const std::int64_t reserve = Reserve();
        if (reserve <= 0 && !reserveHeld)
            return;
        BudgetReserve();
        const std::int64_t free = FreeDiskBytes(cacheDir);
        const bool hold = reserveHeld ? free < reserve + kReserveSlack : free < reserve;
        if (hold == reserveHeld)
            return;
        reserveHeld = hold;
        Log(std::string(hold ? "holding downloads: " : "downloads go on: ") + std::to_string(free / (1024 * 1024))
            + " MiB free, " + std::to_string(reserve / (1024 * 1024)) + " MiB kept free");
        for (auto &[hash, e] : torrents) {
            if (e.uploadOnly)
                continue;
            if (hold)
                e.handle.set_flags(lt::torrent_flags::upload_mode);
            else if (e.diskError.empty())
                e.handle.unset_flags(lt::torrent_flags::upload_mode);
        }
    }

    // --- the DHT's nodes across starts ---

    // Called without the mutex: it waits on the network thread.
    void SaveSessionState()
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
    std::vector<lt::udp::endpoint> LoadSessionState(lt::session_params &params) const
    {
        if (settings.sessionStateFile.empty() || !settings.dht)
            return {};
        const auto bytes = ReadSmallFile(settings.sessionStateFile, kMaxStateBytes);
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

    void AskForHousekeeping()
    {
        housekeepingAsked = true;
        housekeepingDue.notify_one();
    }

    void HousekeepingLoop()
    {
        std::unique_lock lock(mutex);
        auto nextHousekeeping = Clock::now() + kHousekeepingInterval;
        auto nextStateSave = Clock::now() + kSaveStateEvery;
        while (!stopping) {
            housekeepingDue.wait_for(lock, kWatchInterval, [this] { return stopping || housekeepingAsked; });
            if (stopping)
                break;
            KeepReserve();
            session->post_torrent_updates(); // answered by a state_update_alert
            WatchReaders();
            FilterOwnAddresses();
            if (Clock::now() >= nextStateSave) {
                nextStateSave = Clock::now() + kSaveStateEvery;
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
            nextHousekeeping = Clock::now() + kHousekeepingInterval;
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
    std::vector<std::string> ForgetLookups()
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
            if (e.warm && now > e.warmUntil)
                EndWarm(e);
            if (e.streams == 0 && !e.parked && now - e.lastUse > kIdleLimit) {
                e.parked = true;
                e.handle.clear_piece_deadlines();
                e.deadlines.clear();
                if (auto info = InfoOf(e); info && !e.wantedFiles.empty()) {
                    e.wantedFiles.clear();
                    e.granted.clear();
                    e.held.clear(); // every piece is at priority 0 now
                    e.reserveStarved = false;
                    e.handle.prioritize_files(std::vector<lt::download_priority_t>(
                        static_cast<std::size_t>(info->num_files()), lt::dont_download));
                    e.priorityCalls++;
                }
                if (!e.uploadOnly) {
                    e.uploadOnly = true;
                    e.leaveUploadModeAt = -1;
                    e.handle.set_flags(lt::torrent_flags::upload_mode);
                }
            }
        }
    }
};

TorrentEngine::TorrentEngine(EngineSettings settings, TorrentStore &store, std::string defaultDownloadDir)
    : d(std::make_unique<Impl>(
          [&] {
              if (settings.downloadDir.empty())
                  settings.downloadDir = std::move(defaultDownloadDir);
              return std::move(settings);
          }(),
          store))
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
    d->ChooseListenPort();
    const EngineSettings &s = d->settings;
    pack.set_str(lt::settings_pack::listen_interfaces, ListenInterfaces(s));
    {
        const std::string interfaces = ListenInterfaces(s);
        d->listenSockets = 1 + static_cast<int>(std::count(interfaces.begin(), interfaces.end(), ','));
    }
    // Bound to loopback the session can reach nobody on the network: no local discovery and
    // no router port mapping then, whatever the switches say.
    const bool network = !ListensOnLoopbackOnly(s);
    pack.set_bool(lt::settings_pack::enable_dht, s.dht);
    // Bound to loopback, the DHT's only nodes are on this machine: their addresses are not
    // to be taken for forged ones.
    if (!network) {
        pack.set_bool(lt::settings_pack::dht_ignore_dark_internet, false);
        pack.set_bool(lt::settings_pack::dht_restrict_routing_ips, false);
        pack.set_bool(lt::settings_pack::dht_restrict_search_ips, false);
    }
    std::string bootstrap;
    for (const std::string &node : s.dhtBootstrap)
        bootstrap += (bootstrap.empty() ? "" : ",") + node;
    pack.set_str(lt::settings_pack::dht_bootstrap_nodes, bootstrap);
    // Local peer discovery only where a DHT is wanted too (a lab run without it calls only
    // its own peers).
    pack.set_bool(lt::settings_pack::enable_lsd, s.lsd && s.dht && network);
    // Peers can call the service only through a port its router forwards.
    pack.set_bool(lt::settings_pack::enable_upnp, s.upnp && network);
    pack.set_bool(lt::settings_pack::enable_natpmp, s.natpmp && network);
    pack.set_bool(lt::settings_pack::enable_outgoing_utp, s.utp);
    // Every tracker of a torrent is asked at once, not one tier after the other.
    pack.set_bool(lt::settings_pack::announce_to_all_trackers, true);
    pack.set_bool(lt::settings_pack::announce_to_all_tiers, true);
    // Every peer a torrent hears of is called at once: up to a hundred when it starts, and
    // many calls a second after that; a call that gets no answer is given up after a few
    // seconds instead of fifteen.
    pack.set_int(lt::settings_pack::torrent_connect_boost, 100);
    pack.set_int(lt::settings_pack::connection_speed, 200);
    pack.set_int(lt::settings_pack::peer_connect_timeout, 5);
    pack.set_bool(lt::settings_pack::smooth_connects, false);
    // Each peer is kept one second of its measured rate ahead (three by default): a block of
    // the piece a reader waits for, asked of a busy peer, then waits behind at most a second of
    // blocks nobody waits for.
    pack.set_int(lt::settings_pack::request_queue_time, 1);
    // A peer with nothing else to ask for asks for blocks already asked of slower peers: the
    // last blocks of the piece a reader waits for come from whoever sends them first.
    pack.set_bool(lt::settings_pack::strict_end_game_mode, false);
    pack.set_int(lt::settings_pack::upload_rate_limit, d->settings.uploadKBps * 1024);
    // A reader waits on the swarm: come back to a dropped peer soon, and never give a peer
    // up for good after a few failed calls (it may be back on the same address later).
    pack.set_int(lt::settings_pack::min_reconnect_time, 1);
    pack.set_int(lt::settings_pack::max_failcount, 1000);
    // New connections are made on the session's tick: a short one lets a looked-up torrent's
    // peers be called within a tenth of a second instead of half a second.
    pack.set_int(lt::settings_pack::tick_interval, 100);
    // A torrent's first pieces are otherwise picked at random, whatever their priority: the
    // pieces readers wait for (top priority) go first from the very first request.
    pack.set_int(lt::settings_pack::initial_picker_threshold, 0);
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
    // The default plugins but the library's smart ban: bans are decided by the block ledger of
    // the peer watch. (The library's one reads the blocks of a passed piece back from the disk
    // and was seen to crash the service when that piece was the torrent's last.)
    params.extensions.clear();
    const std::vector<lt::udp::endpoint> keptNodes = d->LoadSessionState(params);
    // Plain reads and writes instead of memory-mapped files: a long stream must not pull
    // the whole file into the service's resident memory.
    params.disk_io_constructor = lt::posix_disk_io_constructor;
    try {
        d->session = std::make_unique<lt::session>(std::move(params));
    } catch (const std::exception &e) {
        error = std::string("cannot start the BitTorrent session: ") + e.what();
        return false;
    }
    d->session->add_extension(&lt::create_ut_metadata_plugin);
    d->session->add_extension(&lt::create_ut_pex_plugin);
    d->session->add_extension(&MakePeerWatch);
    for (const lt::udp::endpoint &node : keptNodes)
        d->session->add_dht_node({node.address().to_string(), node.port()});
    d->alertThread = std::thread([this] { d->AlertLoop(); });
    d->housekeepingThread = std::thread([this] { d->HousekeepingLoop(); });
    // The first lookup must not find a session that is still opening its sockets.
    std::unique_lock lock(d->mutex);
    d->changed.wait_for(lock, kListenWait, [this] { return d->listen != Impl::Listen::Pending; });
    d->LeaveOutOwnPort();
    if (d->listen != Impl::Listen::Up)
        LogWarning(LogArea::Torrents, "the BitTorrent side cannot listen on "
                                          + ListenInterfaces(d->settings) + ": "
                                          + (d->listenError.empty() ? std::string("no answer") : d->listenError)
                                          + "; only outgoing connections are made");
    return true;
}

void TorrentEngine::RequestStop()
{
    {
        std::lock_guard lock(d->mutex);
        d->stopping = true;
    }
    d->changed.notify_all();
    d->WakeReaders();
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
    d->SaveSessionState();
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

std::string TorrentEngine::PrefetchToPlay(const std::string &infoHashOrMagnet, int fileIndex)
{
    const std::string hash = Prefetch(infoHashOrMagnet);
    if (hash.empty())
        return hash;
    std::lock_guard lock(d->mutex);
    auto it = d->torrents.find(hash);
    if (it == d->torrents.end() || !it->second.readers.empty())
        return hash;
    it->second.warmFile = fileIndex < 0 ? kFirstPlayable : fileIndex;
    d->StartWarm(it->second); // at once when the file list is known, else when it comes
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
    const Impl::Entry &e = it->second;
    s.known = true;
    s.readers = e.streams;
    s.banned = e.book->BannedCount();
    const lt::torrent_handle handle = e.handle;
    const auto now = Clock::now();
    const auto added = e.added;
    if (e.waiting > 0 && now - e.lastProgress >= kStalledAfter)
        s.stalledSeconds = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(now - e.lastProgress).count());
    const bool diskError = !e.diskError.empty();
    const bool diskFull = e.diskFull || ((d->reserveHeld || e.reserveStarved) && e.streams > 0);
    lock.unlock();

    // The torrent's state comes from the network thread: asked for without the mutex.
    lt::torrent_status st;
    try {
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
    s.failed = !st.has_metadata && now - added > std::chrono::seconds(d->settings.metadataWaitSeconds);
    if (diskFull)
        s.problem = "disk_full";
    else if (diskError)
        s.problem = "disk_error";
    else if (s.stalledSeconds > 0)
        s.problem = st.num_peers == 0 ? "no_peers" : "no_data";
    const auto info = st.torrent_file.lock();
    if (info && info->is_valid() && fileIndex >= 0 && fileIndex < info->num_files()) {
        const lt::file_index_t file(fileIndex);
        s.fileSize = info->files().file_size(file);
        s.ranges = VerifiedRanges(info->files(), file, st.pieces);
        for (const auto &[from, to] : s.ranges)
            s.downloaded += to - from;
        if (s.fileSize > 0)
            s.fileProgress = static_cast<double>(s.downloaded) / static_cast<double>(s.fileSize);
    }
    return s;
}

// One reader's state; everything but `fileReader` is guarded by the engine's mutex.
struct TorrentEngine::StreamReader::Inside {
    TorrentEngine::Impl *d = nullptr;
    std::string hash;
    int fileIndex = 0;
    std::uint64_t pos = 0;
    std::uint64_t last = 0;
    std::uint64_t delivered = 0;
    std::int64_t fileStart = 0;
    std::int64_t pieceLength = 1;
    std::string path;
    std::shared_ptr<const lt::torrent_info> info;
    int prioritiesAsked = 0;
    Impl::Reader reader;
    bool registered = false; // counted in its torrent's readers
    bool counted = false;    // counted in its torrent's waiting readers
    int waitingFor = -1;     // the piece it waits for, since waitStart
    Clock::time_point waitStart;
    bool ended = false;
    FileReader fileReader;

    int PieceOf(std::uint64_t at) const
    {
        return static_cast<int>((fileStart + static_cast<std::int64_t>(at)) / pieceLength);
    }
};

TorrentEngine::StreamReader::StreamReader(std::unique_ptr<Inside> inside) : in_(std::move(inside)) {}

TorrentEngine::StreamReader::~StreamReader()
{
    Impl *d = in_->d;
    std::lock_guard lock(d->mutex);
    if (!in_->registered)
        return;
    if (d->settings.debug)
        d->Log("reader of " + in_->hash + "/" + std::to_string(in_->fileIndex) + " ends after "
               + std::to_string(in_->delivered) + " bytes");
    auto it = d->torrents.find(in_->hash);
    if (it == d->torrents.end())
        return;
    Impl::Entry &e = it->second;
    if (in_->counted)
        e.waiting--;
    e.readers.remove(&in_->reader);
    if (e.readers.empty())
        e.book->SetAwaitedPieces({});
    e.streams--;
    e.lastUse = Clock::now();
    if (--e.activeFiles[in_->fileIndex] <= 0)
        e.activeFiles.erase(in_->fileIndex);
    // The file keeps downloading, and the deadlines stay, for a while after the reader
    // left: a seek comes back as a new request, and emptying the urgent list would cancel
    // every request on the wire.
}

std::uint64_t TorrentEngine::StreamReader::Delivered() const
{
    std::lock_guard lock(in_->d->mutex);
    return in_->delivered;
}

TorrentEngine::StreamReader::State TorrentEngine::StreamReader::Pull(std::string &out, std::size_t most,
                                                                     const std::function<void()> &wake,
                                                                     std::chrono::milliseconds *recheck)
{
    Impl *d = in_->d;
    Inside &r = *in_;
    std::unique_lock lock(d->mutex);
    try {
        for (;;) {
            if (r.ended || !r.registered || r.pos > r.last)
                return State::End;
            auto it = d->torrents.find(r.hash);
            if (it == d->torrents.end()) {
                r.ended = true;
                return State::End;
            }
            Impl::Entry &entry = it->second;
            const int piece = r.PieceOf(r.pos);
            if (piece != r.reader.piece) {
                r.reader.piece = piece;
                d->ArmDeadlines(entry, *r.info);
            }
            // The piece must be on disk and verified, and the file's priority in force (until
            // then a piece shared with an unwanted file may sit in the part file). The look at
            // the state is no round trip to the network thread.
            if (!Impl::Has(entry, piece) || entry.prioritiesApplied < r.prioritiesAsked) {
                if (!entry.haveKnown) {
                    if (!d->LearnHave(lock, r.hash)) {
                        r.ended = true;
                        return State::End;
                    }
                    continue;
                }
                const auto now = Clock::now();
                if (r.waitingFor != piece) {
                    r.waitingFor = piece;
                    r.waitStart = now;
                }
                if (!r.counted) {
                    r.counted = true;
                    entry.waiting++;
                }
                const auto stallWait = std::chrono::seconds(d->settings.stallWaitSeconds);
                const auto since = std::max(r.waitStart, entry.lastProgress);
                if (d->stopping || now - since > stallWait) {
                    r.ended = true;
                    if (!d->stopping)
                        entry.starvedAt = now;
                    return State::End;
                }
                // Woken by the next batch of alerts (a piece verified is one) or the stop;
                // the stall verdict is looked at again when it is due.
                if (wake)
                    d->readerWakers.push_back(wake);
                if (recheck)
                    *recheck = std::chrono::duration_cast<std::chrono::milliseconds>(since + stallWait - now)
                        + std::chrono::milliseconds(10);
                return State::Pending;
            }
            if (r.counted) {
                r.counted = false;
                entry.waiting--;
            }
            r.waitingFor = -1;

            // Verified bytes are read from the file in small pieces, whatever the piece size.
            const std::int64_t absolute = r.fileStart + static_cast<std::int64_t>(r.pos);
            const std::int64_t pieceEnd = (static_cast<std::int64_t>(piece) + 1) * r.pieceLength;
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(
                {static_cast<std::uint64_t>(pieceEnd - absolute), r.last - r.pos + 1, std::max<std::size_t>(most, 1)}));
            const std::string path = r.path;
            const auto offset = static_cast<std::int64_t>(r.pos);
            lock.unlock();
            const std::size_t at = out.size();
            out.resize(at + n);
            const bool read = r.fileReader.ReadAt(path, offset, out.data() + at, n);
            if (!read)
                out.resize(at);
            lock.lock();
            if (!read) {
                if (d->settings.debug)
                    d->Log("cannot read " + path + ": " + std::strerror(errno));
                r.ended = true;
                return State::End;
            }
            r.pos += n;
            r.delivered += n;
            return State::Data;
        }
    } catch (const std::exception &) {
        // The torrent went away under the reader (the service is stopping).
        r.ended = true;
        return State::End;
    }
}

std::unique_ptr<TorrentEngine::StreamReader> TorrentEngine::OpenReader(const std::string &infoHash, int fileIndex,
                                                                       std::uint64_t first, std::uint64_t last)
{
    auto in = std::make_unique<StreamReader::Inside>();
    in->d = d.get();
    in->hash = NormalizeInfoHash(infoHash);
    in->fileIndex = fileIndex;
    in->pos = first;
    in->last = last;
    const std::string &hash = in->hash;
    std::unique_lock lock(d->mutex);
    try {
        if (d->stopping || !d->session)
            return nullptr;
        Impl::Entry *entry = d->Ensure(hash);
        if (!entry)
            return nullptr;
        const auto info = d->InfoOf(*entry);
        if (!info || fileIndex < 0 || fileIndex >= info->num_files())
            return nullptr;
        const lt::file_storage &fs = info->files();
        const lt::file_index_t file(fileIndex);
        const std::int64_t fileSize = fs.file_size(file);
        if (fileSize <= 0 || last >= static_cast<std::uint64_t>(fileSize) || first > last)
            return nullptr;
        in->info = info;
        in->fileStart = fs.file_offset(file);
        in->pieceLength = info->piece_length();
        in->path = fs.file_path(file, d->SavePath(hash));
        // Nothing new since a reader gave up a moment ago: the caller asking again for the rest
        // of the same response must not wait a second time.
        if (entry->starvedAt > entry->lastProgress && Clock::now() - entry->starvedAt < kGiveUpEcho
            && entry->haveKnown && !Impl::Has(*entry, in->PieceOf(first)))
            return nullptr;

        in->reader = Impl::Reader{fileIndex, in->PieceOf(first), in->PieceOf(last)};
        lt::torrent_handle handle = entry->handle;
        if (entry->streams == 0)
            entry->lastProgress = Clock::now(); // a stall counts from when someone waits
        Impl::EndWarm(*entry);
        entry->readers.push_back(&in->reader);
        entry->streams++;
        entry->activeFiles[fileIndex]++;
        entry->lastUse = Clock::now();
        entry->everRead = true;
        entry->parked = false;
        in->registered = true;
        // The pieces there is no room for are held before any deadline or priority could let
        // the library ask for them.
        d->HoldForNewFile(*entry, fileIndex);
        d->KeepReserve();
        // Deadlines before the file's priority: no other request of this file is on the wire yet.
        d->ArmDeadlines(*entry, *info);
        d->WantFile(*entry, *info, fileIndex);
        in->prioritiesAsked = entry->priorityCalls;
        d->KeepReserve();
        d->StartDownloading(*entry);
        // While nothing was wanted the torrent counted as finished and seeds were dropped;
        // call the configured peers again now instead of after the reconnect delay.
        for (const lt::tcp::endpoint &ep : d->peers) {
            if (!entry->book->IsBanned(ep))
                handle.connect_peer(ep);
        }
        TouchFolder(d->SavePath(hash));
        d->AskForHousekeeping(); // the download may grow the cache
    } catch (const std::exception &) {
        // Adding the torrent failed (the service is stopping).
        if (!in->registered)
            return nullptr;
    }
    lock.unlock();
    return std::unique_ptr<StreamReader>(new StreamReader(std::move(in)));
}

std::uint64_t TorrentEngine::Read(const std::string &infoHash, int fileIndex, std::uint64_t first, std::uint64_t last,
                                  const std::function<bool(const char *, std::size_t)> &write,
                                  const Cancelled &cancelled)
{
    const std::unique_ptr<StreamReader> reader = OpenReader(infoHash, fileIndex, first, last);
    if (!reader)
        return 0;
    std::string bytes;
    for (;;) {
        bytes.clear();
        std::chrono::milliseconds recheck{100};
        const StreamReader::State state = reader->Pull(bytes, kReadChunk, {}, &recheck);
        if (state == StreamReader::State::End)
            break;
        if (state == StreamReader::State::Data) {
            if (!write(bytes.data(), bytes.size()))
                break;
            continue;
        }
        if (cancelled && cancelled())
            break;
        // Woken by every batch of alerts; the asker's hang-up is looked at as often.
        std::unique_lock lock(d->mutex);
        d->changed.wait_for(lock, std::min(recheck, std::chrono::milliseconds(100)));
    }
    return reader->Delivered();
}

} // namespace tnsvc
