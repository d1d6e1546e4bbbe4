// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "tnwin.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <functional>

namespace tarnview {

// A torrent as the hash reader read it.
struct TorrentRead {
    QString hash;     // upper case; empty when the torrent could not be read
    QByteArray bytes; // the file as read; empty also when the library cannot hand it back
};

// The torrent hash reader, libseedhash.so in the program's helper folder
// (AppContext::executableFolder). It is loaded on first use and stays loaded
// for the rest of the run. When it is missing or broken, `onUnavailable` is
// told once (with the text for the user) and every call does nothing.
class TorrentHashReader {
public:
    // File name of the library inside the helper folder.
    static constexpr char kFileName[] = "libseedhash.so";

    using UnavailableFn = std::function<void(const QString &message)>;
    TorrentHashReader(QString helperFolder, UnavailableFn onUnavailable);
    virtual ~TorrentHashReader() = default;
    TorrentHashReader(const TorrentHashReader &) = delete;
    TorrentHashReader &operator=(const TorrentHashReader &) = delete;

    // Loads the library unless that was tried before. True when it can be used.
    bool load();

    // Writes the info-hash of the torrent at `path` (a path, file:// or
    // http(s):// address; handed over in UTF-8) into the text box `box`, or
    // empties the box when the torrent cannot be read. Synchronous: an http
    // address is fetched before this returns. Returns false when the library
    // could not be used (the box is then untouched). The box may belong to
    // another process; one call at a time.
    bool readBTHash(tnw_handle box, const QString &path);

    // The info-hash of the torrent at `path`, read as readBTHash reads it, in
    // upper case: empty when the torrent cannot be read, or when `stop`
    // turned true during a download, which then ends within a tenth of a
    // second. It touches nothing but the library, so once load() has
    // succeeded it may run on any thread, beside other calls. Empty when the
    // library was not loaded.
    QString readInfoHash(const QString &path, const std::atomic<bool> &stop) const;
    // The same read, with the torrent's bytes. A library of an older build
    // that cannot hand them back still gives the hash.
    TorrentRead readTorrent(const QString &path, const std::atomic<bool> &stop) const;

private:
    using ReadBTHashFn = int32_t (*)(int32_t, const char *);
    using ReadBTHashTextFn = int32_t (*)(const char *, char *, int32_t, int32_t (*)(void *), void *);
    using ReadBTTorrentFn = int32_t (*)(const char *, char *, int32_t, void (*)(void *, const char *, int64_t), void *,
                                        int32_t (*)(void *), void *);

    QString m_helperFolder;
    UnavailableFn m_onUnavailable;
    bool m_tried = false;
    ReadBTHashFn m_readBTHash = nullptr;
    ReadBTHashTextFn m_readBTHashText = nullptr;
    ReadBTTorrentFn m_readBTTorrent = nullptr; // may be missing
};

} // namespace tarnview
