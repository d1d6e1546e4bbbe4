// SPDX-License-Identifier: GPL-3.0-or-later
// Subtitle files as a Chinese release ships them: encodings found and converted without
// mojibake, SubRip and ASS turned into WebVTT cues, segments of cues for the stream, and
// sidecar files found and labelled by their names.
#include "mediafixture.h"
#include "styledtrack.h"
#include "subtitles.h"

#include <QTest>

#include <iconv.h>

using namespace tnsvc;

namespace {

// The characters from 你 on are written alike in Simplified and Traditional, so the check in
// decodesEncodings can look for 你好，世界！ in every row. A change here has to be made in that check
// and in the Big5 row too.
const QString kLine = u"第一行：你好，世界！"_qs;

// Converts from UTF-8 through iconv. Names with a fixed byte order, UTF-16LE and UTF-16BE, make
// iconv write no byte order mark, so a row that wants one puts it in front itself.
QByteArray Encoded(const char *encoding, const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    // Four bytes for each UTF-8 byte is ample for the encodings used here: an ASCII digit grows
    // from one byte to two in UTF-16, while 你 shrinks from three to two in GBK.
    QByteArray out(utf8.size() * 4, '\0');
    iconv_t cd = iconv_open(encoding, "UTF-8");
    char *in = const_cast<char *>(utf8.constData());
    char *to = out.data();
    std::size_t inLeft = static_cast<std::size_t>(utf8.size());
    std::size_t outLeft = static_cast<std::size_t>(out.size());
    iconv(cd, &in, &inLeft, &to, &outLeft);
    iconv_close(cd);
    // iconv counts outLeft down as it writes, so the size less outLeft is the length of the
    // result. Without the cut, the zero padding would reach the decoder as part of the file.
    out.truncate(out.size() - static_cast<qsizetype>(outLeft));
    return out;
}

} // namespace

// Qt Test calls the private slots in the order of their declaration, and a slot with a _data
// partner once for each row. QFETCH finds a column by its name, so names and types must agree in
// both functions.
class TestSubtitles : public QObject {
    Q_OBJECT

private slots:
    void decodesEncodings_data();
    void decodesEncodings();
    void refusesWhatNoEncodingFits();
    void convertsFiles_data();
    void convertsFiles();
    void cutsSegments();
    void cueTextCannotEndItsCue_data();
    void cueTextCannotEndItsCue();
    void findsSidecars_data();
    void findsSidecars();
    void labelsSidecars_data();
    void labelsSidecars();
    void styledTrackKeepsEveryLineOnce_data();
    void styledTrackKeepsEveryLineOnce();
    void styledTrackIsBounded();
};

void TestSubtitles::decodesEncodings_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // The \r\n line ends have to survive decoding, since the check on the start of the text
    // includes one.
    const QString srt = u"1\r\n00:00:01,000 --> 00:00:02,500\r\n"_qs + kLine + u"\r\n\r\n2\r\n00:00:03,000 --> 00:00:04,000\r\n翻译：某字幕组\r\n\r\n"_qs;
    QTest::newRow("UTF-8") << srt.toUtf8();
    // A mark left in the text would stand before the 1 and fail the startsWith check, so the rows
    // with a mark also prove that it is dropped.
    QTest::newRow("UTF-8 with BOM") << QByteArray("\xEF\xBB\xBF") + srt.toUtf8();
    QTest::newRow("UTF-16LE with BOM") << QByteArray("\xFF\xFE") + Encoded("UTF-16LE", srt);
    QTest::newRow("UTF-16BE with BOM") << QByteArray("\xFE\xFF") + Encoded("UTF-16BE", srt);
    // Only the bytes can tell the encoding here: in UTF-16LE an ASCII character has zero as its
    // second byte, so 1 is 31 00.
    QTest::newRow("UTF-16LE without BOM") << Encoded("UTF-16LE", srt);
    QTest::newRow("GBK") << Encoded("GBK", srt);
    QTest::newRow("GB18030") << Encoded("GB18030", srt);
    // Big5 has no code for the Simplified 译 and 组 that srt contains, so this row spells its text
    // in Traditional characters.
    QTest::newRow("Big5") << Encoded("BIG5", u"1\r\n00:00:01,000 --> 00:00:02,500\r\n"_qs + kLine.left(1) + u"一行：你好，世界！\r\n\r\n2\r\n00:00:03,000 --> 00:00:04,000\r\n翻譯：某字幕組\r\n\r\n"_qs);
}

void TestSubtitles::decodesEncodings()
{
    QFETCH(QByteArray, bytes);
    const auto text = DecodeSubtitleText(bytes.toStdString());
    QVERIFY(text);
    const QString decoded = QString::fromStdString(*text);
    QVERIFY2(decoded.startsWith(u"1\r\n00:00:01,000"_qs), qPrintable(decoded.left(40)));
    QVERIFY2(decoded.contains(u"你好，世界！"_qs), qPrintable(decoded));
}

void TestSubtitles::refusesWhatNoEncodingFits()
{
    // Random bytes decode as nothing rather than as mojibake.
    QByteArray noise;
    // The fixed seed gives the same noise on every run. The arithmetic wraps at 32 bits: the first
    // step yields 3429651764, whose top byte is 204, or 0xCC.
    quint32 x = 7;
    for (int i = 0; i < 2000; ++i) {
        x = x * 1103515245u + 12345u;
        // Setting the high bit keeps ASCII out, so no stretch of the noise passes for plain text.
        noise += static_cast<char>(0x80 | (x >> 24));
    }
    // 0xFF occurs nowhere in UTF-8 and starts no character in GBK or Big5. The three bytes also
    // bring the length to 2003, an odd number that two-byte UTF-16 units cannot fill.
    noise += QByteArray("\xFF\xFF\xFF", 3);
    QVERIFY(!DecodeSubtitleText(noise.toStdString()));
}

void TestSubtitles::convertsFiles_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QStringList>("expected"); // start-end|text
    // Times become seconds: 00:01:03,250 is 60 + 3 + 0.25 = 63.250. The italic tag stays, as
    // WebVTT knows it too, and the two lines of a cue stay joined by a newline.
    QTest::newRow("SubRip") << u"1\n00:00:01,000 --> 00:00:02,500\n<i>你好</i>\n世界\n\n2\n00:01:03,250 --> 00:01:04,000\n再见\n"_qs
                            << QStringList{u"1.000-2.500|<i>你好</i>\n世界"_qs, u"63.250-64.000|再见"_qs};
    // The override block in braces is dropped and \N becomes a line break, so the text ends as two
    // plain lines.
    QTest::newRow("ASS") << u"[Script Info]\nScriptType: v4.00+\n\n[V4+ Styles]\n"
                            "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n"
                            "Style: Default,Arial,20,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,2,0,2,10,10,10,1\n\n"
                            "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
                            "Dialogue: 0,0:00:01.00,0:00:02.50,Default,,0,0,0,,{\\an8\\fs30}你好\\N世界\n"_qs
                         << QStringList{u"1.000-2.500|你好\n世界"_qs};
    // A timing without hours is accepted, and the setting after it, align:start, must not end up
    // in the text.
    QTest::newRow("WebVTT") << u"WEBVTT\n\n00:01.000 --> 00:02.000 align:start\n你好\n"_qs << QStringList{u"1.000-2.000|你好"_qs};
}

void TestSubtitles::convertsFiles()
{
    QFETCH(QString, file);
    QFETCH(QStringList, expected);
    const auto cues = SubtitleTextToCues(Ffmpeg().toStdString(), file.toStdString());
    QVERIFY(cues);
    QStringList seen;
    // Flattened to strings, the cues are compared in one go for times, text, order and number. The
    // text is filled in last, so a %1 inside it would not be taken for a placeholder.
    for (const Cue &c : *cues)
        seen << QStringLiteral("%1-%2|%3").arg(c.start, 0, 'f', 3).arg(c.end, 0, 'f', 3).arg(QString::fromStdString(c.text));
    QCOMPARE(seen, expected);
}

void TestSubtitles::cutsSegments()
{
    std::vector<Cue> cues;
    // The cues go in out of order and must come out sorted by start. Four calls leave three cues:
    // the repeated b is dropped, while c shares its start but differs in end and text, so it
    // stays.
    MergeCue(cues, {5, 7, "b"});
    MergeCue(cues, {1, 2, "a"});
    MergeCue(cues, {5, 7, "b"}); // the same cue from a second converter run
    MergeCue(cues, {5, 6, "c"});
    QCOMPARE(cues.size(), std::size_t(3));
    QCOMPARE(cues[0].text, std::string("a"));

    // A cue that spans a border is in both segments; the time map says where file time 0
    // sits on the stream's clock.
    const std::string segment = WebVttSegment(cues, 6, 9, 1.4);
    QCOMPARE(QString::fromStdString(segment),
             u"WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:126000,LOCAL:00:00:00.000\n\n00:00:05.000 --> 00:00:07.000\nb\n\n"_qs);
    QCOMPARE(ParseWebVtt(WebVttDocument(cues)).size(), std::size_t(3));
}

void TestSubtitles::cueTextCannotEndItsCue_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("an arrow in a line") << u"then --> now"_qs;
    QTest::newRow("a line that looks like a timing") << u"00:00:09.000 --> 00:00:10.000"_qs;
    QTest::newRow("an arrow on the second line") << u"first\n--> second"_qs;
    // Deleting the first arrow of this text leaves ---->, which holds an arrow again, so one
    // replacement is not enough.
    QTest::newRow("arrows run together") << u"---->-->"_qs;
}

// A reader takes a line with "-->" for the timing of a new cue: written into WebVTT, such
// text would drop its own cue and the next.
void TestSubtitles::cueTextCannotEndItsCue()
{
    QFETCH(QString, text);
    // The second cue is the witness: if the first one's text were read as a timing, the count or
    // the text "after" would no longer fit.
    const std::vector<Cue> cues{{1, 2, text.toStdString()}, {3, 4, "after"}};
    // The segment from 0 to 10 covers both cues, so the same expectations hold for both writers.
    for (const std::string &written : {WebVttDocument(cues), WebVttSegment(cues, 0, 10, 1.4)}) {
        const std::vector<Cue> read = ParseWebVtt(written);
        QCOMPARE(read.size(), std::size_t(2));
        QCOMPARE(read[0].start, 1.0);
        QCOMPARE(read[1].text, std::string("after"));
        QVERIFY(read[0].text.find("-->") == std::string::npos);
        // The written file may hold one arrow for each cue's timing line and no more. The check
        // before this one makes sure that reading does not bring the arrow back into the text.
        QCOMPARE(QString::fromStdString(written).count(u"-->"_qs), 2);
    }
}

void TestSubtitles::findsSidecars_data()
{
    QTest::addColumn<QString>("candidate");
    QTest::addColumn<bool>("matches");
    QTest::newRow("same base") << u"Film (2020).srt"_qs << true;
    QTest::newRow("other case") << u"film (2020).ASS"_qs << true;
    QTest::newRow("language infix") << u"Film (2020).chs.srt"_qs << true;
    QTest::newRow("region tag") << u"Film (2020).zh-CN.ass"_qs << true;
    QTest::newRow("another film") << u"Film (2021).srt"_qs << false;
    // The base name has to be followed by a dot; here a space follows, so the longer name is a
    // different title.
    QTest::newRow("longer name") << u"Film (2020) extras.srt"_qs << false;
    QTest::newRow("not a subtitle") << u"Film (2020).nfo"_qs << false;
}

void TestSubtitles::findsSidecars()
{
    QFETCH(QString, candidate);
    QFETCH(bool, matches);
    QCOMPARE(IsSidecarOf(candidate.toStdString(), "Film (2020).mkv"), matches);
}

void TestSubtitles::labelsSidecars_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("label");
    QTest::addColumn<bool>("chinese");
    QTest::addColumn<QString>("language");
    // Which Chinese: from the tag, else from the text.
    QTest::newRow("no tag, Simplified text") << u"film.srt"_qs << u"你好，这个世界"_qs << u"简体中文 (外挂 film.srt)"_qs << true
                                             << u"zh-Hans"_qs;
    QTest::newRow("no tag, Traditional text") << u"film.srt"_qs << u"你好，這個世界"_qs << u"繁體中文 (外挂 film.srt)"_qs
                                              << true << u"zh-Hant"_qs;
    // These characters are the same in both scripts, so the language stays at plain zh instead of
    // a guess.
    QTest::newRow("no tag, Chinese either way") << u"film.srt"_qs << u"你好，世界"_qs << u"中文 (外挂 film.srt)"_qs << true
                                                << u"zh"_qs;
    QTest::newRow("no tag, English text") << u"film.srt"_qs << u"Hello world"_qs << u"外挂字幕 (外挂 film.srt)"_qs << false
                                          << QString();
    // From here on most rows use Hello, which says nothing about Chinese, so the label has to come
    // from the tag and win over the text.
    QTest::newRow("chs") << u"film.chs.ass"_qs << u"Hello"_qs << u"简体中文 (外挂 film.chs.ass)"_qs << true << u"zh-Hans"_qs;
    QTest::newRow("sc") << u"film.sc.srt"_qs << u"Hello"_qs << u"简体中文 (外挂 film.sc.srt)"_qs << true << u"zh-Hans"_qs;
    QTest::newRow("zh-CN") << u"film.zh-CN.srt"_qs << u"Hello"_qs << u"简体中文 (外挂 film.zh-CN.srt)"_qs << true
                           << u"zh-Hans"_qs;
    QTest::newRow("cht") << u"film.cht.srt"_qs << u"Hello"_qs << u"繁體中文 (外挂 film.cht.srt)"_qs << true << u"zh-Hant"_qs;
    QTest::newRow("tc") << u"film.tc.ass"_qs << u"Hello"_qs << u"繁體中文 (外挂 film.tc.ass)"_qs << true << u"zh-Hant"_qs;
    QTest::newRow("big5") << u"film.big5.srt"_qs << u"Hello"_qs << u"繁體中文 (外挂 film.big5.srt)"_qs << true
                          << u"zh-Hant"_qs;
    QTest::newRow("繁体") << u"film.繁体.srt"_qs << u"Hello"_qs << u"繁體中文 (外挂 film.繁体.srt)"_qs << true << u"zh-Hant"_qs;
    // This tag says Chinese but not which, so 这 and 么 in the text decide for Simplified.
    QTest::newRow("chi, the text tells") << u"film.chi.srt"_qs << u"这是什么"_qs << u"简体中文 (外挂 film.chi.srt)"_qs << true
                                         << u"zh-Hans"_qs;
    QTest::newRow("eng") << u"film.eng.srt"_qs << u"Hello"_qs << u"English (外挂 film.eng.srt)"_qs << false << u"en"_qs;
    QTest::newRow("ja") << u"film.ja.srt"_qs << u"こんにちは"_qs << u"日本語 (外挂 film.ja.srt)"_qs << false << u"ja"_qs;
    QTest::newRow("two languages") << u"film.简体&英文.srt"_qs << u"Hello"_qs << u"简体中文 (外挂 film.简体&英文.srt)"_qs << true
                                   << u"zh-Hans"_qs;
}

void TestSubtitles::labelsSidecars()
{
    QFETCH(QString, file);
    QFETCH(QString, text);
    QFETCH(QString, label);
    QFETCH(bool, chinese);
    QFETCH(QString, language);
    const SubtitleSource s = DescribeSidecar(file.toStdString(), "film.mkv", {{1, 2, text.toStdString()}});
    QCOMPARE(QString::fromStdString(s.label), label);
    QCOMPARE(s.chinese, chinese);
    QCOMPARE(QString::fromStdString(s.language), language);
}

namespace {

const char kAssHeader[] = "[Script Info]\nScriptType: v4.00+\n\n[V4+ Styles]\nFormat: Name, Fontname, Fontsize\n"
                          "Style: Default,Sans,20\n\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, "
                          "MarginV, Effect, Text\n";

// The fields follow the Format line of kAssHeader. Text is the last column, so commas in it
// separate nothing, and the newline is what completes the line for the track.
QByteArray Dialogue(const char *start, const char *end, const char *text)
{
    return QByteArray("Dialogue: 0,") + start + "," + end + ",Default,,0,0,0,," + text + "\n";
}

} // namespace

// The converter's ASS output as the service takes it in: runs that each start with the
// header and write their lines in pieces; the script has the first header and each line once,
// in start order, in the film's time.
void TestSubtitles::styledTrackKeepsEveryLineOnce_data()
{
    QTest::addColumn<QList<QByteArrayList>>("runs"); // [run][piece]
    QTest::addColumn<double>("shift");
    QTest::addColumn<QByteArray>("script");
    const QByteArray head(kAssHeader);
    const QByteArray a = Dialogue("0:00:01.00", "0:00:03.00", "{\\an8}sign");
    const QByteArray b = Dialogue("0:00:05.50", "0:00:07.00", "{\\c&H0000FF&}red");
    const QByteArray c = Dialogue("0:01:02.25", "0:01:04.00", "later, with a comma");
    // The first 20 bytes of b are "Dialogue: 0,0:00:05.", so the cut falls inside the start time,
    // and the line is whole only when the next piece is joined to the rest kept in pending.
    QTest::newRow("one run, a line cut between two looks")
        << QList<QByteArrayList>{{head + a + b.left(20), b.mid(20) + c}} << 0.0 << head + a + b + c;
    // c arrives in both runs and the header twice, yet each may appear only once in the script.
    QTest::newRow("a run from the middle, then one from the start")
        << QList<QByteArrayList>{{head + c}, {head + a + b + c}} << 0.0 << head + a + b + c;
    QTest::newRow("lines that come out of order") << QList<QByteArrayList>{{head + c + a}, {head + b}} << 0.0 << head + a + b + c;
    // The shift is subtracted: the sign runs from 1.00 - 1.4, held at 0, to 3.00 - 1.4 = 1.60. The
    // other line would end at 1.20 - 1.4 = -0.20, before the film begins, and is dropped.
    QTest::newRow("in the film's time")
        << QList<QByteArrayList>{{head + Dialogue("0:00:00.50", "0:00:01.20", "before the first frame") + a}} << 1.4
        << head + Dialogue("0:00:00.00", "0:00:01.60", "{\\an8}sign");
    QTest::newRow("no line before the header is whole")
        << QList<QByteArrayList>{{a + QByteArray(kAssHeader).left(40)}, {head + b}} << 0.0 << head + b;
    // One start cannot be read as a time, and the other line ends before it starts; neither may
    // disturb the good line after them.
    QTest::newRow("lines whose times are no times")
        << QList<QByteArrayList>{{head + Dialogue("soon", "0:00:02.00", "x") + Dialogue("0:00:03.00", "0:00:02.00", "y") + a}}
        << 0.0 << head + a;
    QTest::newRow("nothing but lines: no script") << QList<QByteArrayList>{{a + b}} << 0.0 << QByteArray();
}

void TestSubtitles::styledTrackKeepsEveryLineOnce()
{
    QFETCH(QList<QByteArrayList>, runs);
    QFETCH(double, shift);
    QFETCH(QByteArray, script);
    StyledTrack track;
    for (const QByteArrayList &run : runs) {
        // Each run gets its own pending, so the torn end of one run is not glued to the header of
        // the next, while the track is shared and can recognise lines it already has.
        std::string pending;
        for (const QByteArray &piece : run)
            track.Take(pending, piece.toStdString());
    }
    QCOMPARE(QByteArray::fromStdString(track.Script(shift)), script);
}

// A track keeps no more than its bound of lines, and a line that never ends is let go.
void TestSubtitles::styledTrackIsBounded()
{
    StyledTrack track;
    std::string pending;
    track.Take(pending, kAssHeader);
    const std::string line = Dialogue("0:00:01.00", "0:00:02.00", std::string(1000, 'x').c_str()).toStdString();
    std::size_t sent = 0;
    // Sending 1 MiB more than the bound makes sure that the track has to turn lines away or let
    // them go.
    for (int i = 0; sent < StyledTrack::kMostBytes + (1u << 20); ++i) {
        std::string numbered = line;
        numbered.replace(numbered.size() - 6, 5, std::to_string(10000 + i % 90000));
        numbered.replace(numbered.size() - 12, 5, std::to_string(10000 + i / 90000));
        track.Take(pending, numbered);
        sent += numbered.size();
    }
    QVERIFY(track.Lines() > 0);
    const std::size_t kept = line.size() - 1; // a line is kept without its end
    QVERIFY2(track.Lines() * kept <= StyledTrack::kMostBytes, qPrintable(QString::number(track.Lines())));
    // The lower limit proves that the track fills up to within two lines of its bound, so one that
    // throws away far too much fails as well.
    QVERIFY(track.Lines() * kept > StyledTrack::kMostBytes - 2 * kept);
    // With no newline at its end this piece would wait in pending for its rest, growing with each
    // further piece.
    track.Take(pending, "Dialogue: 0,0:00:01.00," + std::string(100 * 1024, 'y'));
    QVERIFY(pending.empty());
}

QTEST_GUILESS_MAIN(TestSubtitles)
#include "tst_subtitles.moc"
