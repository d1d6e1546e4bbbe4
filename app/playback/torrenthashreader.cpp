// SPDX-License-Identifier: GPL-3.0-or-later
#include "playback/torrenthashreader.h"

#include "base/logging.h"
#include "seedhash.h"

#include <QDir>
#include <QFile>

#include <dlfcn.h>

namespace tarnview {

// Loads the helper library once and reads torrents through its C functions, either straight into a
// text box or back to the caller as hash and bytes. load() fills the function pointers and
// readBTHash runs it itself. The two const readers only use the pointers they find, so load() must
// have succeeded before them; otherwise they return empty results.
TorrentHashReader::TorrentHashReader(QString helperFolder, UnavailableFn onUnavailable)
    : m_helperFolder(std::move(helperFolder)), m_onUnavailable(std::move(onUnavailable))
{
}

bool TorrentHashReader::load()
{
    if (m_tried)
        return m_readBTHash != nullptr;
    // Set before the attempt, so a failure is remembered too: later calls return false without
    // another dlopen or a second m_onUnavailable.
    m_tried = true;
    // An absolute file name: dlopen must not search the library path.
    const QString file = QDir(m_helperFolder).absoluteFilePath(QString::fromLatin1(kFileName));
    // Never unloaded: the library lives as long as the process.
    void *library = ::dlopen(QFile::encodeName(file).constData(), RTLD_NOW | RTLD_LOCAL);
    if (library) {
        m_readBTHash = reinterpret_cast<ReadBTHashFn>(::dlsym(library, "ReadBTHash"));
        m_readBTHashText = reinterpret_cast<ReadBTHashTextFn>(::dlsym(library, "ReadBTHashText"));
        // Optional, unlike the other two: without it the library is still accepted, and
        // readTorrent gives the hash with no bytes.
        m_readBTTorrent = reinterpret_cast<ReadBTTorrentFn>(::dlsym(library, "ReadBTTorrent"));
        if (!m_readBTHash || !m_readBTHashText) {
            ::dlclose(library); // some other library under our name
            // After dlclose these would point into unmapped code; null also makes the check below
            // take the failure path.
            m_readBTHash = nullptr;
            m_readBTHashText = nullptr;
            m_readBTTorrent = nullptr;
        }
    }
    if (!m_readBTHash) {
        qCWarning(lcPlayback) << "torrent hash reader unusable:" << file
                              << (library ? "lacks ReadBTHash or ReadBTHashText" : ::dlerror());
        if (m_onUnavailable)
            m_onUnavailable(QStringLiteral(u"无法加载种子解析组件 %1，种子文件无法读取。请重新安装本程序。")
                                .arg(QString::fromLatin1(kFileName)));
        return false;
    }
    return true;
}

bool TorrentHashReader::readBTHash(tnw_handle box, const QString &path)
{
    if (!load())
        return false;
    const QByteArray utf8 = path.toUtf8();
    m_readBTHash(box, utf8.constData());
    return true;
}

QString TorrentHashReader::readInfoHash(const QString &path, const std::atomic<bool> &stop) const
{
    if (!m_readBTHashText)
        return {};
    const QByteArray utf8 = path.toUtf8();
    char hash[SEEDHASH_TEXT_SIZE] = {};
    // A lambda without captures converts to a plain C function pointer, so the flag travels as
    // void *. The const_cast below only fits that parameter; the flag is just read.
    const auto stopRequested = [](void *flag) -> int32_t { return static_cast<const std::atomic<bool> *>(flag)->load(); };
    const int32_t result = m_readBTHashText(utf8.constData(), hash, sizeof hash, stopRequested,
                                            const_cast<std::atomic<bool> *>(&stop));
    if (result == SEEDHASH_STOPPED)
        qCInfo(lcPlayback) << "torrent read stopped";
    return result == SEEDHASH_READ ? QString::fromLatin1(hash) : QString();
}

TorrentRead TorrentHashReader::readTorrent(const QString &path, const std::atomic<bool> &stop) const
{
    if (!m_readBTTorrent)
        return {readInfoHash(path, stop), {}};
    const QByteArray utf8 = path.toUtf8();
    char hash[SEEDHASH_TEXT_SIZE] = {};
    TorrentRead read;
    const auto stopRequested = [](void *flag) -> int32_t { return static_cast<const std::atomic<bool> *>(flag)->load(); };
    // Copies the bytes, so the result does not depend on the library's buffer afterwards.
    const auto take = [](void *into, const char *bytes, int64_t length) {
        *static_cast<QByteArray *>(into) = QByteArray(bytes, qsizetype(length));
    };
    const int32_t result = m_readBTTorrent(utf8.constData(), hash, sizeof hash, take, &read.bytes, stopRequested,
                                           const_cast<std::atomic<bool> *>(&stop));
    if (result == SEEDHASH_STOPPED)
        qCInfo(lcPlayback) << "torrent read stopped";
    // Returns a fresh value, not `read`, whose bytes may already be filled: bytes never leave here
    // without their hash.
    if (result != SEEDHASH_READ)
        return {};
    read.hash = QString::fromLatin1(hash);
    return read;
}

} // namespace tarnview
