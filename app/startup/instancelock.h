// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QLockFile>
#include <QString>

namespace tarnview {

// The single-copy rule: one lock file per user. The copy that holds it is the
// running program; a second copy's tryAcquire() fails. A lock left behind by a
// copy that crashed (its process is gone) is taken over at once, so a crash
// never blocks the next start. The lock is released when the object goes.
class InstanceLock {
public:
    // `lockPath` empty: DefaultInstanceLockPath().
    explicit InstanceLock(const QString &lockPath = QString());
    ~InstanceLock();

    InstanceLock(const InstanceLock &) = delete;
    InstanceLock &operator=(const InstanceLock &) = delete;

    // Takes the lock without waiting. True when this object holds it
    // (also when it already did).
    bool tryAcquire();
    bool isHeld() const;
    void release();

    QString path() const { return m_path; }

private:
    QString m_path;
    QLockFile m_lock;
};

// "tarnview-<uid>.lock" in the per-user runtime folder ($XDG_RUNTIME_DIR, or
// the private folder Qt makes under the temp folder when that is unset; the
// user's cache folder if neither can be had).
QString DefaultInstanceLockPath();

} // namespace tarnview
