// SPDX-License-Identifier: GPL-3.0-or-later
#include "playback/torrenthashreader.h"

#include "base/logging.h"

#include <QDir>
#include <QFile>

#include <dlfcn.h>

namespace tarnview {

TorrentHashReader::TorrentHashReader(QString helperFolder, UnavailableFn onUnavailable)
    : m_helperFolder(std::move(helperFolder)), m_onUnavailable(std::move(onUnavailable))
{
}

bool TorrentHashReader::load()
{
    if (m_tried)
        return m_readBTHash != nullptr;
    m_tried = true;
    // An absolute file name: dlopen must not search the library path.
    const QString file = QDir(m_helperFolder).absoluteFilePath(QString::fromLatin1(kFileName));
    // Never unloaded: the library lives as long as the process.
    void *library = ::dlopen(QFile::encodeName(file).constData(), RTLD_NOW | RTLD_LOCAL);
    if (library) {
        m_readBTHash = reinterpret_cast<ReadBTHashFn>(::dlsym(library, "ReadBTHash"));
        if (!m_readBTHash)
            ::dlclose(library); // some other library under our name
    }
    if (!m_readBTHash) {
        qCWarning(lcPlayback) << "torrent hash reader unusable:" << file << (library ? "has no ReadBTHash" : ::dlerror());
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

} // namespace tarnview
