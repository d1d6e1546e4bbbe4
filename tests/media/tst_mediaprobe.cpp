// SPDX-License-Identifier: GPL-3.0-or-later
// The probe helper describes real files read over HTTP: container, duration, every stream
// with its codec, depth, channels, language, title and default flag, and the container's
// keyframe index; it reads nothing but http, and gives up on a source that hangs.
#include "mediafixture.h"
#include "mediainfo.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTest>

using namespace tnsvc;

// Makes small media files with ffmpeg, serves them through one ClipServer and compares what the
// probe program reports with what went into the files. A slot ending in _data fills a table, and
// the slot of the same name then runs once per row. The usual path is MakeClip or MakeFile, then
// m_server.url, then ProbeMedia, whose result holds either info or an error text. Only the font
// limits skip that path and hand made-up probe output to ParseProbeOutput. The server is shared by
// the whole run, so a changed delay must be undone before the next test.
class TestMediaProbe : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this slot by its name before the others, and runs no test at all if it fails.
    void initTestCase();
    void describesStreams_data();
    void describesStreams();
    void describesAFilmRelease();
    void tellsInterlacedPictures_data();
    void tellsInterlacedPictures();
    void failures_data();
    void failures();
    void readsTheFontsAFilmCarries();
    void fontsAreBounded_data();
    void fontsAreBounded();

private:
    // Lives as long as the test object and is started once in initTestCase. Its delay carries over
    // from one test to the next.
    ClipServer m_server;
};

void TestMediaProbe::initTestCase()
{
    // Every served clip is made on the spot, so without ffmpeg the run stops here with one clear
    // message instead of failing in each test.
    QVERIFY2(!Ffmpeg().isEmpty(), "ffmpeg is needed to make the test files");
    QVERIFY(m_server.start());
}

void TestMediaProbe::describesStreams_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("container");
    QTest::addColumn<QString>("videoCodec");
    QTest::addColumn<int>("depth");
    // One entry per audio track, in stream order. The language part is empty when the container
    // stores none: MP4 gives "aac/1/und", AVI gives "mp3/1/".
    QTest::addColumn<QStringList>("audio"); // codec/channels/language
    QTest::addColumn<QStringList>("subtitles"); // codec/text/language/title

    // The pixel format is fixed so that the expected depth of 8 does not hang on what the encoder
    // would pick from its input.
    const QStringList h264{u"-c:v"_qs, u"libx264"_qs, u"-pix_fmt"_qs, u"yuv420p"_qs};
    QTest::newRow("H.264 + AAC in MP4") << u"probe-h264.mp4"_qs << (h264 + QStringList{u"-c:a"_qs, u"aac"_qs})
                                        << u"mov,mp4,m4a,3gp,3g2,mj2"_qs << u"h264"_qs << 8
                                        << QStringList{u"aac/1/und"_qs} << QStringList{};
    // yuv420p10le is what makes the depth 10, and "-ac 6" is what makes the expected audio entry
    // "ac3/6/".
    QTest::newRow("HEVC 10 bit + AC3 5.1 in MKV")
        << u"probe-hevc10.mkv"_qs
        << QStringList{u"-c:v"_qs, u"libx265"_qs, u"-x265-params"_qs, u"log-level=error"_qs, u"-pix_fmt"_qs,
                       u"yuv420p10le"_qs, u"-c:a"_qs, u"ac3"_qs, u"-ac"_qs, u"6"_qs}
        << u"matroska,webm"_qs << u"hevc"_qs << 10 << QStringList{u"ac3/6/"_qs} << QStringList{};
    QTest::newRow("Xvid + MP3 in AVI") << u"probe-xvid.avi"_qs
                                       << QStringList{u"-c:v"_qs, u"mpeg4"_qs, u"-vtag"_qs, u"XVID"_qs, u"-c:a"_qs,
                                                      u"libmp3lame"_qs}
                                       << u"avi"_qs << u"mpeg4"_qs << 8 << QStringList{u"mp3/1/"_qs} << QStringList{};
}

void TestMediaProbe::describesStreams()
{
    QFETCH(QString, file);
    QFETCH(QStringList, args);
    QFETCH(QString, container);
    QFETCH(QString, videoCodec);
    QFETCH(int, depth);
    QFETCH(QStringList, audio);
    // The 2 is the clip's length in seconds, which the duration check below relies on. The picture
    // size checked below, 320x180, comes from MakeClip and not from the row's arguments.
    QVERIFY(!MakeClip(file, args, 2).isEmpty());

    const ProbeResult r = ProbeMedia(ProbeProgram().toStdString(), m_server.url(file).toStdString(), std::chrono::seconds(20));
    // Must come before any use of r.info: on failure QVERIFY2 prints the probe's error and leaves
    // the function, so an empty result is never dereferenced.
    QVERIFY2(r.info, r.error.c_str());
    QCOMPARE(QString::fromStdString(r.info->container), container);
    // Audio is coded in whole frames, so a container's length can miss 2.0 by a little; 0.2 s
    // allows for that.
    QVERIFY2(std::abs(r.info->duration - 2.0) < 0.2, qPrintable(QString::number(r.info->duration)));
    const StreamInfo *video = r.info->MainVideo();
    QVERIFY(video);
    QCOMPARE(QString::fromStdString(video->codec), videoCodec);
    QCOMPARE(video->bitDepth, depth);
    QCOMPARE(video->width, 320);
    QCOMPARE(video->height, 180);
    const auto streams = r.info->Streams(StreamKind::Audio);
    // Comparing whole lists checks the number of tracks and their order along with their values.
    QStringList seen;
    for (const StreamInfo *a : streams)
        seen << QStringLiteral("%1/%2/%3").arg(QString::fromStdString(a->codec)).arg(a->channels).arg(QString::fromStdString(a->language));
    QCOMPARE(seen, audio);
}

// Two audio tracks and two subtitle tracks with languages, titles and a default flag, as a
// film release has them.
void TestMediaProbe::describesAFilmRelease()
{
    QFile srt(ClipFolder() + u"/probe-zh.srt"_qs);
    QVERIFY(srt.open(QIODevice::WriteOnly));
    // A single cue from second 1 to second 2; the blank line at the end closes it.
    srt.write("1\n00:00:01,000 --> 00:00:02,000\n\xE4\xBD\xA0\xE5\xA5\xBD\n\n");
    // QFile buffers what is written, so the file has to be closed before ffmpeg reads it below.
    srt.close();
    // The inputs are numbered in order: 0 the picture, 1 and 2 the tones, 3 the subtitle file.
    // Mapping input 3 twice turns one file into two subtitle tracks. Specifiers such as s:a:1
    // count from zero within a kind, so that one is the second audio track. The default flag is
    // cleared on the first audio track and set on the second, so that a probe that simply favours
    // the first is caught.
    const QString film = MakeFile(
        u"probe-film.mkv"_qs,
        {u"-f"_qs, u"lavfi"_qs, u"-i"_qs, u"testsrc2=duration=12:size=320x180:rate=25"_qs, u"-f"_qs, u"lavfi"_qs,
         u"-i"_qs, u"sine=duration=12"_qs, u"-f"_qs, u"lavfi"_qs, u"-i"_qs, u"sine=frequency=880:duration=12"_qs,
         u"-i"_qs, ClipFolder() + u"/probe-zh.srt"_qs, u"-map"_qs, u"0"_qs, u"-map"_qs, u"1"_qs, u"-map"_qs, u"2"_qs,
         u"-map"_qs, u"3"_qs, u"-map"_qs, u"3"_qs, u"-c:v"_qs, u"libx264"_qs, u"-g"_qs, u"50"_qs, u"-c:a"_qs, u"ac3"_qs,
         u"-c:s"_qs, u"srt"_qs, u"-metadata:s:a:0"_qs, u"language=eng"_qs, u"-metadata:s:a:1"_qs, u"language=chi"_qs,
         u"-metadata:s:a:1"_qs, u"title=国语 配音"_qs, u"-disposition:a:0"_qs, u"0"_qs, u"-disposition:a:1"_qs,
         u"default"_qs, u"-metadata:s:s:0"_qs, u"language=eng"_qs, u"-metadata:s:s:1"_qs, u"language=chi"_qs,
         u"-metadata:s:s:1"_qs, u"title=简体中文"_qs});
    QVERIFY(!film.isEmpty());
    const ProbeResult r = ProbeMedia(ProbeProgram().toStdString(), m_server.url(u"probe-film.mkv"_qs).toStdString(),
                                     std::chrono::seconds(20));
    QVERIFY2(r.info, r.error.c_str());
    const auto audio = r.info->Streams(StreamKind::Audio);
    // The sizes are checked before indexing, as a missing track would otherwise be read out of
    // bounds.
    QCOMPARE(audio.size(), std::size_t(2));
    // The probe passes on the tag as the file has it. Turning "chi" into "zh" happens later, in
    // DecidePlayback.
    QCOMPARE(audio[1]->language, std::string("chi"));
    QCOMPARE(QString::fromStdString(audio[1]->title), u"国语 配音"_qs);
    QVERIFY(!audio[0]->isDefault);
    QVERIFY(audio[1]->isDefault);
    const auto subs = r.info->Streams(StreamKind::Subtitle);
    QCOMPARE(subs.size(), std::size_t(2));
    QVERIFY(subs[0]->textSubtitle && subs[1]->textSubtitle);
    QCOMPARE(QString::fromStdString(subs[1]->title), u"简体中文"_qs);
    // A keyframe every 2 s (GOP of 50 at 25 fps), from the Matroska cues.
    QCOMPARE(r.info->keyframes.size(), std::size_t(6));
    // Twelve seconds with a keyframe every 2 s give 0, 2, 4, 6, 8 and 10, so entry i is expected
    // at 2 * i.
    for (std::size_t i = 0; i < r.info->keyframes.size(); ++i)
        QVERIFY2(std::abs(r.info->keyframes[i] - 2.0 * static_cast<double>(i)) < 0.1, qPrintable(QString::number(r.info->keyframes[i])));
}

void TestMediaProbe::tellsInterlacedPictures_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("make"); // ffmpeg options
    QTest::addColumn<bool>("flagged");    // the stream says it is interlaced
    QTest::addColumn<bool>("interlaced"); // and what the pictures are
    // Compared only for rows whose pictures are interlaced; in the others the value is a filler.
    QTest::addColumn<bool>("bottomFirst");
    // 50 fields a second woven into 25 pictures: each holds two moments.
    const QString tv = u"-f lavfi -i testsrc2=duration=3:size=%1:rate=50 -vf tinterlace=mode=%2,setfield=%3 "_qs;
    // setfield=tff and the encoder's interlace flags put the field order into the stream, so here
    // the flag and the pictures agree.
    QTest::newRow("MPEG-2 TS, flagged") << u"fields-flagged.ts"_qs
                                        << tv.arg(u"720x576"_qs, u"interleave_top"_qs, u"tff"_qs)
            + u"-c:v mpeg2video -b:v 4M -flags +ilme+ildct -top 1"_qs
                                        << true << true << false;
    // The same woven pictures, but marked progressive and encoded without interlace flags: the
    // flag misleads, and only a look at the pictures can tell.
    QTest::newRow("MPEG-2 TS, flagged progressive") << u"fields-unflagged.ts"_qs
                                                    << tv.arg(u"720x576"_qs, u"interleave_top"_qs, u"prog"_qs)
            + u"-c:v mpeg2video -b:v 4M"_qs
                                                    << false << true << false;
    QTest::newRow("H.264 MKV, bottom first, flagged progressive")
        << u"fields-bottom.mkv"_qs << tv.arg(u"720x480"_qs, u"interleave_bottom"_qs, u"prog"_qs) + u"-c:v libx264"_qs << false
        << true << true;
    QTest::newRow("H.264 MP4 1080, flagged progressive")
        << u"fields-1080.mp4"_qs << tv.arg(u"1920x1080"_qs, u"interleave_top"_qs, u"prog"_qs)
            + u"-c:v libx264 -preset veryfast -movflags +faststart"_qs
        << false << true << false;
    // Whole pictures with fine detail that moves, which the detector at its own threshold
    // takes for combed in most pictures (in both orders).
    QTest::newRow("test chart at 576 lines") << u"fields-chart.mkv"_qs
                                             << u"-f lavfi -i testsrc2=duration=3:size=720x576:rate=25 -c:v libx264"_qs << false
                                             << false << false;
    // The text starts at the bottom edge and climbs 3 lines a picture, as y is h-n*3. Its words
    // are joined by underscores because the options are later split at every space.
    QTest::newRow("small text scrolling up") << u"fields-credits.mkv"_qs
                                             << u"-f lavfi -i color=c=black:size=720x576:rate=25:duration=3 -vf "
                                                "drawtext=fontsize=12:fontcolor=white:text=THE_QUICK_BROWN_FOX_0123456789:x=20:y=h-n*3 "
                                                "-c:v libx264"_qs
                                             << false << false << false;
}

// The stream's word on its fields is taken when it says interlaced; otherwise the first
// pictures are looked at, and only pictures of two moments count as interlaced.
void TestMediaProbe::tellsInterlacedPictures()
{
    QFETCH(QString, file);
    QFETCH(QString, make);
    QFETCH(bool, flagged);
    QFETCH(bool, interlaced);
    QFETCH(bool, bottomFirst);
    // Splitting at each single space means that no option value may hold a space, and that two
    // spaces in a row would pass ffmpeg an empty argument.
    QVERIFY(!MakeFile(file, make.split(u' ')).isEmpty());
    const ProbeResult r = ProbeMedia(ProbeProgram().toStdString(), m_server.url(file).toStdString(), std::chrono::seconds(20));
    QVERIFY2(r.info, r.error.c_str());
    const StreamInfo *video = r.info->MainVideo();
    QVERIFY(video);
    const StreamInfo::FieldCounts &f = video->seenFields;
    // Printed when a check below fails, to show how the detector counted the pictures.
    const QByteArray seen = QByteArray("tff ") + QByteArray::number(f.tff) + " bff " + QByteArray::number(f.bff) + " progressive "
        + QByteArray::number(f.progressive) + " undetermined " + QByteArray::number(f.undetermined);
    // The flag is checked apart from the verdict, so a row cannot pass by being interlaced for the
    // wrong reason.
    QCOMPARE(video->FlaggedInterlaced(), flagged);
    QVERIFY2(video->Interlaced() == interlaced, seen.constData());
    if (interlaced)
        QCOMPARE(video->BottomFieldFirst(), bottomFirst);
    // The clips hold 75 pictures, 3 s at 25 a second, so 30 is well within reach. For a flagged
    // stream the counts are left unchecked, since the flag already decides.
    if (!flagged) // looked at: the whole first stretch
        QVERIFY2(f.tff + f.bff + f.progressive + f.undetermined >= 30, seen.constData());
}

void TestMediaProbe::failures_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<int>("delayMs");
    QTest::newRow("missing file") << u"probe-missing.mkv"_qs << 0;
    QTest::newRow("a local file") << u"file:///etc/passwd"_qs << 0;
    // The clip is the one describesStreams makes, which runs earlier because Qt Test calls slots
    // in the order of their declaration. The 5 s delay is longer than both the probe's 2 s limit
    // and the 4 s allowed by the check.
    QTest::newRow("a source that hangs") << u"probe-h264.mp4"_qs << 5000;
}

void TestMediaProbe::failures()
{
    QFETCH(QString, url);
    QFETCH(int, delayMs);
    // A file: address is passed on untouched, as m_server.url would turn it into an http one and
    // the refusal of other schemes would go untested.
    const QString address = url.startsWith(u"file:"_qs) ? url : m_server.url(url);
    m_server.setDelayMs(delayMs);
    QElapsedTimer clock;
    clock.start();
    const ProbeResult r = ProbeMedia(ProbeProgram().toStdString(), address.toStdString(), std::chrono::seconds(2));
    // Put back before the checks, because a failing QVERIFY returns at once and would leave the
    // shared server slow for the tests that follow.
    m_server.setDelayMs(0);
    QVERIFY(!r.info);
    QVERIFY(!r.error.empty());
    // Two seconds of limit plus two for starting and stopping the helper. Waiting out the 5 s
    // delay would fail here.
    QVERIFY2(clock.elapsed() < 4000, "the deadline holds");
}

// A release's fonts attached to its Matroska file: listed by type or name, read by stream
// number with the bytes as attached; what is no font (a text) or no attachment is not given.
void TestMediaProbe::readsTheFontsAFilmCarries()
{
    const QString fontPath = u"/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"_qs;
    QFile fontFile(fontPath);
    QVERIFY2(fontFile.open(QIODevice::ReadOnly), "the test font (fonts-dejavu-core) is installed");
    const QByteArray font = fontFile.readAll();
    QFile notes(ClipFolder() + u"/probe-notes.txt"_qs);
    QVERIFY(notes.open(QIODevice::WriteOnly));
    notes.write("release notes\n");
    notes.close();
    // The streams come out as 0 the video, 1 the font by its type, 2 the notes, 3 the font again.
    // The last has a type that says nothing and is known by its name alone, whose upper-case
    // ending checks that case does not matter.
    const QString film = MakeFile(
        u"probe-fonts.mkv"_qs,
        {u"-f"_qs, u"lavfi"_qs, u"-i"_qs, u"testsrc2=duration=2:size=160x90:rate=25"_qs, u"-c:v"_qs, u"libx264"_qs,
         u"-attach"_qs, fontPath, u"-metadata:s:t:0"_qs, u"mimetype=font/ttf"_qs, u"-attach"_qs, notes.fileName(),
         u"-metadata:s:t:1"_qs, u"mimetype=text/plain"_qs, u"-attach"_qs, fontPath, u"-metadata:s:t:2"_qs,
         u"mimetype=application/octet-stream"_qs, u"-metadata:s:t:2"_qs, u"filename=Other.TTF"_qs});
    QVERIFY(!film.isEmpty());
    const std::string url = m_server.url(u"probe-fonts.mkv"_qs).toStdString();
    const ProbeResult r = ProbeMedia(ProbeProgram().toStdString(), url, std::chrono::seconds(20));
    QVERIFY2(r.info, r.error.c_str());
    QCOMPARE(r.info->Streams(StreamKind::Attachment).size(), std::size_t(3));
    const auto fonts = r.info->Fonts();
    // Streams 1 and 3; the text attachment counts among the three attachments but not among the
    // fonts.
    QCOMPARE(fonts.size(), std::size_t(2));
    QCOMPARE(fonts[0]->fileName, std::string("DejaVuSansMono.ttf"));
    QCOMPARE(fonts[0]->bytes, static_cast<std::int64_t>(font.size()));
    QCOMPARE(fonts[1]->fileName, std::string("Other.TTF"));
    for (const StreamInfo *f : fonts) {
        // f->index is the stream's number in the whole file, not its place in the list: the second
        // font is read as stream 3.
        const auto bytes = ReadAttachment(ProbeProgram().toStdString(), url, f->index, std::chrono::seconds(20));
        QVERIFY(bytes);
        QVERIFY(QByteArray::fromStdString(*bytes) == font);
    }
    QVERIFY(!ReadAttachment(ProbeProgram().toStdString(), url, 0, std::chrono::seconds(20))); // the video
    // The file's streams end at 3, so 9 asks for one that does not exist.
    QVERIFY(!ReadAttachment(ProbeProgram().toStdString(), url, 9, std::chrono::seconds(20))); // none
}

// At most 40 fonts, none over 32 MiB, 96 MiB in all: the renderer loads every one at once.
void TestMediaProbe::fontsAreBounded_data()
{
    QTest::addColumn<QList<int>>("megabytes"); // of each font attached
    QTest::addColumn<int>("kept");
    QTest::newRow("a release's few") << QList<int>{1, 2, 3} << 3;
    // Parentheses matter here: 45 entries of 1 MiB each. With braces it would be two entries, 45
    // and 1.
    QTest::newRow("too many") << QList<int>(45, 1) << 40;
    QTest::newRow("one too large among them") << QList<int>{1, 33, 2} << 2;
    // Three fonts of 30 MiB make 90; a fourth would make 120 and is left out, yet the 5 after it
    // still fits at 95. A font that does not fit is therefore skipped and does not end the list.
    QTest::newRow("too large together") << QList<int>{30, 30, 30, 30, 5} << 4;
}

void TestMediaProbe::fontsAreBounded()
{
    QFETCH(QList<int>, megabytes);
    QFETCH(int, kept);
    // Written in the probe's own line format, so the limits are tested on stated sizes without
    // making or serving large files.
    std::string text = "format name=matroska,webm duration=10\nstream index=0 kind=video codec=h264\n";
    // Attachments are numbered from 1 because stream 0 is the video. The size is widened to 64
    // bits before the shift from MiB to bytes: 33 becomes 34603008.
    for (int i = 0; i < megabytes.size(); ++i)
        text += "stream index=" + std::to_string(i + 1) + " kind=attachment codec=ttf mimetype=font/ttf filename=f"
            + std::to_string(i) + ".ttf size=" + std::to_string(std::int64_t{megabytes[i]} << 20) + "\n";
    const auto info = ParseProbeOutput(text);
    QVERIFY(info);
    QCOMPARE(static_cast<int>(info->Fonts().size()), kept);
}

// Provides a QCoreApplication but no GUI, so the test runs without a display.
QTEST_GUILESS_MAIN(TestMediaProbe)
#include "tst_mediaprobe.moc"
