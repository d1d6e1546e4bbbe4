// SPDX-License-Identifier: GPL-3.0-or-later
// The torrent file listing of tarnview-service: the "index" marker the program reads,
// videos largest first, pad files, paging, unknown and malformed hashes, and torrents and
// magnet links handed over by POST.
#include "servicefixture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

#include <curl/curl.h>

using namespace Qt::StringLiterals;

namespace {

// What the program does with a listing: the text between the first `"index": ` and the
// next comma, and the number of `"index":` markers.
QByteArray FirstIndex(const QByteArray &body)
{
    // The search runs on raw bytes, not on parsed JSON, so the spacing counts: a body with no
    // space after the colon gives no match.
    const qsizetype at = body.indexOf("\"index\": ");
    // A body without the marker gives an empty array, so a comparison with an expected number such
    // as "0" fails instead of reading stray text.
    if (at < 0)
        return {};
    // The marker is nine bytes long with its quotes, colon and space. In {"index": 12, "path" it
    // is found at 1, so start is 10, the comma is at 12 and mid(10, 2) returns 12.
    const qsizetype start = at + 9;
    return body.mid(start, body.indexOf(',', start) - start);
}

// Counted without the trailing space that FirstIndex needs, so an entry with different spacing
// still shows up in the count.
qsizetype MarkerCount(const QByteArray &body) { return body.count("\"index\":"); }

// The files of `t` with these paths, in this order.
QList<TestTorrent::File> FilesByPath(const TestTorrent &t, const QStringList &paths)
{
    // The outer loop runs over the paths, so the result follows their order and not that of the
    // torrent. A path the torrent does not have adds nothing, which leaves the list shorter than
    // `paths`; check its size before indexing by position.
    QList<TestTorrent::File> out;
    for (const QString &path : paths) {
        for (const auto &f : t.files) {
            if (f.path == path)
                out << f;
        }
    }
    return out;
}

} // namespace

// All tests share one service process and one data folder, set up in initTestCase. Qt Test runs
// the slots in the order they are declared, and each _data slot supplies the rows of the test it
// is named after. The listing, paging and stored-file tests rely on the two torrents handed over
// during setup, so a test that removes or replaces those files would break the later ones.
class TestServiceListing : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void oneFileTorrent_data();
    void oneFileTorrent();
    void threeFileTorrentLargestFirst();
    void paging_data();
    void paging();
    void unknownHash();
    void badRequests_data();
    void badRequests();
    void postedTorrentIsStored();
    void postRejects_data();
    void postRejects();
    void postedMagnetJoinsTheSession_data();
    void postedMagnetJoinsTheSession();
    void torrentDroppedWhileRunning();

private:
    // The placeholders are filled one arg() at a time, which works because a hex hash cannot
    // contain a % sequence of its own. The defaults ask for far more entries than the test
    // torrents have, so the whole listing comes back.
    QString listing(const QByteArray &hash, int num = 1000, int offset = 0) const
    {
        return m_service.base() + u"/req_subBT/info_hash/%1/req_num/%2/req_offset/%3"_s.arg(QString::fromLatin1(hash)).arg(num).arg(offset);
    }

    // Declared before the service, so that it is destroyed after it: members go in reverse order,
    // and the folder must outlive the process object that works in it.
    QTemporaryDir m_dir;
    ServiceProcess m_service;
    TestTorrent m_one;
    TestTorrent m_three;
    // The order the service must list them in, by size: 30001, 20000 and 5 bytes. It differs from
    // the order in which initTestCase puts them into the torrent, and the positions in paging_data
    // refer to this list.
    const QStringList m_threeListed{u"Show/extras/ep2.mp4"_s, u"Show/ep1 \"pilot\".mkv"_s, u"Show/ep3.webm"_s};
};

// The two torrents reach the service by different ways: m_one lies in the folder before the start,
// m_three is posted afterwards. A failure in either way stops the whole run here.
void TestServiceListing::initTestCase()
{
    // libcurl wants its global setup done before other threads use it, so it comes ahead of every
    // request.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    m_one = MakeTestTorrent(m_dir.path() + u"/one"_s, {{u"电影 one.mp4"_s, 40000}}, false);
    QVERIFY(!m_one.bytes.isEmpty());
    // The largest file is neither first nor last here, so a listing in torrent order cannot pass
    // for one sorted by size. The quotes in the first name also make the service escape a path in
    // its JSON.
    m_three = MakeTestTorrent(m_dir.path() + u"/three"_s,
                              {{u"Show/ep1 \"pilot\".mkv"_s, 20000}, {u"Show/extras/ep2.mp4"_s, 30001}, {u"Show/ep3.webm"_s, 5}}, true);
    QVERIFY(!m_three.bytes.isEmpty());
    QVERIFY2(m_three.files.size() > 3, "a hybrid torrent of three files has pad files between them");

    // The one-file torrent is in the folder before the service starts.
    const QString data = m_dir.path() + u"/data"_s;
    QVERIFY(QDir().mkpath(data + u"/torrents"_s));
    // The file name has nothing to do with the info hash, so the lookup by hash has to come from
    // the content of the file.
    QFile f(data + u"/torrents/whatever-name.torrent"_s);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(m_one.bytes);
    f.close();
    QFile junk(data + u"/torrents/broken.torrent"_s);
    QVERIFY(junk.open(QIODevice::WriteOnly));
    // Well-formed bencode whose "info" is the number 3 and not a dictionary. The service must
    // start and serve the other torrent in spite of it.
    junk.write("d4:infoi3ee");
    junk.close();
    QVERIFY2(m_service.start(data), m_service.output().constData());
    // Later tests read this torrent back by its hash, so the POST has to be accepted before any of
    // them runs.
    const HttpReply posted = HttpPost(m_service.base() + u"/torrents"_s, m_three.bytes, "application/x-bittorrent");
    QCOMPARE(posted.status, 200L);
}

void TestServiceListing::cleanupTestCase() { QVERIFY(m_service.stop()); }

void TestServiceListing::oneFileTorrent_data()
{
    QTest::addColumn<bool>("lowerCase");
    QTest::newRow("upper-case hash") << false;
    QTest::newRow("lower-case hash") << true;
}

void TestServiceListing::oneFileTorrent()
{
    QFETCH(bool, lowerCase);
    // Both rows must find the same torrent: the lookup ignores the case of the hex digits.
    const HttpReply reply = HttpGet(listing(lowerCase ? m_one.infoHash.toLower() : m_one.infoHash));
    QCOMPARE(reply.status, 200L);
    QVERIFY(reply.header("content-type").startsWith("application/json"));
    QCOMPARE(MarkerCount(reply.body), 1);
    QCOMPARE(FirstIndex(reply.body), QByteArray("0"));
    QVERIFY(reply.body.contains("{\"index\": 0, \"path\": \"" + u"电影 one.mp4"_s.toUtf8() + "\", \"size\": 40000}"));
    // The byte checks alone would accept a body that is broken elsewhere, so it must parse as JSON
    // too.
    const QJsonObject doc = QJsonDocument::fromJson(reply.body).object();
    QCOMPARE(doc.value(u"status"_s).toString(), u"ok"_s);
    QCOMPARE(doc.value(u"files"_s).toArray().size(), 1);
}

void TestServiceListing::threeFileTorrentLargestFirst()
{
    const HttpReply reply = HttpGet(listing(m_three.infoHash));
    QCOMPARE(reply.status, 200L);
    // The largest video first, each with the index it has in the torrent.
    const auto expected = FilesByPath(m_three, m_threeListed);
    // Guards the expected[0] below and the loop over three entries, since FilesByPath leaves out
    // paths it does not find.
    QCOMPARE(expected.size(), 3);
    QCOMPARE(MarkerCount(reply.body), 3);
    QCOMPARE(FirstIndex(reply.body), QByteArray::number(expected[0].index));

    // Each entry starts with the marker.
    static const QRegularExpression entry(u"\\{\"index\": (\\d+), \"path\": "_s);
    auto it = entry.globalMatch(QString::fromUtf8(reply.body));
    QList<int> indices;
    // The matches come in body order, so comparing the two lists checks both the indices and the
    // sorting.
    while (it.hasNext())
        indices << it.next().captured(1).toInt();
    QList<int> expectedIndices;
    for (const auto &f : expected)
        expectedIndices << f.index;
    QCOMPARE(indices, expectedIndices);
    QVERIFY(expectedIndices != QList<int>({0, 1, 2})); // the pads really shifted the indices

    const QJsonArray files = QJsonDocument::fromJson(reply.body).object().value(u"files"_s).toArray();
    QCOMPARE(files.size(), 3);
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(files[i].toObject().value(u"path"_s).toString(), expected[i].path);
        // JSON numbers arrive as doubles, which hold whole numbers exactly up to 2^53, far above
        // these sizes.
        QCOMPARE(static_cast<qint64>(files[i].toObject().value(u"size"_s).toDouble()), expected[i].size);
    }
    QCOMPARE(QJsonDocument::fromJson(reply.body).object().value(u"total"_s).toInt(), 3);
}

void TestServiceListing::paging_data()
{
    QTest::addColumn<int>("num");
    QTest::addColumn<int>("offset");
    QTest::addColumn<QList<int>>("positions"); // positions in the listing of all files

    QTest::newRow("all") << 1000 << 0 << QList<int>{0, 1, 2};
    QTest::newRow("first only") << 1 << 0 << QList<int>{0};
    // Offset 1 skips the largest file and num 2 takes the next two, which are positions 1 and 2 of
    // m_threeListed.
    QTest::newRow("two from the second") << 2 << 1 << QList<int>{1, 2};
    QTest::newRow("more than left") << 10 << 2 << QList<int>{2};
    // An offset equal to the number of files, 3, gives an empty page with status 200 and not an
    // error.
    QTest::newRow("offset past the end") << 1000 << 3 << QList<int>{};
    QTest::newRow("none asked") << 0 << 0 << QList<int>{};
}

void TestServiceListing::paging()
{
    QFETCH(int, num);
    QFETCH(int, offset);
    QFETCH(QList<int>, positions);
    const HttpReply reply = HttpGet(listing(m_three.infoHash, num, offset));
    QCOMPARE(reply.status, 200L);
    const auto expected = FilesByPath(m_three, m_threeListed);
    const QJsonArray files = QJsonDocument::fromJson(reply.body).object().value(u"files"_s).toArray();
    // The size is compared first because the loop runs over the expected positions and indexes
    // `files` with them.
    QCOMPARE(files.size(), positions.size());
    QCOMPARE(MarkerCount(reply.body), positions.size());
    for (int i = 0; i < positions.size(); ++i)
        QCOMPARE(files[i].toObject().value(u"index"_s).toInt(), expected[positions[i]].index);
}

void TestServiceListing::unknownHash()
{
    // Forty valid hex digits, so the request is well formed; only the torrent is unknown, which is
    // status 200 and not an error code.
    const HttpReply reply = HttpGet(listing("0123456789ABCDEF0123456789ABCDEF01234567"));
    QCOMPARE(reply.status, 200L);
    QCOMPARE(reply.body, QByteArray(R"({"status":"not_found","files":[]})"));
}

void TestServiceListing::badRequests_data()
{
    QTest::addColumn<QString>("path");
    // Valid paging for the rows that test the hash, so that a 400 can only come from the hash
    // itself.
    const QString tail = u"/req_num/1000/req_offset/0"_s;
    QTest::newRow("short hash") << u"/req_subBT/info_hash/ABC"_s + tail;
    QTest::newRow("39 digits") << u"/req_subBT/info_hash/"_s + QString::fromLatin1(m_one.infoHash.left(39)) + tail;
    QTest::newRow("41 digits") << u"/req_subBT/info_hash/"_s + QString::fromLatin1(m_one.infoHash + "0") + tail;
    // 39 real digits and a Z keep the length at 40, so only a check of each digit can refuse it.
    QTest::newRow("letters past f") << u"/req_subBT/info_hash/"_s + QString::fromLatin1(m_one.infoHash.left(39) + "Z") + tail;
    QTest::newRow("empty hash") << u"/req_subBT/info_hash/"_s + tail;
    QTest::newRow("no paging") << u"/req_subBT/info_hash/"_s + QString::fromLatin1(m_one.infoHash);
    QTest::newRow("negative offset") << u"/req_subBT/info_hash/"_s + QString::fromLatin1(m_one.infoHash) + u"/req_num/1/req_offset/-1"_s;
}

void TestServiceListing::badRequests()
{
    QFETCH(QString, path);
    const HttpReply reply = HttpGet(m_service.base() + path);
    QCOMPARE(reply.status, 400L);
    QCOMPARE(MarkerCount(reply.body), 0);
    QCOMPARE(QJsonDocument::fromJson(reply.body).object().value(u"files"_s).toArray().size(), 0);
}

void TestServiceListing::postedTorrentIsStored()
{
    // The service names the file after the upper-case hash. The POST in initTestCase is what
    // created it.
    const QString stored = m_service.dataDir() + u"/torrents/"_s + QString::fromLatin1(m_three.infoHash) + u".torrent"_s;
    QFile f(stored);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), m_three.bytes);
    // Posting it again changes nothing.
    const HttpReply again = HttpPost(m_service.base() + u"/torrents"_s, m_three.bytes, "application/x-bittorrent");
    QCOMPARE(again.status, 200L);
    QCOMPARE(QJsonDocument::fromJson(again.body).object().value(u"info_hash"_s).toString().toLatin1(), m_three.infoHash);
}

void TestServiceListing::postRejects_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("origin");
    QTest::addColumn<long>("status");
    QTest::newRow("not bencode") << QByteArray("hello") << QByteArray() << 400L;
    QTest::newRow("empty") << QByteArray() << QByteArray() << 400L;
    // A valid bencode dictionary that holds only an announce entry.
    QTest::newRow("no info") << QByteArray("d8:announce3:abce") << QByteArray() << 400L;
    QTest::newRow("too large") << QByteArray(9 * 1024 * 1024, 'x') << QByteArray() << 413L;
    // The body is a valid torrent, so the Origin header alone accounts for the 403.
    QTest::newRow("from another web page") << m_one.bytes << QByteArray("http://evil.example") << 403L;
}

void TestServiceListing::postRejects()
{
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, origin);
    QFETCH(long, status);
    // entryList sorts by name, so two equal lists mean that the rejected POST added and removed no
    // file.
    const QStringList before = QDir(m_service.dataDir() + u"/torrents"_s).entryList(QDir::Files);
    const HttpReply reply = origin.isEmpty()
        ? HttpPost(m_service.base() + u"/torrents"_s, body, "application/x-bittorrent")
        : HttpPost(m_service.base() + u"/torrents"_s, body, "application/x-bittorrent", {"Origin: " + origin});
    QCOMPARE(reply.status, status);
    QCOMPARE(QDir(m_service.dataDir() + u"/torrents"_s).entryList(QDir::Files), before);
}

void TestServiceListing::postedMagnetJoinsTheSession_data()
{
    QTest::addColumn<QByteArray>("hash"); // the torrent the body names, upper-case hex
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<long>("status");
    // The SHA-1 of a letter gives 40 hex digits, and a different letter in each row keeps the rows
    // apart: a link taken in one cannot make the hash of another known.
    const auto hashOf = [](const char *seed) {
        return QCryptographicHash::hash(seed, QCryptographicHash::Sha1).toHex().toUpper();
    };
    // The tracker, the peer and the web seed all point at port 1 of the loopback address, so the
    // link names no outside host.
    const QByteArray sources = "&dn=film.mp4&tr=http%3A%2F%2F127.0.0.1%3A1%2Fannounce&x.pe=127.0.0.1:1"
                               "&ws=http%3A%2F%2F127.0.0.1%3A1%2Ffilm.mp4";
    const QByteArray a = hashOf("a");
    // The link carries the hash in lower case while the row expects upper case, so the answer must
    // be normalized.
    QTest::newRow("magnet with its sources") << a << "magnet:?xt=urn:btih:" + a.toLower() + sources << QByteArray() << 200L;
    const QByteArray b = hashOf("b");
    QTest::newRow("upper-case scheme") << b << "MAGNET:?xt=urn:btih:" + b + "&dn=x" << QByteArray() << 200L;
    const QByteArray c = hashOf("c");
    QTest::newRow("from another web page") << c << "magnet:?xt=urn:btih:" + c + sources
                                           << QByteArray("Origin: http://evil.example") << 403L;
    const QByteArray d = hashOf("d");
    QTest::newRow("sent by another site") << d << "magnet:?xt=urn:btih:" + d
                                          << QByteArray("Sec-Fetch-Site: cross-site") << 403L;
    const QByteArray e = hashOf("e");
    QTest::newRow("a bare hash") << e << e << QByteArray() << 400L;
    const QByteArray f = hashOf("f");
    // The hash stands in the display name only. Without an xt parameter the link names no torrent.
    QTest::newRow("no hash in the link") << f << "magnet:?dn=" + f << QByteArray() << 400L;
    const QByteArray g = hashOf("g");
    QTest::newRow("too large") << g << "magnet:?xt=urn:btih:" + g + "&tr=" + QByteArray(70 * 1024, 'x')
                               << QByteArray() << 413L;
}

void TestServiceListing::postedMagnetJoinsTheSession()
{
    QFETCH(QByteArray, hash);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, header);
    QFETCH(long, status);
    const QString url = m_service.base() + u"/Nubix_V2/magnet"_s;
    const HttpReply reply = header.isEmpty() ? HttpPost(url, body, "text/plain")
                                             : HttpPost(url, body, "text/plain", {header});
    QCOMPARE(reply.status, status);
    if (status == 200)
        QCOMPARE(QJsonDocument::fromJson(reply.body).object().value(u"info_hash"_s).toString().toLatin1(), hash);
    // Only a link that was taken is looked for.
    const HttpReply state = HttpGet(m_service.base() + u"/Nubix_V2/stream-status/"_s + QString::fromLatin1(hash) + u"/0"_s);
    QCOMPARE(state.status, 200L);
    // One comparison covers both outcomes: an accepted link must be known to the session, and a
    // refused one must not have been added before the refusal.
    QCOMPARE(QJsonDocument::fromJson(state.body).object().value(u"known"_s).toBool(), status == 200);
}

void TestServiceListing::torrentDroppedWhileRunning()
{
    // Made during the test and not posted, so the service can only learn of it by looking into its
    // folder again.
    const TestTorrent late = MakeTestTorrent(m_dir.path() + u"/late"_s, {{u"late.mp4"_s, 1234}}, false);
    QCOMPARE(HttpGet(listing(late.infoHash)).body, QByteArray(R"({"status":"not_found","files":[]})"));
    // A lookup while the file is still empty must not hide it from later ones.
    QFile f(m_service.dataDir() + u"/torrents/late.torrent"_s);
    // Opening for writing already creates the file with no bytes in it, the state that a lookup
    // during a slow copy would see.
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.flush();
    QCOMPARE(HttpGet(listing(late.infoHash)).body, QByteArray(R"({"status":"not_found","files":[]})"));
    QTest::qWait(20); // a new modification time, also on coarse clocks
    f.write(late.bytes);
    // Closing writes out what QFile still buffers; before that the service could read a file cut
    // short.
    f.close();
    const HttpReply reply = HttpGet(listing(late.infoHash));
    QCOMPARE(FirstIndex(reply.body), QByteArray("0"));
}

// Runs with a QCoreApplication, so no display is needed. The moc output is included below because
// the Q_OBJECT class is defined in this .cpp file.
QTEST_GUILESS_MAIN(TestServiceListing)
#include "tst_servicelisting.moc"
