// SPDX-License-Identifier: GPL-3.0-or-later
#include "torrentstore.h"

#include "config.h"

#include <libtorrent/torrent_info.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace tnsvc {

namespace {

// Keeps .torrent files in one folder and an in-memory index of their parsed form, keyed by
// upper-case v1 info-hash. Lookups go to the index first and scan the folder only on a miss, while
// uploads and metadata from peers are written to disk before they are indexed. Init creates the
// folder and does the first scan, so it comes before the other calls. One mutex covers the index,
// the scan stamps and the writes into the folder.
std::size_t SourceCount(const libtorrent::torrent_info &info)
{
    return info.trackers().size() + info.web_seeds().size();
}

// Null stands for every kind of rejection: empty or oversized input, a parse error, or a torrent
// with only a v2 hash, which would have no key in the index.
std::shared_ptr<const libtorrent::torrent_info> ParseTorrent(std::string_view bytes)
{
    if (bytes.empty() || bytes.size() > kMaxTorrentFileBytes)
        return nullptr;
    libtorrent::error_code ec;
    auto info = std::make_shared<libtorrent::torrent_info>(
        libtorrent::span<char const>(bytes.data(), static_cast<std::ptrdiff_t>(bytes.size())), ec,
        libtorrent::from_span);
    if (ec || !info->is_valid() || !info->info_hashes().has_v1())
        return nullptr;
    return info;
}

} // namespace

// The length test comes first, so a 32-character base32 hash yields an empty result, as does any
// non-hex character.
std::string NormalizeInfoHash(std::string_view text)
{
    if (text.size() != 40)
        return {};
    std::string out;
    out.reserve(40);
    for (char c : text) {
        if (c >= '0' && c <= '9')
            out += c;
        else if (c >= 'a' && c <= 'f')
            out += static_cast<char>(c - 'a' + 'A');
        else if (c >= 'A' && c <= 'F')
            out += c;
        else
            return {};
    }
    return out;
}

std::string InfoHashHex(const libtorrent::torrent_info &info)
{
    const libtorrent::sha1_hash hash = info.info_hashes().v1;
    std::string out;
    out.reserve(40);
    for (char c : hash) {
        // Plain char may be signed, and a negative value would index before the digit table. Byte
        // 0xAB gives 10 and 11, hence "AB".
        const auto b = static_cast<unsigned char>(c);
        out += "0123456789ABCDEF"[b >> 4];
        out += "0123456789ABCDEF"[b & 0xF];
    }
    return out;
}

std::vector<TorrentFileEntry> FilesOf(const libtorrent::torrent_info &info)
{
    std::vector<TorrentFileEntry> out;
    const libtorrent::file_storage &fs = info.files();
    // Pad files are listed too, flagged by `pad`, so that each index stays libtorrent's own file
    // index.
    for (const libtorrent::file_index_t i : fs.file_range()) {
        TorrentFileEntry e;
        e.index = static_cast<int>(i);
        e.path = fs.file_path(i);
        e.size = fs.file_size(i);
        e.pad = fs.pad_file_at(i);
        out.push_back(std::move(e));
    }
    return out;
}

TorrentStore::TorrentStore(std::string folder) : folder_(std::move(folder)) {}

bool TorrentStore::Init(std::string &error)
{
    if (!MakeFolders(folder_)) {
        error = "cannot create " + folder_;
        return false;
    }
    std::lock_guard lock(mutex_);
    Rescan();
    return true;
}

// The caller must hold mutex_. Entries are only added: a torrent whose file was deleted stays in
// the index.
void TorrentStore::Rescan()
{
    // Only files that are new or changed since the last look are read again, so a file
    // that was still being copied during one lookup is picked up by a later one.
    std::error_code ec;
    // With `ec`, a folder that can't be opened gives an empty range instead of an exception.
    for (const auto &entry : std::filesystem::directory_iterator(folder_, ec)) {
        const std::string path = entry.path().string();
        if (entry.path().extension() != ".torrent")
            continue;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        const FileStamp stamp{static_cast<std::int64_t>(st.st_size),
                              static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
        auto seen = scannedFiles_.find(path);
        if (seen != scannedFiles_.end() && seen->second == stamp)
            continue;
        // Stamped before the read, so a broken or oversized file isn't read again on every miss,
        // only once its size or time changes.
        scannedFiles_[path] = stamp;
        if (st.st_size <= 0 || static_cast<std::uint64_t>(st.st_size) > kMaxTorrentFileBytes)
            continue;
        std::ifstream in(path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // emplace keeps a torrent already indexed under this hash. std::move is only a cast here,
        // so the hash can be computed from `info` in either order of argument evaluation.
        if (auto info = ParseTorrent(bytes))
            byHash_.emplace(InfoHashHex(*info), std::move(info));
    }
}

std::shared_ptr<const libtorrent::torrent_info> TorrentStore::Find(std::string_view infoHash)
{
    const std::string key = NormalizeInfoHash(infoHash);
    if (key.empty())
        return nullptr;
    std::lock_guard lock(mutex_);
    auto it = byHash_.find(key);
    if (it == byHash_.end()) {
        Rescan();
        it = byHash_.find(key);
    }
    return it == byHash_.end() ? nullptr : it->second;
}

// Callers hold mutex_, so two writers never share the same ".part" file. On failure that file is
// removed and the old one is left as it was.
bool TorrentStore::WriteAtomically(const std::string &name, std::string_view bytes)
{
    // Write a new file and rename it over the old name, so a reader never sees half a torrent.
    const std::string final = folder_ + "/" + name;
    const std::string temp = final + ".part";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    std::size_t done = 0;
    // write may take only part of the data: if 60 of 100 bytes go first, the next pass sends 40
    // from offset 60.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            ::close(fd);
            ::unlink(temp.c_str());
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // Synced before the rename, so that after a crash the final name doesn't point at data that
    // never reached the disk.
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    if (!synced || ::rename(temp.c_str(), final.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

bool TorrentStore::AddFile(std::string_view bytes, std::string &infoHash, std::string &error)
{
    if (bytes.size() > kMaxTorrentFileBytes) {
        error = "torrent file too large";
        return false;
    }
    auto info = ParseTorrent(bytes);
    if (!info) {
        error = "not a valid torrent file with a v1 info-hash";
        return false;
    }
    infoHash = InfoHashHex(*info);
    std::lock_guard lock(mutex_);
    // A file already held stays, unless this one knows more of the torrent's sources (the
    // one held was made of metadata from peers, which carries no tracker or web seed).
    if (auto held = byHash_.find(infoHash); held != byHash_.end() && SourceCount(*held->second) >= SourceCount(*info))
        return true;
    // Reached for a new hash or a richer file: a held copy with 0 sources gives way to one with 3,
    // but 3 against 3 has already returned.
    if (!WriteAtomically(infoHash + ".torrent", bytes)) {
        error = "cannot store the torrent file";
        return false;
    }
    // Assignment replaces a held entry; whoever still has the old shared_ptr keeps a valid object.
    byHash_[infoHash] = std::move(info);
    return true;
}

bool TorrentStore::AddInfo(const std::shared_ptr<const libtorrent::torrent_info> &info)
{
    if (!info || !info->info_hashes().has_v1())
        return false;
    const std::string hash = InfoHashHex(*info);
    // The info dictionary exactly as the peers sent it, so the stored file has the same hash.
    const auto section = info->info_section();
    if (section.empty())
        return false;
    // Bencoding for a dictionary whose single key, the 4-character "info", holds the section; the
    // "e" closes it.
    std::string bytes = "d4:info";
    bytes.append(section.data(), static_cast<std::size_t>(section.size()));
    bytes += "e";
    std::lock_guard lock(mutex_);
    if (byHash_.count(hash) != 0)
        return true;
    if (!WriteAtomically(hash + ".torrent", bytes))
        return false;
    byHash_.emplace(hash, info);
    return true;
}

} // namespace tnsvc
