// SPDX-License-Identifier: GPL-3.0-or-later
// A torrent stream whose download disk is full: the stream status and the player page (in a
// real embedded browser) say so, what was verified before still plays, and once there is room
// again the download goes on by itself, byte-exact, without losing a verified piece. The full
// disk is a small tmpfs in a mount namespace of the service's own or, as a stand-in, a file
// size limit on the service.
#include "browsertest.h"
#include "seeders.h"
#include "servicefixture.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>

#include <curl/curl.h>
#include <future>
#include <signal.h>
#include <sys/resource.h>
#include <sys/statvfs.h>

using namespace Qt::StringLiterals;
using tarnview::testing::LoadPage;
using tarnview::testing::RunScript;

namespace {

const QString kPlayingTitle = u"我正在使用播放特权观看：clip.mp4"_s;
const QString kDiskFullText = u"磁盘空间不足"_s;
constexpr rlim_t kFileSizeLimit = 1024 * 1024;

// The unshare switches that give this user a mount namespace of its own where a tmpfs can be
// mounted, or none.
QStringList MountNamespaceSwitches(const QString &probeDir)
{
    const QList<QStringList> candidates = {{u"-rm"_s}, {u"-m"_s}};
    for (const QStringList &switches : candidates) {
        if (RunTool(u"unshare"_s, switches + QStringList{u"mount"_s, u"-t"_s, u"tmpfs"_s, u"tmpfs"_s, probeDir}, 10000))
            return switches;
    }
    return {};
}

// The service cannot write a file past kFileSizeLimit: the write fails with EFBIG.
void LimitFileSize(ServiceProcess &service)
{
    service.setChildSetup([] {
        ::signal(SIGXFSZ, SIG_IGN); // a write past the limit fails with EFBIG instead
        const rlimit limit{kFileSizeLimit, RLIM_INFINITY};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    });
}

} // namespace

class TestServiceDiskFull : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void fullDiskOutlastsTheFailedChecks();
    void fullDiskSaidAndOutlived_data();
    void fullDiskSaidAndOutlived();
    void reserveKeptFree();

private:
    QJsonObject status(const ServiceProcess &service) const
    {
        return QJsonDocument::fromJson(
                   HttpGet(service.base() + u"/Nubix_V2/stream-status/%1/0"_s.arg(m_seeder.hashes[0])).body)
            .object();
    }
    QString stream(const ServiceProcess &service) const
    {
        return service.base() + u"/Nubix_V2/stream/%1/0"_s.arg(m_seeder.hashes[0]);
    }

    QTemporaryDir m_dir;
    QByteArray m_clip;
    SeedingProcess m_seeder;
    std::unique_ptr<TestBrowser> m_browser;
};

void TestServiceDiskFull::initTestCase()
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    QVERIFY2(!QStandardPaths::findExecutable(u"ffmpeg"_s).isEmpty(), "ffmpeg is needed (scripts/deps.sh)");
    // About 3.5 MB that do not compress, with the index at the end: the page cannot start
    // before the last piece is here.
    const QString clip = m_dir.path() + u"/clip.mp4"_s;
    QVERIFY(RunTool(u"ffmpeg"_s, {u"-loglevel"_s, u"error"_s, u"-y"_s, u"-f"_s, u"lavfi"_s, u"-i"_s,
                                     u"testsrc=duration=12:size=640x360:rate=25"_s, u"-vf"_s, u"noise=alls=30:allf=t"_s,
                                     u"-c:v"_s, u"libx264"_s, u"-preset"_s, u"veryfast"_s, u"-b:v"_s, u"2M"_s,
                                     u"-pix_fmt"_s, u"yuv420p"_s, clip},
                        120000));
    QFile f(clip);
    QVERIFY(f.open(QIODevice::ReadOnly));
    m_clip = f.readAll();
    QVERIFY2(m_clip.size() > 3 * static_cast<qsizetype>(kFileSizeLimit), QByteArray::number(m_clip.size()).constData());
    QVERIFY2(m_seeder.start({clip}), m_seeder.output.constData());

    m_browser = std::make_unique<TestBrowser>(QSize(480, 360));
}

void TestServiceDiskFull::cleanupTestCase() { m_browser.reset(); }

// A reader of the whole file: the pieces that could not be written fail their check as well
// (their file could not grow, so it is too short to read them back), and the status keeps
// saying that the disk is full, not that it failed.
void TestServiceDiskFull::fullDiskOutlastsTheFailedChecks()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"TARNVIEW_SERVICE_PEERS"_s, u"127.0.0.1:%1"_s.arg(m_seeder.port));
    ServiceProcess service;
    LimitFileSize(service);
    QVERIFY(service.start(QString(), env));
    auto reader = std::async(std::launch::async, [&] { return HttpGet(stream(service), {}, -1, 6000); });
    QStringList problems;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 6000) {
        const QString problem = status(service).value(u"problem"_s).toString();
        if (!problem.isEmpty() && (problems.isEmpty() || problems.last() != problem))
            problems << problem;
        QTest::qWait(100);
    }
    const HttpReply read = reader.get();
    QVERIFY(read.body == m_clip.left(read.body.size()));
    QCOMPARE(problems, QStringList{u"disk_full"_s});
    QVERIFY(service.stop());
}

void TestServiceDiskFull::fullDiskSaidAndOutlived_data()
{
    QTest::addColumn<bool>("tmpfs"); // else a file size limit
    QTest::newRow("full tmpfs") << true;
    QTest::newRow("file size limit") << false;
}

void TestServiceDiskFull::fullDiskSaidAndOutlived()
{
    QFETCH(bool, tmpfs);
    const QString disk = m_dir.path() + (tmpfs ? u"/tmpfs"_s : u"/limited"_s);
    QVERIFY(QDir().mkpath(disk));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"TARNVIEW_SERVICE_PEERS"_s, u"127.0.0.1:%1"_s.arg(m_seeder.port));
    // The page's readers wait through the whole outage (a full disk, then no seeder) rather
    // than give up for want of data.
    env.insert(u"TARNVIEW_SERVICE_STALL_WAIT"_s, u"300"_s);
    ServiceProcess service;
    if (tmpfs) {
        const QStringList switches = MountNamespaceSwitches(disk);
        if (switches.isEmpty())
            QSKIP("no mount namespace can be made here; the file size limit stands in");
        // 8 MiB with 7 MiB taken: about 1 MiB left for the download.
        service.setLauncher(u"unshare"_s, switches + QStringList{u"sh"_s, u"-c"_s,
                                                                 u"mount -t tmpfs -o size=8m tmpfs \"$1\" && "
                                                                 "head -c 7m /dev/zero > \"$1/filler\" && shift && exec \"$@\""_s,
                                                                 u"sh"_s, disk});
    } else {
        LimitFileSize(service);
    }
    QVERIFY(service.start(disk + u"/data"_s, env));
    const QByteArray code = IssuedPlayerCode(service);
    QVERIFY(!code.isEmpty());
    QWebEnginePage &page = *m_browser->page;

    // The start of the file is verified before the disk fills. (Asked together with the end,
    // which the page reads first and which cannot be written, the first pieces may or may not
    // be written before the failed write stops the download, and there would be nothing
    // verified to check.)
    const HttpReply first = HttpGet(stream(service), {"Range: bytes=0-65535"}, -1, 60000);
    QCOMPARE(first.status, 206L);
    QVERIFY(first.body == m_clip.left(65536));

    // The page waits for the film and says why it does not come.
    QVERIFY(LoadPage(page, service.base() + u"/Nubix_V2/Player.Asp?PidCode="_s + QString::fromLatin1(code)
                 + u"&url=bt://"_s + m_seeder.hashes[0] + u"/0"_s));
    QTRY_COMPARE_WITH_TIMEOUT(status(service).value(u"problem"_s).toString(), u"disk_full"_s, 30000);
    const QString statusText = u"document.getElementById('status').textContent"_s;
    QTRY_VERIFY_WITH_TIMEOUT(RunScript(page, statusText).toString().contains(kDiskFullText), 15000);
    QVERIFY(page.title() != kPlayingTitle);

    // What was verified before the disk filled plays meanwhile (the reader hangs up when
    // nothing more comes).
    const HttpReply prefix = HttpGet(stream(service), {}, -1, 3000);
    QVERIFY2(prefix.body.size() >= first.body.size(), "verified bytes from the start of the file lost");
    QVERIFY(prefix.body == m_clip.left(prefix.body.size()));

    // With nobody to send it again, room on the disk again: the verified bytes are all still
    // there, and the service no longer says the disk is full.
    m_seeder.stop();
    if (tmpfs) {
        QVERIFY(QFile::remove(u"/proc/%1/root%2/filler"_s.arg(service.pid()).arg(disk)));
    } else {
        const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
        QCOMPARE(::prlimit(static_cast<pid_t>(service.pid()), RLIMIT_FSIZE, &unlimited, nullptr), 0);
    }
    QTRY_VERIFY_WITH_TIMEOUT(status(service).value(u"problem"_s).toString() != u"disk_full"_s, 40000);
    const HttpReply kept = HttpGet(stream(service), {"Range: bytes=0-" + QByteArray::number(prefix.body.size() - 1)}, -1, 10000);
    QCOMPARE(kept.status, 206L);
    QVERIFY(kept.body == prefix.body);

    // The seeder back: the download goes on by itself, the film plays and is whole.
    QVERIFY2(m_seeder.restart(), m_seeder.output.constData());
    QTRY_COMPARE_WITH_TIMEOUT(page.title(), kPlayingTitle, 60000);
    const HttpReply whole = HttpGet(stream(service), {}, -1, 60000);
    QCOMPARE(whole.body.size(), m_clip.size());
    QVERIFY(whole.body == m_clip);
    LoadPage(page, u"about:blank"_s);
    QVERIFY(service.stop());
}

// With a free-space reserve the download stops before the disk is full: the status says the
// disk is full while the reserve is still free, and a smaller reserve lets it go on.
void TestServiceDiskFull::reserveKeptFree()
{
    const QString disk = m_dir.path() + u"/reserved"_s;
    QVERIFY(QDir().mkpath(disk));
    const QStringList switches = MountNamespaceSwitches(disk);
    if (switches.isEmpty())
        QSKIP("no mount namespace can be made here");
    constexpr qint64 kMiB = 1024 * 1024;
    constexpr qint64 kReserve = 12 * kMiB;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"TARNVIEW_SERVICE_PEERS"_s, u"127.0.0.1:%1"_s.arg(m_seeder.port));
    env.insert(u"TARNVIEW_SERVICE_RESERVE_MB"_s, QString::number(kReserve / kMiB));
    env.insert(u"TARNVIEW_SERVICE_STALL_WAIT"_s, u"300"_s);
    // 24 MiB with 11 MiB taken: room for about 1 MiB of the film above the reserve.
    ServiceProcess service;
    service.setLauncher(u"unshare"_s, switches + QStringList{u"sh"_s, u"-c"_s,
                                                             u"mount -t tmpfs -o size=24m tmpfs \"$1\" && "
                                                             "head -c 11m /dev/zero > \"$1/filler\" && shift && exec \"$@\""_s,
                                                             u"sh"_s, disk});
    QVERIFY(service.start(disk + u"/data"_s, env));
    const QString inside = u"/proc/%1/root%2"_s.arg(service.pid()).arg(disk);
    // Asked of the path itself: a look-up by mount point (QStorageInfo) would search this
    // process's mount table and answer for the test's own root, not for the service's tmpfs.
    auto freeBytes = [&]() -> qint64 {
        struct statvfs st {};
        if (::statvfs(QFile::encodeName(inside).constData(), &st) != 0)
            return -1;
        return static_cast<qint64>(st.f_bavail) * static_cast<qint64>(st.f_frsize);
    };

    BackgroundGet reader(stream(service), {}, 240000);
    QTRY_COMPARE_WITH_TIMEOUT(status(service).value(u"problem"_s).toString(), u"disk_full"_s, 30000);
    // Nothing is asked for that would not fit above the reserve, however fast it comes.
    QVERIFY2(freeBytes() >= kReserve, QByteArray::number(freeBytes()).constData());
    QVERIFY(status(service).value(u"progress"_s).toDouble() < 1.0);

    // Room again above the reserve: the download goes on and the film is whole.
    QVERIFY(QFile::remove(inside + u"/filler"_s));
    QTRY_VERIFY_WITH_TIMEOUT(reader.done(), 180000);
    QVERIFY(reader.reply().body == m_clip);
    QVERIFY2(freeBytes() >= kReserve, QByteArray::number(freeBytes()).constData());
    QVERIFY(service.stop());
}

TARNVIEW_BROWSER_TEST_MAIN(TestServiceDiskFull)

#include "tst_servicediskfull.moc"
