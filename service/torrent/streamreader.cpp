// SPDX-License-Identifier: GPL-3.0-or-later
// Readers of a torrent's file: verified bytes handed on as their pieces pass their check,
// woken by the alert loop instead of asking the network thread.
#include "torrent/session.h"

#include "cachebudget.h"
#include "log.h"
#include "peerwatch.h"

#include <libtorrent/torrent_info.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tnsvc {

namespace {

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
    torrent::Reader reader;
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
    State Wait(Torrent &entry, int piece, const std::function<void()> &wake, std::chrono::milliseconds *recheck);
    void StopWaiting(Torrent &entry);
    State ReadVerified(std::unique_lock<std::mutex> &lock, int piece, std::string &out, std::size_t most);
};

TorrentEngine::StreamReader::StreamReader(std::unique_ptr<Inside> inside) : in_(std::move(inside)) {}

TorrentEngine::StreamReader::~StreamReader()
{
    Impl *d = in_->d;
    std::lock_guard lock(d->mutex);
    if (!in_->registered)
        return;
    if (d->settings.debug)
        torrent::Log("reader of " + in_->hash + "/" + std::to_string(in_->fileIndex) + " ends after "
               + std::to_string(in_->delivered) + " bytes");
    auto it = d->torrents.find(in_->hash);
    if (it == d->torrents.end())
        return;
    Torrent &e = it->second;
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
            Torrent &entry = it->second;
            const int piece = r.PieceOf(r.pos);
            if (piece != r.reader.piece) {
                r.reader.piece = piece;
                entry.ArmDeadlines(*r.info);
            }
            // The piece must be on disk and verified, and the file's priority in force (until
            // then a piece shared with an unwanted file may sit in the part file). The look at
            // the state is no round trip to the network thread.
            if (entry.Has(piece) && entry.prioritiesApplied >= r.prioritiesAsked) {
                r.StopWaiting(entry);
                return r.ReadVerified(lock, piece, out, most);
            }
            if (entry.pieces.known)
                return r.Wait(entry, piece, wake, recheck);
            if (!d->LearnHave(lock, r.hash)) {
                r.ended = true;
                return State::End;
            }
        }
    } catch (const std::exception &) {
        // The torrent went away under the reader (the service is stopping).
        r.ended = true;
        return State::End;
    }
}

// Pending with the wake-up kept, or End once no new data came for the stall wait, or at the
// stop (mutex held).
TorrentEngine::StreamReader::State TorrentEngine::StreamReader::Inside::Wait(Torrent &entry, int piece,
                                                                             const std::function<void()> &wake,
                                                                             std::chrono::milliseconds *recheck)
{
    const auto now = Clock::now();
    if (waitingFor != piece) {
        waitingFor = piece;
        waitStart = now;
    }
    if (!counted) {
        counted = true;
        entry.waiting++;
    }
    const auto stallWait = std::chrono::seconds(d->settings.stallWaitSeconds);
    const auto since = std::max(waitStart, entry.lastProgress);
    if (d->stopping || now - since > stallWait) {
        ended = true;
        if (!d->stopping)
            entry.starvedAt = now;
        return State::End;
    }
    // Woken by the next batch of alerts (a piece verified is one) or the stop; the stall
    // verdict is looked at again when it is due.
    if (wake)
        d->readerWakers.push_back(wake);
    if (recheck)
        *recheck = std::chrono::duration_cast<std::chrono::milliseconds>(since + stallWait - now) + std::chrono::milliseconds(10);
    return State::Pending;
}

void TorrentEngine::StreamReader::Inside::StopWaiting(Torrent &entry)
{
    if (counted) {
        counted = false;
        entry.waiting--;
    }
    waitingFor = -1;
}

// Verified bytes of `piece` at the reader's position, read from the file in small pieces
// whatever the piece size, with the mutex let go.
TorrentEngine::StreamReader::State TorrentEngine::StreamReader::Inside::ReadVerified(std::unique_lock<std::mutex> &lock,
                                                                                     int piece, std::string &out,
                                                                                     std::size_t most)
{
    const std::int64_t absolute = fileStart + static_cast<std::int64_t>(pos);
    const std::int64_t pieceEnd = (static_cast<std::int64_t>(piece) + 1) * pieceLength;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(
        {static_cast<std::uint64_t>(pieceEnd - absolute), last - pos + 1, std::max<std::size_t>(most, 1)}));
    const std::string at = path;
    const auto offset = static_cast<std::int64_t>(pos);
    lock.unlock();
    const std::size_t size = out.size();
    out.resize(size + n);
    const bool read = fileReader.ReadAt(at, offset, out.data() + size, n);
    if (!read)
        out.resize(size);
    lock.lock();
    if (!read) {
        if (d->settings.debug)
            torrent::Log("cannot read " + at + ": " + std::strerror(errno));
        ended = true;
        return State::End;
    }
    pos += n;
    delivered += n;
    return State::Data;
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
        Torrent *entry = d->Ensure(lock, hash);
        if (!entry)
            return nullptr;
        const auto info = entry->info;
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
        if (entry->starvedAt > entry->lastProgress && Clock::now() - entry->starvedAt < torrent::kGiveUpEcho
            && entry->pieces.known && !entry->Has(in->PieceOf(first)))
            return nullptr;

        in->reader = torrent::Reader{fileIndex, in->PieceOf(first), in->PieceOf(last)};
        lt::torrent_handle handle = entry->handle;
        if (entry->streams == 0)
            entry->lastProgress = Clock::now(); // a stall counts from when someone waits
        entry->EndWarm();
        entry->readers.push_back(&in->reader);
        entry->streams++;
        entry->activeFiles[fileIndex]++;
        entry->lastUse = Clock::now();
        entry->everRead = true;
        entry->parked = false;
        in->registered = true;
        // The pieces there is no room for are held before any deadline or priority could let
        // the library ask for them.
        entry->HoldForNewFile(fileIndex);
        d->KeepReserve();
        // Deadlines before the file's priority: no other request of this file is on the wire yet.
        entry->ArmDeadlines(*info);
        entry->WantFile(*info, fileIndex);
        in->prioritiesAsked = entry->priorityCalls;
        d->KeepReserve();
        entry->StartDownloading();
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
        const StreamReader::State state = reader->Pull(bytes, torrent::kReadChunk, {}, &recheck);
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
