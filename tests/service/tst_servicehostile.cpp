// SPDX-License-Identifier: GPL-3.0-or-later
// Sources made to turn the service against its user: files that name other addresses,
// redirects to addresses only this machine sees, files that would keep the converter busy
// without end. A canary listens on a port no link names; it must never be reached.
#include "servicefixture.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>
#include <QUrl>

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

using namespace Qt::StringLiterals;

namespace {

// A TCP port on 127.0.0.1 that counts every connection made to it.
class Canary {
public:
    Canary()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(a);
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || ::listen(m_fd, 64) != 0
            || ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&a), &length) != 0)
            return;
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] {
            while (!m_stop) {
                pollfd p{m_fd, POLLIN, 0};
                if (::poll(&p, 1, 50) > 0) {
                    const int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
                    if (client >= 0) {
                        ++m_connections;
                        ::close(client);
                    }
                }
            }
        });
    }
    ~Canary()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int port() const { return m_port; }
    int connections() const { return m_connections; }

private:
    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    std::thread m_thread;
};

// The service's children of one kind ("tarnview-mediap" for the probe, "ffmpeg").
QList<qint64> ChildPids(qint64 parent, const QByteArray &name)
{
    QList<qint64> pids;
    const QStringList entries = QDir(u"/proc"_s).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        QFile stat(u"/proc/"_s + entry + u"/stat"_s);
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        const qsizetype open = text.indexOf('(');
        const qsizetype close = text.lastIndexOf(')');
        if (open < 0 || close < open)
            continue;
        const QList<QByteArray> rest = text.mid(close + 2).split(' ');
        if (rest.size() > 1 && rest.at(1).toLongLong() == parent && text.mid(open + 1, close - open - 1) == name)
            pids << entry.toLongLong();
    }
    std::sort(pids.begin(), pids.end());
    return pids;
}

int ChildrenNamed(qint64 parent, const QByteArray &name)
{
    return static_cast<int>(ChildPids(parent, name).size());
}

bool WaitFor(const std::function<bool()> &condition, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(50);
    }
    return true;
}

QByteArray ReadFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

class TestServiceHostile : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void hostileSources_data();
    void hostileSources();
    void turnsIntoAPlaylistLater();
    void manyAudioTracks();
    void fullCapRefusesAnotherPlayer();
    void playersOfOneFilmShareItsConversion_data();
    void playersOfOneFilmShareItsConversion();
    void probesEndWithTheirAsker();
    void longLineSidecars();

private:
    // The page's request for a plan of the web source `url`.
    QByteArray planBody(const QString &url, const QString &name) const;
    QJsonObject plan(const QString &url, const QString &name, HttpReply *reply = nullptr, long timeoutMs = 60000);
    void serveFile(const QString &path, const QByteArray &bytes, const char *type);

    ServiceProcess m_service;
    UpstreamServer m_upstream;
    Canary m_canary;
    QByteArray m_code;
    QTemporaryDir m_files;
    QByteArray m_film; // a small H.264 MP4
    QByteArray m_sharedFilm; // four minutes of MPEG-4 Part 2, made when first needed
    std::mutex m_mutex; // the upstream's thread reads these
    QHash<QString, QString> m_redirects;
    QHash<QString, QPair<QByteArray, QByteArray>> m_bodies; // body, type
};

void TestServiceHostile::initTestCase()
{
    QVERIFY(m_canary.port() > 0);
    QVERIFY(m_files.isValid());
    const QString film = m_files.filePath(u"film.mp4"_s);
    QVERIFY(MakeTestVideo(film, u"testsrc=duration=2:size=160x120:rate=25"_s));
    m_film = ReadFile(film);
    QVERIFY(!m_film.isEmpty());
    QVERIFY(m_service.start());
    m_code = IssuedPlayerCode(m_service);
    QVERIFY(!m_code.isEmpty());

    // Every hostile path answers what its row asks; the rest of the upstream is set up by the
    // tests that need it.
    m_upstream.server().Get(R"(/hostile/.*)", [this](const httplib::Request &req, httplib::Response &res) {
        const QString key = QString::fromStdString(req.path);
        std::lock_guard lock(m_mutex);
        if (m_redirects.contains(key)) {
            res.status = 302;
            res.set_header("Location", m_redirects.value(key).toStdString());
            return;
        }
        if (!m_bodies.contains(key)) {
            res.status = 404;
            return;
        }
        const auto &[body, type] = m_bodies.value(key);
        res.set_content(body.toStdString(), type.toStdString());
    });
    QVERIFY(m_upstream.start());
}

void TestServiceHostile::serveFile(const QString &path, const QByteArray &bytes, const char *type)
{
    std::lock_guard lock(m_mutex);
    m_bodies.insert(path, {bytes, QByteArray(type)});
}

QByteArray TestServiceHostile::planBody(const QString &url, const QString &name) const
{
    const QByteArray media = "/Nubix_V2/media?src=" + QUrl::toPercentEncoding(url);
    return "code=" + m_code + "&media=" + QUrl::toPercentEncoding(QString::fromLatin1(media)) + "&name="
        + QUrl::toPercentEncoding(name);
}

QJsonObject TestServiceHostile::plan(const QString &url, const QString &name, HttpReply *out, long timeoutMs)
{
    const HttpReply reply = HttpPost(m_service.base() + u"/Nubix_V2/playback"_s, planBody(url, name),
                                     "application/x-www-form-urlencoded", {}, timeoutMs);
    if (out)
        *out = reply;
    return QJsonDocument::fromJson(reply.body).object();
}

void TestServiceHostile::hostileSources_data()
{
    QTest::addColumn<QString>("path");     // asked for on the upstream server
    QTest::addColumn<QByteArray>("body");  // what it serves there ("CANARY" stands for the canary's port)
    QTest::addColumn<QByteArray>("type");
    QTest::addColumn<QString>("redirect"); // instead: where it redirects to
    QTest::addColumn<QString>("reason");   // the plan's code for why it does not play; empty: the film plays
    QTest::addColumn<bool>("subtitles");   // whether a subtitle track comes with it

    const QByteArray hls = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:2\n"
                           "#EXT-X-MAP:URI=\"http://127.0.0.1:CANARY/map.mp4\"\n"
                           "#EXT-X-KEY:METHOD=AES-128,URI=\"http://127.0.0.1:CANARY/key\"\n"
                           "#EXTINF:2.0,\nhttp://127.0.0.1:CANARY/segment0.ts\n"
                           "#EXTINF:2.0,\nhttp://127.0.0.1:CANARY/segment1.ts\n#EXT-X-ENDLIST\n";
    const QByteArray master = "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=100000\nhttp://127.0.0.1:CANARY/v.m3u8\n";
    const QByteArray dash = "<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"static\" "
                            "mediaPresentationDuration=\"PT4S\" minBufferTime=\"PT1S\" "
                            "profiles=\"urn:mpeg:dash:profile:isoff-on-demand:2011\"><Period>"
                            "<BaseURL>http://127.0.0.1:CANARY/</BaseURL><AdaptationSet mimeType=\"video/mp4\">"
                            "<Representation id=\"1\" bandwidth=\"100000\" codecs=\"avc1.64000d\" width=\"160\" "
                            "height=\"120\"><BaseURL>film.mp4</BaseURL></Representation></AdaptationSet></Period></MPD>\n";
    const QByteArray concat = "ffconcat version 1.0\nfile 'http://127.0.0.1:CANARY/part1.mp4'\n";
    const QString playlist = u"playlist"_s;
    const QString unreadable = u"refused"_s; // the way there is closed to the service

    QTest::newRow("HLS playlist: segments, key, map") << u"/hostile/hls/film.m3u8"_s << hls
                                                      << QByteArray("application/vnd.apple.mpegurl") << QString()
                                                      << playlist << false;
    QTest::newRow("HLS master playlist") << u"/hostile/master/film.m3u8"_s << master
                                         << QByteArray("application/x-mpegurl") << QString() << playlist << false;
    QTest::newRow("HLS playlist named and typed as a video")
        << u"/hostile/disguised/film.mkv"_s << hls << QByteArray("video/x-matroska") << QString() << playlist << false;
    QTest::newRow("HLS playlist as an MP4 with a byte-order mark")
        << u"/hostile/bom/film.mp4"_s << "\xEF\xBB\xBF" + hls << QByteArray("video/mp4") << QString() << playlist << false;
    QTest::newRow("DASH manifest") << u"/hostile/dash/film.mpd"_s << dash << QByteArray("application/dash+xml")
                                   << QString() << playlist << false;
    QTest::newRow("DASH manifest named as a video") << u"/hostile/dashmp4/film.mp4"_s << dash << QByteArray("video/mp4")
                                                    << QString() << playlist << false;
    QTest::newRow("concatenation list named as a video")
        << u"/hostile/concat/film.mp4"_s << concat << QByteArray("video/mp4") << QString() << playlist << false;
    QTest::newRow("media link redirecting to another local port")
        << u"/hostile/redirect/film.mp4"_s << QByteArray() << QByteArray() << u"http://127.0.0.1:CANARY/film.mp4"_s
        << unreadable << false;
    QTest::newRow("redirect to a name for loopback")
        << u"/hostile/localhost/film.mp4"_s << QByteArray() << QByteArray() << u"http://localhost:CANARY/film.mp4"_s
        << unreadable << false;
    QTest::newRow("redirect to loopback written as one number")
        << u"/hostile/hex/film.mp4"_s << QByteArray() << QByteArray() << u"http://0x7f000001:CANARY/film.mp4"_s
        << unreadable << false;
    QTest::newRow("redirect to loopback written short")
        << u"/hostile/short/film.mp4"_s << QByteArray() << QByteArray() << u"http://127.1:CANARY/film.mp4"_s
        << unreadable << false;
    QTest::newRow("redirect to loopback as IPv4-mapped IPv6")
        << u"/hostile/mapped/film.mp4"_s << QByteArray() << QByteArray() << u"http://[::ffff:127.0.0.1]:CANARY/film.mp4"_s
        << unreadable << false;
    // The film itself plays; its subtitle file leads elsewhere and is left out.
    QTest::newRow("subtitle file redirecting to another local port")
        << u"/hostile/sidecar/film.mp4"_s << QByteArray("film") << QByteArray("video/mp4") << QString() << QString()
        << false;
    QTest::newRow("control: a subtitle file of its own") << u"/hostile/ownsidecar/film.mp4"_s << QByteArray("film")
                                                         << QByteArray("video/mp4") << QString() << QString() << true;
}

void TestServiceHostile::hostileSources()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, type);
    QFETCH(QString, redirect);
    QFETCH(QString, reason);
    QFETCH(bool, subtitles);
    const QByteArray canary = QByteArray::number(m_canary.port());
    if (body == "film")
        body = m_film;
    body.replace("CANARY", canary);
    const QString base = path.left(path.lastIndexOf(u'/'));
    const QByteArray srt = "1\n00:00:00,000 --> 00:00:01,500\nhello\n\n";
    if (!redirect.isEmpty()) {
        std::lock_guard lock(m_mutex);
        m_redirects.insert(path, QString(redirect).replace(u"CANARY"_s, QString::fromLatin1(canary)));
    } else {
        serveFile(path, body, type.constData());
    }
    if (path.contains(u"/sidecar/"_s)) {
        std::lock_guard lock(m_mutex);
        m_redirects.insert(base + u"/film.srt"_s, u"http://127.0.0.1:%1/secret.srt"_s.arg(m_canary.port()));
    }
    if (path.contains(u"/ownsidecar/"_s))
        serveFile(base + u"/film.srt"_s, srt, "application/x-subrip");

    const int reachedBefore = m_canary.connections();
    HttpReply reply;
    const QJsonObject answer = plan(m_upstream.url(path), path.mid(path.lastIndexOf(u'/') + 1), &reply);
    QVERIFY2(reply.ok, reply.body.constData());
    if (reason.isEmpty()) {
        QVERIFY2(answer.value(u"delivery"_s).toString() != u"none"_s, reply.body.constData());
        const QJsonArray tracks = answer.value(u"subtitles"_s).toArray();
        QCOMPARE(!tracks.isEmpty(), subtitles);
    } else {
        QCOMPARE(answer.value(u"delivery"_s).toString(), u"none"_s);
        QVERIFY2(answer.value(u"reason"_s).toString() == reason, reply.body.constData());
    }
    // The media proxy on its own does not follow the link's lead either.
    if (!redirect.isEmpty()) {
        const HttpReply proxied = HttpGet(m_service.base() + u"/Nubix_V2/media?src="_s
                                          + QString::fromLatin1(QUrl::toPercentEncoding(m_upstream.url(path))));
        QCOMPARE(proxied.status, 502L);
    }
    QCOMPARE(m_canary.connections() - reachedBefore, 0);
    // The service goes on serving.
    QCOMPARE(HttpGet(m_service.base() + u"/Nubix_V2/"_s).status, 200L);
}

// A source that is a film for the probe and a playlist when the converter comes back for a
// later part: the converter's own demuxers are limited too.
void TestServiceHostile::turnsIntoAPlaylistLater()
{
    const QString file = m_files.filePath(u"long.mkv"_s);
    QProcess ffmpeg;
    ffmpeg.start(u"ffmpeg"_s, {u"-loglevel"_s, u"error"_s, u"-y"_s, u"-f"_s, u"lavfi"_s, u"-i"_s,
                               u"testsrc=duration=300:size=160x120:rate=10"_s, u"-c:v"_s, u"mpeg4"_s, u"-q:v"_s, u"20"_s,
                               file});
    QVERIFY(ffmpeg.waitForFinished(120000));
    QCOMPARE(ffmpeg.exitCode(), 0);
    const QString path = u"/hostile/later/film.mkv"_s;
    serveFile(path, ReadFile(file), "video/x-matroska");
    const QJsonObject answer = plan(m_upstream.url(path), u"film.mkv"_s);
    QCOMPARE(answer.value(u"delivery"_s).toString(), u"converted"_s);
    const QString session = answer.value(u"playlist"_s).toString().section(u'/', 0, -2);

    const int reachedBefore = m_canary.connections();
    const QByteArray playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-KEY:METHOD=AES-128,URI=\"http://127.0.0.1:"
        + QByteArray::number(m_canary.port()) + "/key\"\n#EXTINF:2.0,\nhttp://127.0.0.1:" + QByteArray::number(m_canary.port())
        + "/segment.ts\n#EXT-X-ENDLIST\n";
    serveFile(path, playlist, "video/x-matroska");
    // Far past where the running converter is: a new one opens the source again.
    HttpGet(m_service.base() + session + u"/v/140.ts"_s, {}, -1, 60000);
    QVERIFY(WaitFor([&] { return ChildrenNamed(m_service.pid(), "ffmpeg") == 0; }, 30000));
    QCOMPARE(m_canary.connections() - reachedBefore, 0);
    QCOMPARE(HttpGet(m_service.base() + u"/Nubix_V2/"_s).status, 200L);
}

// A file with many audio tracks: a few are converted, the others are listed as unavailable,
// and the converter makes its segments.
void TestServiceHostile::manyAudioTracks()
{
    constexpr int kTracks = 20;
    const QString file = m_files.filePath(u"tracks.mkv"_s);
    QStringList args{u"-loglevel"_s, u"error"_s, u"-y"_s, u"-f"_s, u"lavfi"_s, u"-i"_s,
                     u"testsrc=duration=4:size=160x120:rate=25"_s, u"-f"_s, u"lavfi"_s, u"-i"_s,
                     u"sine=duration=4"_s, u"-map"_s, u"0:v"_s};
    for (int i = 0; i < kTracks; ++i)
        args << u"-map"_s << u"1:a"_s;
    args << u"-c:v"_s << u"libx264"_s << u"-pix_fmt"_s << u"yuv420p"_s << u"-c:a"_s << u"aac"_s << u"-b:a"_s << u"32k"_s
         << file;
    QProcess ffmpeg;
    ffmpeg.start(u"ffmpeg"_s, args);
    QVERIFY(ffmpeg.waitForFinished(120000));
    QCOMPARE(ffmpeg.exitCode(), 0);
    serveFile(u"/hostile/tracks/film.mkv"_s, ReadFile(file), "video/x-matroska");

    HttpReply reply;
    const QJsonObject answer = plan(m_upstream.url(u"/hostile/tracks/film.mkv"_s), u"film.mkv"_s, &reply);
    QCOMPARE(answer.value(u"delivery"_s).toString(), u"converted"_s);
    const QJsonArray left = answer.value(u"audio"_s).toArray();
    QCOMPARE(left.size(), kTracks - 8);
    for (const QJsonValue &track : left)
        QCOMPARE(track.toObject().value(u"available"_s).toBool(), false);
    const QString playlist = answer.value(u"playlist"_s).toString();
    const HttpReply master = HttpGet(m_service.base() + playlist);
    QCOMPARE(master.status, 200L);
    QCOMPARE(master.body.count("TYPE=AUDIO"), qsizetype(8));
    const QString session = playlist.left(playlist.lastIndexOf(u'/'));
    for (const QString &segment : {u"/v/0.ts"_s, u"/a0/0.ts"_s, u"/a7/0.ts"_s}) {
        const HttpReply got = HttpGet(m_service.base() + session + segment);
        QCOMPARE(got.status, 200L);
        QVERIFY(!got.body.isEmpty());
    }
    QCOMPARE(HttpGet(m_service.base() + session + u"/a8.m3u8"_s).status, 404L);
}

// With every conversion taken, another player is told so; the one playing goes on, and may
// start its own next film in place of its current one.
void TestServiceHostile::fullCapRefusesAnotherPlayer()
{
    const QString file = m_files.filePath(u"two.mkv"_s);
    QProcess ffmpeg;
    ffmpeg.start(u"ffmpeg"_s, {u"-loglevel"_s, u"error"_s, u"-y"_s, u"-f"_s, u"lavfi"_s, u"-i"_s,
                               u"testsrc=duration=4:size=160x120:rate=25"_s, u"-f"_s, u"lavfi"_s, u"-i"_s,
                               u"sine=duration=4"_s, u"-map"_s, u"0:v"_s, u"-map"_s, u"1:a"_s, u"-map"_s, u"1:a"_s,
                               u"-c:v"_s, u"libx264"_s, u"-pix_fmt"_s, u"yuv420p"_s, u"-c:a"_s, u"aac"_s, file});
    QVERIFY(ffmpeg.waitForFinished(120000));
    QCOMPARE(ffmpeg.exitCode(), 0);
    serveFile(u"/hostile/cap/film.mkv"_s, ReadFile(file), "video/x-matroska");
    serveFile(u"/hostile/cap/other.mkv"_s, ReadFile(file), "video/x-matroska");

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"TARNVIEW_MEDIA_CONVERSIONS"_s, u"1"_s);
    ServiceProcess service;
    QVERIFY(service.start(QString(), env));
    const QByteArray first = IssuedPlayerCode(service);
    const QByteArray second = IssuedPlayerCode(service);
    QVERIFY(!first.isEmpty() && first != second);
    // Another film: the same film would be watched in the first player's conversion.
    const auto ask = [&](const QByteArray &code, const QString &film = u"film.mkv"_s) {
        const QByteArray media = "/Nubix_V2/media?src=" + QUrl::toPercentEncoding(m_upstream.url(u"/hostile/cap/"_s + film));
        return HttpPost(service.base() + u"/Nubix_V2/playback"_s,
                        "code=" + code + "&media=" + QUrl::toPercentEncoding(QString::fromLatin1(media)) + "&name=" + film.toUtf8(),
                        "application/x-www-form-urlencoded");
    };
    const HttpReply playing = ask(first);
    const QJsonObject plan = QJsonDocument::fromJson(playing.body).object();
    QCOMPARE(plan.value(u"delivery"_s).toString(), u"converted"_s);
    const QString session = plan.value(u"playlist"_s).toString().section(u'/', 0, -2);

    const HttpReply refused = ask(second, u"other.mkv"_s);
    QCOMPARE(refused.status, 503L);
    const QJsonObject why = QJsonDocument::fromJson(refused.body).object();
    QCOMPARE(why.value(u"delivery"_s).toString(), u"none"_s);
    QVERIFY2(why.value(u"reason"_s).toString() == u"too_many_conversions"_s, refused.body.constData());
    QCOMPARE(HttpGet(service.base() + session + u"/v/0.ts"_s).status, 200L);

    const HttpReply again = ask(first);
    QCOMPARE(QJsonDocument::fromJson(again.body).object().value(u"delivery"_s).toString(), u"converted"_s);
    QVERIFY(service.stop());
}

void TestServiceHostile::playersOfOneFilmShareItsConversion_data()
{
    // What the second player does while the first plays on; conversions allowed.
    QTest::addColumn<QString>("action");
    QTest::addColumn<int>("cap");
    QTest::newRow("plays on beside the other") << u"next"_s << 1;
    QTest::newRow("seeks far: a conversion of its own") << u"seek"_s << 2;
    QTest::newRow("seeks far with the cap full: refused") << u"seek"_s << 1;
    QTest::newRow("leaves") << u"leave"_s << 1;
}

// Two players of one converted film watch one conversion: one converter, the same segments,
// one count against the cap. What one of them does (going on, seeking far, leaving) never
// moves or ends the other's converter.
void TestServiceHostile::playersOfOneFilmShareItsConversion()
{
    QFETCH(QString, action);
    QFETCH(int, cap);
    const QString path = u"/hostile/shared/film.mkv"_s;
    if (m_sharedFilm.isEmpty()) {
        // MPEG-4 Part 2: the picture is converted, at some pace; 120 segments of 2 s.
        const QString file = m_files.filePath(u"shared.mkv"_s);
        QProcess ffmpeg;
        ffmpeg.start(u"ffmpeg"_s, {u"-loglevel"_s, u"error"_s, u"-y"_s, u"-f"_s, u"lavfi"_s, u"-i"_s,
                                   u"testsrc=duration=240:size=320x240:rate=25"_s, u"-f"_s, u"lavfi"_s, u"-i"_s,
                                   u"sine=duration=240"_s, u"-c:v"_s, u"mpeg4"_s, u"-q:v"_s, u"20"_s, u"-c:a"_s,
                                   u"aac"_s, file});
        QVERIFY(ffmpeg.waitForFinished(120000));
        QCOMPARE(ffmpeg.exitCode(), 0);
        m_sharedFilm = ReadFile(file);
        QVERIFY(!m_sharedFilm.isEmpty());
    }
    serveFile(path, m_sharedFilm, "video/x-matroska");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"TARNVIEW_MEDIA_CONVERSIONS"_s, QString::number(cap));
    env.insert(u"TARNVIEW_MEDIA_AHEAD_SECONDS"_s, u"10"_s);
    // A segment a fraction of a second of converting away is far: a far seek is one at any
    // converter speed this film is made at.
    env.insert(u"TARNVIEW_MEDIA_WAIT_SECONDS"_s, u"0.1"_s);
    ServiceProcess service;
    QVERIFY(service.start(QString(), env));
    const auto play = [&](const QByteArray &code) {
        const QByteArray media = "/Nubix_V2/media?src=" + QUrl::toPercentEncoding(m_upstream.url(path));
        const HttpReply reply = HttpPost(service.base() + u"/Nubix_V2/playback"_s,
                                         "code=" + code + "&media=" + QUrl::toPercentEncoding(QString::fromLatin1(media))
                                             + "&name=film.mkv",
                                         "application/x-www-form-urlencoded");
        return QJsonDocument::fromJson(reply.body).object();
    };
    const QJsonObject first = play(IssuedPlayerCode(service));
    const QJsonObject second = play(IssuedPlayerCode(service));
    for (const QJsonObject &plan : {first, second}) {
        QCOMPARE(plan.value(u"delivery"_s).toString(), u"converted"_s);
        QCOMPARE(plan.value(u"road"_s).toString(), u"video"_s);
    }
    // Each player has an address of its own, under which it sees the same stream.
    const QString a = first.value(u"playlist"_s).toString().section(u'/', 0, -2);
    const QString b = second.value(u"playlist"_s).toString().section(u'/', 0, -2);
    QVERIFY(a != b);
    const QString list = first.value(u"playlist"_s).toString().section(u'/', -1);
    const HttpReply listA = HttpGet(service.base() + a + u'/' + list);
    QCOMPARE(listA.status, 200L);
    QCOMPARE(HttpGet(service.base() + b + u'/' + list).body, listA.body);
    // The first player watches for as long as the test, the second for a few seconds when it
    // is to leave (its status connection then closes, as when its page goes).
    BackgroundGet eventsA(service.base() + first.value(u"events"_s).toString(), {}, 600000);
    std::optional<BackgroundGet> eventsB;
    eventsB.emplace(service.base() + second.value(u"events"_s).toString(), QList<QByteArray>{},
                    action == u"leave"_s ? 3000 : 600000);
    // Their connections end with the service, also when the test ends early.
    const auto stopFirst = qScopeGuard([&] { service.stop(); });
    const auto get = [&](const QString &base, int index) {
        return HttpGet(service.base() + base + u"/v/"_s + QString::number(index) + u".ts"_s);
    };
    for (int i = 0; i < 3; ++i) {
        const HttpReply fromA = get(a, i);
        QCOMPARE(fromA.status, 200L);
        QVERIFY(!fromA.body.isEmpty());
        const HttpReply fromB = get(b, i);
        QCOMPARE(fromB.status, 200L);
        QVERIFY2(fromB.body == fromA.body, qPrintable(QString::number(i)));
    }
    const qint64 pid = service.pid();
    const QList<qint64> converter = ChildPids(pid, "ffmpeg");
    QCOMPARE(converter.size(), 1);

    if (action == u"seek"_s) {
        const HttpReply far = get(b, 100);
        if (cap > 1) {
            QCOMPARE(far.status, 200L);
            QVERIFY(!far.body.isEmpty());
            QCOMPARE(ChildrenNamed(pid, "ffmpeg"), 2);
            // The first player's converter is the one it had; the second now reads its own.
            QVERIFY(ChildPids(pid, "ffmpeg").contains(converter.first()));
            QCOMPARE(get(b, 101).status, 200L);
        } else {
            QCOMPARE(far.status, 503L);
            QVERIFY2(far.body.contains("as many conversions"), far.body.constData());
        }
    } else if (action == u"leave"_s) {
        QVERIFY(WaitFor([&] { return get(b, 0).status == 404L; }, 30000));
        eventsB.reset();
    } else {
        for (int i = 3; i < 6; ++i)
            QCOMPARE(get(b, i).status, 200L);
    }
    // The first player goes on with the converter it had.
    for (int i = 3; i < 8; ++i) {
        const HttpReply next = get(a, i);
        QCOMPARE(next.status, 200L);
        QVERIFY(!next.body.isEmpty());
    }
    QVERIFY(ChildPids(pid, "ffmpeg").contains(converter.first()));
    QVERIFY(service.stop());
}

// A source that never ends, read by a probe whose asker hangs up: the probe goes at once,
// however many such askers come.
void TestServiceHostile::probesEndWithTheirAsker()
{
    std::atomic<bool> ending{false};
    m_upstream.server().Get("/endless/film.ts", [&ending](const httplib::Request &, httplib::Response &res) {
        res.set_chunked_content_provider("video/mp2t", [&ending](size_t, httplib::DataSink &sink) {
            // MPEG-TS null packets, slowly, without end.
            std::string packet(188, '\xFF');
            packet[0] = 0x47;
            packet[1] = 0x1F;
            packet[2] = '\xFF';
            packet[3] = 0x10;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return !ending && sink.write(packet.data(), packet.size());
        });
    });
    const qint64 pid = m_service.pid();
    const QByteArray body = planBody(m_upstream.url(u"/endless/film.ts"_s), u"film.ts"_s);
    const QByteArray request = "POST /Nubix_V2/playback HTTP/1.1\r\nHost: 127.0.0.1\r\n" + m_service.proofHeader()
        + "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " + QByteArray::number(body.size())
        + "\r\n\r\n" + body;
    for (int client = 0; client < 6; ++client) {
        // Sends the request, waits a little for an answer that does not come, hangs up.
        QVERIFY(RawExchange(m_service.port(), request, 1500).isEmpty());
    }
    QVERIFY2(WaitFor([&] { return ChildrenNamed(pid, "tarnview-mediap") == 0; }, 20000), "a probe outlived its asker");
    ending = true;
    QCOMPARE(HttpGet(m_service.base() + u"/Nubix_V2/"_s).status, 200L);
}

// Subtitle files of one line of 4 MB each: refused before the converter, so the plan comes
// at once and no converter is left.
void TestServiceHostile::longLineSidecars()
{
    QByteArray line(4 * 1024 * 1024 - 100, 'a');
    serveFile(u"/hostile/long/film.mp4"_s, m_film, "video/mp4");
    serveFile(u"/hostile/long/film.srt"_s, "1\n00:00:00,000 --> 00:00:01,000\n" + line + "\n", "application/x-subrip");
    serveFile(u"/hostile/long/film.vtt"_s, "WEBVTT\n\n00:00.000 --> 00:01.000\n" + line + "\n", "text/vtt");
    for (const char *ext : {"ass", "ssa"})
        serveFile(u"/hostile/long/film."_s + QLatin1StringView(ext),
                  "[Script Info]\nScriptType: v4.00+\n\n[Events]\nFormat: Layer, Start, End, Style, Text\n"
                  "Dialogue: 0,0:00:00.00,0:00:01.00,Default," + line + "\n",
                  "text/plain");
    // Such a line takes the converter minutes; the plan comes well before even one of them
    // would have been given up.
    HttpReply reply;
    const QJsonObject answer = plan(m_upstream.url(u"/hostile/long/film.mp4"_s), u"film.mp4"_s, &reply, 15000);
    QVERIFY2(reply.ok, "the plan did not come");
    QCOMPARE(answer.value(u"delivery"_s).toString(), u"direct"_s);
    QVERIFY(answer.value(u"subtitles"_s).toArray().isEmpty());
    QVERIFY(WaitFor([&] { return ChildrenNamed(m_service.pid(), "ffmpeg") == 0; }, 20000));
}

QTEST_GUILESS_MAIN(TestServiceHostile)
#include "tst_servicehostile.moc"
