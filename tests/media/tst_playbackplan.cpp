// SPDX-License-Identifier: GPL-3.0-or-later
// The playback decision: what plays as it is, what is only re-packed, what gets its audio or
// its video converted, and which tracks start shown.
#include "playbackplan.h"

#include <QTest>

using namespace tnsvc;

namespace {

// Checks DecidePlayback on stream descriptions built by hand, so no media file, server or helper
// program is involved. Small builders make the streams, File puts them into a MediaInfo, and
// Describe shrinks the resulting plan to a short string that a table row can state. The table
// covers how a file is delivered; two further tests cover which tracks start shown and how tracks
// are labelled. A row usually differs from a neighbour in one property, so reading the two
// together shows what tips the decision.
constexpr char kMp4[] = "mov,mp4,m4a,3gp,3g2,mj2";
// Both names are the full lists ffmpeg reports for these formats, and the probe test expects the
// same strings. WebM shares the Matroska one.
constexpr char kMkv[] = "matroska,webm";

// Depth and pixel format are separate fields and nothing here ties them together, so a caller
// passes both, as in 10 with "yuv420p10le".
StreamInfo Video(const char *codec, int depth = 8, const char *pixfmt = "yuv420p")
{
    StreamInfo s;
    s.kind = StreamKind::Video;
    s.codec = codec;
    s.bitDepth = depth;
    s.pixelFormat = pixfmt;
    return s;
}

// Takes the stream by value and returns the changed copy, so it wraps around Video(). "tt" is top
// field first and "bb" bottom first; "progressive" makes a stream that is flagged as not
// interlaced.
StreamInfo Interlaced(StreamInfo video, const char *fields = "tt")
{
    video.fieldOrder = fields;
    return video;
}

// A stream that says nothing of fields, whose first pictures the detector judged so.
StreamInfo Seen(StreamInfo video, int tff, int bff, int progressive, int undetermined = 0)
{
    // With the flag saying progressive, the counts alone can make the stream interlaced.
    video.fieldOrder = "progressive";
    // Filled by position: top first, bottom first, progressive, undetermined. Reordering the
    // struct's fields would silently change the meaning of the rows.
    video.seenFields = {tff, bff, progressive, undetermined};
    return video;
}

StreamInfo Audio(const char *codec, const char *language = "", bool isDefault = false)
{
    StreamInfo s;
    s.kind = StreamKind::Audio;
    s.codec = codec;
    // Stereo unless the caller changes it, as labelsTracks does to get a 5.1 label.
    s.channels = 2;
    s.language = language;
    s.isDefault = isDefault;
    return s;
}

StreamInfo Subtitle(bool text, const char *language = "", const char *title = "", bool isDefault = false)
{
    StreamInfo s;
    s.kind = StreamKind::Subtitle;
    // The codec is kept in step with the text flag: SubRip for text, PGS for pictures.
    s.codec = text ? "subrip" : "hdmv_pgs_subtitle";
    s.textSubtitle = text;
    s.language = language;
    s.title = title;
    s.isDefault = isDefault;
    return s;
}

// A 60 s file with a keyframe every 2 s in its index.
MediaInfo File(const char *container, std::vector<StreamInfo> streams, bool indexed = true)
{
    MediaInfo info;
    info.container = container;
    // Tests that need a stream of unknown length set this to -1 afterwards.
    info.duration = 60;
    // Stream numbers follow the order of the list. A stream added after this call has to be given
    // its number by hand.
    for (std::size_t i = 0; i < streams.size(); ++i)
        streams[i].index = static_cast<int>(i);
    info.streams = std::move(streams);
    // Gives 30 keyframes, from 0 to 58. Without the index the list stays empty, as for a container
    // that offers none.
    if (indexed)
        for (int t = 0; t < 60; t += 2)
            info.keyframes.push_back(t);
    return info;
}

// Names the video action first and then one action per audio track, so "copy +aac +aac" is a
// copied picture with two encoded tracks. Subtitles do not appear, and a direct or refused file
// has no per-track actions to show.
QString Describe(const PlaybackPlan &p)
{
    if (p.delivery == Delivery::None)
        return u"none"_qs;
    if (p.delivery == Delivery::Direct)
        return u"direct"_qs;
    QString out = p.video == TrackAction::Copy ? u"copy"_qs : u"encode"_qs;
    for (const AudioChoice &a : p.audio)
        out += a.action == TrackAction::Copy ? u" +copy"_qs : u" +aac"_qs;
    return out;
}

} // namespace

// Lets a MediaInfo travel through the QVariant-based test table. The macro has to stand at global
// scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(MediaInfo)

class TestPlaybackPlan : public QObject {
    Q_OBJECT

private slots:
    void decides_data();
    void decides();
    void choosesTracks();
    void labelsTracks();
};

void TestPlaybackPlan::decides_data()
{
    QTest::addColumn<MediaInfo>("info");
    QTest::addColumn<QString>("expected");
    // Names the costliest step: "direct" for none, "remux" when all is copied, "audio" when only
    // sound is encoded, "video" once the picture is. It is empty when nothing can be played.
    QTest::addColumn<QString>("road");

    QTest::newRow("H.264 + AAC in MP4") << File(kMp4, {Video("h264"), Audio("aac")}) << u"direct"_qs << u"direct"_qs;
    QTest::newRow("H.264 + Opus in MKV") << File(kMkv, {Video("h264"), Audio("opus")}) << u"direct"_qs << u"direct"_qs;
    // Ten bits still play directly; the 12 bit row further down is where H.264 has to be encoded.
    QTest::newRow("H.264 10 bit + FLAC in MKV") << File(kMkv, {Video("h264", 10, "yuv420p10le"), Audio("flac")})
                                                << u"direct"_qs << u"direct"_qs;
    QTest::newRow("VP9 + Vorbis in WebM") << File(kMkv, {Video("vp9"), Audio("vorbis")}) << u"direct"_qs << u"direct"_qs;
    QTest::newRow("AV1 without audio") << File(kMp4, {Video("av1")}) << u"direct"_qs << u"direct"_qs;
    QTest::newRow("H.264 + AC3 in MKV") << File(kMkv, {Video("h264"), Audio("ac3")}) << u"copy +aac"_qs << u"audio"_qs;
    QTest::newRow("H.264 + DTS in MP4") << File(kMp4, {Video("h264"), Audio("dts")}) << u"copy +aac"_qs << u"audio"_qs;
    QTest::newRow("H.264 + PCM big-endian") << File(kMkv, {Video("h264"), Audio("pcm_s16be")}) << u"copy +aac"_qs
                                            << u"audio"_qs;
    // The picture copied, the sound encoded even where it could be copied: a damaged stretch
    // of copied AAC stops the engine's decoder.
    QTest::newRow("H.264 + AAC in AVI") << File("avi", {Video("h264"), Audio("aac")}) << u"copy +aac"_qs << u"audio"_qs;
    // The codecs would allow a copy, but the length is known and there is no keyframe list to cut
    // segments by, so the picture is encoded. Compare the same streams with unknown length near
    // the end of the table.
    QTest::newRow("H.264 + AAC in TS, no index") << File("mpegts", {Video("h264"), Audio("aac")}, false)
                                                 << u"encode +aac"_qs << u"video"_qs;
    // The first row's streams plus one more audio track: the second track alone moves the file
    // from direct to converted.
    QTest::newRow("two AAC tracks") << File(kMp4, {Video("h264"), Audio("aac"), Audio("aac")}) << u"copy +aac +aac"_qs
                                    << u"audio"_qs;
    QTest::newRow("text subtitles inside") << File(kMkv, {Video("h264"), Audio("aac"), Subtitle(true)}) << u"copy +aac"_qs
                                           << u"audio"_qs;
    // With no sound to encode, this is the one row where everything is copied.
    QTest::newRow("text subtitles inside, no sound") << File(kMkv, {Video("h264"), Subtitle(true)}) << u"copy"_qs
                                                     << u"remux"_qs;
    // Subtitles that cannot be shown give no reason to convert, unlike the text track two rows up.
    QTest::newRow("picture subtitles only") << File(kMkv, {Video("h264"), Audio("aac"), Subtitle(false)}) << u"direct"_qs
                                            << u"direct"_qs;
    QTest::newRow("HEVC 8 bit") << File(kMkv, {Video("hevc"), Audio("aac")}) << u"encode +aac"_qs << u"video"_qs;
    QTest::newRow("HEVC 10 bit + E-AC3") << File(kMp4, {Video("hevc", 10, "yuv420p10le"), Audio("eac3")})
                                         << u"encode +aac"_qs << u"video"_qs;
    QTest::newRow("H.264 12 bit") << File(kMkv, {Video("h264", 12, "yuv420p12le"), Audio("aac")}) << u"encode +aac"_qs
                                  << u"video"_qs;
    // Eight bits deep like the rows that are copied, so it is the pixel format that forces the
    // encoding.
    QTest::newRow("H.264 4:4:4 through segments") << File(kMkv, {Video("h264", 8, "yuv444p"), Audio("ac3")})
                                                  << u"encode +aac"_qs << u"video"_qs;
    QTest::newRow("RealVideo + Cook") << File("rm", {Video("rv40"), Audio("cook")}) << u"encode +aac"_qs << u"video"_qs;
    QTest::newRow("WMV3 + WMA") << File("asf", {Video("wmv3"), Audio("wmav2")}) << u"encode +aac"_qs << u"video"_qs;
    // VP9 plays directly from WebM, but AVI rules that out, and the picture is then encoded rather
    // than copied.
    QTest::newRow("VP9 in AVI") << File("avi", {Video("vp9"), Audio("mp3")}) << u"encode +aac"_qs << u"video"_qs;
    // Interlaced pictures the engine would show combed are encoded, and deinterlaced.
    QTest::newRow("interlaced H.264 in MP4") << File(kMp4, {Interlaced(Video("h264")), Audio("aac")}) << u"encode +aac"_qs
                                             << u"video"_qs;
    QTest::newRow("interlaced H.264 in MKV, indexed") << File(kMkv, {Interlaced(Video("h264"), "bb"), Audio("ac3")})
                                                      << u"encode +aac"_qs << u"video"_qs;
    QTest::newRow("interlaced MPEG-2 in TS") << File("mpegts", {Interlaced(Video("mpeg2video")), Audio("mp2")}, false)
                                             << u"encode +aac"_qs << u"video"_qs;
    QTest::newRow("H.264 flagged progressive") << File(kMp4, {Interlaced(Video("h264"), "progressive"), Audio("aac")})
                                               << u"direct"_qs << u"direct"_qs;
    // What the first pictures look like, when the flag says nothing or lies.
    QTest::newRow("H.264 in MKV that looks combed") << File(kMkv, {Seen(Video("h264"), 40, 0, 0), Audio("aac")})
                                                    << u"encode +aac"_qs << u"video"_qs;
    // 30 of 36 pictures agree on bottom first, so one stray and five undecided ones do not change
    // the verdict.
    QTest::newRow("H.264 in MKV combed bottom first, a few unsure")
        << File(kMkv, {Seen(Video("h264"), 1, 30, 0, 5), Audio("aac")}) << u"encode +aac"_qs << u"video"_qs;
    // Moving fine detail of a whole picture fools the detector in both orders, and not always.
    QTest::newRow("combing in both orders") << File(kMkv, {Seen(Video("h264"), 38, 11, 12), Audio("aac")}) << u"direct"_qs
                                            << u"direct"_qs;
    // Only 8 of 61 pictures look combed, though all in one order.
    QTest::newRow("combed now and then") << File(kMkv, {Seen(Video("h264"), 8, 0, 53), Audio("aac")}) << u"direct"_qs
                                         << u"direct"_qs;
    // All 12 agree, but 12 pictures are too small a sample to act on.
    QTest::newRow("too few pictures to tell") << File(kMkv, {Seen(Video("h264"), 12, 0, 0), Audio("aac")}) << u"direct"_qs
                                              << u"direct"_qs;
    QTest::newRow("audio only") << File(kMp4, {Audio("aac")}) << u"none"_qs << QString();
    {
        // Built without the index so that the next line can set its own. With a keyframe every 2 s
        // the same streams are copied, as the AC3 row above shows.
        MediaInfo sparse = File(kMkv, {Video("h264"), Audio("ac3")}, false);
        sparse.keyframes = {0, 40};
        QTest::newRow("keyframes 40 s apart") << sparse << u"encode +aac"_qs << u"video"_qs;
        // A stream of unknown length is made once from its start: copied when it can be.
        MediaInfo unknown = File("flv", {Video("flv1"), Audio("mp3")}, false);
        unknown.duration = -1;
        QTest::newRow("unknown duration, FLV1") << unknown << u"encode +aac"_qs << u"video"_qs;
        // The streams of the TS row above, which is encoded. With no length there are no segments
        // to cut in advance, so the missing index no longer stands in the way of a copy.
        MediaInfo live = File("mpegts", {Video("h264"), Audio("aac")}, false);
        live.duration = -1;
        QTest::newRow("unknown duration, H.264 + AAC in TS") << live << u"copy +aac"_qs << u"audio"_qs;
    }
    {
        MediaInfo cover = File(kMp4, {Audio("aac")});
        StreamInfo art = Video("mjpeg");
        // Cover art is a picture and not a video, so the file still has no main video and is
        // refused like plain audio.
        art.kind = StreamKind::Picture;
        // Set by hand because File has already numbered its streams.
        art.index = 1;
        cover.streams.push_back(art);
        QTest::newRow("audio with cover art") << cover << u"none"_qs << QString();
    }
}

void TestPlaybackPlan::decides()
{
    QFETCH(MediaInfo, info);
    QFETCH(QString, expected);
    QFETCH(QString, road);
    const PlaybackPlan plan = DecidePlayback(info);
    QCOMPARE(Describe(plan), expected);
    QCOMPARE(QString::fromStdString(plan.road), road);
    // A refusal must come with a reason.
    if (plan.delivery == Delivery::None)
        QVERIFY(!plan.reason.empty());
    const StreamInfo *video = info.MainVideo();
    // Holds for every row, direct ones included: an interlaced picture is always deinterlaced and
    // no other ever is. Without a video the expected value is false.
    QCOMPARE(plan.deinterlace, video && video->Interlaced());
    if (plan.delivery == Delivery::Converted) {
        // Seeking depends on a known length: 60 allows it, -1 does not.
        QCOMPARE(plan.seekable, info.duration > 0);
        // Segments follow the source's keyframes only when the picture is copied and the file can
        // be sought. The row with keyframes 40 s apart is encoded, and the TS of unknown length is
        // copied but not seekable, so neither uses them.
        QCOMPARE(plan.keyframeSegments, plan.seekable && plan.video == TrackAction::Copy);
    }
}

void TestPlaybackPlan::choosesTracks()
{
    // The file's default audio track plays; without one, the first.
    PlaybackPlan p = DecidePlayback(File(kMkv, {Video("h264"), Audio("ac3", "eng"), Audio("ac3", "chi", true)}));
    // The size is checked first because the next line indexes both tracks.
    QCOMPARE(p.audio.size(), std::size_t(2));
    QVERIFY(!p.audio[0].isDefault && p.audio[1].isDefault);
    p = DecidePlayback(File(kMkv, {Video("h264"), Audio("ac3", "eng"), Audio("ac3", "chi")}));
    QVERIFY(p.audio[0].isDefault && !p.audio[1].isDefault);

    // A Chinese subtitle track is shown even when the file marks another as default.
    p = DecidePlayback(File(kMkv, {Video("h264"), Subtitle(true, "eng", "", true), Subtitle(true, "", "简体中文")}));
    // The second track has no language tag and is known as Chinese by its title alone.
    QVERIFY(!p.subtitles[0].isDefault && p.subtitles[1].isDefault);
    // Simplified Chinese before Traditional, Traditional before Chinese of no telling.
    p = DecidePlayback(File(kMkv, {Video("h264"), Subtitle(true, "chi"), Subtitle(true, "chi", "繁体中文"),
                                   Subtitle(true, "chi", "简体中文"), Subtitle(true, "chi", "繁体中文")}));
    // The third track wins as the only Simplified one, although other Chinese tracks come before
    // it; exactly one is marked.
    QVERIFY(!p.subtitles[0].isDefault && !p.subtitles[1].isDefault && p.subtitles[2].isDefault && !p.subtitles[3].isDefault);
    p = DecidePlayback(File(kMkv, {Video("h264"), Subtitle(true, "chi"), Subtitle(true, "zh-Hant")}));
    // Here the tag "zh-Hant" tells the script without a title, which is enough to beat the plain
    // "chi" listed first.
    QVERIFY(!p.subtitles[0].isDefault && p.subtitles[1].isDefault);
    // Without one, the file's default; without that, none.
    p = DecidePlayback(File(kMkv, {Video("h264"), Subtitle(true, "eng"), Subtitle(true, "fre", "", true)}));
    QVERIFY(!p.subtitles[0].isDefault && p.subtitles[1].isDefault);
    p = DecidePlayback(File(kMkv, {Video("h264"), Subtitle(true, "eng"), Subtitle(true, "fre")}));
    // Unlike audio, where the first track steps in, subtitles have no fallback.
    QVERIFY(!p.subtitles[0].isDefault && !p.subtitles[1].isDefault);
    // A stream of unknown length shows none of its text subtitles.
    MediaInfo live = File(kMkv, {Video("hevc"), Subtitle(true, "chi")});
    // Set after File, which always gives 60 s. With a known length this Chinese text track would
    // be the one shown.
    live.duration = -1;
    p = DecidePlayback(live);
    QVERIFY(!p.seekable && !p.subtitles[0].available && !p.subtitles[0].isDefault);
    // Picture subtitles are listed, never shown, even in Chinese.
    p = DecidePlayback(File(kMkv, {Video("h264"), Subtitle(false, "chi")}));
    // The track stays in the list so that a viewer can see it exists; available tells that it
    // cannot be picked.
    QCOMPARE(p.subtitles.size(), std::size_t(1));
    QVERIFY(!p.subtitles[0].available && !p.subtitles[0].isDefault);
}

void TestPlaybackPlan::labelsTracks()
{
    StreamInfo dubbed = Audio("ac3", "chi");
    dubbed.title = "国语";
    // Six channels are what the label writes as 5.1.
    dubbed.channels = 6;
    StreamInfo plain = Audio("aac");
    const PlaybackPlan p = DecidePlayback(File(kMkv, {Video("h264"), dubbed, plain, Subtitle(false, "eng")}));
    // Made of the language name, the file's own title, then codec and channel layout. The tag
    // "chi" comes out as "zh" in the next check.
    QCOMPARE(QString::fromStdString(p.audio[0].label), u"中文 · 国语 (AC3 5.1)"_qs);
    QCOMPARE(QString::fromStdString(p.audio[0].language), u"zh"_qs);
    // With neither language nor title the label falls back to the track's number among the audio
    // tracks, counted from 1. Stereo is not mentioned.
    QCOMPARE(QString::fromStdString(p.audio[1].label), u"音轨 2 (AAC)"_qs);
    QCOMPARE(QString::fromStdString(p.subtitles[0].label), u"English (内嵌，图像字幕，无法显示)"_qs);

    // Subtitles say their language as its readers write it, which Chinese, and that they are
    // in the file; two that would read alike are numbered.
    const PlaybackPlan q = DecidePlayback(File(kMkv, {Video("h264"), Subtitle(true, "chi", "简体"), Subtitle(true, "chi", "繁體"),
                                                      Subtitle(true, "zh-TW"), Subtitle(true, "eng"), Subtitle(true, "eng"),
                                                      Subtitle(true, "jpn", "日本語")}));
    QStringList labels;
    for (const SubtitleChoice &c : q.subtitles)
        labels << QString::fromStdString(c.label);
    // The second English track would read like the first and gets a 2, while the two Traditional
    // ones already differ by title. The Japanese title equals the language's own name and is not
    // written twice.
    QCOMPARE(labels, QStringList({u"简体中文 · 简体 (内嵌)"_qs, u"繁體中文 · 繁體 (内嵌)"_qs, u"繁體中文 (内嵌)"_qs,
                                  u"English (内嵌)"_qs, u"English (内嵌) 2"_qs, u"日本語 (内嵌)"_qs}));
    // The tag "chi" does not tell the script, so it comes from the title here; in the next check
    // "zh-TW" is enough by itself.
    QCOMPARE(QString::fromStdString(q.subtitles[0].language), u"zh-Hans"_qs);
    QCOMPARE(QString::fromStdString(q.subtitles[2].language), u"zh-Hant"_qs);
}

// No application object is created: the decision is plain computation and needs no event loop.
QTEST_APPLESS_MAIN(TestPlaybackPlan)
#include "tst_playbackplan.moc"
