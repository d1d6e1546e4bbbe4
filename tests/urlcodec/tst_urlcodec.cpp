// SPDX-License-Identifier: GPL-3.0-or-later
#include <QTest>

#include "urlcodec/urlcodec.h"

using namespace tarnview;

namespace {
// A text made of the given UTF-16 code units (NUL included).
QString units(std::initializer_list<char16_t> codes)
{
    // Appending unit by unit keeps a NUL or a lone surrogate as it is, where a text built from a
    // zero-terminated pointer would end at the first NUL.
    QString s;
    for (char16_t c : codes)
        s += QChar(c);
    return s;
}
} // namespace

// Tests the URL codec functions on tables of texts and on long inputs. Qt Test runs a slot once
// for each row that its `_data` partner adds, and the slot fetches the row's values by column
// name, so names and types must agree between the two. The tables pin down two layers: UTF-8
// percent escapes, and the `%XX`, `%uXXXX` and plus forms handled around them.
class TestUrlCodec : public QObject
{
    Q_OBJECT

private slots:
    void escape_data();
    void escape();
    void utf8Percent_data();
    void utf8Percent();
    void utf8PercentMatchesUtf8Bytes();
    void unescape_data();
    void unescape();
    void decodeUtf8Escapes_data();
    void decodeUtf8Escapes();
    void charOfCode_data();
    void charOfCode();
    void longTexts();
};

void TestUrlCodec::escape_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");

    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("letters and digits") << u"abcXYZ019"_qs << u"abcXYZ019"_qs;
    QTest::newRow("space") << u"a b"_qs << u"a+b"_qs;
    // A space is written as a plus, so a real plus has to be escaped to stay distinct from it.
    QTest::newRow("plus") << u"a+b"_qs << u"a%2Bb"_qs;
    QTest::newRow("percent") << u"100%"_qs << u"100%25"_qs;
    // Two stages show here: U+4E2D is E4 B8 AD in UTF-8, giving `%E4%B8%AD`, and then each percent
    // sign is itself escaped to `%25`.
    QTest::newRow("cjk") << u"中"_qs << u"%25E4%25B8%25AD"_qs;
    QTest::newRow("mixed") << u"a b/中"_qs << u"a+b%2F%25E4%25B8%25AD"_qs;
    // The closing `%2580` is `%25` followed by the digits 80, not an escape of four digits.
    QTest::newRow("U+0800 three bytes") << QString(QChar(0x0800)) << u"%25E0%25A0%2580"_qs;
    QTest::newRow("U+07FF two bytes") << QString(QChar(0x07FF)) << u"%25DF%25BF"_qs;
    QTest::newRow("ed2k") << u"ed2k://|file|a b.avi|"_qs << u"ed2k%3A%2F%2F%7Cfile%7Ca+b%2Eavi%7C"_qs;
    QTest::newRow("unreserved marks escaped too") << u"-._~"_qs << u"%2D%2E%5F%7E"_qs;
    QTest::newRow("control characters") << u"\t\n"_qs << u"%09%0A"_qs;
    QTest::newRow("NUL") << QString(QChar(0)) << u"%00"_qs;
    QTest::newRow("e acute") << u"é"_qs << u"%25C3%25A9"_qs;
}

void TestUrlCodec::escape()
{
    QFETCH(QString, input);
    QFETCH(QString, expected);
    QCOMPARE(UrlEscape(input), expected);
}

void TestUrlCodec::utf8Percent_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");

    QTest::newRow("empty") << QString() << QString();
    // The first stage leaves ASCII alone, even percent and plus; escaping those is left to
    // UrlEscape.
    QTest::newRow("ascii unchanged") << u"a b/%+"_qs << u"a b/%+"_qs;
    // This row and the next three sit on the edges of the encoded lengths: two bytes from U+0080
    // to U+07FF, three from U+0800 on. U+07FF has eleven one bits, split 5 and 6: C0|1F = DF and
    // 80|3F = BF.
    QTest::newRow("U+0080") << QString(QChar(0x80)) << u"%C2%80"_qs;
    QTest::newRow("U+07FF") << QString(QChar(0x7FF)) << u"%DF%BF"_qs;
    QTest::newRow("U+0800") << QString(QChar(0x800)) << u"%E0%A0%80"_qs;
    QTest::newRow("U+FFFF") << QString(QChar(0xFFFF)) << u"%EF%BF%BF"_qs;
    // U+1F600 is the surrogate pair D83D DE00; each half is encoded alone.
    QTest::newRow("surrogate pair") << u"\U0001F600"_qs << u"%ED%A0%BD%ED%B8%80"_qs;
}

void TestUrlCodec::utf8Percent()
{
    QFETCH(QString, input);
    QFETCH(QString, expected);
    QCOMPARE(Utf8Percent(input), expected);
}

// For every code unit that is no surrogate, the first stage is the plain UTF-8
// form written as upper-case percent escapes.
void TestUrlCodec::utf8PercentMatchesUtf8Bytes()
{
    // The counter is wider than 16 bits because a char16_t would wrap from FFFF to 0 and the loop
    // would never end. It starts at 0x80 since toPercentEncoding also escapes ASCII such as the
    // space, which Utf8Percent keeps.
    for (char32_t c = 0x80; c <= 0xFFFF; ++c) {
        // toUtf8 puts a replacement in for a lone surrogate, so it gives no reference value for
        // these.
        if (c >= 0xD800 && c <= 0xDFFF)
            continue;
        const QString one = QChar(char16_t(c));
        const QByteArray expected = one.toUtf8().toPercentEncoding(QByteArray(), QByteArray(), '%');
        if (Utf8Percent(one) != QString::fromLatin1(expected))
            QFAIL(qPrintable(QStringLiteral("U+%1: %2 != %3")
                                 .arg(quint32(c), 4, 16, QLatin1Char('0'))
                                 .arg(Utf8Percent(one), QString::fromLatin1(expected))));
    }
}

void TestUrlCodec::unescape_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");

    QTest::newRow("empty") << QString() << QString();
    // The plus is kept, so UrlUnescape does not undo UrlEscape for spaces: "a b" becomes "a+b" and
    // stays so.
    QTest::newRow("both forms, plus kept") << u"%41%u4E2D+x"_qs << u"A中+x"_qs;
    // No UTF-8 decoding happens here: three escapes give three code units, U+00E4, U+00B8 and
    // U+00AD.
    QTest::newRow("bytes stay code units")
        << u"%e4%b8%ad"_qs << units({0xE4, 0xB8, 0xAD});
    QTest::newRow("space") << u"a%20b"_qs << u"a b"_qs;
    QTest::newRow("lower-case u digits") << u"%u4e2d"_qs << u"中"_qs;
    QTest::newRow("NUL from u form") << u"x%u0000y"_qs << units({u'x', 0, u'y'});
    // Missing digits are accepted only where the text ends: `%4` gives U+0004 here, while `%4x`
    // below is copied unchanged.
    QTest::newRow("one digit at the end") << u"ab%4"_qs << units({u'a', u'b', 4});
    QTest::newRow("three u digits at the end") << u"%u4E2"_qs << QString(QChar(0x04E2));
    QTest::newRow("one u digit at the end") << u"z%uA"_qs << units({u'z', 0x0A});
    // Malformed escapes are copied as they are and the scan goes on.
    QTest::newRow("capital U is no u form") << u"%U4E2D"_qs << u"%U4E2D"_qs;
    QTest::newRow("lone percent") << u"%"_qs << u"%"_qs;
    QTest::newRow("percent at the end") << u"abc%"_qs << u"abc%"_qs;
    QTest::newRow("not hex") << u"%zz%41"_qs << u"%zzA"_qs;
    QTest::newRow("half hex") << u"%4x"_qs << u"%4x"_qs;
    // The second digit's place holds a percent sign, so `%4` is copied and the scan still finds
    // `%41` after it.
    QTest::newRow("next escape not swallowed") << u"%4%41"_qs << u"%4A"_qs;
    QTest::newRow("double percent") << u"%%41"_qs << u"%A"_qs;
    QTest::newRow("u without digits") << u"a%u"_qs << u"a%u"_qs;
    QTest::newRow("u with bad digit") << u"%u12G4-%20"_qs << u"%u12G4- "_qs;
    QTest::newRow("non-ascii passes") << u"中%2F"_qs << u"中/"_qs;
}

void TestUrlCodec::unescape()
{
    QFETCH(QString, input);
    QFETCH(QString, expected);
    QCOMPARE(UrlUnescape(input), expected);
}

void TestUrlCodec::decodeUtf8Escapes_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");

    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("chinese file name") << u"http://h/%E5%85%A8%E5%B1%8F%E6%B5%8B%E8%AF%95.mp4"_qs
                                       << u"http://h/全屏测试.mp4"_qs;
    QTest::newRow("japanese, lower-case hex") << u"%e3%81%82%e3%83%8b%e3%83%a1"_qs << u"あニメ"_qs;
    QTest::newRow("two-byte form") << u"caf%C3%A9"_qs << u"café"_qs;
    // F0 9F 98 80 is U+1F600, stored as the two code units D83D DE00. Utf8Percent writes such a
    // pair as two three-byte forms, which this decoder leaves alone (see the surrogate row).
    QTest::newRow("four bytes become a surrogate pair") << u"%F0%9F%98%80"_qs << u"\U0001F600"_qs;
    // Even `%41`, a plain letter, stays escaped: only sequences for non-ASCII characters are
    // decoded.
    QTest::newRow("ascii escapes left for the codec") << u"a%20b%2B%23%25%41"_qs << u"a%20b%2B%23%25%41"_qs;
    QTest::newRow("between ascii escapes") << u"%20%E4%B8%AD%20"_qs << u"%20中%20"_qs;
    QTest::newRow("latin-1 byte stays") << u"%E9t%E9"_qs << u"%E9t%E9"_qs;
    QTest::newRow("cut short at the end") << u"%E4%B8"_qs << u"%E4%B8"_qs;
    QTest::newRow("cut short by a letter") << u"%E4%B8x%AD"_qs << u"%E4%B8x%AD"_qs;
    // E9 opens a three-byte sequence, but E4 cannot continue it, so E9 stays escaped and decoding
    // starts afresh at E4.
    QTest::newRow("valid after invalid") << u"%E9%E4%B8%AD"_qs << u"%E9中"_qs;
    QTest::newRow("invalid after valid") << u"%E4%B8%AD%E9"_qs << u"中%E9"_qs;
    QTest::newRow("lone continuation byte") << u"%80"_qs << u"%80"_qs;
    // C0 AF would carry the value 2F, a slash, in two bytes where one is enough; UTF-8 forbids
    // such longer forms.
    QTest::newRow("overlong slash") << u"%C0%AF"_qs << u"%C0%AF"_qs;
    QTest::newRow("overlong three bytes") << u"%E0%80%AF"_qs << u"%E0%80%AF"_qs;
    QTest::newRow("surrogate") << u"%ED%A0%80"_qs << u"%ED%A0%80"_qs;
    // F4 90 80 80 would be 0x110000, the first value past the Unicode range.
    QTest::newRow("above U+10FFFF") << u"%F4%90%80%80"_qs << u"%F4%90%80%80"_qs;
    QTest::newRow("percent-u form untouched") << u"%u4E2D%E4%B8%AD"_qs << u"%u4E2D中"_qs;
    QTest::newRow("escaped percent before") << u"%25%E4%B8%AD"_qs << u"%25中"_qs;
    QTest::newRow("one hex digit") << u"%E%E4%B8%AD"_qs << u"%E中"_qs;
}

void TestUrlCodec::decodeUtf8Escapes()
{
    QFETCH(QString, input);
    QFETCH(QString, expected);
    QCOMPARE(DecodeUtf8Escapes(input), expected);
}

void TestUrlCodec::charOfCode_data()
{
    QTest::addColumn<qint32>("code");
    QTest::addColumn<QString>("expected");

    QTest::newRow("zero") << 0 << QString(QChar(0));
    QTest::newRow("A") << 0x41 << u"A"_qs;
    QTest::newRow("cjk") << 0x4E2D << u"中"_qs;
    QTest::newRow("lone surrogate") << 0xD800 << QString(QChar(0xD800));
    QTest::newRow("highest") << 0xFFFF << QString(QChar(0xFFFF));
    // One past the largest code unit gives an empty text, neither a surrogate pair nor the value
    // cut to 16 bits, which would be U+0000.
    QTest::newRow("too high") << 0x10000 << QString();
    QTest::newRow("negative") << -1 << QString();
    QTest::newRow("int max") << std::numeric_limits<qint32>::max() << QString();
    QTest::newRow("int min") << std::numeric_limits<qint32>::min() << QString();
}

void TestUrlCodec::charOfCode()
{
    QFETCH(qint32, code);
    QFETCH(QString, expected);
    const QString got = CharOfCode(code);
    // Sizes go first because a text holding just NUL and an empty one are hard to tell apart in a
    // printed failure.
    QCOMPARE(got.size(), expected.size());
    QCOMPARE(got, expected);
}

// Texts far beyond 32 767 characters are converted whole.
void TestUrlCodec::longTexts()
{
    const qsizetype n = 100000;
    const QString cjk = QString(n, QChar(0x4E2D));
    QCOMPARE(Utf8Percent(cjk), u"%E4%B8%AD"_qs.repeated(n));
    QCOMPARE(UrlEscape(cjk), u"%25E4%25B8%25AD"_qs.repeated(n));
    // The input uses the `%u` form because UrlUnescape would turn byte escapes into three units
    // per character.
    QCOMPARE(UrlUnescape(u"%u4E2D"_qs.repeated(n)), cjk);
    QCOMPARE(UrlUnescape(u"a%20"_qs.repeated(n)), u"a "_qs.repeated(n));
}

QTEST_APPLESS_MAIN(TestUrlCodec)
#include "tst_urlcodec.moc"
