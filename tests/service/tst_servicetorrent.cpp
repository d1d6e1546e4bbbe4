// SPDX-License-Identifier: GPL-3.0-or-later
// Torrent playback of tarnview-service against tarnview-seed, both on 127.0.0.1: metadata
// by hash from a peer, byte-exact streams with ranges, player pages for torrent files and
// magnet links, the bounded wait for a hash nobody has, and the download cache cap.
#include "seeders.h"
#include "servicefixture.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>
#include <QUrl>

#include <curl/curl.h>
#include <libtorrent/torrent_info.hpp>

#include <thread>

using namespace Qt::StringLiterals;
namespace lt = libtorrent;

namespace {

// Plays torrents through one service and one seeder, both started in initTestCase and shared, and
// compares lists, pages and streams with bytes held in memory. The seeded videos can be read to
// the end; the posted pack has a file list but nobody sending pieces, so its pages work while its
// readers wait. Requests to the shared service change what it knows, which makes the order of the
// tests matter. Tests that stop a service, limit its cache or need other peers start their own.
const QString kPrefix = u"我正在使用播放特权观看："_s;
// The beginning of kPrefix. Titles of working or waiting pages are checked for its absence, so a
// notice with other words after it is caught too.
const QString kMarker = u"我正在使用播放特权"_s;
const QString kNoInfo = u"暂时无法获取播放信息"_s;
constexpr char kNobodyHash[] = "89ABCDEF0123456789ABCDEF0123456789ABCDEF";
// playerPageWaitsForMetadata needs a hash the service has not been asked for; kNobodyHash has been
// through its wait in earlier tests.
constexpr char kNobodyHash2[] = "1111111111222222222233333333334444444444";

// Makes five seconds of H.264 at 25 frames a second with the index at the front of the file. Gives
// false when ffmpeg cannot start, runs over 60 s, crashes or exits with an error.
bool MakeClip(const QString &file)
{
    QProcess ffmpeg;
    ffmpeg.start(u"ffmpeg"_s, {u"-loglevel"_s, u"error"_s, u"-y"_s, u"-f"_s, u"lavfi"_s, u"-i"_s,
                               u"testsrc=duration=5:size=320x240:rate=25"_s, u"-c:v"_s, u"libx264"_s, u"-pix_fmt"_s,
                               u"yuv420p"_s, u"-movflags"_s, u"+faststart"_s, file});
    return ffmpeg.waitForFinished(60000) && ffmpeg.exitStatus() == QProcess::NormalExit && ffmpeg.exitCode() == 0;
}

// A file that cannot be opened reads as empty, so callers check the size or emptiness of the
// result.
QByteArray ReadFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// RFC 4648 base 32 of the 20 hash bytes, as magnet links carry it.
QByteArray Base32(const QByteArray &bytes)
{
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    QByteArray out;
    quint64 buffer = 0;
    int bits = 0;
    for (char c : bytes) {
        // The cast keeps a byte of 0x80 or more from being extended with ones. Used bits are not
        // cleared: they move up, and the mask of 31 ignores them.
        buffer = (buffer << 8) | static_cast<uchar>(c);
        bits += 8;
        // Takes five bits from the top of the unread ones. The bytes FF 00 give 31, 28 and 0,
        // written 74A, with one bit left over.
        while (bits >= 5) {
            out += kAlphabet[(buffer >> (bits - 5)) & 31];
            bits -= 5;
        }
    }
    // Fills a last short group with zero bits. A 20-byte hash is 160 bits, exactly 32 characters,
    // and skips this.
    if (bits > 0)
        out += kAlphabet[(buffer << (5 - bits)) & 31];
    return out;
}

// The player address value for an "other" link: one escape of everything but letters and
// digits over the link (magnet links are ASCII, so the UTF-8 stage changes nothing).
QByteArray EscapeOther(const QByteArray &link)
{
    QByteArray out;
    for (char b : link) {
        // Latin-1 counts bytes such as 0xE9 as letters, so the second test sends them to the
        // escape. The start magnet:? becomes magnet%3A%3F.
        if (QChar::fromLatin1(b).isLetterOrNumber() && static_cast<uchar>(b) < 0x80)
            out += b;
        else if (b == ' ')
            out += '+';
        else
            out += '%' + QByteArray::number(static_cast<uchar>(b), 16).toUpper().rightJustified(2, '0');
    }
    return out;
}

// The lazy match ends at the first closing tag and may span lines; a page without a title gives an
// empty string.
QString TitleOf(const QByteArray &html)
{
    static const QRegularExpression re(u"<title>(.*?)</title>"_s, QRegularExpression::DotMatchesEverythingOption);
    return re.match(QString::fromUtf8(html)).captured(1);
}

// The address the page plays its video from: its script sets it on the video element
// once the service has said how the file plays.
QString VideoSource(const QByteArray &html)
{
    return PageString(html, u"media"_s);
}

QString ScriptString(const QByteArray &html, const QString &name) { return PageString(html, name); }

} // namespace

// Slots run in the order declared. The tests before magnetPlaysLargestVideo leave clip2 alone, so
// the shared service is first asked for it there.
class TestServiceTorrent : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void listsTorrentLearnedFromPeer();
    void streamsByteExact_data();
    void streamsByteExact();
    void streamRefuses_data();
    void streamRefuses();
    void unknownHashAnswersWithinWait();
    void playerPageForTorrentFile_data();
    void playerPageForTorrentFile();
    void playerPageWaitsForMetadata();
    void magnetPlaysLargestVideo_data();
    void magnetPlaysLargestVideo();
    void abandonedReaderStopsWaiting();
    void stopEndsWaitingReaders();
    void cacheCapRemovesLeastRecentlyWatched();
    void seedsNestedFolder();
    void fileListPostedAfterJoining();

private:
    QString base() const { return m_service.base(); }
    // The caller escapes value, which goes into the address as it is. m_code must be set, so this
    // works once initTestCase has read the cookie.
    QString player(const QByteArray &value) const
    {
        return base() + u"/Nubix_V2/Player.Asp?PidCode="_s + QString::fromLatin1(m_code + "&url=" + value);
    }
    // Copies the test's own environment and sets the peers; the cache test adds its cap to the
    // result.
    QProcessEnvironment serviceEnv(int seederPort) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // A dead peer on the same address, listed after the seeder: every configured peer
        // must be tried, not only the last one of an address.
        env.insert(u"TARNVIEW_SERVICE_PEERS"_s, u"127.0.0.1:%1,127.0.0.1:1"_s.arg(seederPort));
        return env;
    }

    // Declared before the seeder and the service, so it is destroyed after them and their files
    // stay in place until they are gone.
    QTemporaryDir m_dir;
    SeedingProcess m_seeder;
    ServiceProcess m_service;
    QByteArray m_code;
    QByteArray m_clip;         // the ffmpeg clip
    QByteArray m_big;          // bytes of big.mp4, many pieces
    // Hashes as hex text, the form the service's addresses take; the base-32 link is made from the
    // raw bytes behind it.
    QByteArray m_clipHash, m_bigHash, m_clip2Hash;
    TestTorrent m_pack;        // held by the service, seeded by nobody
};

// The order matters: the files exist before the seeder is given them, the seeder's port goes into
// the service's environment, and the code from the service's cookie comes before a player page is
// asked for.
void TestServiceTorrent::initTestCase()
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // A skip here skips the whole class, not just one test.
    if (QStandardPaths::findExecutable(u"ffmpeg"_s).isEmpty())
        QSKIP("ffmpeg is needed to make the test video");
    const QString media = m_dir.path() + u"/media"_s;
    QVERIFY(QDir().mkpath(media));
    QVERIFY(MakeClip(media + u"/clip.mp4"_s));
    m_clip = ReadFile(media + u"/clip.mp4"_s);
    QVERIFY(m_clip.size() > 1000);
    // Same video under another name: another torrent, whose metadata the service learns late.
    QVERIFY(WriteFileIn(media + u"/clip2.mp4"_s, m_clip));
    // 3145728 + 12345 = 3158073 bytes, the number the rows of streamsByteExact are built on.
    m_big = PatternBytes(3 * 1024 * 1024 + 12345, 3);
    QVERIFY(WriteFileIn(media + u"/big.mp4"_s, m_big));

    QVERIFY2(m_seeder.start({media + u"/clip.mp4"_s, media + u"/big.mp4"_s, media + u"/clip2.mp4"_s}),
             m_seeder.output.constData());
    // The seeder reports hashes in the order of the files given to start().
    m_clipHash = m_seeder.hashes[0].toLatin1();
    m_bigHash = m_seeder.hashes[1].toLatin1();
    m_clip2Hash = m_seeder.hashes[2].toLatin1();
    // The seeder writes a .torrent beside its file; fileListPostedAfterJoining later posts the one
    // of clip2.
    QVERIFY(QFile::exists(media + u"/clip.mp4.torrent"_s));
    QVERIFY(m_seeder.magnets[0].contains(QString::fromLatin1(m_clipHash.toLower())));

    QVERIFY2(m_service.start(QString(), serviceEnv(m_seeder.port)), m_service.output().constData());
    const HttpReply start = HttpGet(base() + u"/Nubix_V2"_s);
    static const QRegularExpression cookie(u"^DOZUZE=([0-9a-f]+);"_s);
    // Without a match this is empty, which the next check catches.
    m_code = cookie.match(QString::fromLatin1(start.header("set-cookie"))).captured(1).toLatin1();
    QVERIFY(!m_code.isEmpty());

    // A torrent the service holds but nobody seeds: a text file larger than the videos,
    // pads between the files.
    m_pack = MakeTestTorrent(m_dir.path() + u"/pack"_s,
                             {{u"Pack/readme.txt"_s, 900000}, {u"Pack/small.mkv"_s, 40000}, {u"Pack/main.mp4"_s, 300000},
                              {u"Pack/notes.nfo"_s, 100}},
                             true);
    // With the file list posted, pages of the pack need no peer.
    QCOMPARE(HttpPost(base() + u"/torrents"_s, m_pack.bytes, "application/x-bittorrent").status, 200L);
}

void TestServiceTorrent::cleanupTestCase()
{
    // Qt Test also comes here when initTestCase was skipped or failed, possibly before the service
    // had a port.
    if (m_service.port() != 0)
        QVERIFY(m_service.stop());
}

// The service starts with the bare hash and a peer's address; the list request itself makes it
// fetch the metadata, and the answer waits for that.
void TestServiceTorrent::listsTorrentLearnedFromPeer()
{
    const HttpReply reply = HttpGet(base() + u"/req_subBT/info_hash/%1/req_num/1000/req_offset/0"_s.arg(QString::fromLatin1(m_clipHash)));
    QCOMPARE(reply.status, 200L);
    // Compared as text, spaces included, not as parsed JSON.
    QVERIFY2(reply.body.contains("{\"index\": 0, \"path\": \"clip.mp4\", \"size\": " + QByteArray::number(m_clip.size()) + "}"),
             reply.body.constData());
    // The metadata is kept for the next start.
    const QByteArray stored = ReadFile(m_service.dataDir() + u"/torrents/"_s + QString::fromLatin1(m_clipHash) + u".torrent"_s);
    QVERIFY(!stored.isEmpty());
}

// first and last are the inclusive bounds the answer must have, after the service has cut the
// request to the file.
void TestServiceTorrent::streamsByteExact_data()
{
    QTest::addColumn<bool>("big");
    QTest::addColumn<QByteArray>("range");
    QTest::addColumn<long>("status");
    QTest::addColumn<qint64>("first");
    QTest::addColumn<qint64>("last"); // -1: to the end

    QTest::newRow("clip whole") << false << QByteArray() << 200L << 0LL << -1LL;
    // Needs a clip of more than 17000 bytes. The range crosses offset 16384, the boundary when
    // pieces are 16 KiB.
    QTest::newRow("clip across the first piece boundary") << false << QByteArray("bytes=16000-17000") << 206L << 16000LL << 17000LL;
    QTest::newRow("big whole") << true << QByteArray() << 200L << 0LL << -1LL;
    QTest::newRow("big first byte") << true << QByteArray("bytes=0-0") << 206L << 0LL << 0LL;
    QTest::newRow("big last byte") << true << QByteArray("bytes=3158072-3158072") << 206L << 3158072LL << 3158072LL;
    QTest::newRow("big a-b over several pieces") << true << QByteArray("bytes=100000-1300000") << 206L << 100000LL << 1300000LL;
    QTest::newRow("big open-ended") << true << QByteArray("bytes=3000000-") << 206L << 3000000LL << -1LL;
    // The last 70000 bytes: from 3158073 - 70000 = 3088073 up to 3158072.
    QTest::newRow("big suffix") << true << QByteArray("bytes=-70000") << 206L << 3158073LL - 70000 << -1LL;
    // The end is cut to 3158072, which leaves 73 bytes.
    QTest::newRow("big b past the end") << true << QByteArray("bytes=3158000-9999999") << 206L << 3158000LL << -1LL;
    // Starts one past the last offset, 3158072, so there is no byte to serve; first and last are
    // not looked at.
    QTest::newRow("big past the end") << true << QByteArray("bytes=3158073-") << 416L << 0LL << 0LL;
}

void TestServiceTorrent::streamsByteExact()
{
    QFETCH(bool, big);
    QFETCH(QByteArray, range);
    QFETCH(long, status);
    QFETCH(qint64, first);
    QFETCH(qint64, last);
    const QByteArray &file = big ? m_big : m_clip;
    QCOMPARE(m_big.size(), 3158073); // the table's numbers assume this size
    // Turns the mark for the end into the last offset, so that the length below is last - first +
    // 1.
    if (last < 0)
        last = file.size() - 1;

    QList<QByteArray> headers;
    if (!range.isEmpty())
        headers << "Range: " + range;
    const QByteArray hash = big ? m_bigHash : m_clipHash;
    const HttpReply reply = HttpGet(base() + u"/Nubix_V2/stream/%1/0"_s.arg(QString::fromLatin1(hash)), headers);
    QVERIFY(reply.ok);
    QCOMPARE(reply.status, status);
    // The refusal names the file's size in place of a range, and there are no film bytes to
    // compare.
    if (status == 416) {
        QCOMPARE(reply.header("content-range"), "bytes */" + QByteArray::number(file.size()));
        return;
    }
    QCOMPARE(reply.header("accept-ranges"), QByteArray("bytes"));
    QCOMPARE(reply.header("content-type"), QByteArray("video/mp4"));
    if (status == 206)
        QCOMPARE(reply.header("content-range"),
                 "bytes " + QByteArray::number(first) + "-" + QByteArray::number(last) + "/" + QByteArray::number(file.size()));
    QCOMPARE(reply.body.size(), last - first + 1);
    QVERIFY(reply.body == file.mid(first, last - first + 1));
}

// Rows can use m_clipHash because Qt Test calls this after initTestCase.
void TestServiceTorrent::streamRefuses_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<long>("status");
    // The clip's torrent has one file, index 0.
    QTest::newRow("index past the files") << u"/Nubix_V2/stream/%1/1"_s.arg(QString::fromLatin1(m_clipHash)) << 404L;
    QTest::newRow("not a hash") << u"/Nubix_V2/stream/XYZ/0"_s << 400L;
    QTest::newRow("no index") << u"/Nubix_V2/stream/%1/"_s.arg(QString::fromLatin1(m_clipHash)) << 400L;
    // Only digits name a file: nothing after them is read past or resolved.
    QTest::newRow("dot segments after the index") << u"/Nubix_V2/stream/%1/0/../1"_s.arg(QString::fromLatin1(m_clipHash))
                                                   << 400L;
    // A single arg() fills %1, the lowest marker, and leaves %2F as text; a second call would
    // replace the %2.
    QTest::newRow("encoded dot segments") << u"/Nubix_V2/stream/%1/0%2F..%2F1"_s.arg(QString::fromLatin1(m_clipHash))
                                           << 400L;
    QTest::newRow("sign before the index") << u"/Nubix_V2/stream/%1/+0"_s.arg(QString::fromLatin1(m_clipHash)) << 400L;
    QTest::newRow("text after the index") << u"/Nubix_V2/stream/%1/0x"_s.arg(QString::fromLatin1(m_clipHash)) << 400L;
    // The empty path tells streamRefuses to look up a pad file's index in the pack.
    QTest::newRow("pad file") << QString() << 404L;
    QTest::newRow("hash nobody has") << u"/Nubix_V2/stream/%1/0"_s.arg(QString::fromLatin1(kNobodyHash)) << 404L;
}

void TestServiceTorrent::streamRefuses()
{
    QFETCH(QString, path);
    QFETCH(long, status);
    if (path.isEmpty()) {
        for (const auto &f : m_pack.files) {
            if (f.pad) {
                path = u"/Nubix_V2/stream/%1/%2"_s.arg(QString::fromLatin1(m_pack.infoHash)).arg(f.index);
                break;
            }
        }
        // A pack without pads fails here instead of asking for the bare base address.
        QVERIFY(!path.isEmpty());
    }
    QCOMPARE(HttpGet(base() + path).status, status);
}

void TestServiceTorrent::unknownHashAnswersWithinWait()
{
    // The fixture sets a two-second wait for metadata.
    QElapsedTimer timer;
    timer.start();
    // streamRefuses has asked for this hash already, so the wait has to run again for a repeated
    // request.
    const HttpReply reply = HttpGet(base() + u"/req_subBT/info_hash/%1/req_num/1000/req_offset/0"_s.arg(QString::fromLatin1(kNobodyHash).toLower()));
    const qint64 elapsed = timer.elapsed();
    QCOMPARE(reply.status, 200L);
    QCOMPARE(reply.body, QByteArray(R"({"status":"not_found","files":[]})"));
    // An answer before 1.5 s would mean that the service did not wait; the upper limit leaves room
    // for a slow machine.
    QVERIFY2(elapsed >= 1500 && elapsed < 10000, QByteArray::number(elapsed).constData());
}

void TestServiceTorrent::playerPageForTorrentFile_data()
{
    QTest::addColumn<QString>("which"); // a file of the pack by name, or a special case
    QTest::addColumn<bool>("playable");
    QTest::newRow("video of the pack") << u"Pack/main.mp4"_s << true;
    QTest::newRow("second video of the pack") << u"Pack/small.mkv"_s << true;
    QTest::newRow("text file") << u"Pack/readme.txt"_s << false;
    QTest::newRow("pad file") << u"<pad>"_s << false;
    QTest::newRow("index past the files") << u"<past>"_s << false;
}

// An unplayable file is still answered with 200; the notice in the title and the absence of a
// video element are what tell it apart.
void TestServiceTorrent::playerPageForTorrentFile()
{
    QFETCH(QString, which);
    QFETCH(bool, playable);
    int index = -1;
    for (const auto &f : m_pack.files) {
        if ((which == u"<pad>"_s && f.pad) || f.path == which) {
            index = f.index;
            break;
        }
    }
    // The list includes pads, so its size is the first index past the end.
    if (which == u"<past>"_s)
        index = static_cast<int>(m_pack.files.size());
    QVERIFY(index >= 0);

    const HttpReply reply = HttpGet(player("bt://" + m_pack.infoHash + "/" + QByteArray::number(index)));
    QCOMPARE(reply.status, 200L);
    if (!playable) {
        QCOMPARE(TitleOf(reply.body), kPrefix + kNoInfo);
        QVERIFY(!reply.body.contains("<video"));
        return;
    }
    QVERIFY(!TitleOf(reply.body).contains(kMarker));
    QCOMPARE(VideoSource(reply.body), u"/Nubix_V2/stream/%1/%2"_s.arg(QString::fromLatin1(m_pack.infoHash)).arg(index));
    // The page shows the last part of the path: main.mp4 for Pack/main.mp4.
    QCOMPARE(ScriptString(reply.body, u"name"_s), which.section(u'/', -1));
    QCOMPARE(ScriptString(reply.body, u"statusUrl"_s), u"/Nubix_V2/stream-status/%1/%2"_s.arg(QString::fromLatin1(m_pack.infoHash)).arg(index));
}

void TestServiceTorrent::playerPageWaitsForMetadata()
{
    // Nobody has this torrent: the page waits, then gives up with the no-information title.
    const HttpReply waiting = HttpGet(player(QByteArray("bt://") + kNobodyHash2 + "/0"));
    QCOMPARE(waiting.status, 200L);
    QVERIFY(!TitleOf(waiting.body).contains(kMarker));
    QVERIFY(!waiting.body.contains("<video"));
    const QString statusUrl = ScriptString(waiting.body, u"statusUrl"_s);
    QCOMPARE(statusUrl, u"/Nubix_V2/stream-status/%1/0"_s.arg(QString::fromLatin1(kNobodyHash2)));
    // The failure appears once the service's wait for metadata runs out, after which the same
    // address must give the notice.
    QTRY_VERIFY_WITH_TIMEOUT(QJsonDocument::fromJson(HttpGet(base() + statusUrl).body).object().value(u"failed"_s).toBool(), 10000);
    QCOMPARE(TitleOf(HttpGet(player(QByteArray("bt://") + kNobodyHash2 + "/0")).body), kPrefix + kNoInfo);
}

void TestServiceTorrent::magnetPlaysLargestVideo_data()
{
    QTest::addColumn<int>("which"); // 0: clip2 from the seeder (metadata learned late), 1: the pack
    QTest::addColumn<bool>("base32");
    QTest::newRow("seeded, base-32 hash") << 0 << true;
    QTest::newRow("held, base-32 hash") << 1 << true;
    QTest::newRow("held, hex hash") << 1 << false;
}

// Base-32 and hex links must lead to the same addresses, which carry the hash in hex. The page is
// asked for again once the metadata is there, as a browser's reload would do.
void TestServiceTorrent::magnetPlaysLargestVideo()
{
    QFETCH(int, which);
    QFETCH(bool, base32);
    const QByteArray hash = which == 0 ? m_clip2Hash : m_pack.infoHash;
    const QByteArray btih = base32 ? Base32(QByteArray::fromHex(hash)) : hash.toLower();
    const QByteArray magnet = "magnet:?xt=urn:btih:" + btih + "&dn=" + (which == 0 ? "clip2.mp4" : "Pack");
    const QString address = player(EscapeOther(magnet));

    HttpReply reply = HttpGet(address);
    QCOMPARE(reply.status, 200L);
    // Either page may come first, depending on how soon the metadata arrives.
    if (!reply.body.contains("<video")) {
        // Metadata still on its way: the page polls and reloads once it is there.
        const QString statusUrl = ScriptString(reply.body, u"statusUrl"_s);
        QVERIFY2(statusUrl.startsWith(u"/Nubix_V2/stream-status/"_s + QString::fromLatin1(hash)), reply.body.constData());
        QTRY_VERIFY_WITH_TIMEOUT(QJsonDocument::fromJson(HttpGet(base() + statusUrl).body).object().value(u"metadata"_s).toBool(), 15000);
        reply = HttpGet(address);
    }
    int expected = 0;
    // In the pack readme.txt is larger, 900000 bytes, but is no video; main.mp4 with 300000 beats
    // small.mkv with 40000.
    if (which == 1) {
        for (const auto &f : m_pack.files) {
            if (f.path == u"Pack/main.mp4"_s)
                expected = f.index;
        }
    }
    QCOMPARE(VideoSource(reply.body), u"/Nubix_V2/stream/%1/%2"_s.arg(QString::fromLatin1(hash)).arg(expected));
    // A read of the pack would wait, as nobody sends its pieces.
    if (which == 0) {
        const HttpReply stream = HttpGet(base() + VideoSource(reply.body));
        QVERIFY(stream.body == m_clip);
    }
}

void TestServiceTorrent::abandonedReaderStopsWaiting()
{
    // Nobody sends the pack's pieces: the reader waits until its browser hangs up.
    int mainIndex = 0;
    for (const auto &f : m_pack.files) {
        if (f.path == u"Pack/main.mp4"_s)
            mainIndex = f.index;
    }
    const QString statusUrl = base() + u"/Nubix_V2/stream-status/%1/%2"_s.arg(QString::fromLatin1(m_pack.infoHash)).arg(mainIndex);
    // A status without the field gives -1, so a failed request is not taken for zero readers.
    auto readers = [&] { return QJsonDocument::fromJson(HttpGet(statusUrl).body).object().value(u"readers"_s).toInt(-1); };
    // The client hangs up after 20 s, well before the service's own stall wait (30 s) would end
    // the reader: a reader gone before that is gone because its client went.
    std::thread reader([&] {
        HttpGet(base() + u"/Nubix_V2/stream/%1/%2"_s.arg(QString::fromLatin1(m_pack.infoHash)).arg(mainIndex), {}, -1, 20000);
    });
    // Must succeed while the client is still connected, hence a limit below its 20 s.
    QTRY_COMPARE_WITH_TIMEOUT(readers(), 1, 15000);
    reader.join();
    // At the latest about 28 s after the request, still before the 30 s at which the service would
    // end the reader itself.
    QTRY_COMPARE_WITH_TIMEOUT(readers(), 0, 8000);
}

void TestServiceTorrent::stopEndsWaitingReaders()
{
    // A reader waits for pieces nobody sends; SIGTERM must still end the service at once.
    ServiceProcess service;
    // A service of its own, since this test ends it; the shared one runs on until cleanupTestCase.
    QVERIFY(service.start(QString(), serviceEnv(m_seeder.port)));
    QCOMPARE(HttpPost(service.base() + u"/torrents"_s, m_pack.bytes, "application/x-bittorrent").status, 200L);
    int mainIndex = 0;
    for (const auto &f : m_pack.files) {
        if (f.path == u"Pack/main.mp4"_s)
            mainIndex = f.index;
    }
    HttpReply waited;
    std::thread reader([&] {
        waited = HttpGet(service.base() + u"/Nubix_V2/stream/%1/%2"_s.arg(QString::fromLatin1(m_pack.infoHash)).arg(mainIndex));
    });
    const QString statusUrl =
        service.base() + u"/Nubix_V2/stream-status/%1/%2"_s.arg(QString::fromLatin1(m_pack.infoHash)).arg(mainIndex);
    // The signal must meet a reader that is already waiting, so the test holds back until the
    // service counts one.
    QTRY_COMPARE_WITH_TIMEOUT(QJsonDocument::fromJson(HttpGet(statusUrl).body).object().value(u"readers"_s).toInt(-1), 1,
                              30000);
    // stop() is false when SIGTERM does not end the service within 10 s; the reader itself
    // would wait 30 s for data.
    const bool clean = service.stop();
    // The thread writes waited, so it has to end before the body is checked.
    reader.join();
    QVERIFY(clean);
    // No piece ever came, so the client got no byte of film.
    QVERIFY(waited.body.isEmpty());
}

// Each film of 11 MiB fits under the cap alone, the two together do not. Reading a whole, then b,
// makes a the older one.
void TestServiceTorrent::cacheCapRemovesLeastRecentlyWatched()
{
    const QString media = m_dir.path() + u"/cache-media"_s;
    QVERIFY(QDir().mkpath(media));
    const QByteArray a = PatternBytes(11 * 1024 * 1024, 21);
    const QByteArray b = PatternBytes(11 * 1024 * 1024, 22);
    QVERIFY(WriteFileIn(media + u"/a.mp4"_s, a));
    QVERIFY(WriteFileIn(media + u"/b.mp4"_s, b));
    SeedingProcess seeder;
    QVERIFY(seeder.start({media + u"/a.mp4"_s, media + u"/b.mp4"_s}));

    QProcessEnvironment env = serviceEnv(seeder.port);
    env.insert(u"TARNVIEW_SERVICE_CACHE_MB"_s, u"16"_s);
    ServiceProcess service;
    QVERIFY(service.start(QString(), env));
    const QString cache = service.dataDir() + u"/cache/"_s;
    QVERIFY(HttpGet(service.base() + u"/Nubix_V2/stream/%1/0"_s.arg(seeder.hashes[0])).body == a);
    QTest::qWait(1100); // a later "last watched" stamp for b on any clock
    QVERIFY(HttpGet(service.base() + u"/Nubix_V2/stream/%1/0"_s.arg(seeder.hashes[1])).body == b);
    // 22 MiB against a 16 MiB cap: the torrent watched longest ago goes.
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(cache + seeder.hashes[0] + u"/a.mp4"_s), 25000);
    // Shows that the service removes one torrent and not the whole cache.
    QVERIFY(QFileInfo::exists(cache + seeder.hashes[1] + u"/b.mp4"_s));
    QVERIFY(service.stop());
}

void TestServiceTorrent::seedsNestedFolder()
{
    // A folder with nested sub-folders and non-ASCII names becomes one multi-file torrent.
    const QString root = m_dir.path() + u"/folder-media/电影 合集"_s;
    const QList<QPair<QString, QByteArray>> files = {
        {u"第一集.mp4"_s, PatternBytes(200000, 31)},
        {u"花絮/幕后 1.mkv"_s, PatternBytes(70000, 32)},
        {u"花絮/字幕/中文.srt"_s, QByteArray("1\n00:00:01,000 --> 00:00:02,000\n你好\n")},
    };
    for (const auto &[path, bytes] : files) {
        QVERIFY(QDir().mkpath(QFileInfo(root + u'/' + path).path()));
        QVERIFY(WriteFileIn(root + u'/' + path, bytes));
    }
    SeedingProcess seeder;
    // The trailing slash does not change the name: the .torrent is written beside the folder and
    // called after it.
    QVERIFY2(seeder.start({root + u'/'}), seeder.output.constData());
    QVERIFY(QFile::exists(m_dir.path() + u"/folder-media/电影 合集.torrent"_s));

    ServiceProcess service;
    QVERIFY(service.start(QString(), serviceEnv(seeder.port)));
    const QString hash = seeder.hashes[0];
    const HttpReply listing = HttpGet(service.base() + u"/req_subBT/info_hash/%1/req_num/1000/req_offset/0"_s.arg(hash));
    const QJsonObject answer = QJsonDocument::fromJson(listing.body).object();
    QCOMPARE(answer.value(u"name"_s).toString(), u"电影 合集"_s);
    // The listing offers the videos, the larger first; every file streams by its index.
    QStringList listed;
    for (const QJsonValue &entry : answer.value(u"files"_s).toArray())
        listed << entry.toObject().value(u"path"_s).toString();
    // The subtitle file is left out of the list, though its stream is compared below.
    QCOMPARE(listed, (QStringList{u"电影 合集/第一集.mp4"_s, u"电影 合集/花絮/幕后 1.mkv"_s}));
    // The indexes are read from the .torrent itself, since pads take an index too and the files
    // need not be in the order written above.
    const lt::torrent_info info((m_dir.path() + u"/folder-media/电影 合集.torrent"_s).toStdString());
    QMap<QString, int> indexOf;
    for (const lt::file_index_t i : info.files().file_range()) {
        if (!info.files().pad_file_at(i))
            indexOf[QString::fromStdString(info.files().file_path(i))] = static_cast<int>(i);
    }
    QCOMPARE(indexOf.size(), files.size());
    for (const auto &[path, bytes] : files) {
        // Paths in a multi-file torrent begin with the torrent's name, here the folder's.
        const QString inTorrent = u"电影 合集/"_s + path;
        QVERIFY2(indexOf.contains(inTorrent), qPrintable(inTorrent));
        const HttpReply stream = HttpGet(service.base() + u"/Nubix_V2/stream/%1/%2"_s.arg(hash).arg(indexOf[inTorrent]));
        QCOMPARE(stream.status, 200L);
        QVERIFY2(stream.body == bytes, qPrintable(inTorrent));
    }
    QVERIFY(service.stop());
}


// A torrent that joined the session by its hash alone, with nobody to ask for its file list:
// the .torrent posted afterwards gives the library its metadata, and the film then streams
// from a peer named later.
void TestServiceTorrent::fileListPostedAfterJoining()
{
    // Started without serviceEnv(), so the test names no peer and the seeder is not asked for the
    // file list.
    ServiceProcess service;
    QVERIFY2(service.start(QString(), QProcessEnvironment::systemEnvironment()), service.output().constData());
    const QString hash = QString::fromLatin1(m_clip2Hash);
    const auto state = [&] {
        return QJsonDocument::fromJson(HttpGet(service.base() + u"/Nubix_V2/stream-status/%1/0"_s.arg(hash)).body).object();
    };
    // The link gives the hash alone: the torrent becomes known while its metadata stays missing.
    QCOMPARE(HttpPost(service.base() + u"/Nubix_V2/magnet"_s, "magnet:?xt=urn:btih:" + m_clip2Hash, "text/plain").status,
             200L);
    QCOMPARE(state().value(u"known"_s).toBool(), true);
    QCOMPARE(state().value(u"metadata"_s).toBool(), false);

    const QByteArray file = ReadFile(m_dir.path() + u"/media/clip2.mp4.torrent"_s);
    QVERIFY(!file.isEmpty());
    QCOMPARE(HttpPost(service.base() + u"/torrents"_s, file, "application/x-bittorrent").status, 200L);
    QTRY_VERIFY_WITH_TIMEOUT(state().value(u"metadata"_s).toBool(), 30000);
    QCOMPARE(state().value(u"size"_s).toInteger(), m_clip.size());

    // The same hash again, now with a peer: the link adds a source to the torrent that is already
    // there.
    const QByteArray seeder = "magnet:?xt=urn:btih:" + m_clip2Hash + "&x.pe=127.0.0.1:" + QByteArray::number(m_seeder.port);
    QCOMPARE(HttpPost(service.base() + u"/Nubix_V2/magnet"_s, seeder, "text/plain").status, 200L);
    const HttpReply reply = HttpGet(service.base() + u"/Nubix_V2/stream/%1/0"_s.arg(hash));
    QCOMPARE(reply.status, 200L);
    QVERIFY(reply.body == m_clip);
    QVERIFY(service.stop());
}

// A core application without a display is enough for the child processes and the polls.
QTEST_GUILESS_MAIN(TestServiceTorrent)
#include "tst_servicetorrent.moc"
