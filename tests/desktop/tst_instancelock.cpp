// SPDX-License-Identifier: GPL-3.0-or-later
#include "startup/instancelock.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

using namespace tarnview;

class TestInstanceLock : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void secondCopyInSameProcessFails();
    void otherProcessHoldsIt();
    void lockOfKilledCopyIsTakenOver();
    void unreadableOldLockIsTakenOver();
    void releaseLetsTheNextCopyIn();
    void defaultPathIsPerUser();

private:
    // Starts the helper holding the lock at `path`; true when it got it.
    bool startHolder(QProcess &holder, const QString &path);

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_path;
};

void TestInstanceLock::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_path = m_dir->filePath(QStringLiteral("tarnview-test.lock"));
}

void TestInstanceLock::cleanup()
{
    m_dir.reset();
}

bool TestInstanceLock::startHolder(QProcess &holder, const QString &path)
{
    holder.start(QStringLiteral(LOCK_HOLDER_PATH), {path});
    if (!holder.waitForStarted(10000))
        return false;
    if (!holder.waitForReadyRead(10000))
        return false;
    return holder.readLine().trimmed() == "locked 1";
}

void TestInstanceLock::secondCopyInSameProcessFails()
{
    InstanceLock first(m_path);
    InstanceLock second(m_path);
    QVERIFY(first.tryAcquire());
    QVERIFY(first.isHeld());
    QVERIFY(first.tryAcquire()); // asking again while holding it
    QVERIFY(!second.tryAcquire());
    QVERIFY(!second.isHeld());
}

void TestInstanceLock::otherProcessHoldsIt()
{
    QProcess holder;
    QVERIFY(startHolder(holder, m_path));
    InstanceLock lock(m_path);
    QVERIFY(!lock.tryAcquire());

    // A second helper is refused as well.
    QProcess other;
    QVERIFY(!startHolder(other, m_path));
    other.closeWriteChannel();
    QVERIFY(other.waitForFinished(10000));

    holder.closeWriteChannel(); // the holder ends normally and lets go
    QVERIFY(holder.waitForFinished(10000));
    QVERIFY(lock.tryAcquire());
}

void TestInstanceLock::lockOfKilledCopyIsTakenOver()
{
    QProcess holder;
    QVERIFY(startHolder(holder, m_path));
    ::kill(static_cast<pid_t>(holder.processId()), SIGKILL);
    QVERIFY(holder.waitForFinished(10000));
    QVERIFY(QFile::exists(m_path)); // the crash left its lock file behind

    InstanceLock lock(m_path);
    QVERIFY(lock.tryAcquire());
}

void TestInstanceLock::unreadableOldLockIsTakenOver()
{
    // A lock file cut short by a crash while it was written: no owner in it.
    {
        QFile f(m_path);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    InstanceLock lock(m_path);
    // A fresh one may still be in the making and is respected ...
    QVERIFY(!lock.tryAcquire());
    // ... an old one is not.
    struct utimbuf old = {::time(nullptr) - 60, ::time(nullptr) - 60};
    QCOMPARE(::utime(QFile::encodeName(m_path).constData(), &old), 0);
    QVERIFY(lock.tryAcquire());
}

void TestInstanceLock::releaseLetsTheNextCopyIn()
{
    {
        InstanceLock first(m_path);
        QVERIFY(first.tryAcquire());
        first.release();
        QVERIFY(!first.isHeld());
        InstanceLock second(m_path);
        QVERIFY(second.tryAcquire());
    } // the destructor lets go too
    InstanceLock third(m_path);
    QVERIFY(third.tryAcquire());
}

void TestInstanceLock::defaultPathIsPerUser()
{
    QTemporaryDir runtime;
    QVERIFY(runtime.isValid());
    QVERIFY(QFile::setPermissions(runtime.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                      | QFileDevice::ExeOwner));
    const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    const QString path = DefaultInstanceLockPath();
    qputenv("XDG_RUNTIME_DIR", saved);
    if (saved.isNull())
        qunsetenv("XDG_RUNTIME_DIR");
    QCOMPARE(path, runtime.path() + QStringLiteral("/tarnview-") + QString::number(::getuid())
                 + QStringLiteral(".lock"));
    QCOMPARE(InstanceLock().path(), DefaultInstanceLockPath());
}

QTEST_GUILESS_MAIN(TestInstanceLock)
#include "tst_instancelock.moc"
