// SPDX-License-Identifier: GPL-3.0-or-later
// Converted segment streams made by the real converter from files read over HTTP: copied
// video cut at its keyframes, encoded video cut at even borders, timestamps that line up
// across converter runs, a restart where the player jumps, subtitles from the file, and a
// converter that never outlives its session or brings it down when it dies.
#include "conversion.h"
#include "mediasessions.h"
#include "mediafixture.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <signal.h>

#include <algorithm>
#include <numeric>

using namespace tnsvc;

namespace {

struct Packet {
    double pts = -1;
    bool key = false;
    QString codec;
};

// The first packet of the first stream of a segment file, and that stream's codec.
Packet FirstPacket(const QString &file, const char *streams)
{
    QProcess probe;
    probe.start(u"ffprobe"_qs, {u"-v"_qs, u"error"_qs, u"-select_streams"_qs, QString::fromLatin1(streams),
                                u"-show_entries"_qs, u"packet=pts_time,flags:stream=codec_name"_qs, u"-of"_qs,
                                u"csv=p=0"_qs, file});
    probe.waitForFinished(20000);
    Packet p;
    const QList<QByteArray> lines = probe.readAllStandardOutput().split('\n');
    for (const QByteArray &line : lines) {
        const QList<QByteArray> f = line.split(',');
        if (f.size() >= 2 && p.pts < 0) {
            p.pts = f[0].toDouble();
            p.key = f[1].startsWith('K');
        } else if (f.size() == 1 && !f[0].isEmpty()) {
            p.codec = QString::fromLatin1(f[0]);
        }
    }
    return p;
}

// Processes whose command line names `part` (the converter of a session names its folder).
QList<int> ProcessesNaming(const QString &part)
{
    QList<int> pids;
    for (const QString &entry : QDir(u"/proc"_qs).entryList(QDir::Dirs)) {
        bool number = false;
        const int pid = entry.toInt(&number);
        QFile cmdline(u"/proc/"_qs + entry + u"/cmdline"_qs);
        if (number && cmdline.open(QIODevice::ReadOnly) && QString::fromUtf8(cmdline.readAll()).contains(part))
            pids << pid;
    }
    return pids;
}

// Runs ffprobe on `file` and gives its output lines.
QList<QByteArray> Probed(const QString &file, const QStringList &args)
{
    QProcess probe;
    probe.start(u"ffprobe"_qs, QStringList{u"-v"_qs, u"error"_qs} + args + QStringList{file});
    probe.waitForFinished(20000);
    QList<QByteArray> lines = probe.readAllStandardOutput().split('\n');
    lines.removeAll(QByteArray());
    return lines;
}

int Packets(const QString &file, const char *streams)
{
    return static_cast<int>(Probed(file, {u"-select_streams"_qs, QString::fromLatin1(streams), u"-show_entries"_qs,
                                          u"packet=pts_time"_qs, u"-of"_qs, u"csv=p=0"_qs})
                                 .size());
}

// "width,height" of the first video stream.
QString PictureSize(const QString &file)
{
    const QList<QByteArray> lines = Probed(file, {u"-select_streams"_qs, u"v:0"_qs, u"-show_entries"_qs,
                                                 u"stream=width,height"_qs, u"-of"_qs, u"csv=p=0"_qs});
    return lines.isEmpty() ? QString() : QString::fromLatin1(lines.first());
}

// Frames of `file` that look interlaced to the converter's own detector, and all it judged.
std::pair<int, int> CombedFrames(const QString &file)
{
    QProcess ffmpeg;
    ffmpeg.start(Ffmpeg(), {u"-nostdin"_qs, u"-hide_banner"_qs, u"-i"_qs, file, u"-an"_qs, u"-vf"_qs, u"idet"_qs, u"-f"_qs,
                            u"null"_qs, u"-"_qs});
    ffmpeg.waitForFinished(60000);
    static const QRegularExpression multi(u"Multi frame detection: TFF:\\s*(\\d+) BFF:\\s*(\\d+) Progressive:\\s*(\\d+)"_qs);
    const auto m = multi.match(QString::fromLatin1(ffmpeg.readAllStandardError()));
    if (!m.hasMatch())
        return {-1, -1};
    const int combed = m.captured(1).toInt() + m.captured(2).toInt();
    return {combed, combed + m.captured(3).toInt()};
}

// A copy of `clip` with `bytes` of noise from its middle on (a stretch a download got wrong).
QString Damaged(const QString &clip, const QString &name, qint64 bytes)
{
    const QString path = ClipFolder() + u'/' + name;
    QFile in(clip);
    QFile out(path);
    if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly))
        return {};
    QByteArray data = in.readAll();
    quint32 x = 12345;
    for (qint64 i = data.size() / 2; i < data.size() / 2 + bytes && i < data.size(); ++i) {
        x = x * 1103515245u + 12345u;
        data[i] = static_cast<char>(x >> 24);
    }
    out.write(data);
    return path;
}

// The first `share` of `clip`: a download that stopped.
QString CutShort(const QString &clip, const QString &name, double share)
{
    const QString path = ClipFolder() + u'/' + name;
    QFile in(clip);
    QFile out(path);
    if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly))
        return {};
    out.write(in.read(static_cast<qint64>(static_cast<double>(in.size()) * share)));
    return path;
}

} // namespace

class TestConversion : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void copiesVideoAtKeyframes_data();
    void copiesVideoAtKeyframes();
    void encodesAndRestartsWhereThePlayerJumps();
    void sessionsShareOneCache();
    void cacheHoldsAtAnyConverterSpeed_data();
    void cacheHoldsAtAnyConverterSpeed();
    void streamOfUnknownLength();
    void subtitlesFromTheFileAndBesideIt();
    void endsWhereTheDataEnds_data();
    void endsWhereTheDataEnds();
    void makesWatchableSegments_data();
    void makesWatchableSegments();
    void stopEndsTheConverter();
    void killedConverterFailsTheSession();
    void playersOfOneFilmShareItsConversion_data();
    void playersOfOneFilmShareItsConversion();

private:
    std::unique_ptr<ConversionSession> session(const QString &clip, ConversionSettings settings = {},
                                               std::vector<SubtitleSource> sidecars = {});
    // A session of the encoded clip whose segments the fake converter makes at the pace of
    // `pace` ("ms=<per segment>,bytes=<per file>"); its folder in `folder`.
    std::unique_ptr<ConversionSession> fakeSession(const QString &pace, ConversionSettings settings, QString &folder);

    ClipServer m_server;
    QTemporaryDir m_dir;
    QString m_copyClip;
    QString m_twoAudioClip;
    QString m_encodeClip;
    QString m_hevcAc3Clip;
    QString m_subtitledClip;
    QString m_streamClip;
    int m_sessions = 0;
};

void TestConversion::initTestCase()
{
    QVERIFY2(!Ffmpeg().isEmpty(), "ffmpeg is needed");
    QVERIFY(m_server.start());
    // H.264 with a keyframe every 2 s and AC3 5.1: the audio is converted, the video copied.
    m_copyClip = MakeClip(u"conv-h264-ac3.mkv"_qs, {u"-c:v"_qs, u"libx264"_qs, u"-g"_qs, u"50"_qs, u"-keyint_min"_qs,
                                                   u"50"_qs, u"-c:a"_qs, u"ac3"_qs, u"-ac"_qs, u"6"_qs},
                           12);
    // The same with two audio tracks, which the player switches between.
    m_twoAudioClip = MakeFile(u"conv-two-audio.mkv"_qs,
                              {u"-f"_qs, u"lavfi"_qs, u"-i"_qs, u"testsrc2=duration=12:size=320x180:rate=25"_qs, u"-f"_qs,
                               u"lavfi"_qs, u"-i"_qs, u"sine=frequency=440:duration=12"_qs, u"-f"_qs, u"lavfi"_qs, u"-i"_qs,
                               u"sine=frequency=660:duration=12"_qs, u"-map"_qs, u"0"_qs, u"-map"_qs, u"1"_qs, u"-map"_qs,
                               u"2"_qs, u"-c:v"_qs, u"libx264"_qs, u"-g"_qs, u"50"_qs, u"-keyint_min"_qs, u"50"_qs,
                               u"-c:a:0"_qs, u"ac3"_qs, u"-c:a:1"_qs, u"aac"_qs});
    // HEVC: the video is encoded.
    m_encodeClip = MakeClip(u"conv-hevc.mkv"_qs, {u"-c:v"_qs, u"libx265"_qs, u"-x265-params"_qs, u"log-level=error"_qs,
                                                 u"-c:a"_qs, u"aac"_qs},
                            60, u"160x90"_qs);
    // HEVC + AC3, 20 s: both are encoded.
    m_hevcAc3Clip = MakeClip(u"conv-hevc-ac3.mkv"_qs, {u"-c:v"_qs, u"libx265"_qs, u"-x265-params"_qs, u"log-level=error"_qs,
                                                      u"-c:a"_qs, u"ac3"_qs},
                             20, u"160x90"_qs);
    QFile srt(ClipFolder() + u"/conv-cues.srt"_qs);
    QVERIFY(srt.open(QIODevice::WriteOnly));
    srt.write("1\n00:00:01,000 --> 00:00:02,000\nfirst \xE4\xB8\x80\n\n2\n00:00:07,500 --> 00:00:08,500\nsecond \xE4\xBA\x8C\n\n");
    srt.close();
    m_subtitledClip = MakeFile(u"conv-subtitled.mkv"_qs,
                               {u"-f"_qs, u"lavfi"_qs, u"-i"_qs, u"testsrc2=duration=10:size=160x90:rate=25"_qs,
                                u"-i"_qs, ClipFolder() + u"/conv-cues.srt"_qs, u"-map"_qs, u"0"_qs, u"-map"_qs, u"1"_qs,
                                u"-c:v"_qs, u"mpeg4"_qs, u"-c:s"_qs, u"srt"_qs, u"-metadata:s:s:0"_qs, u"language=chi"_qs});
    // H.264 + AAC in MPEG-TS with a keyframe every 2 s, served as a live stream comes.
    m_streamClip = MakeClip(u"conv-stream.ts"_qs, {u"-c:v"_qs, u"libx264"_qs, u"-g"_qs, u"50"_qs, u"-c:a"_qs, u"aac"_qs}, 9);
    QVERIFY(!m_copyClip.isEmpty() && !m_twoAudioClip.isEmpty() && !m_encodeClip.isEmpty() && !m_hevcAc3Clip.isEmpty()
            && !m_subtitledClip.isEmpty()
            && !m_streamClip.isEmpty());
}

std::unique_ptr<ConversionSession> TestConversion::session(const QString &clip, ConversionSettings settings,
                                                           std::vector<SubtitleSource> sidecars)
{
    const std::string url = m_server.url(QFileInfo(clip).fileName()).toStdString();
    const ProbeResult probe = ProbeMedia(ProbeProgram().toStdString(), url, std::chrono::seconds(20));
    if (!probe.info)
        return nullptr;
    settings.ffmpeg = Ffmpeg().toStdString();
    settings.segmentSeconds = 3; // the layouts below count 3 s segments
    const QString folder = m_dir.path() + QStringLiteral("/session%1").arg(++m_sessions);
    auto s = std::make_unique<ConversionSession>("s" + std::to_string(m_sessions), url, *probe.info,
                                                 DecidePlayback(*probe.info), std::move(sidecars), folder.toStdString(),
                                                 settings);
    std::string error;
    if (!s->Start(error))
        return nullptr;
    return s;
}

std::unique_ptr<ConversionSession> TestConversion::fakeSession(const QString &pace, ConversionSettings settings,
                                                               QString &folder)
{
    const std::string url = m_server.url(QFileInfo(m_encodeClip).fileName()).toStdString();
    const ProbeResult probe = ProbeMedia(ProbeProgram().toStdString(), url, std::chrono::seconds(20));
    if (!probe.info)
        return nullptr;
    settings.ffmpeg = FAKE_CONVERTER_PATH;
    settings.segmentSeconds = 3;
    folder = m_dir.path() + QStringLiteral("/session%1").arg(++m_sessions);
    auto s = std::make_unique<ConversionSession>("s" + std::to_string(m_sessions), pace.toStdString(), *probe.info,
                                                 DecidePlayback(*probe.info), std::vector<SubtitleSource>{},
                                                 folder.toStdString(), settings);
    std::string error;
    if (!s->Start(error))
        return nullptr;
    return s;
}

void TestConversion::copiesVideoAtKeyframes_data()
{
    QTest::addColumn<bool>("twoTracks");
    // One audio track travels in the video's segments; two get segment streams of their own.
    QTest::newRow("one audio track") << false;
    QTest::newRow("two audio tracks") << true;
}

void TestConversion::copiesVideoAtKeyframes()
{
    QFETCH(bool, twoTracks);
    auto s = session(twoTracks ? m_twoAudioClip : m_copyClip);
    QVERIFY(s);
    QCOMPARE(s->Plan().video, TrackAction::Copy);
    QCOMPARE(s->Layout().Count(), 3); // 0-4, 4-8, 8-12: keyframes every 2 s, at least 3 s each
    const auto never = [] { return false; };
    for (int i = 0; i < s->Layout().Count(); ++i) {
        const QString video = QString::fromStdString(s->WaitForSegment({TrackRef::Kind::Video, 0}, i, never).path);
        QVERIFY(!video.isEmpty());
        const Packet v = FirstPacket(video, "v:0");
        QCOMPARE(v.codec, u"h264"_qs);
        QVERIFY(v.key);
        // Each segment starts at its keyframe, on the stream clock (file time + offset); the
        // index may give a keyframe's decoding time, a few frames before it shows.
        const double late = v.pts - (s->Layout().At(i).start + kSegmentTimeOffset);
        QVERIFY2(late > -0.01 && late < 0.2, qPrintable(QString::number(late)));
        QStringList audio;
        if (twoTracks) {
            for (int k = 0; k < 2; ++k)
                audio << QString::fromStdString(s->WaitForSegment({TrackRef::Kind::Audio, k}, i, never).path);
        } else {
            audio << video;
            QVERIFY(s->WaitForSegment({TrackRef::Kind::Audio, 0}, i, never).path.empty());
        }
        for (const QString &file : audio) {
            QVERIFY(!file.isEmpty());
            const Packet a = FirstPacket(file, "a:0");
            QCOMPARE(a.codec, u"aac"_qs);
            QVERIFY2(std::abs(a.pts - (s->Layout().At(i).start + kSegmentTimeOffset)) < 0.1, qPrintable(QString::number(a.pts)));
        }
    }
    QCOMPARE(s->MasterPlaylist().find("a1.m3u8") != std::string::npos, twoTracks);
}

void TestConversion::encodesAndRestartsWhereThePlayerJumps()
{
    ConversionSettings settings;
    settings.aheadSeconds = 6; // pauses two segments ahead of the player
    settings.longestWaitSeconds = 0.3;
    settings.preset = "ultrafast";
    auto s = session(m_encodeClip, settings);
    QVERIFY(s);
    QCOMPARE(s->Plan().video, TrackAction::Convert);
    QCOMPARE(s->Layout().Count(), 20);
    const auto never = [] { return false; };
    const QString first = QString::fromStdString(s->WaitForSegment({TrackRef::Kind::Video, 0}, 1, never).path);
    QVERIFY(!first.isEmpty());
    const Packet p1 = FirstPacket(first, "v:0");
    QVERIFY(p1.key);
    // (the sound is encoded too: its encoder's delay moves a run's pictures by a few hundredths)
    QVERIFY2(std::abs(p1.pts - (3 + kSegmentTimeOffset)) < 0.1, qPrintable(QString::number(p1.pts)));
    QTest::qWait(500);
    QCOMPARE(s->Status().runs, 1);

    // A jump far past the converter restarts it there; the segment is cut at the same border.
    const QString far = QString::fromStdString(s->WaitForSegment({TrackRef::Kind::Video, 0}, 17, never).path);
    QVERIFY(!far.isEmpty());
    QCOMPARE(s->Status().runs, 2);
    const Packet p17 = FirstPacket(far, "v:0");
    QVERIFY(p17.key);
    QVERIFY2(std::abs(p17.pts - (51 + kSegmentTimeOffset)) < 0.1, qPrintable(QString::number(p17.pts)));
    const Packet a17 = FirstPacket(far, "a:0");
    QVERIFY2(std::abs(a17.pts - (51 + kSegmentTimeOffset)) < 0.1, qPrintable(QString::number(a17.pts)));
    // What the first run made is still served.
    QCOMPARE(s->WaitForSegment({TrackRef::Kind::Video, 0}, 0, never).path.empty(), false);
    QCOMPARE(s->Status().runs, 2);
}

void TestConversion::subtitlesFromTheFileAndBesideIt()
{
    std::vector<SubtitleSource> sidecars{DescribeSidecar("conv-subtitled.eng.srt", "conv-subtitled.mkv", {{4, 5, "beside"}})};
    auto s = session(m_subtitledClip, {}, sidecars);
    QVERIFY(s);
    QCOMPARE(s->SubtitleTracks().size(), std::size_t(2));
    QVERIFY(s->SubtitleTracks()[0].isDefault); // Chinese
    const auto never = [] { return false; };
    const int late = s->Layout().IndexAt(7.5);
    const auto inside = s->WaitForSubtitleSegment(0, late, never);
    QVERIFY(inside);
    QVERIFY2(inside->find("00:00:07.500 --> 00:00:08.500\nsecond \xE4\xBA\x8C") != std::string::npos, inside->c_str());
    QVERIFY(inside->find("X-TIMESTAMP-MAP=MPEGTS:126000,LOCAL:00:00:00.000") != std::string::npos);
    QVERIFY(inside->find("first") == std::string::npos);
    const auto beside = s->WaitForSubtitleSegment(1, s->Layout().IndexAt(4.5), never);
    QVERIFY(beside && beside->find("00:00:04.000 --> 00:00:05.000\nbeside") != std::string::npos);
    QVERIFY(s->MasterPlaylist().find("TYPE=SUBTITLES") != std::string::npos);
}

// Bytes of the segment files in a session's folder, by default those its converter is
// writing included.
qint64 SegmentBytes(const QString &folder, bool writing = true)
{
    qint64 bytes = 0;
    QDirIterator it(folder, {u"*.ts"_qs}, QDir::Files,
                    writing ? QDirIterator::Subdirectories : QDirIterator::NoIteratorFlags);
    while (it.hasNext())
        bytes += QFileInfo(it.next()).size();
    return bytes;
}

// How many segments a session has once its converter has stopped making more.
int SettledSegments(const ConversionSession &s)
{
    QElapsedTimer clock;
    clock.start();
    int last = -1;
    while (clock.elapsed() < 20000) {
        QTest::qWait(400);
        const int now = s.Status().readySegments;
        if (now == last && now > 0)
            return now;
        last = now;
    }
    return last;
}

void TestConversion::sessionsShareOneCache()
{
    // What the whole film takes, made by a session alone; the segments of an ended session go.
    ConversionSettings settings;
    settings.cache = std::make_shared<MediaCache>(0);
    auto alone = session(m_encodeClip, settings);
    QVERIFY(alone);
    const int count = alone->Layout().Count();
    QTRY_COMPARE_WITH_TIMEOUT(alone->Status().readySegments, count, 30000);
    const qint64 film = settings.cache->Bytes();
    const QString aloneFolder = m_dir.path() + QStringLiteral("/session%1").arg(m_sessions);
    QCOMPARE(SegmentBytes(aloneFolder), film);
    alone->Stop();
    QCOMPARE(settings.cache->Bytes(), 0);
    QVERIFY(!QDir(aloneFolder).exists());

    // Room for one film and a half over two players' sessions: the second stops making
    // segments ahead of its player once both together fill it.
    const qint64 cap = film * 3 / 2;
    const qint64 segment = film / count;
    settings.cache = std::make_shared<MediaCache>(cap);
    auto first = session(m_encodeClip, settings);
    QVERIFY(first);
    const QString firstFolder = m_dir.path() + QStringLiteral("/session%1").arg(m_sessions);
    QTRY_COMPARE_WITH_TIMEOUT(first->Status().readySegments, count, 30000);
    auto second = session(m_encodeClip, settings);
    QVERIFY(second);
    const QString secondFolder = m_dir.path() + QStringLiteral("/session%1").arg(m_sessions);
    const int made = SettledSegments(*second);
    QVERIFY2(made < count, qPrintable(QString::number(made)));
    QVERIFY2(settings.cache->Bytes() <= cap + segment, qPrintable(QString::number(settings.cache->Bytes())));
    QCOMPARE(settings.cache->Bytes(), SegmentBytes(firstFolder) + SegmentBytes(secondFolder));

    // The first player moves to the end: what lies behind it makes room, and the second
    // session goes on to the end.
    QVERIFY(!first->WaitForSegment({TrackRef::Kind::Video, 0}, count - 1, [] { return false; }).path.empty());
    QTRY_COMPARE_WITH_TIMEOUT(second->Status().readySegments, count, 30000);
    QVERIFY(first->Status().readySegments < count);
    QVERIFY2(settings.cache->Bytes() <= cap + segment, qPrintable(QString::number(settings.cache->Bytes())));

    // The first session ends: its segments go and no longer count.
    first->Stop();
    QVERIFY(!QDir(firstFolder).exists());
    QCOMPARE(settings.cache->Bytes(), SegmentBytes(secondFolder));
}

// The run states ('R', 'S', 'T' for stopped...) of the converters of a session.
QString ConverterStates(const QString &folder)
{
    QString states;
    for (const int pid : ProcessesNaming(folder + u'/')) {
        QFile stat(u"/proc/%1/stat"_qs.arg(pid));
        if (stat.open(QIODevice::ReadOnly)) {
            const QByteArray text = stat.readAll();
            const qsizetype close = text.lastIndexOf(')');
            if (close > 0 && close + 2 < text.size())
                states += QChar::fromLatin1(text[close + 2]);
        }
    }
    return states;
}

// Until every converter of the sessions waits or has ended and the cache's count stays put.
bool Settled(const MediaCache &cache, const QStringList &folders)
{
    QElapsedTimer clock;
    clock.start();
    std::int64_t last = -1;
    while (clock.elapsed() < 60000) {
        bool waiting = true;
        for (const QString &folder : folders)
            waiting = waiting && ConverterStates(folder).count(u'T') == ConverterStates(folder).size();
        const std::int64_t now = cache.Bytes();
        if (waiting && now == last)
            return true;
        last = now;
        QTest::qWait(250);
    }
    return false;
}

// The segments of a session's video on disk, by number.
QList<int> SegmentsOnDisk(const QString &folder)
{
    QList<int> made;
    for (const QString &name : QDir(folder).entryList({u"o0_*.ts"_qs}, QDir::Files))
        made << name.mid(3).chopped(3).toInt();
    std::sort(made.begin(), made.end());
    return made;
}

bool FromTo(const QList<int> &made, int first)
{
    for (int i = 0; i < made.size(); ++i)
        if (made[i] != first + i)
            return false;
    return true;
}

void TestConversion::cacheHoldsAtAnyConverterSpeed_data()
{
    QTest::addColumn<int>("perSegmentMs");
    // Watched segment by segment, the converter waits before it crosses the cap; one that
    // outruns every look is settled at once. Either way the cap holds within one segment.
    QTest::newRow("a segment every 300 ms") << 300;
    QTest::newRow("as fast as it can write") << 0;
}

void TestConversion::cacheHoldsAtAnyConverterSpeed()
{
    QFETCH(int, perSegmentMs);
    constexpr qint64 segment = 40000;
    const QString pace = u"ms=%1,bytes=%2"_qs.arg(perSegmentMs).arg(segment);
    ConversionSettings settings;
    settings.cache = std::make_shared<MediaCache>(10 * segment);
    const MediaCache &cache = *settings.cache;
    // The whole segments within the cap, each converter over it by at most the segment it was
    // stopped in, and what the cache counts is what is on disk.
    const auto holds = [&](const QStringList &folders) {
        qint64 whole = 0;
        qint64 all = 0;
        for (const QString &f : folders) {
            whole += SegmentBytes(f, false);
            all += SegmentBytes(f);
        }
        const std::int64_t counted = cache.Bytes();
        return whole <= cache.Cap() && all <= cache.Cap() + folders.size() * segment && counted == all
            ? QString()
            : u"%1 counted, %2 on disk, %3 whole"_qs.arg(counted).arg(all).arg(whole);
    };

    // Alone, a session fills the cap from its player on.
    QString a;
    auto first = fakeSession(pace, settings, a);
    QVERIFY(first);
    QCOMPARE(first->Layout().Count(), 20);
    QVERIFY(Settled(cache, {a}));
    QCOMPARE(holds({a}), QString());
    QVERIFY2(FromTo(SegmentsOnDisk(a), 0) && SegmentsOnDisk(a).size() >= 9, qPrintable(QString::number(SegmentsOnDisk(a).size())));
    if (perSegmentMs > 0) {
        QCOMPARE(ConverterStates(a), u"T"_qs); // waits for room rather than ends
        QCOMPARE(first->Status().runs, 1);
    }

    // A second session takes the room of the first one's segments furthest ahead, until both
    // players have as much ahead of them.
    QString b;
    auto second = fakeSession(pace, settings, b);
    QVERIFY(second);
    QVERIFY(Settled(cache, {a, b}));
    QCOMPARE(holds({a, b}), QString());
    const QList<int> aMade = SegmentsOnDisk(a);
    const QList<int> bMade = SegmentsOnDisk(b);
    const auto listed = [](const QList<int> &made) {
        QStringList names;
        for (const int i : made)
            names << QString::number(i);
        return names.join(u' ');
    };
    QVERIFY2(FromTo(aMade, 0) && FromTo(bMade, 0), qPrintable(listed(aMade) + u" / "_qs + listed(bMade)));
    QVERIFY2(std::abs(aMade.size() - bMade.size()) <= 2 && aMade.size() + bMade.size() >= 8,
             qPrintable(u"%1 %2"_qs.arg(aMade.size()).arg(bMade.size())));

    // The first player jumps ahead: what lies behind it is the first to go, for its own new
    // segments and for those the second one may now make.
    QVERIFY(!first->WaitForSegment({TrackRef::Kind::Video, 0}, 12, [] { return false; }).path.empty());
    QVERIFY(Settled(cache, {a, b}));
    QCOMPARE(holds({a, b}), QString());
    const QList<int> aAfter = SegmentsOnDisk(a);
    QVERIFY2(!aAfter.isEmpty() && aAfter.first() >= 11 && aAfter.contains(12),
             qPrintable(QString::number(aAfter.value(0, -1))));
    QVERIFY(FromTo(SegmentsOnDisk(b), 0));

    first->Stop();
    second->Stop();
    QCOMPARE(cache.Bytes(), 0);
}

// The segments a playlist lists, and how long they say they are.
QList<double> Listed(const std::string &playlist)
{
    QList<double> lengths;
    for (const QString &line : QString::fromStdString(playlist).split(u'\n'))
        if (line.startsWith(u"#EXTINF:"_qs))
            lengths << line.mid(8).section(u',', 0, 0).toDouble();
    return lengths;
}

void TestConversion::streamOfUnknownLength()
{
    auto s = session(m_streamClip + u"?unsized"_qs);
    QVERIFY(s);
    QVERIFY(!s->Plan().seekable);
    QCOMPARE(s->Plan().video, TrackAction::Copy);
    const TrackRef video{TrackRef::Kind::Video, 0};
    const auto never = [] { return false; };
    QVERIFY(!s->WaitForSegment(video, 0, never).path.empty());
    QVERIFY(s->TrackPlaylist(video).find("#EXT-X-PLAYLIST-TYPE:EVENT\n") != std::string::npos);

    // It grows until the stream ends; then it ends too and lists what came, cut at keyframes.
    QTRY_VERIFY_WITH_TIMEOUT(s->TrackPlaylist(video).find("#EXT-X-ENDLIST") != std::string::npos, 20000);
    const QList<double> lengths = Listed(s->TrackPlaylist(video));
    QVERIFY2(lengths.size() >= 4 && lengths.size() <= 5, qPrintable(QString::number(lengths.size())));
    const double total = std::accumulate(lengths.begin(), lengths.end(), 0.0);
    QVERIFY2(std::abs(total - 9) < 0.1, qPrintable(QString::number(total)));
    double start = s->Layout().At(0).start + kSegmentTimeOffset;
    for (int i = 0; i < lengths.size(); ++i) {
        const Packet p = FirstPacket(QString::fromStdString(s->WaitForSegment(video, i, never).path), "v:0");
        QVERIFY(p.key);
        QVERIFY2(std::abs(p.pts - start) < 0.1, qPrintable(QString::number(p.pts)));
        QVERIFY(FirstPacket(QString::fromStdString(s->WaitForSegment(video, i, never).path), "a:0").codec == u"aac"_qs);
        start += lengths[i];
    }
    // Nothing comes past its end, and nothing is made again.
    QElapsedTimer clock;
    clock.start();
    QVERIFY(s->WaitForSegment(video, static_cast<int>(lengths.size()), never).path.empty());
    QVERIFY(clock.elapsed() < 500);
    QCOMPARE(s->Status().runs, 1);
}

void TestConversion::endsWhereTheDataEnds_data()
{
    QTest::addColumn<int>("firstAsked");
    // The player starts at the beginning and runs into the end; or it jumps past the end
    // before any converter has met it.
    QTest::newRow("played into the end") << 0;
    QTest::newRow("jump past the end") << 15;
}

// A download cut short at 60 % of a 20 s HEVC + AC3 film whose header gives the whole
// duration: what exists converts, nothing past it is waited for or converted again and again,
// and the session says where the data ends.
void TestConversion::endsWhereTheDataEnds()
{
    QFETCH(int, firstAsked);
    const QString cut = CutShort(m_hevcAc3Clip, u"conv-cut.mkv"_qs, 0.6);
    auto s = session(cut);
    QVERIFY(s);
    QCOMPARE(s->Layout().Count(), 7); // the header's 20 s
    const TrackRef video{TrackRef::Kind::Video, 0};
    const auto never = [] { return false; };
    QElapsedTimer clock;
    clock.start();
    QVERIFY(s->WaitForSegment(video, s->Layout().Count() - 1, never).path.empty());
    if (firstAsked > 0)
        QVERIFY(s->WaitForSegment(video, s->Layout().IndexAt(firstAsked), never).path.empty());
    QTRY_VERIFY_WITH_TIMEOUT(s->Status().dataEnd >= 0, 20000);
    int made = 0;
    for (int i = 0; i < s->Layout().Count(); ++i) {
        const QString file = QString::fromStdString(s->WaitForSegment(video, i, never).path);
        if (file.isEmpty())
            break;
        QVERIFY2(Packets(file, "v:0") > 0 && Packets(file, "a:0") > 0, qPrintable(file));
        ++made;
    }
    const double end = s->Status().dataEnd;
    QVERIFY2(made >= 3 && made < s->Layout().Count(), qPrintable(QString::number(made)));
    // About 12 s of the film are there; the end falls in the last segment made.
    QVERIFY2(end > 9 && end < 13.5, qPrintable(QString::number(end)));
    QVERIFY2(end > s->Layout().At(made - 1).start && end <= s->Layout().At(made - 1).End() + 0.01,
             qPrintable(QString::number(end)));
    // Asking again past the end changes nothing: no converter is started for it.
    const int runs = s->Status().runs;
    clock.restart();
    for (int i = made; i < s->Layout().Count(); ++i)
        QVERIFY(s->WaitForSegment(video, i, never).path.empty());
    QVERIFY(clock.elapsed() < 500);
    QCOMPARE(s->Status().runs, runs);
    QVERIFY(!s->Status().failed);
}

void TestConversion::makesWatchableSegments_data()
{
    QTest::addColumn<QString>("clip");
    QTest::addColumn<QString>("size");   // "width,height" of the converted pictures
    QTest::addColumn<bool>("interlaced"); // the source's pictures are interlaced

    // A TV recording: interlaced MPEG-2 with moving pictures whose fields differ.
    const QString tv = MakeFile(u"conv-interlaced.ts"_qs,
                                {u"-f"_qs, u"lavfi"_qs, u"-i"_qs, u"testsrc2=duration=6:size=720x576:rate=50"_qs, u"-f"_qs,
                                 u"lavfi"_qs, u"-i"_qs, u"sine=duration=6"_qs, u"-vf"_qs,
                                 u"tinterlace=mode=interleave_top,setfield=tff"_qs, u"-c:v"_qs, u"mpeg2video"_qs,
                                 u"-b:v"_qs, u"4M"_qs, u"-flags"_qs, u"+ilme+ildct"_qs, u"-top"_qs, u"1"_qs, u"-c:a"_qs,
                                 u"mp2"_qs});
    QTest::newRow("interlaced TV recording") << tv << u"720,576"_qs << true;
    // The same pictures coded as whole frames: the stream says progressive.
    const QString unflagged = MakeFile(u"conv-interlaced-unflagged.ts"_qs,
                                       {u"-f"_qs, u"lavfi"_qs, u"-i"_qs, u"testsrc2=duration=6:size=720x576:rate=50"_qs,
                                        u"-f"_qs, u"lavfi"_qs, u"-i"_qs, u"sine=duration=6"_qs, u"-vf"_qs,
                                        u"tinterlace=mode=interleave_top,setfield=prog"_qs, u"-c:v"_qs, u"mpeg2video"_qs,
                                        u"-b:v"_qs, u"4M"_qs, u"-c:a"_qs, u"mp2"_qs});
    QTest::newRow("interlaced, flagged progressive") << unflagged << u"720,576"_qs << true;
    // Whole pictures with fine moving detail, at the same size: not deinterlaced.
    const QString chart = MakeFile(u"conv-fine-detail.ts"_qs,
                                   {u"-f"_qs, u"lavfi"_qs, u"-i"_qs, u"testsrc2=duration=6:size=720x576:rate=25"_qs, u"-f"_qs,
                                    u"lavfi"_qs, u"-i"_qs, u"sine=duration=6"_qs, u"-c:v"_qs, u"mpeg2video"_qs, u"-b:v"_qs,
                                    u"6M"_qs, u"-c:a"_qs, u"mp2"_qs});
    QTest::newRow("progressive fine detail") << chart << u"720,576"_qs << false;
    // A phone's film: stored 1920x1080, turned a quarter to stand upright.
    const QString upright = MakeFile(u"conv-portrait-unturned.mp4"_qs,
                                   {u"-f"_qs, u"lavfi"_qs, u"-i"_qs, u"testsrc2=duration=3:size=1920x1080:rate=25"_qs,
                                    u"-f"_qs, u"lavfi"_qs, u"-i"_qs, u"sine=duration=3"_qs, u"-c:v"_qs, u"libx265"_qs,
                                    u"-preset"_qs, u"ultrafast"_qs, u"-x265-params"_qs, u"log-level=error"_qs,
                                    u"-tag:v"_qs, u"hvc1"_qs, u"-c:a"_qs, u"aac"_qs});
    const QString phone = upright.isEmpty() ? QString()
                                            : MakeFile(u"conv-portrait.mp4"_qs, {u"-i"_qs, upright, u"-c"_qs, u"copy"_qs,
                                                                                 u"-metadata:s:v:0"_qs, u"rotate=90"_qs});
    QTest::newRow("portrait phone film") << phone << u"1080,1920"_qs << false;
    // Wider than high and over the cap: the height is capped.
    const QString wide = MakeClip(u"conv-1440p.mkv"_qs, {u"-c:v"_qs, u"libx265"_qs, u"-preset"_qs, u"ultrafast"_qs,
                                                         u"-x265-params"_qs, u"log-level=error"_qs, u"-c:a"_qs, u"aac"_qs},
                                  3, u"2560x1440"_qs);
    QTest::newRow("landscape over the cap") << wide << u"1920,1080"_qs << false;
    // Noise over a tenth of the file in the middle of HEVC + AC3: neither decodes there.
    QTest::newRow("damaged in the middle") << Damaged(m_hevcAc3Clip, u"conv-damaged.mkv"_qs, QFileInfo(m_hevcAc3Clip).size() / 10)
                                          << u"160,90"_qs << false;
}

// Files as downloads leave them convert into segments a player shows as it should: each
// holds pictures and sound, interlaced pictures come out whole, and the size cap is on
// the short side of the picture as it stands.
void TestConversion::makesWatchableSegments()
{
    QFETCH(QString, clip);
    QFETCH(QString, size);
    QFETCH(bool, interlaced);
    QVERIFY(!clip.isEmpty());
    auto s = session(clip);
    QVERIFY(s);
    QCOMPARE(s->Plan().video, TrackAction::Convert);
    QCOMPARE(s->Plan().deinterlace, interlaced);
    const auto never = [] { return false; };
    for (int i = 0; i < s->Layout().Count(); ++i) {
        const QString file = QString::fromStdString(s->WaitForSegment({TrackRef::Kind::Video, 0}, i, never).path);
        QVERIFY(!file.isEmpty());
        QCOMPARE(PictureSize(file), size);
        QVERIFY2(Packets(file, "v:0") > 0, qPrintable(QString::number(i)));
        // AAC frames of 1024 samples at 48 kHz: a segment's worth, give or take the borders.
        const int sound = Packets(file, "a:0");
        const double expected = s->Layout().At(i).duration * 48000 / 1024;
        QVERIFY2(sound > expected * 0.8, qPrintable(u"segment %1: %2 audio packets"_qs.arg(i).arg(sound)));
        if (interlaced) {
            const auto [combed, judged] = CombedFrames(file);
            QVERIFY2(judged > 10 && combed * 10 < judged, qPrintable(u"%1 of %2 combed"_qs.arg(combed).arg(judged)));
        }
    }
    if (interlaced) {
        const auto [combed, judged] = CombedFrames(clip);
        QVERIFY2(combed * 2 > judged, "the source itself shows combed"); // the check above means something
    }
}

void TestConversion::stopEndsTheConverter()
{
    ConversionSettings settings;
    settings.aheadSeconds = 3;
    auto s = session(m_encodeClip, settings);
    QVERIFY(s);
    QVERIFY(!s->WaitForSegment({TrackRef::Kind::Video, 0}, 0, [] { return false; }).path.empty());
    const QString folder = m_dir.path() + QStringLiteral("/session%1/").arg(m_sessions);
    QVERIFY(!ProcessesNaming(folder).isEmpty()); // paused ahead of the player, still there
    QElapsedTimer clock;
    clock.start();
    s->Stop();
    QVERIFY(ProcessesNaming(folder).isEmpty());
    QVERIFY(clock.elapsed() < 1000);
    QVERIFY(!QDir(folder).exists());
}

void TestConversion::killedConverterFailsTheSession()
{
    ConversionSettings settings;
    settings.aheadSeconds = 3;
    auto s = session(m_encodeClip, settings);
    QVERIFY(s);
    QVERIFY(!s->WaitForSegment({TrackRef::Kind::Video, 0}, 0, [] { return false; }).path.empty());
    const QList<int> converters = ProcessesNaming(m_dir.path() + QStringLiteral("/session%1/").arg(m_sessions));
    QCOMPARE(converters.size(), 1);
    ::kill(converters.first(), SIGKILL);
    QTRY_VERIFY_WITH_TIMEOUT(s->Status().failed, 2000);
    QVERIFY(!s->Status().message.empty());
    QElapsedTimer clock;
    clock.start();
    QVERIFY(s->WaitForSegment({TrackRef::Kind::Video, 0}, 15, [] { return false; }).path.empty());
    QVERIFY(clock.elapsed() < 500);
}

void TestConversion::playersOfOneFilmShareItsConversion_data()
{
    // What the second player does once both watch the first segments of one conversion; the
    // cap; whether the first player is still there; what the second should get.
    QTest::addColumn<QString>("action");
    QTest::addColumn<int>("cap");
    QTest::addColumn<bool>("firstStays");
    QTest::addColumn<int>("sessionsAfter");
    QTest::newRow("plays on beside the other") << u"next"_qs << 2 << true << 1;
    QTest::newRow("the other leaves: its segments keep coming") << u"next"_qs << 2 << false << 1;
    QTest::newRow("a far seek: a conversion of its own") << u"seek"_qs << 2 << true << 2;
    QTest::newRow("a far seek with a full cap: refused, the other goes on") << u"seek"_qs << 1 << true << 1;
    QTest::newRow("a far seek alone: the converter restarts there") << u"seek"_qs << 2 << false << 1;
    QTest::newRow("leaves: the other's conversion goes on") << u"leave"_qs << 2 << true << 1;
    QTest::newRow("leaves last: the conversion ends") << u"leave"_qs << 2 << false << 0;
}

// Players of one film (the same source and plan) watch one conversion, counted once against
// the cap, each in its own place; none of them moves or ends it under another.
void TestConversion::playersOfOneFilmShareItsConversion()
{
    QFETCH(QString, action);
    QFETCH(int, cap);
    QFETCH(bool, firstStays);
    QFETCH(int, sessionsAfter);
    MediaSettings settings;
    settings.probeProgram = ProbeProgram().toStdString();
    settings.cacheDir = (m_dir.path() + QStringLiteral("/shared%1").arg(++m_sessions)).toStdString();
    settings.maxSessions = cap;
    settings.readerGrace = std::chrono::milliseconds(100);
    settings.unwatchedSeconds = 1;
    settings.conversion.ffmpeg = Ffmpeg().toStdString();
    settings.conversion.segmentSeconds = 3; // 20 segments
    settings.conversion.aheadSeconds = 6;  // pauses two segments ahead of the furthest player
    settings.conversion.longestWaitSeconds = 0.3;
    settings.conversion.preset = "ultrafast";
    MediaSessions sessions(settings);
    sessions.Start();
    const std::string url = m_server.url(QFileInfo(m_encodeClip).fileName()).toStdString();
    const ProbeResult probe = sessions.Probe(url);
    QVERIFY(probe.info);
    const PlaybackPlan plan = DecidePlayback(*probe.info);
    std::string error;
    bool busy = false;
    const Playback first = sessions.Create("first", url, *probe.info, plan, {}, error, &busy);
    QVERIFY2(first, error.c_str());
    auto firstReader = sessions.Watch(first.id);
    const Playback second = sessions.Create("second", url, *probe.info, plan, {}, error, &busy);
    QVERIFY2(second, error.c_str());
    auto secondReader = sessions.Watch(second.id);
    QVERIFY(first.id != second.id);
    QCOMPARE(second.session, first.session);
    QCOMPARE(sessions.Count(), 1);
    QCOMPARE(sessions.Playbacks(), 2);

    // Another film needs a conversion of its own, which the cap may not leave room for.
    const std::string other = m_server.url(QFileInfo(m_hevcAc3Clip).fileName()).toStdString();
    const ProbeResult otherProbe = sessions.Probe(other);
    QVERIFY(otherProbe.info);
    busy = false;
    const Playback third = sessions.Create("third", other, *otherProbe.info, DecidePlayback(*otherProbe.info), {}, error, &busy);
    QCOMPARE(static_cast<bool>(third), cap > 1);
    QCOMPARE(busy, cap == 1);
    // Never watched, it ends soon.
    QTRY_COMPARE_WITH_TIMEOUT(sessions.Count(), 1, 20000);
    QCOMPARE(sessions.Playbacks(), 2);

    const auto never = [] { return false; };
    const TrackRef video{TrackRef::Kind::Video, 0};
    const auto segment = [&](const Playback &p, int index) {
        return p.session->WaitForSegment(video, index, never, ConversionSession::Readiness::Whole, p.viewer);
    };
    const ConversionSession::SegmentFile a1 = segment(first, 1);
    QVERIFY(!a1.path.empty());
    const ConversionSession::SegmentFile b1 = segment(second, 1);
    QCOMPARE(b1.path, a1.path); // the same file, made once
    QVERIFY(!b1.elsewhere);
    const std::string sharedId = first.session->Id();
    const QList<int> converters = ProcessesNaming(QString::fromStdString(sharedId));
    QCOMPARE(converters.size(), 1);
    QCOMPARE(first.session->Status().runs, 1);

    if (!firstStays) {
        firstReader.reset();
        QTRY_COMPARE_WITH_TIMEOUT(sessions.Playbacks(), 1, 20000);
    }
    if (action == u"next"_qs) {
        for (int i = 2; i < 6; ++i)
            QVERIFY2(!segment(second, i).path.empty(), qPrintable(QString::number(i)));
    } else if (action == u"seek"_qs) {
        const ConversionSession::SegmentFile far = segment(second, 17);
        QCOMPARE(far.elsewhere, firstStays); // alone, it takes the converter along as before
        if (far.elsewhere) {
            error.clear();
            busy = false;
            const Playback moved = sessions.MoveAway(second.id, *second.session, 17, error, &busy);
            QCOMPARE(static_cast<bool>(moved), cap > 1);
            QCOMPARE(busy, cap == 1);
            if (moved) {
                QCOMPARE(moved.id, second.id);
                QVERIFY(moved.session != first.session);
                QCOMPARE(sessions.Find(second.id).session, moved.session);
                const QString path = QString::fromStdString(segment(moved, 17).path);
                QVERIFY(!path.isEmpty());
                const Packet p17 = FirstPacket(path, "v:0");
                QVERIFY2(std::abs(p17.pts - (51 + kSegmentTimeOffset)) < 0.05, qPrintable(QString::number(p17.pts)));
                QCOMPARE(moved.session->Status().runs, 1);
            }
        } else {
            QVERIFY(!far.path.empty());
            QCOMPARE(first.session->Status().runs, 2);
        }
    } else {
        secondReader.reset();
        QTRY_COMPARE_WITH_TIMEOUT(sessions.Playbacks(), firstStays ? 1 : 0, 20000);
        if (!firstStays)
            QTRY_VERIFY_WITH_TIMEOUT(ProcessesNaming(QString::fromStdString(sharedId)).isEmpty(), 20000);
    }
    QCOMPARE(sessions.Count(), sessionsAfter);
    if (firstStays) {
        // The first player's converter is where it was, and its next segments come.
        QCOMPARE(sessions.Find(first.id).session, first.session);
        QCOMPARE(ProcessesNaming(QString::fromStdString(sharedId)), converters);
        for (int i = 2; i < 5; ++i)
            QVERIFY2(!segment(first, i).path.empty(), qPrintable(QString::number(i)));
        QCOMPARE(first.session->Status().runs, 1);
    }
    sessions.Stop();
}

QTEST_GUILESS_MAIN(TestConversion)
#include "tst_conversion.moc"
