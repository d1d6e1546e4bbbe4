// SPDX-License-Identifier: GPL-3.0-or-later
#include <QTest>

#include "playback/linkplay.h"

using namespace tarnview;

// Makes the enum usable as a test data column, so classify_data() can store it and QFETCH can read
// it back. The macro specialises a Qt template, so it has to stay at global scope and ahead of the
// first use.
Q_DECLARE_METATYPE(PlayRequest::Kind)

namespace {
// Holds lower-case letters, so toUpper() gives a different string and the rows can show where case
// is kept or changed. With left(39) plus one character the length stays at 40, and only that
// character decides the outcome.
const QString kHex = u"0123456789abcdef0123456789abcdef01234567"_qs;  // 40 characters
// Mixes Chinese text with ASCII letters, dots and brackets, which the "Other" escaping treats in
// three different ways: escaped twice, left alone and escaped once.
const QString kHint = u"支持普通下载链接、BT种子、电驴、磁力链、哈希码...(BT种子可拖入播放)"_qs;
} // namespace

class TestLinkPlay : public QObject
{
    Q_OBJECT

private slots:
    void checkHash_data();
    void checkHash();
    void readCookie_data();
    void readCookie();
    void cleanInput_data();
    void cleanInput();
    void classify_data();
    void classify();
    void magnetKeepsItsSources_data();
    void magnetKeepsItsSources();
    void localTorrentPath_data();
    void localTorrentPath();
    void parseListing_data();
    void parseListing();
    void addresses();
};

// The rows fix the rule as exactly 40 ASCII letters or digits. Rows meant to fail on a bad
// character keep the length at 40, so that the length check can't reject them first.
void TestLinkPlay::checkHash_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("expected");

    QTest::newRow("hex lower") << kHex << true;
    QTest::newRow("hex upper") << kHex.toUpper() << true;
    // 20 letters from z down to g, then the same in capitals, make 40 characters without one hex
    // digit. The answer is still true, so true doesn't mean the text can be decoded as hex.
    QTest::newRow("letters beyond f") << u"zyxwvutsrqponmlkjihgZYXWVUTSRQPONMLKJIHG"_qs << true;
    QTest::newRow("39 characters") << kHex.left(39) << false;
    QTest::newRow("41 characters") << kHex + u'a' << false;
    QTest::newRow("hyphen") << kHex.left(20) + u'-' + kHex.left(19) << false;
    QTest::newRow("space inside") << kHex.left(20) + u' ' + kHex.left(19) << false;
    QTest::newRow("last character bad") << kHex.left(39) + u'.' << false;
    QTest::newRow("non-ASCII letter") << kHex.left(39) + u"é"_qs << false;
    // This character counts as a digit for QChar::isDigit(), so a Unicode-aware check would
    // wrongly let it through.
    QTest::newRow("full-width digit") << kHex.left(39) + u"１"_qs << false;
    QTest::newRow("empty") << QString() << false;
}

void TestLinkPlay::checkHash()
{
    QFETCH(QString, text);
    QFETCH(bool, expected);
    // Compared again after the call, to show that CheckHash() leaves its argument as it was.
    const QString before = text;
    QCOMPARE(CheckHash(text), expected);
    QCOMPARE(text, before);
}

// The expected values follow from cutting the string at each semicolon, picking the pieces that
// contain the name anywhere, and taking the field after the first equals sign. A later match
// replaces an earlier one.
void TestLinkPlay::readCookie_data()
{
    QTest::addColumn<QString>("cookies");
    QTest::addColumn<QString>("expected");

    QTest::newRow("alone") << u"DOZUZE=abc123"_qs << u"abc123"_qs;
    QTest::newRow("among others") << u"a=1; DOZUZE=xyz; b=2"_qs << u"xyz"_qs;
    QTest::newRow("last match wins") << u"DOZUZE=first; DOZUZE=second"_qs << u"second"_qs;
    // The second piece has the name as its value, which is enough to match, so its own value
    // "DOZUZE" replaces "abc".
    QTest::newRow("name inside a value matches") << u"DOZUZE=abc; ref=DOZUZE"_qs << u"DOZUZE"_qs;
    QTest::newRow("name inside a longer name") << u"XDOZUZEY=9"_qs << u"9"_qs;
    QTest::newRow("case-sensitive") << u"dozuze=1"_qs << QString();
    // The last match wins even when it has nothing to give: the piece without an equals sign
    // clears the "abc" found before it. QCOMPARE treats null and empty strings as equal, so the
    // row accepts either.
    QTest::newRow("matching piece without =") << u"DOZUZE=abc; DOZUZE"_qs << QString();
    // Cut at the equals signs the piece gives DOZUZE, a and b. Only the second field is returned,
    // so a value can't contain an equals sign itself.
    QTest::newRow("second field only") << u"DOZUZE=a=b"_qs << u"a"_qs;
    QTest::newRow("no trimming") << u"DOZUZE=abc ;x=1"_qs << u"abc "_qs;
    QTest::newRow("absent") << u"a=1; b=2"_qs << QString();
    QTest::newRow("empty") << QString() << QString();
}

void TestLinkPlay::readCookie()
{
    QFETCH(QString, cookies);
    QFETCH(QString, expected);
    QCOMPARE(ReadCookie(cookies, u"DOZUZE"_qs), expected);
}

void TestLinkPlay::cleanInput_data()
{
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("expected");

    QTest::newRow("CR LF pairs removed") << u"\r\nab\r\ncd\r\n"_qs << u"abcd"_qs;
    QTest::newRow("lone CR and LF stay") << u"a\rb\nc"_qs << u"a\rb\nc"_qs;
    QTest::newRow("spaces trimmed") << u"   a b   "_qs << u"a b"_qs;
    QTest::newRow("tabs stay") << u"\ta\t"_qs << u"\ta\t"_qs;
    QTest::newRow("line break then spaces") << u"  a  \r\n"_qs << u"a"_qs;
    QTest::newRow("unescaped after trimming") << u" %20a%20 "_qs << u" a "_qs;
    QTest::newRow("CR LF split by an escape") << u"a%0D%0Ab"_qs << u"a\r\nb"_qs;
    // Links as a browser's address bar copies them: UTF-8 escapes are the
    // characters they encode, the rest keeps the codec's rule.
    QTest::newRow("browser-copied chinese name")
        << u"http://h/%E5%85%A8%E5%B1%8F%E6%B5%8B%E8%AF%95.mp4"_qs << u"http://h/全屏测试.mp4"_qs;
    QTest::newRow("browser-copied japanese name with a space")
        << u"http://h/%E3%82%A2%E3%83%8B%E3%83%A1%20%E7%AC%AC1%E8%A9%B1.mkv"_qs << u"http://h/アニメ 第1話.mkv"_qs;
    QTest::newRow("latin-1 escape keeps the codec's rule") << u"caf%E9"_qs << u"café"_qs;
    QTest::newRow("utf-8 and latin-1 side by side") << u"%C3%A9%E9"_qs << u"éé"_qs;
    QTest::newRow("escaped escape decoded once") << u"%25E4%25B8%25AD"_qs << u"%E4%B8%AD"_qs;
}

void TestLinkPlay::cleanInput()
{
    QFETCH(QString, box);
    QFETCH(QString, expected);
    QCOMPARE(CleanInput(box), expected);
}

void TestLinkPlay::classify_data()
{
    QTest::addColumn<QString>("box");
    QTest::addColumn<PlayRequest::Kind>("kind");
    QTest::addColumn<QString>("value");

    // Hashes
    QTest::newRow("hash") << kHex << PlayRequest::Hash << kHex;
    QTest::newRow("hash with spaces around") << u"  "_qs + kHex + u"   "_qs << PlayRequest::Hash << kHex;
    QTest::newRow("hash then line break") << kHex + u"\r\n"_qs << PlayRequest::Hash << kHex;
    QTest::newRow("hash then lone LF") << kHex + u'\n' << PlayRequest::Other << kHex + u"%0A"_qs;
    QTest::newRow("hash after a tab") << u'\t' + kHex << PlayRequest::Other << u"%09"_qs + kHex;
    QTest::newRow("letters beyond f") << u"zzzzzzzzzz"_qs + kHex.left(30) << PlayRequest::Hash
                                      << u"zzzzzzzzzz"_qs + kHex.left(30);
    QTest::newRow("hyphen") << kHex.left(39) + u'-' << PlayRequest::Other << kHex.left(39) + u"%2D"_qs;
    QTest::newRow("escaped hash") << u"%41"_qs + kHex.left(39) << PlayRequest::Hash << u'A' + kHex.left(39);

    // Magnet links
    QTest::newRow("magnet hex")
        << u"magnet:?xt=urn:btih:"_qs + kHex + u"&dn=film.mkv&tr=udp://tracker:80"_qs
        << PlayRequest::Hash << kHex;
    QTest::newRow("magnet BTIH capitals")
        << u"MAGNET:?xt=urn:BTIH:"_qs + kHex.toUpper() << PlayRequest::Hash << kHex.toUpper();
    const QString base32 = u"magnet:?xt=urn:btih:MFRGGZDFMZTWQ2LKNNWG23TPOBYXE43U&dn=x"_qs;
    QTest::newRow("magnet base32") << base32 << PlayRequest::Other
                                   << u"magnet%3A%3Fxt%3Durn%3Abtih%3AMFRGGZDFMZTWQ2LKNNWG23TPOBYXE43U%26dn%3Dx"_qs;
    QTest::newRow("magnet without btih")
        << u"magnet:?xt=urn:sha1:"_qs + kHex << PlayRequest::Other
        << u"magnet%3A%3Fxt%3Durn%3Asha1%3A"_qs + kHex;
    QTest::newRow("btih outside a magnet link")
        << u"see btih:"_qs + kHex << PlayRequest::Other << u"see+btih%3A"_qs + kHex;

    // Torrent names
    QTest::newRow("web address of a torrent")
        << u"http://example.com/dl/"_qs + kHex + u".torrent"_qs << PlayRequest::Hash << kHex;
    QTest::newRow("torrent name capitals")
        << u"/home/u/"_qs + kHex + u".TORRENT"_qs << PlayRequest::Hash << kHex;
    QTest::newRow("short torrent name") << u"film.torrent"_qs << PlayRequest::Hash << u"film.torrent"_qs;
    QTest::newRow("48 characters exactly")
        << u"abcdefghijklmnopqrstuvwxyzabcdefghijklmn.torrent"_qs << PlayRequest::Hash
        << u"abcdefghijklmnopqrstuvwxyzabcdefghijklmn"_qs;
    QTest::newRow("43 characters")
        << u"abcdefghijklmnopqrstuvwxyzabcdefg.torrent"_qs << PlayRequest::Hash
        << u"abcdefghijklmnopqrstuvwxyzabcdefg.torren"_qs;

    // Web links go through the conversion page, unescaped
    QTest::newRow("http") << u"http://example.com/a%20b.mp4"_qs << PlayRequest::WebLink
                          << u"http://example.com/a b.mp4"_qs;
    QTest::newRow("HTTP capitals") << u"HTTP://Example.com/Film.mp4"_qs << PlayRequest::WebLink
                                   << u"HTTP://Example.com/Film.mp4"_qs;
    QTest::newRow("http chinese name as a browser copies it")
        << u"http://h/%E5%85%A8%E5%B1%8F.mp4"_qs << PlayRequest::WebLink << u"http://h/全屏.mp4"_qs;
    QTest::newRow("http name with hash, question mark and percent signs")
        << u"http://h/%231%3F%3f%2550%25%E4%B8%AD%20x.mp4?a=%41#t"_qs << PlayRequest::WebLink
        << u"http://h/%231%3F%3f%2550%25中 x.mp4?a=A#t"_qs;
    QTest::newRow("other link keeps decoding hash") << u"ed2k://|file|a%23b|"_qs << PlayRequest::Other
                                                    << u"ed2k%3A%2F%2F%7Cfile%7Ca%23b%7C"_qs;
    QTest::newRow("ftp") << u"Ftp://host/file.avi"_qs << PlayRequest::WebLink << u"Ftp://host/file.avi"_qs;
    QTest::newRow("https escaped") << u"https://example.com/a%20b"_qs << PlayRequest::Other
                                   << u"https%3A%2F%2Fexample%2Ecom%2Fa+b"_qs;

    // Private links
    QTest::newRow("tnurl with escaped space") << u"tnurl://abc%20def"_qs << PlayRequest::PrivateLink
                                              << u"tnurl://abc def"_qs;
    QTest::newRow("TNURL capitals") << u"TNURL://X1"_qs << PlayRequest::PrivateLink << u"TNURL://X1"_qs;

    // Everything else is escaped
    QTest::newRow("empty box") << QString() << PlayRequest::Other << QString();
    QTest::newRow("only spaces") << u"    "_qs << PlayRequest::Other << QString();
    QTest::newRow("ed2k") << u"ed2k://|file|a b.avi|"_qs << PlayRequest::Other
                          << u"ed2k%3A%2F%2F%7Cfile%7Ca+b%2Eavi%7C"_qs;
    QTest::newRow("free text") << u"中文"_qs << PlayRequest::Other << u"%25E4%25B8%25AD%25E6%2596%2587"_qs;
    QTest::newRow("hint text")
        << kHint << PlayRequest::Other
        << u"%25E6%2594%25AF%25E6%258C%2581%25E6%2599%25AE%25E9%2580%259A%25E4%25B8%258B%25E8%25BD%25BD"
           u"%25E9%2593%25BE%25E6%258E%25A5%25E3%2580%2581BT%25E7%25A7%258D%25E5%25AD%2590%25E3%2580%2581"
           u"%25E7%2594%25B5%25E9%25A9%25B4%25E3%2580%2581%25E7%25A3%2581%25E5%258A%259B%25E9%2593%25BE"
           u"%25E3%2580%2581%25E5%2593%2588%25E5%25B8%258C%25E7%25A0%2581%2E%2E%2E%28BT%25E7%25A7%258D"
           u"%25E5%25AD%2590%25E5%258F%25AF%25E6%258B%2596%25E5%2585%25A5%25E6%2592%25AD%25E6%2594%25BE%29"_qs;
}

void TestLinkPlay::classify()
{
    QFETCH(QString, box);
    QFETCH(PlayRequest::Kind, kind);
    QFETCH(QString, value);
    const PlayRequest request = ClassifyInput(box);
    QCOMPARE(request.kind, kind);
    QCOMPARE(request.value, value);
}

// What the service is handed of a magnet link besides its hash: the link as
// typed, so that a tracker address with its own query survives.
void TestLinkPlay::magnetKeepsItsSources_data()
{
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("magnet");
    const QString link = u"magnet:?xt=urn:btih:"_qs + kHex + u"&tr=http%3A%2F%2Ft.example%2Fa%3Fkey%3D1%26uid%3D2"_qs;
    QTest::newRow("tracker with a query") << u"  "_qs + link + u"\r\n"_qs << link;
    QTest::newRow("the whole link escaped")
        << u"magnet%3A%3Fxt%3Durn%3Abtih%3A"_qs + kHex + u"%26dn%3Dx"_qs
        << u"magnet:?xt=urn:btih:"_qs + kHex + u"&dn=x"_qs;
    QTest::newRow("a bare hash") << kHex << QString();
    QTest::newRow("a torrent name") << kHex + u".torrent"_qs << QString();
}

void TestLinkPlay::magnetKeepsItsSources()
{
    QFETCH(QString, box);
    QFETCH(QString, magnet);
    const PlayRequest request = ClassifyInput(box);
    QCOMPARE(request.kind, PlayRequest::Hash);
    QCOMPARE(request.magnet, magnet);
}

void TestLinkPlay::localTorrentPath_data()
{
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("path");
    QTest::newRow("absolute path") << u"  /home/u/a film.torrent "_qs << u"/home/u/a film.torrent"_qs;
    QTest::newRow("file address, escaped") << u"file:///home/u/%E7%89%87%20b.TORRENT"_qs << u"/home/u/片 b.TORRENT"_qs;
    QTest::newRow("web address") << u"http://h/a.torrent"_qs << QString();
    QTest::newRow("bare name") << u"a.torrent"_qs << QString();
    QTest::newRow("not a torrent") << u"/home/u/a.mkv"_qs << QString();
    QTest::newRow("file address of another host") << u"file://host/a.torrent"_qs << QString();
}

void TestLinkPlay::localTorrentPath()
{
    QFETCH(QString, box);
    QFETCH(QString, path);
    QCOMPARE(LocalTorrentPath(box), path);
}

// The answer is searched as text, not parsed as JSON; some rows aren't valid JSON at all. Any
// "index": marker sets found, a second one sets multiFile, and firstIndex is what stands between
// the first marker followed by a space and the next comma.
void TestLinkPlay::parseListing_data()
{
    QTest::addColumn<QString>("response");
    QTest::addColumn<bool>("found");
    QTest::addColumn<bool>("multiFile");
    QTest::addColumn<QString>("firstIndex");

    QTest::newRow("one entry, index 0")
        << uR"({"ret": 0, "subfiles": [{"index": 0, "name": "电影.mkv", "size": 1024}]})"_qs
        << true << false << u"0"_qs;
    // firstIndex is the number written in the entry, not the entry's position, which would be 0
    // here.
    QTest::newRow("three entries, first index 2")
        << uR"([{"index": 2, "name": "a"}, {"index": 3, "name": "b"}, {"index": 5, "name": "c"}])"_qs
        << true << true << u"2"_qs;
    QTest::newRow("two entries") << uR"({"index": 7,},{"index": 8,})"_qs << true << true << u"7"_qs;
    QTest::newRow("empty") << QString() << false << false << QString();
    QTest::newRow("no marker") << uR"({"ret": 1, "msg": "unknown"})"_qs << false << false << QString();
    QTest::newRow("capital marker is none") << uR"({"Index": 1,})"_qs << false << false << QString();
    // Without the space after the colon the entry is found but its index isn't, so found can be
    // true while firstIndex is empty.
    QTest::newRow("marker without the spaced marker")
        << uR"({"index":4,"name":"a"})"_qs << true << false << QString();
    // Both markers count towards multiFile, but only the second has the space, so firstIndex comes
    // from the second entry.
    QTest::newRow("spaced marker only on the second entry")
        << uR"({"index":1,"n":"a"},{"index": 4,"n":"b"})"_qs << true << true << u"4"_qs;
    // With no comma to stop at, the text runs on to the end and takes the brace along. firstIndex
    // isn't sure to be a number.
    QTest::newRow("no comma after the marker") << uR"({"index": 0})"_qs << true << false << u"0}"_qs;
}

void TestLinkPlay::parseListing()
{
    QFETCH(QString, response);
    QFETCH(bool, found);
    QFETCH(bool, multiFile);
    QFETCH(QString, firstIndex);
    const ListingAnswer answer = ParseListing(response);
    QCOMPARE(answer.found, found);
    QCOMPARE(answer.multiFile, multiFile);
    QCOMPARE(answer.firstIndex, firstIndex);
}

// The addresses the service and the listing endpoint expect, letter for letter.
void TestLinkPlay::addresses()
{
    // The result ends in "url=", ready for a value to be appended. An empty code leaves its
    // parameter in place, as the next check shows.
    QCOMPARE(PlayerUrlPrefix(u"http://127.0.0.1:47613/Nubix_V2"_qs, u"p1D"_qs),
             u"http://127.0.0.1:47613/Nubix_V2/Player.Asp?PidCode=p1D&url="_qs);
    QCOMPARE(PlayerUrlPrefix(u"http://h/Nubix_V2"_qs, QString()), u"http://h/Nubix_V2/Player.Asp?PidCode=&url="_qs);
    // Takes host and port without a scheme, unlike PlayerUrlPrefix(), and puts the hash in
    // capitals.
    QCOMPARE(ListingUrl(u"127.0.0.1:8081"_qs, kHex),
             u"http://127.0.0.1:8081/req_subBT/info_hash/0123456789ABCDEF0123456789ABCDEF01234567"
             u"/req_num/1000/req_offset/0"_qs);
    // What a typed torrent name puts there stays in its segment.
    QCOMPARE(ListingUrl(u"h:1"_qs, u"../../admin?x=1#y z/%"_qs),
             u"http://h:1/req_subBT/info_hash/..%2F..%2FADMIN%3FX%3D1%23Y%20Z%2F%25/req_num/1000/req_offset/0"_qs);
    // An empty hash leaves an empty segment between two slashes, so the segments after it keep
    // their positions.
    QCOMPARE(ListingUrl(u"h:1"_qs, QString()), u"http://h:1/req_subBT/info_hash//req_num/1000/req_offset/0"_qs);
    // The hash is put in capitals here too, and the index is passed as text. An empty index leaves
    // the slash at the end.
    QCOMPARE(BtPlayerValue(kHex, u"0"_qs), u"bt://0123456789ABCDEF0123456789ABCDEF01234567/0"_qs);
    QCOMPARE(BtPlayerValue(kHex.toUpper(), QString()), u"bt://0123456789ABCDEF0123456789ABCDEF01234567/"_qs);
}

// Creates no application object, which is enough while the tests only handle strings. A test that
// needs an event loop needs another main macro.
QTEST_APPLESS_MAIN(TestLinkPlay)
#include "tst_linkplay.moc"
