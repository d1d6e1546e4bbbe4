// SPDX-License-Identifier: GPL-3.0-or-later
#include "net/downloader.h"

#include "testftpserver.h"
#include "testhttpserver.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <optional>

using tarnview::Cls_DownLoad;
using testsupport::TestFtpServer;
using testsupport::TestHttpServer;

namespace {

// Drives Cls_DownLoad against the HTTP and FTP test servers and compares its return value, the
// file on disk and the order of its signals. initTestCase() registers the server replies once; the
// tests then call DLFile(), mostly with a Recorder attached that logs what the signals report.
// Bodies come from pattern(), whose values repeat only after 251 bytes, so a lost, repeated or
// shifted 512-byte chunk changes the content. The servers and the temporary folder are shared, so
// each test function uses file names of its own.
QByteArray pattern(int size)
{
    QByteArray out(size, '\0');
    for (int i = 0; i < size; ++i)
        out[i] = char((i * 7 + 3) % 251);
    return out;
}

struct Progress {
    QString url;
    qint32 downloaded;
    qint32 filesize;
    qint32 speed;
    // Size of the local file at the moment of the event, not at the end of the download.
    qint64 bytesOnDisk;
};

// Everything a download reports, in order. "P" in `order` is a progress event.
struct Recorder {
    // Status codes alone; `order` holds the same codes as text with the progress events in
    // between.
    QList<int> statuses;
    QList<Progress> progress;
    QStringList order;

    // The lambdas keep a pointer to this Recorder, so it must stay in place while `dl` downloads.
    // Several Recorders or other slots can be attached to one object; they run in the order they
    // were connected.
    void attach(Cls_DownLoad &dl, const QString &localPath)
    {
        QObject::connect(&dl, &Cls_DownLoad::entDLFileStatus, &dl, [this](qint32 s) {
            statuses.append(s);
            order.append(QString::number(s));
        });
        QObject::connect(&dl, &Cls_DownLoad::entDLFileDowning, &dl,
                         [this, localPath](const QString &url, qint32 done, qint32 size, qint32 speed) {
                             // A new QFileInfo for each event reads the size afresh; a kept one
                             // could return a cached value.
                             progress.append({url, done, size, speed, QFileInfo(localPath).size()});
                             order.append(QStringLiteral("P"));
                         });
    }
};

// The parentheses of this call keep the commas of a braced list from being taken as further
// arguments of QCOMPARE.
QList<int> statusList(std::initializer_list<int> l) { return QList<int>(l); }

} // namespace

// Qt Test runs each private slot as a test, after initTestCase(); a slot ending in _data supplies
// the rows for the slot it is named after.
class TestDownloader : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void transfer_data();
    void transfer();
    void failsToOpen_data();
    void failsToOpen();
    void unwritableLocalFile_data();
    void unwritableLocalFile();
    void sendsNoCacheHeaders();
    void stopDuringTransfer();
    void eventsFlowWhileTheServerStalls();
    void pendingStopStopsNextDownload();
    void speed_data();
    void speed();

private:
    QString localFile(const QString &name) const { return m_dir.filePath(name); }

    // Both servers are listening once the test object is constructed, so their ports can go into
    // URLs from initTestCase() on.
    TestHttpServer m_server;
    TestFtpServer m_ftp;
    QTemporaryDir m_dir;
};

void TestDownloader::initTestCase()
{
    // Port 0 means that a server could not listen. A failure in this function keeps Qt Test from
    // running the other tests.
    QVERIFY(m_server.port() != 0);
    QVERIFY(m_ftp.port() != 0);
    QVERIFY(m_dir.isValid());
    m_ftp.setFile("/pub/update.bin", pattern(3000));

    m_server.setReply("/length", TestHttpServer::ok(pattern(1300)));
    // Without a Content-Length only the closing of the connection marks the end of the body.
    m_server.setReply("/nolength", TestHttpServer::ok(pattern(1300), false));
    // Pieces that do not line up with 512-byte chunks, with pauses between them.
    TestHttpServer::Reply segmented = TestHttpServer::ok(pattern(2000));
    // 700 + 100 + 1200 bytes: the first piece is one full chunk of 512 and 188 bytes over. The
    // head was built from the whole body and still announces 2000.
    segmented.segments = {pattern(2000).left(700), pattern(2000).mid(700, 100), pattern(2000).mid(800)};
    segmented.pauseMs = 40;
    m_server.setReply("/segmented", segmented);

    // Announces 1000 bytes but, being chunked, legitimately sends 1500.
    TestHttpServer::Reply more;
    more.head = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    // 5dc is 1500 in hexadecimal, the size of the one chunk; the 0 after it ends the body.
    more.segments = {"5dc\r\n" + pattern(1500) + "\r\n0\r\n\r\n"};
    m_server.setReply("/more", more);

    // Announces 2000 bytes and hangs up after 700.
    TestHttpServer::Reply broken = TestHttpServer::ok(pattern(2000));
    // Only the segments are replaced; the head from ok() keeps its length of 2000.
    broken.segments = {pattern(700)};
    m_server.setReply("/broken", broken);

    m_server.setReply("/empty", TestHttpServer::ok(QByteArray()));

    TestHttpServer::Reply redirect;
    // A relative Location, so the client has to resolve it against the address it asked for.
    redirect.head = "HTTP/1.1 302 Found\r\nLocation: /length\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    m_server.setReply("/redirect", redirect);

    TestHttpServer::Reply notFound;
    // The 26 is the length of the page below, line feed included; change both together.
    notFound.head = "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 26\r\nConnection: close\r\n\r\n";
    notFound.segments = {"<html>no such file</html>\n"};
    m_server.setReply("/notfound", notFound);

    m_server.setReply("/big", TestHttpServer::ok(pattern(5000)));
    TestHttpServer::Reply stalling = TestHttpServer::ok(pattern(1000));
    // 100 bytes, then 800 ms of silence, then the other 900.
    stalling.segments = {pattern(1000).left(100), pattern(1000).mid(100)};
    stalling.pauseMs = 800;
    m_server.setReply("/stalling", stalling);
    // Pieces of 512, 512, 512 and 464 bytes, 20 ms apart, so that they line up with the
    // downloader's chunks as speed() expects.
    m_server.setReply("/speed", TestHttpServer::ok(pattern(2000), true, 512, 20));
}

void TestDownloader::transfer_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QByteArray>("existing");  // content of a file already there, or null
    QTest::addColumn<QByteArray>("expected");  // what the file holds afterwards
    // The file size each progress event has to carry, 0 when unknown. It may differ from the real
    // length, which `expected` gives.
    QTest::addColumn<int>("announced");

    QTest::newRow("with Content-Length") << m_server.url(QStringLiteral("/length")) << QByteArray() << pattern(1300) << 1300;
    QTest::newRow("without Content-Length") << m_server.url(QStringLiteral("/nolength")) << QByteArray() << pattern(1300) << 0;
    QTest::newRow("uneven pieces") << m_server.url(QStringLiteral("/segmented")) << QByteArray() << pattern(2000) << 2000;
    QTest::newRow("more than announced") << m_server.url(QStringLiteral("/more")) << QByteArray() << pattern(1500) << 1000;
    // A broken connection counts as the end of the data: the 700 bytes stay and are the result.
    QTest::newRow("connection broken midway") << m_server.url(QStringLiteral("/broken")) << QByteArray() << pattern(700) << 2000;
    QTest::newRow("empty body") << m_server.url(QStringLiteral("/empty")) << QByteArray() << QByteArray("") << 0;
    QTest::newRow("redirect followed") << m_server.url(QStringLiteral("/redirect")) << QByteArray() << pattern(1300) << 1300;
    // The HTTP status is not judged: the page of a 404 is saved and counted like a file.
    QTest::newRow("error page is a body too")
        << m_server.url(QStringLiteral("/notfound")) << QByteArray() << QByteArray("<html>no such file</html>\n") << 26;
    // If the old file were not truncated, 3700 of its 5000 bytes would remain after the new 1300.
    QTest::newRow("longer file replaced") << m_server.url(QStringLiteral("/length")) << QByteArray(5000, 'x') << pattern(1300) << 1300;
    // FTP has no Content-Length: the size is not announced.
    QTest::newRow("ftp") << QStringLiteral("ftp://127.0.0.1:%1/pub/update.bin").arg(m_ftp.port()) << QByteArray()
                         << pattern(3000) << 0;
}

void TestDownloader::transfer()
{
    QFETCH(QString, url);
    QFETCH(QByteArray, existing);
    QFETCH(QByteArray, expected);
    QFETCH(int, announced);

    const QString target = localFile(QStringLiteral("transfer.bin"));
    // All rows write to the same target, so the file of the row before has to go.
    QFile::remove(target);
    // Null means no file at all. The inner QFile closes at the end of this block, so its content
    // is on disk before the download begins.
    if (!existing.isNull()) {
        QFile f(target);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(existing);
    }

    Cls_DownLoad dl;
    Recorder rec;
    rec.attach(dl, target);
    // DLFile() returns when the download is over, so the Recorder is complete from here on.
    const qint32 result = dl.DLFile(url, target, 0);

    QFile f(target);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), expected);
    QCOMPARE(result, qint32(expected.size()));

    // 1 2 3 4, one event per chunk, then the end of the data (9) and 6.
    QStringList order{QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3"), QStringLiteral("4")};
    // Takes as many events as were recorded: this comparison checks only that they all lie between
    // 4 and 9. Their number is checked at the end.
    for (int i = 0; i < rec.progress.size(); ++i)
        order.append(QStringLiteral("P"));
    order << QStringLiteral("9") << QStringLiteral("6");
    QCOMPARE(rec.order, order);

    qint32 before = 0;
    for (const Progress &p : rec.progress) {
        // The address as passed in, even for the row that is redirected.
        QCOMPARE(p.url, url);
        QCOMPARE(p.filesize, qint32(announced));
        // `downloaded` is a running total, so the difference from the previous event is the size
        // of the chunk.
        QVERIFY2(p.downloaded - before >= 1 && p.downloaded - before <= 512,
                 qPrintable(QStringLiteral("chunk of %1 bytes").arg(p.downloaded - before)));
        // Written before it is reported.
        QCOMPARE(p.bytesOnDisk, qint64(p.downloaded));
        before = p.downloaded;
    }
    // The last total has to equal the return value; for the empty body there is no event and both
    // are 0.
    QCOMPARE(before, result);
    // Rounds up to whole chunks: 1300 bytes need at least (1300 + 511) / 512 = 3 events. More are
    // allowed, since a chunk may be short.
    QVERIFY(rec.progress.size() >= (expected.size() + 511) / 512);
}

void TestDownloader::failsToOpen_data()
{
    QTest::addColumn<QString>("url");

    // A port that was free a moment ago: the connection is refused.
    QTcpServer probe;
    // Without a port number listen() picks a free one; after close() nobody answers there.
    QVERIFY(probe.listen(QHostAddress::LocalHost));
    const quint16 closedPort = probe.serverPort();
    probe.close();
    QTest::newRow("unreachable port") << QStringLiteral("http://127.0.0.1:%1/update.exe").arg(closedPort);
    QTest::newRow("local file scheme refused") << QStringLiteral("file:///etc/hostname");
    // The port belongs to the running HTTP server, so a connection would succeed and only the
    // scheme can be the reason for the failure.
    QTest::newRow("other scheme refused") << QStringLiteral("gopher://127.0.0.1:%1/").arg(m_server.port());
    // As the update file delivers it, with the line end still attached.
    QTest::newRow("address ending in CR LF") << m_server.url(QStringLiteral("/length")) + QStringLiteral("\r\n");
    QTest::newRow("empty address") << QString();
    // Here the server answers and login works; only the path is unknown to it.
    QTest::newRow("ftp file missing") << QStringLiteral("ftp://127.0.0.1:%1/pub/absent.bin").arg(m_ftp.port());
}

void TestDownloader::failsToOpen()
{
    QFETCH(QString, url);
    const QString target = localFile(QStringLiteral("never.bin"));
    // Without this the last check could find a file from an earlier run of the function.
    QFile::remove(target);

    Cls_DownLoad dl;
    Recorder rec;
    rec.attach(dl, target);
    QCOMPARE(dl.DLFile(url, target, 0), 0);
    // 8 takes the place of 3, 4 and 9, and 6 still closes the sequence. No empty file may be left
    // behind.
    QCOMPARE(rec.statuses, statusList({1, 2, 8, 6}));
    QVERIFY(rec.progress.isEmpty());
    QVERIFY(!QFileInfo::exists(target));
}

void TestDownloader::unwritableLocalFile_data()
{
    QTest::addColumn<QString>("target");
    // The parent folders do not exist, and the download is expected to fail rather than create
    // them.
    QTest::newRow("folder missing") << localFile(QStringLiteral("no/such/folder/file.bin"));
    QTest::newRow("target is a folder") << m_dir.path();
}

void TestDownloader::unwritableLocalFile()
{
    QFETCH(QString, target);
    Cls_DownLoad dl;
    Recorder rec;
    rec.attach(dl, target);
    // The address itself works, so statuses 3 and 4 still come; the failure shows only in the
    // result 0 and the missing progress events.
    QCOMPARE(dl.DLFile(m_server.url(QStringLiteral("/length")), target, 0), 0);
    // The attempt ends like the end of the data and the object stays usable.
    QCOMPARE(rec.statuses, statusList({1, 2, 3, 4, 9, 6}));
    QVERIFY(rec.progress.isEmpty());

    const QString good = localFile(QStringLiteral("after-unwritable.bin"));
    // Same object and address with a writable target: all 1300 bytes arrive, so the failed attempt
    // left nothing behind that disturbs the next.
    QCOMPARE(dl.DLFile(m_server.url(QStringLiteral("/length")), good, 0), 1300);
}

void TestDownloader::sendsNoCacheHeaders()
{
    const QString target = localFile(QStringLiteral("headers.bin"));
    Cls_DownLoad dl;
    // The query makes this request recognisable among those the shared server has logged for other
    // tests. The server looks up the path with its query, so it needs a reply of its own.
    const QString path = QStringLiteral("/length?headers");
    m_server.setReply(path.toUtf8(), TestHttpServer::ok(pattern(10)));
    QCOMPARE(dl.DLFile(m_server.url(path), target, 0), 10);

    std::optional<QByteArray> head;
    for (const QByteArray &r : m_server.requests()) {
        // The space after the path makes the match exact. The head is lowercased because header
        // names may come in any case.
        if (r.startsWith("GET " + path.toUtf8() + ' '))
            head = r.toLower();
    }
    QVERIFY(head.has_value());
    // The leading line break ties the match to the start of a header line.
    QVERIFY(head->contains("\r\ncache-control: no-cache"));
    QVERIFY(head->contains("\r\npragma: no-cache"));
}

void TestDownloader::stopDuringTransfer()
{
    const QString target = localFile(QStringLiteral("stopped.bin"));
    Cls_DownLoad dl;
    Recorder rec;
    rec.attach(dl, target);
    // Connected after the Recorder, so the current event is already counted when this slot runs:
    // the stop is requested from inside the second event.
    QObject::connect(&dl, &Cls_DownLoad::entDLFileDowning, &dl, [&dl, &rec] {
        if (rec.progress.size() == 2)
            QCOMPARE(dl.DLFileStop(), false);
    });
    // Two chunks of 512 bytes. The stop takes effect before a third is reported, and 5 appears
    // where a finished download has 9.
    QCOMPARE(dl.DLFile(m_server.url(QStringLiteral("/big")), target, 0), 1024);
    QCOMPARE(rec.order, QStringList({QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3"),
                                     QStringLiteral("4"), QStringLiteral("P"), QStringLiteral("P"),
                                     QStringLiteral("5"), QStringLiteral("6")}));
    QFile f(target);
    QVERIFY(f.open(QIODevice::ReadOnly));
    // What arrived before the stop stays in the file.
    QCOMPARE(f.readAll(), pattern(5000).left(1024));
}

// The window showing a download keeps working while the server sends nothing.
void TestDownloader::eventsFlowWhileTheServerStalls()
{
    const QString target = localFile(QStringLiteral("stalling.bin"));
    Cls_DownLoad dl;
    Recorder rec;
    rec.attach(dl, target);
    // Stays -1 if the timer does not fire before DLFile() returns. The expected 1 also shows that
    // the first 100 bytes are reported at once, without waiting for a full chunk of 512.
    int progressWhenTimerRan = -1;
    QTimer::singleShot(200, &dl, [&] { progressWhenTimerRan = int(rec.progress.size()); });
    QCOMPARE(dl.DLFile(m_server.url(QStringLiteral("/stalling")), target, 0), 1000);
    // The timer came due during the stall after the first 100 bytes, and ran then.
    QCOMPARE(progressWhenTimerRan, 1);
}

void TestDownloader::pendingStopStopsNextDownload()
{
    const QString target = localFile(QStringLiteral("pending.bin"));
    Cls_DownLoad dl;
    // No download is running yet, so the request has to be remembered.
    QCOMPARE(dl.DLFileStop(), false);

    Recorder first;
    first.attach(dl, target);
    // The remembered stop acts after the first chunk, not before the connection: 512 bytes are
    // written and status 5 follows.
    QCOMPARE(dl.DLFile(m_server.url(QStringLiteral("/big")), target, 0), 512);
    QCOMPARE(first.statuses, statusList({1, 2, 3, 4, 5, 6}));
    QCOMPARE(first.progress.size(), 1);

    // The stop was used up: the next download runs to the end.
    Cls_DownLoad *same = &dl;
    // `first` is still attached and keeps recording, which is why its lists are checked before
    // this call.
    QCOMPARE(same->DLFile(m_server.url(QStringLiteral("/big")), target, 0), 5000);
    QCOMPARE(QFileInfo(target).size(), 5000);
}

void TestDownloader::speed_data()
{
    QTest::addColumn<double>("startClock");
    // Seconds on the replaced clock, one reading for each of the four chunks.
    QTest::addColumn<QList<double>>("chunkClocks");
    // The total so far divided by the whole seconds elapsed, rounded: 2000 / 3 = 666.67 gives 667.
    // Where the elapsed time rounds to zero or is negative, 1025 is expected.
    QTest::addColumn<QList<qint32>>("speeds");

    // The body comes as 512, 512, 512 and 464 bytes (totals 512 .. 2000).
    // Start 100.4 rounds to 100; 0.5 s rounds to 0 (halves to even), 1.4 s
    // to 1, 2.6 s to 3: 1536 / 1 and 2000 / 3.
    QTest::newRow("first second reports 1025")
        << 100.4 << QList<double>{100.4, 100.5, 101.4, 102.6} << QList<qint32>{1025, 1025, 1536, 667};
    // Start 10.5 rounds to 10; elapsed 1, 1.5 -> 2, 2.4 -> 2, 4.
    QTest::newRow("rounded start and elapsed")
        << 10.5 << QList<double>{11.0, 11.5, 12.4, 14.0} << QList<qint32>{512, 512, 768, 500};
    // Start 86399.6 rounds to 86400; after midnight the elapsed time is negative.
    QTest::newRow("past midnight") << 86399.6 << QList<double>{0.1, 0.2, 0.3, 1.9}
                                   << QList<qint32>{1025, 1025, 1025, 1025};
}

void TestDownloader::speed()
{
    QFETCH(double, startClock);
    QFETCH(QList<double>, chunkClocks);
    QFETCH(QList<qint32>, speeds);

    const QString target = localFile(QStringLiteral("speed.bin"));
    Cls_DownLoad dl;
    double clock = startClock;
    // The downloader takes its time from `clock`, so the test sets it by assignment and does not
    // have to wait for real seconds.
    dl.setClock([&clock] { return clock; });
    QList<qint32> seen;
    QList<qint32> totals;
    // The start time is taken before status 4; each chunk's time is set
    // before that chunk is read.
    QObject::connect(&dl, &Cls_DownLoad::entDLFileStatus, &dl, [&](qint32 s) {
        if (s == 4)
            clock = chunkClocks.value(0);
    });
    QObject::connect(&dl, &Cls_DownLoad::entDLFileDowning, &dl, [&](const QString &, qint32 done, qint32, qint32 sp) {
        seen.append(sp);
        totals.append(done);
        // After the first chunk seen.size() is 1, the index of the second reading. After the last
        // chunk value() is past the end and returns 0.
        clock = chunkClocks.value(seen.size());
    });
    QCOMPARE(dl.DLFile(m_server.url(QStringLiteral("/speed")), target, 0), 2000);
    // The expected speeds hold only for these totals, so a different division into chunks shows up
    // here first.
    QCOMPARE(totals, QList<qint32>({512, 1024, 1536, 2000}));
    QCOMPARE(seen, speeds);
}

// Creates a QCoreApplication, which gives timers and network events a loop without needing a
// display.
QTEST_GUILESS_MAIN(TestDownloader)
#include "tst_downloader.moc"
