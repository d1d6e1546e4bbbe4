// SPDX-License-Identifier: GPL-3.0-or-later
// Segment layouts of a converted stream and the playlists that list them.
#include "segments.h"

#include <QTest>

using namespace tnsvc;

namespace {

// Renders each segment as start+duration with one decimal, joined by spaces, so a whole layout
// compares as a single string and a failed row prints both layouts in full. The rounding hides
// smaller differences: a start of -0.08 reads as -0.1. A layout without segments gives an empty
// string.
QString Starts(const SegmentLayout &layout)
{
    QStringList out;
    for (const Segment &s : layout.Segments())
        out << QString::number(s.start, 'f', 1) + u'+' + QString::number(s.duration, 'f', 1);
    return out.join(u' ');
}

} // namespace

// Qt Test runs each private slot as a test and feeds it the rows of the slot with the same name
// plus _data. The layout tests compare text from Starts, while the lookup and playlist tests build
// one fixed layout of their own.
class TestSegments : public QObject {
    Q_OBJECT

private slots:
    void keyframeLayout_data();
    void keyframeLayout();
    void evenLayout_data();
    void evenLayout();
    void findsTheSegmentOfATime();
    void playlists();
};

// Each row runs with a target of 4 seconds. Segments start only at keyframes, so a segment grows
// past the target when no keyframe falls near it.
void TestSegments::keyframeLayout_data()
{
    QTest::addColumn<std::vector<double>>("keyframes");
    QTest::addColumn<double>("end");
    QTest::addColumn<QString>("expected");
    QTest::newRow("every 2 s") << std::vector<double>{0, 2, 4, 6, 8, 10} << 12.0 << u"0.0+4.0 4.0+4.0 8.0+4.0"_qs;
    // From 0 the keyframe at 1 is too near, so the cut is at 5. Then 5.5 is skipped for 9, and the
    // next segment lasts 11 seconds because no keyframe comes before 20.
    QTest::newRow("uneven") << std::vector<double>{0, 1, 5, 5.5, 9, 20} << 24.0 << u"0.0+5.0 5.0+4.0 9.0+11.0 20.0+4.0"_qs;
    // The keyframe at 8 is a full 4 seconds after the last cut, but only 1 second would remain up
    // to 9, so the segment from 4 runs to the end.
    QTest::newRow("short tail joins the last") << std::vector<double>{0, 4, 8} << 9.0 << u"0.0+4.0 4.0+5.0"_qs;
    // A first keyframe slightly before zero keeps its own time instead of being moved to 0, and
    // the duration grows to 4.08 to still reach the end.
    QTest::newRow("one keyframe") << std::vector<double>{-0.08} << 4.0 << u"-0.1+4.1"_qs;
    QTest::newRow("none") << std::vector<double>{} << 4.0 << QString();
}

void TestSegments::keyframeLayout()
{
    QFETCH(std::vector<double>, keyframes);
    QFETCH(double, end);
    QFETCH(QString, expected);
    QCOMPARE(Starts(SegmentLayout::FromKeyframes(keyframes, end, 4)), expected);
}

// The target here is 3 seconds. A leftover of 0.5 is added to the last segment and a leftover of
// 1.0 becomes a segment, so the rows pin the limit only to somewhere between the two.
void TestSegments::evenLayout_data()
{
    QTest::addColumn<double>("start");
    QTest::addColumn<double>("end");
    QTest::addColumn<QString>("expected");
    QTest::newRow("exact") << 0.0 << 9.0 << u"0.0+3.0 3.0+3.0 6.0+3.0"_qs;
    QTest::newRow("a little over joins the last") << 0.0 << 9.5 << u"0.0+3.0 3.0+3.0 6.0+3.5"_qs;
    QTest::newRow("more over gets its own") << 0.0 << 10.0 << u"0.0+3.0 3.0+3.0 6.0+3.0 9.0+1.0"_qs;
    QTest::newRow("a file that starts late") << 1.4 << 7.4 << u"1.4+3.0 4.4+3.0"_qs;
    // A stream shorter than the target still gets one segment, cut to its real length.
    QTest::newRow("shorter than one") << 0.0 << 1.0 << u"0.0+1.0"_qs;
}

void TestSegments::evenLayout()
{
    QFETCH(double, start);
    QFETCH(double, end);
    QFETCH(QString, expected);
    QCOMPARE(Starts(SegmentLayout::Even(start, end, 3)), expected);
}

void TestSegments::findsTheSegmentOfATime()
{
    // Segments start at 0, 3, 6 and 9. A start belongs to its own segment, so 3 gives index 1, and
    // times outside the stream are clamped to the first or last index.
    const SegmentLayout layout = SegmentLayout::Even(0, 12, 3);
    QCOMPARE(layout.IndexAt(-1), 0);
    QCOMPARE(layout.IndexAt(0), 0);
    QCOMPARE(layout.IndexAt(2.99), 0);
    QCOMPARE(layout.IndexAt(3), 1);
    QCOMPARE(layout.IndexAt(11.5), 3);
    QCOMPARE(layout.IndexAt(100), 3);
}

void TestSegments::playlists()
{
    // 12.5 lies 4.5 seconds after 8, but the 1.5 seconds left up to 14 are too short for a
    // segment. The last one therefore runs from 8 to 14, and its 6 seconds set the target
    // duration, which HLS requires to cover the longest segment.
    const SegmentLayout layout = SegmentLayout::FromKeyframes({0, 4, 8, 12.5}, 14, 4);
    QCOMPARE(QString::fromStdString(MediaPlaylist(layout, "v/", ".ts")),
             u"#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-INDEPENDENT-SEGMENTS\n"
             "#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:0\n"
             "#EXTINF:4.000,\nv/0.ts\n#EXTINF:4.000,\nv/1.ts\n#EXTINF:6.000,\nv/2.ts\n#EXT-X-ENDLIST\n"_qs);

    // The flag says whether sound accompanies the video. Each track then gives its name, language,
    // playlist and whether it is the default.
    const std::string master = MasterPlaylist(
        "v.m3u8", true, {{"中文 \"国语\"", "zh", "a0.m3u8", true}, {"英语", "en", "a1.m3u8", false}},
        {{"简体中文", "zh", "s0.m3u8", true}});
    const QString text = QString::fromStdString(master);
    QVERIFY(text.startsWith(u"#EXTM3U\n"_qs));
    // A quote in a name cannot end the attribute early.
    QVERIFY(text.contains(u"#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"audio\",NAME=\"中文 'Guoyu'\""_qs.replace(u"Guoyu"_qs, u"国语"_qs)));
    // A track that is not the default is also kept out of automatic selection.
    QVERIFY(text.contains(u"LANGUAGE=\"en\",DEFAULT=NO,AUTOSELECT=NO,URI=\"a1.m3u8\""_qs));
    QVERIFY(text.contains(u"TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=\"简体中文\",LANGUAGE=\"zh\",DEFAULT=YES"_qs));
    QVERIFY(text.contains(u"CODECS=\"avc1.640028,mp4a.40.2\",AUDIO=\"audio\",SUBTITLES=\"subs\"\nv.m3u8\n"_qs));
    // Without audio the stream names no audio group; sound in the video's own segments is
    // named among its codecs.
    QVERIFY(QString::fromStdString(MasterPlaylist("v.m3u8", false, {}, {})).contains(u"CODECS=\"avc1.640028\"\nv.m3u8"_qs));
    QVERIFY(QString::fromStdString(MasterPlaylist("v.m3u8", true, {}, {}))
                .contains(u"CODECS=\"avc1.640028,mp4a.40.2\"\nv.m3u8"_qs));
}

QTEST_APPLESS_MAIN(TestSegments)
#include "tst_segments.moc"
