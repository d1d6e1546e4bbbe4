// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace libtorrent {
class torrent_info;
}

namespace tnsvc {

inline constexpr std::size_t kMaxTorrentFileBytes = 8 * 1024 * 1024;

struct TorrentFileEntry {
    int index = 0;
    std::string path; // as stored in the torrent, "/"-separated, with the torrent's folder
    std::int64_t size = 0;
    bool pad = false;
};

// Upper-case hex of a 40-digit v1 info-hash, or empty when `text` is not one.
std::string NormalizeInfoHash(std::string_view text);

// The .torrent files the service holds: <data>/torrents/*.torrent, indexed by v1 info-hash.
// Files dropped into the folder while the service runs are found on the next lookup.
class TorrentStore {
public:
    explicit TorrentStore(std::string folder);

    bool Init(std::string &error);
    // The torrent with this v1 info-hash (40 hex digits, any case), or null.
    std::shared_ptr<const libtorrent::torrent_info> Find(std::string_view infoHash);
    // Checks and stores a .torrent file's bytes. On success `infoHash` is its upper-case hash.
    bool AddFile(std::string_view bytes, std::string &infoHash, std::string &error);
    // Stores metadata learned from peers as <HASH>.torrent.
    bool AddInfo(const std::shared_ptr<const libtorrent::torrent_info> &info);

    const std::string &Folder() const { return folder_; }

private:
    struct FileStamp {
        std::int64_t size = 0;
        std::int64_t mtime = 0;
        bool operator==(const FileStamp &) const = default;
    };
    void Rescan();
    bool WriteAtomically(const std::string &name, std::string_view bytes);

    std::string folder_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<const libtorrent::torrent_info>> byHash_; // upper-case hex
    std::map<std::string, FileStamp> scannedFiles_; // what each file looked like when last read
};

std::vector<TorrentFileEntry> FilesOf(const libtorrent::torrent_info &info);
std::string InfoHashHex(const libtorrent::torrent_info &info);

} // namespace tnsvc
