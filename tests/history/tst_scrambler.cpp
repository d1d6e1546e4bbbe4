// SPDX-License-Identifier: GPL-3.0-or-later
#include "history/scrambler.h"

#include <QRandomGenerator>
#include <QSet>
#include <QTest>

#include <string>

using namespace tarnview;

namespace {

// No length is passed, so fromUtf16 reads up to a terminating zero; ScramblerKey has to keep one.
const QString kKey = QString::fromUtf16(ScramblerKey);

// The key schedule written out step by step, 1-based as it is usually told,
// to check the library's faster form against.
std::string referenceSchedule(const std::string &key)
{
    std::string w = BaseAlphabet;
    for (unsigned char k : key) {
        // A key byte of value k makes k moves, so the key's characters and their order both shape
        // the result. An empty key makes none and returns the base alphabet as it is.
        for (int i = 1; i <= int(k); ++i) {
            int n = i;
            // Wraps the step number into places 1 to 62: step 62 picks place 62, step 63 picks
            // place 1 again. Places past 62 are never picked directly; their characters only come
            // into reach as others move to the end.
            while (n > 62)
                n -= 62;
            const char c = w[size_t(n - 1)];
            std::string rest;
            for (char x : w) {
                // Drops every copy of c, while only one is put back. The first pick of the doubled
                // character therefore shortens the alphabet from 89 to 88. Closing the gap also
                // shifts the rest: after step 1 takes place 1, step 2 finds the character that
                // stood third.
                if (x != c)
                    rest += x;
            }
            w = rest + c;
        }
    }
    return w;
}

QString referenceScramble(const QByteArray &bytes, const std::string &w)
{
    // Taken from the alphabet rather than fixed, because it is 88 once the doubled character has
    // been merged but 89 if no move has touched it.
    const int radix = int(w.size());
    QString out;
    for (qsizetype j = 0; j < bytes.size(); ++j) {
        const int x = (unsigned char)bytes[j] ^ MaskTable[size_t(j % 10)];
        // The low digit comes first. With 88 characters a masked byte of 200 becomes index 24,
        // then index 2, as 200 = 2 * 88 + 24.
        out += QLatin1Char(w[size_t(x % radix)]);
        out += QLatin1Char(w[size_t(x / radix)]);
    }
    return out;
}

QString randomText(QRandomGenerator &rng, int length)
{
    // ASCII with quotes, CJK, and characters outside the basic plane.
    QString s;
    // Length counts UTF-16 units. An emoji adds two at once, so the text can end one unit longer
    // than asked. Only whole surrogate pairs are added, which keeps the text intact through UTF-8.
    while (s.size() < length) {
        switch (rng.bounded(4)) {
        case 0: s += QChar(char16_t(rng.bounded(32, 127))); break;
        case 1: s += QChar(char16_t(rng.bounded(0x4E00, 0x9FA6))); break;
        case 2: s += QString::fromUcs4(std::u32string(1, char32_t(rng.bounded(0x1F300, 0x1FA00))).data(), 1); break;
        default: s += (rng.bounded(2) ? u'\'' : u'"'); break;
        }
    }
    return s;
}

} // namespace

// Checks the library from three sides: against the slow reference above, with hand-built stored
// texts whose digits are known, and by scrambling and unscrambling again. The round trip alone
// would miss a change made alike in both directions, which the reference comparison catches.
class TestScrambler : public QObject
{
    Q_OBJECT
private slots:
    void alphabetAndKeyForm();
    void workingAlphabet();
    void matchesReference_data();
    void matchesReference();
    void edgeCases_data();
    void edgeCases();
    void pairValues();
    void otherKey();
    void roundTrip_data();
    void roundTrip();
};

void TestScrambler::alphabetAndKeyForm()
{
    const QString base = QString::fromLatin1(BaseAlphabet);
    QCOMPARE(base.size(), 89);
    QSet<QChar> distinct;
    for (QChar c : base) {
        QVERIFY2(c.unicode() >= 33 && c.unicode() <= 126, qPrintable(QString(c)));
        distinct.insert(c);
    }
    // 89 characters with 88 distinct ones means exactly one character occurs twice, which the
    // search below relies on.
    QCOMPARE(distinct.size(), 88);
    // The doubled character stands twice within the first 62 places.
    const QChar doubled = [&] {
        for (QChar c : base) {
            if (base.count(c) == 2)
                return c;
        }
        return QChar();
    }();
    QVERIFY(!doubled.isNull());
    // Index 61 is place 62, the last one a move can pick, so both copies start within reach of the
    // schedule.
    QVERIFY(base.lastIndexOf(doubled) < 62);

    QCOMPARE(QString::fromUtf16(ScramblerKey).size(), 9);
    // Letters have codes of at least 65, so each key character makes more than one full pass over
    // the 62 places.
    for (QChar c : QString::fromUtf16(ScramblerKey))
        QVERIFY((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'));
}

void TestScrambler::workingAlphabet()
{
    // The first key character's moves already leave every character once.
    const std::string afterFirst = referenceSchedule(std::string(1, char(ScramblerKey[0])));
    // The distinct count alone would also hold for the untouched base alphabet; together with the
    // length it shows that no character is left twice.
    QCOMPARE(QSet<char>(afterFirst.begin(), afterFirst.end()).size(), qsizetype(88));
    QCOMPARE(afterFirst.size(), size_t(88));

    const std::string full = referenceSchedule(kKey.toStdString());
    QCOMPARE(full.size(), size_t(88));
    QCOMPARE(WorkingAlphabet(kKey), QString::fromStdString(full));
}

void TestScrambler::matchesReference_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("ascii") << QStringLiteral("abc");
    // 30 bytes, so the ten mask entries are run through three times.
    QTest::newRow("longer than the mask") << QStringLiteral("The Quick Brown Fox 0123456789");
    QTest::newRow("chinese") << QStringLiteral(u"我正在使用播放特权");
    QTest::newRow("emoji") << QStringLiteral(u"🎬 film 🍿");
    // With 88 characters the second digit turns to 2 at 176 = 2 * 88. Five of these seven bytes
    // are above 175 before masking.
    QTest::newRow("bytes past 175") << QString::fromUtf8("\xc3\xbf\xc3\xbe\xe2\x82\xac");
}

void TestScrambler::matchesReference()
{
    QFETCH(QString, name);
    const QString scrambled = ScrambleName(name, kKey);
    QCOMPARE(scrambled, referenceScramble(name.toUtf8(), referenceSchedule(kKey.toStdString())));
    // Two characters per UTF-8 byte, not per character of the name: the nine Chinese characters
    // above take 27 bytes and give 54.
    QCOMPARE(scrambled.size(), 2 * name.toUtf8().size());
    for (QChar c : scrambled)
        QVERIFY(c.unicode() >= 33 && c.unicode() <= 126);
    // No state is kept between calls.
    QCOMPARE(ScrambleName(name, kKey), scrambled);
}

void TestScrambler::edgeCases_data()
{
    const QString w = WorkingAlphabet(kKey);
    QTest::addColumn<QString>("stored");
    QTest::addColumn<bool>("emptyResult");

    QTest::newRow("empty text") << QString() << true;
    QTest::newRow("odd length") << ScrambleName(QStringLiteral("abc"), kKey).chopped(1) << true;
    QTest::newRow("one character") << QString(w.at(0)) << true;
    QTest::newRow("second not in alphabet") << QString(w.at(0)) + u'"' << true;
    QTest::newRow("second not ascii") << QString(w.at(0)) + u'中' << true;
    // Index 3 would stand for at least 3 * 88 = 264, more than a byte holds.
    QTest::newRow("second at fourth place") << QString(w.at(0)) + w.at(3) << true;
    QTest::newRow("second at last place") << QString(w.at(5)) + w.at(87) << true;
    QTest::newRow("both missing") << QStringLiteral(" \"") << true;
    // One bad pair voids the whole text; the two good letters before it must not come back as a
    // partial name.
    QTest::newRow("bad pair after good ones") << ScrambleName(QStringLiteral("ok"), kKey) + w.at(0) + w.at(3) << true;
    // 255 = 2 * 88 + 79, so this is index 79 followed by index 2, the highest pair that still fits
    // a byte.
    QTest::newRow("largest byte") << QString(w.at(255 % 88)) + w.at(255 / 88) << false;
    QTest::newRow("smallest byte") << QString(w.at(0)) + w.at(0) << false;
    // Characters past ASCII stand for one character each, also in their
    // UTF-8 form of two or three bytes.
    QTest::newRow("first not ascii, second at second place") << QStringLiteral(u"é") + w.at(1) << false;
    QTest::newRow("first not ascii, second at third place") << QStringLiteral(u"中") + w.at(2) << false;
    QTest::newRow("not ascii after good pairs") << ScrambleName(QStringLiteral("ok"), kKey) + u'中' + w.at(1) << false;
    // Three characters but four UTF-8 bytes, so a length check that counted bytes would take it
    // for even.
    QTest::newRow("odd length with a character past ascii") << QStringLiteral(u"é") + w.at(1) + w.at(0) << true;
}

void TestScrambler::edgeCases()
{
    QFETCH(QString, stored);
    QFETCH(bool, emptyResult);
    const QString name = UnscrambleName(stored, kKey);
    QCOMPARE(name.isEmpty(), emptyResult);
    QVERIFY(ScrambleName(QString(), kKey).isEmpty());

    // The stored text as the database gives it, UTF-8, reads the same: the
    // list's reader appends it to what it holds, or nothing at all.
    QByteArray lines("earlier lines");
    QCOMPARE(NameUnscrambler(kKey).appendUtf8(stored.toUtf8(), lines), !emptyResult);
    // For a rejected text the name is empty, so this also requires that the earlier lines are left
    // untouched, with nothing appended from pairs read before the bad one.
    QCOMPARE(QString::fromUtf8(lines), QStringLiteral("earlier lines") + name);
}

void TestScrambler::pairValues()
{
    // A first character outside the alphabet counts as place 0: with the
    // second at place 2 or 3 the byte is 87 or 175 before unmasking.
    const QString w = WorkingAlphabet(kKey);
    // The pair is the first of its text, so mask entry 0 applies. XOR undoes itself, which makes
    // this the byte the library should arrive at.
    const QByteArray b87(1, char(87 ^ MaskTable[0]));
    const QByteArray b175(1, char(175 ^ MaskTable[0]));
    QCOMPARE(UnscrambleName(QStringLiteral(" ") + w.at(1), kKey), QString::fromUtf8(b87));
    QCOMPARE(UnscrambleName(QStringLiteral(" ") + w.at(2), kKey), QString::fromUtf8(b175));
    QVERIFY(!UnscrambleName(QStringLiteral(" ") + w.at(2), kKey).isEmpty());

    // Three ASCII letters give six characters; two CJK characters (six
    // UTF-8 bytes) give twelve.
    QCOMPARE(ScrambleName(QStringLiteral("abc"), kKey).size(), 6);
    QCOMPARE(ScrambleName(QStringLiteral(u"电影"), kKey).size(), 12);
}

void TestScrambler::otherKey()
{
    const QString name = QStringLiteral(u"Some film 电影");
    const QString scrambled = ScrambleName(name, kKey);
    for (const QString &key : {QStringLiteral("abcdefghi"), QStringLiteral("ZZZZZZZZZ"), QString()}) {
        // A wrong key may give other text or an empty string; both pass, as long as the real name
        // does not appear. The empty key even works with a different radix, 89 instead of 88.
        const QString other = UnscrambleName(scrambled, key);
        QVERIFY2(other != name, qPrintable(key));
    }
}

void TestScrambler::roundTrip_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("key");

    QTest::newRow("chinese") << QStringLiteral(u"暂时无法获取播放信息") << kKey;
    QTest::newRow("emoji") << QStringLiteral(u"👨‍👩‍👧 家 🎥") << kKey;
    QTest::newRow("quotes") << QStringLiteral(R"(it's "quoted" ''; drop table logs;--)") << kKey;
    QTest::newRow("control chars") << QStringLiteral("tab\there\nnew line\x01") << kKey;
    QTest::newRow("empty key") << QStringLiteral("Any name at all 0123456789~") << QString();
    QTest::newRow("non-ascii key") << QStringLiteral(u"名字") << QStringLiteral(u"钥匙key");

    // The fixed seed gives the same rows on each run, so a failing one can be repeated. Adding a
    // draw before or between them changes the texts that follow.
    QRandomGenerator rng(20261220);
    for (int i = 0; i < 20; ++i)
        QTest::addRow("random %d", i) << randomText(rng, 1 + int(rng.bounded(200))) << kKey;
    QTest::newRow("10000 chars") << randomText(rng, 10000) << kKey;

    // Every byte value, so every pair of digits is used.
    QString all;
    // Covers the code points that take one or two bytes in UTF-8. Zero is left out, and all lie
    // below the surrogates, so each is one QChar.
    for (char32_t c = 1; c < 0x800; ++c)
        all += QString::fromUcs4(&c, 1);
    QTest::newRow("all short code points") << all << kKey;
    // The empty key moves nothing, so the doubled base character is still
    // doubled after the schedule.
    QTest::newRow("all short code points, empty key") << all << QString();
}

void TestScrambler::roundTrip()
{
    QFETCH(QString, name);
    QFETCH(QString, key);
    const QString scrambled = ScrambleName(name, key);
    // Unscrambling answers bad input with an empty string, so an empty result here is ruled out
    // before the comparison.
    QVERIFY(!scrambled.isEmpty());
    QCOMPARE(UnscrambleName(scrambled, key), name);
    QByteArray utf8;
    // The same text goes through the UTF-8 path, which must both report success and yield the same
    // name.
    QVERIFY(NameUnscrambler(key).appendUtf8(scrambled.toUtf8(), utf8));
    QCOMPARE(QString::fromUtf8(utf8), name);
}

// No application object is created; these tests need no event loop.
QTEST_APPLESS_MAIN(TestScrambler)
#include "tst_scrambler.moc"
