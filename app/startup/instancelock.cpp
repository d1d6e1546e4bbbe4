// SPDX-License-Identifier: GPL-3.0-or-later
#include "startup/instancelock.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <unistd.h>

namespace tarnview {

namespace {
constexpr qint64 kUnreadableLockAgeMs = 3000;
}

QString DefaultInstanceLockPath()
{
    // Qt checks that the runtime folder belongs to us and is private (0700),
    // and makes such a folder under the temp folder when XDG_RUNTIME_DIR is
    // unset, so no other user can plant or remove our lock. Should that fail,
    // the user's own cache folder is the next private place.
    QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (dir.isEmpty()) {
        dir = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
        if (dir.isEmpty() || !QDir().mkpath(dir))
            dir = QDir::tempPath();
    }
    return dir + QStringLiteral("/tarnview-") + QString::number(::getuid())
        + QStringLiteral(".lock");
}

InstanceLock::InstanceLock(const QString &lockPath)
    : m_path(lockPath.isEmpty() ? DefaultInstanceLockPath() : lockPath)
    , m_lock(m_path)
{
    // Age does not make a lock stale, only a dead owner does: a copy that has
    // run for days still holds it, one that crashed a second ago does not.
    m_lock.setStaleLockTime(0);
}

InstanceLock::~InstanceLock() = default;

bool InstanceLock::tryAcquire()
{
    if (m_lock.isLocked())
        return true;
    if (m_lock.tryLock(0))
        return true;
    // tryLock removes a file whose owner is gone by itself. This covers a
    // file that names no owner at all (cut short by a crash while it was
    // written); a fresh one may still be in the making, so only an old one.
    if (m_lock.error() == QLockFile::LockFailedError) {
        qint64 pid = 0;
        QString host, app;
        const QDateTime written = QFileInfo(m_path).lastModified();
        if (!m_lock.getLockInfo(&pid, &host, &app) && written.isValid()
            && qAbs(written.msecsTo(QDateTime::currentDateTime())) > kUnreadableLockAgeMs
            && m_lock.removeStaleLockFile())
            return m_lock.tryLock(0);
    }
    return false;
}

bool InstanceLock::isHeld() const
{
    return m_lock.isLocked();
}

void InstanceLock::release()
{
    m_lock.unlock();
}

} // namespace tarnview
