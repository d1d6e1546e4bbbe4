// SPDX-License-Identifier: GPL-3.0-or-later
// The service's own helpers, without a server: byte ranges, link values, base64url, the
// JSON writer, media types, the Host and cross-site checks, the route table and the
// player codes.
#include "byterange.h"
#include "codestore.h"
#include "http/routetable.h"
#include "httpservice.h"
#include "jsonwriter.h"
#include "linkvalue.h"
#include "mediaproxy.h"
#include "responses.h"
#include "resumestore.h"
#include "servicesecret.h"
#include "textutil.h"

#include <QFile>
#include <QSet>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

// Makes the enums known to the meta-type system, which matches the column types of addColumn with
// those of QFETCH. It has to stand at global scope, outside the namespace below.
Q_DECLARE_METATYPE(tnsvc::RangeAnswer::Kind)
Q_DECLARE_METATYPE(tnsvc::LinkTarget::Kind)
Q_DECLARE_METATYPE(tnsvc::UnplayableWhy)

namespace {

// Copies by size, not up to the first NUL, so that a row such as "a\0b" reaches the code under
// test with all three bytes.
std::string Std(const QByteArray &bytes) { return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size())); }
// The way back for QCOMPARE. An empty string gives an empty QByteArray that is not null; the two
// compare equal, so rows can use a plain QByteArray() for "nothing".
QByteArray Bytes(const std::string &text) { return QByteArray(text.data(), static_cast<qsizetype>(text.size())); }

} // namespace

// Qt Test calls the private slots in the order declared, and a slot with a partner named like it
// plus _data once for each row of that partner's table. The class has no fields and no init or
// cleanup slot: each function builds what it needs, so a row can fail without changing what the
// next one sees.
class TestServiceLib : public QObject {
    Q_OBJECT

private slots:
    // The pairing goes by name alone. Rename one half only and the test runs once without a table,
    // where QFETCH finds no data.
    void answerRange_data();
    void answerRange();
    void decodeLinkValue_data();
    void decodeLinkValue();
    void whyUnplayable_data();
    void whyUnplayable();
    void base64Url_data();
    void base64Url();
    void base64Rejects_data();
    void base64Rejects();
    void jsonStrings_data();
    void jsonStrings();
    void jsonStructure();
    void mediaContentType_data();
    void mediaContentType();
    void acceptableHost_data();
    void acceptableHost();
    void crossSite_data();
    void crossSite();
    void withoutNetworkSaysSo_data();
    void withoutNetworkSaysSo();
    void routeTable_data();
    void routeTable();
    void everyRouteRefusesOtherSites_data();
    void everyRouteRefusesOtherSites();
    void internalAddresses_data();
    void internalAddresses();
    void playerCodes();
    void damagedKeyReplaced();
    void unsavedKeySavedLater_data();
    void unsavedKeySavedLater();
    void resumeRules_data();
    void resumeRules();
    void resumeKeptAndBounded();
};

// The table gives a Range header, the size of the body and the answer expected. Positions count
// from 0 and both ends are included, so a body of 100 bytes has positions 0 to 99.
void TestServiceLib::answerRange_data()
{
    using Kind = tnsvc::RangeAnswer::Kind;
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<quint64>("size");
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<quint64>("first");
    QTest::addColumn<quint64>("last");

    // For Whole and Unsatisfiable the two zeros are fillers; answerRange compares first and last
    // only for Partial.
    QTest::newRow("no header") << QByteArray() << 100ULL << Kind::Whole << 0ULL << 0ULL;
    // Ten bytes, 10 to 19 with both ends counted.
    QTest::newRow("a-b") << QByteArray("bytes=10-19") << 100ULL << Kind::Partial << 10ULL << 19ULL;
    QTest::newRow("spaces") << QByteArray(" bytes= 10 - 19 ") << 100ULL << Kind::Partial << 10ULL << 19ULL;
    QTest::newRow("a-") << QByteArray("bytes=90-") << 100ULL << Kind::Partial << 90ULL << 99ULL;
    // The end is cut to size - 1: 500 becomes 99, and the range stays valid because its start, 90,
    // lies inside the body.
    QTest::newRow("b past the end") << QByteArray("bytes=90-500") << 100ULL << Kind::Partial << 90ULL << 99ULL;
    // A suffix counts from the end: 100 - 5 = 95, so the last five bytes are 95 to 99.
    QTest::newRow("suffix") << QByteArray("bytes=-5") << 100ULL << Kind::Partial << 95ULL << 99ULL;
    // 500 bytes from the end would start before the body; the start stops at 0 instead of wrapping
    // round in unsigned arithmetic.
    QTest::newRow("suffix longer than the body") << QByteArray("bytes=-500") << 100ULL << Kind::Partial << 0ULL << 99ULL;
    // 99 is the last position, so 100 is the smallest start that cannot be met.
    QTest::newRow("first past the end") << QByteArray("bytes=100-") << 100ULL << Kind::Unsatisfiable << 0ULL << 0ULL;
    QTest::newRow("zero suffix") << QByteArray("bytes=-0") << 100ULL << Kind::Unsatisfiable << 0ULL << 0ULL;
    // With a size of 0 there is no last position, and size - 1 would wrap round; even a start of 0
    // must be refused before any such subtraction.
    QTest::newRow("empty body") << QByteArray("bytes=0-") << 0ULL << Kind::Unsatisfiable << 0ULL << 0ULL;
    QTest::newRow("suffix of an empty body") << QByteArray("bytes=-1") << 0ULL << Kind::Unsatisfiable << 0ULL << 0ULL;
    // Not a single valid byte range: ignored, the whole body goes out.
    QTest::newRow("end before start") << QByteArray("bytes=5-3") << 100ULL << Kind::Whole << 0ULL << 0ULL;
    // A list of ranges would need a multipart answer; it is treated like a header that is not
    // there.
    QTest::newRow("several ranges") << QByteArray("bytes=0-1,5-6") << 100ULL << Kind::Whole << 0ULL << 0ULL;
    QTest::newRow("other unit") << QByteArray("items=0-1") << 100ULL << Kind::Whole << 0ULL << 0ULL;
    QTest::newRow("no dash") << QByteArray("bytes=5") << 100ULL << Kind::Whole << 0ULL << 0ULL;
    QTest::newRow("negative start") << QByteArray("bytes=--5") << 100ULL << Kind::Whole << 0ULL << 0ULL;
    // Positions with more digits than a number holds are still positions: past any end.
    QTest::newRow("first too large") << QByteArray("bytes=99999999999999999999-") << 100ULL << Kind::Unsatisfiable << 0ULL
                                     << 0ULL;
    // Twenty nines are more than 64 bits hold (the largest value has twenty digits too, but begins
    // with 18). The number has to be taken as "very large" and cut to 99, not wrapped or rejected
    // as bad syntax.
    QTest::newRow("last too large") << QByteArray("bytes=0-99999999999999999999") << 100ULL << Kind::Partial << 0ULL << 99ULL;
    QTest::newRow("suffix too large") << QByteArray("bytes=-99999999999999999999") << 100ULL << Kind::Partial << 0ULL << 99ULL;
}

void TestServiceLib::answerRange()
{
    QFETCH(QByteArray, header);
    QFETCH(quint64, size);
    QFETCH(tnsvc::RangeAnswer::Kind, kind);
    QFETCH(quint64, first);
    QFETCH(quint64, last);
    const tnsvc::RangeAnswer answer = tnsvc::AnswerRange(Std(header), size);
    QCOMPARE(answer.kind, kind);
    // Outside Partial the two positions carry no promise, so they are left unchecked.
    if (kind == tnsvc::RangeAnswer::Kind::Partial) {
        QCOMPARE(answer.first, first);
        QCOMPARE(answer.last, last);
    }
}

// Each row gives a link value as it arrives, still escaped, and all the fields of the target
// expected. A field that does not belong to the kind has to be empty, so an Unplayable row lists
// three empty ones.
void TestServiceLib::decodeLinkValue_data()
{
    using Kind = tnsvc::LinkTarget::Kind;
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QByteArray>("url");
    QTest::addColumn<QByteArray>("hash");
    QTest::addColumn<QByteArray>("index");

    // The link has a Chinese character and a space in it, so the rows below also show that UTF-8
    // bytes pass through unchanged.
    const QByteArray link = u"http://h/片 1.mp4"_s.toUtf8();
    const QByteArray b64 = link.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    QTest::newRow("private link") << "tnurl://" + b64 << Kind::Source << link << QByteArray() << QByteArray();
    QTest::newRow("private link, upper-case prefix") << "TNURL://" + b64 << Kind::Source << link << QByteArray() << QByteArray();
    // The escaped space sits after the fourth base64 character. A link value has to lose it on the
    // way, although Base64Decode refuses a space inside its text (see base64Rejects).
    QTest::newRow("private link with escaped space") << "tnurl://" + b64.left(4) + "%20" + b64.mid(4) << Kind::Source << link
                                                     << QByteArray() << QByteArray();
    // toBase64() without options uses the alphabet with + and / and pads: 14 bytes make 20
    // characters, the last of them "=". Both forms of base64 must be read.
    QTest::newRow("private link, standard alphabet, padded") << "tnurl://" + QByteArray("http://h/a?b=c").toBase64()
                                                             << Kind::Source << QByteArray("http://h/a?b=c") << QByteArray()
                                                             << QByteArray();
    // The base64 is valid here; it is the scheme of the decoded text that makes it unplayable. The
    // check has to come after decoding, or a private link could name a local file.
    QTest::newRow("private link to a file") << "tnurl://" + QByteArray("file:///etc/passwd").toBase64() << Kind::Unplayable
                                            << QByteArray() << QByteArray() << QByteArray();
    // The byte 0xff occurs nowhere in valid UTF-8, so the decoded text is refused as a whole, not
    // repaired as JsonWriter does with its strings.
    QTest::newRow("private link, not UTF-8") << "tnurl://" + QByteArray("http://h/\xff.mp4").toBase64() << Kind::Unplayable
                                             << QByteArray() << QByteArray() << QByteArray();
    QTest::newRow("private link, not base64") << QByteArray("tnurl://@@@") << Kind::Unplayable << QByteArray() << QByteArray()
                                              << QByteArray();
    // Forty hex digits in mixed case. The target gives them back in upper case, so that one
    // torrent has one spelling whatever the link used.
    const QByteArray hash = "0123456789abcdef0123456789ABCDEF01234567";
    QTest::newRow("torrent") << "bt://" + hash + "/3" << Kind::Torrent << QByteArray() << hash.toUpper() << QByteArray("3");
    QTest::newRow("torrent, short hash") << QByteArray("bt://0123/3") << Kind::Unplayable << QByteArray() << QByteArray()
                                         << QByteArray();
    QTest::newRow("torrent, no index") << "bt://" + hash << Kind::Unplayable << QByteArray() << QByteArray() << QByteArray();
    // The index is digits only; a sign makes the whole link unplayable.
    QTest::newRow("torrent, negative index") << "bt://" + hash + "/-1" << Kind::Unplayable << QByteArray() << QByteArray()
                                             << QByteArray();
    // %3A, %3F and %3D are ":", "?" and "=". The hash inside a magnet stays in the url as it was
    // written; infoHash is left empty.
    QTest::newRow("escaped magnet") << QByteArray("magnet%3A%3Fxt%3Durn%3Abtih%3A") + hash << Kind::Magnet
                                    << "magnet:?xt=urn:btih:" + hash << QByteArray() << QByteArray();
    QTest::newRow("escaped http, spaces as +") << QByteArray("http%3A%2F%2Fh%2Fa+b.mp4") << Kind::Source
                                               << QByteArray("http://h/a b.mp4") << QByteArray() << QByteArray();
    // A user name before the host is kept in the url.
    QTest::newRow("ftp with a user") << QByteArray("ftp://u@h/a.mkv") << Kind::Source << QByteArray("ftp://u@h/a.mkv")
                                     << QByteArray() << QByteArray();
    // Three slashes leave the host part empty, and there is nothing to connect to.
    QTest::newRow("http without a host") << QByteArray("http:///a.mp4") << Kind::Unplayable << QByteArray() << QByteArray()
                                         << QByteArray();
    // %0a turns into a line feed once unescaped, so control characters have to be looked for in
    // the decoded text, not in the raw value.
    QTest::newRow("control character") << QByteArray("http://h/a%0a.mp4") << Kind::Unplayable << QByteArray() << QByteArray()
                                       << QByteArray();
    QTest::newRow("ed2k") << QByteArray("ed2k%3A%2F%2F%7Cfile%7Ca%7C1%7C0%7C%2F") << Kind::Unplayable << QByteArray()
                          << QByteArray() << QByteArray();
    QTest::newRow("empty") << QByteArray() << Kind::Unplayable << QByteArray() << QByteArray() << QByteArray();
}

void TestServiceLib::decodeLinkValue()
{
    QFETCH(QByteArray, value);
    QFETCH(tnsvc::LinkTarget::Kind, kind);
    QFETCH(QByteArray, url);
    QFETCH(QByteArray, hash);
    QFETCH(QByteArray, index);
    // All four fields are compared, also for Unplayable, so nothing half-decoded may stay behind
    // in a refused target.
    const tnsvc::LinkTarget target = tnsvc::DecodeLinkValue(Std(value));
    QCOMPARE(target.kind, kind);
    QCOMPARE(Bytes(target.url), url);
    QCOMPARE(Bytes(target.infoHash), hash);
    QCOMPARE(Bytes(target.fileIndex), index);
}

// The reasons behind an Unplayable target: nothing was given, the text is not a link at all, or it
// is a link of a kind that cannot be played. The scheme before the first colon decides between the
// last two.
void TestServiceLib::whyUnplayable_data()
{
    using Why = tnsvc::UnplayableWhy;
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<Why>("why");
    QTest::newRow("empty") << QByteArray() << Why::Empty;
    // "+" and "%20" both become spaces, so the text is blank after unescaping and counts as empty.
    QTest::newRow("spaces only, escaped") << QByteArray("+%20") << Why::Empty;
    QTest::newRow("a word") << QByteArray("film") << Why::NoLink;
    // "%25" is an escaped percent sign: one round of unescaping leaves "%E4%B8%AD%E6%96%87", a
    // second gives the two characters. Neither text has a scheme.
    QTest::newRow("chinese text, escaped twice") << QByteArray("%25E4%25B8%25AD%25E6%2596%2587") << Why::NoLink;
    // Unescaped this is "my film: part 1". The text before the colon has a space in it, which no
    // scheme can have, so a colon alone does not make a link.
    QTest::newRow("a colon later, no scheme before it") << QByteArray("my+film%3A+part+1") << Why::NoLink;
    // A scheme starts with a letter, so "1080p:" is not one.
    QTest::newRow("digits first") << QByteArray("1080p%3Afilm") << Why::NoLink;
    QTest::newRow("a path") << QByteArray("%2Fhome%2Fu%2Ffilm.mkv") << Why::NoLink;
    QTest::newRow("ed2k") << QByteArray("ed2k%3A%2F%2F%7Cfile%7Ca%7C1%7C0%7C%2F") << Why::Unplayable;
    // Any well-formed scheme counts as a link, known or not; the user is told that this one cannot
    // be played, not that no link was given.
    QTest::newRow("unknown scheme") << QByteArray("thunder%3A%2F%2FQUFodHRw") << Why::Unplayable;
    QTest::newRow("bad private link") << QByteArray("tnurl://@@@") << Why::Unplayable;
}

void TestServiceLib::whyUnplayable()
{
    QFETCH(QByteArray, value);
    QFETCH(tnsvc::UnplayableWhy, why);
    QCOMPARE(tnsvc::WhyUnplayable(Std(value)), why);
}

// Known pairs of bytes and base64url text without padding. An empty second column means that
// base64Url works out the expected text with Qt.
void TestServiceLib::base64Url_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("encoded");
    QTest::newRow("empty") << QByteArray() << QByteArray();
    // Eight bits need two characters of six bits each; the two "=" that standard base64 would add
    // are left off.
    QTest::newRow("one byte") << QByteArray("f") << QByteArray("Zg");
    QTest::newRow("two bytes") << QByteArray("fo") << QByteArray("Zm8");
    QTest::newRow("three bytes") << QByteArray("foo") << QByteArray("Zm9v");
    // The 24 bits of fb ff bf split into 62, 63, 62, 63, the two values whose characters differ
    // between the alphabets: "-" and "_" here, "+" and "/" in the standard one.
    QTest::newRow("the two URL-safe letters") << QByteArray("\xfb\xff\xbf") << QByteArray("-_-_");
    // The lambda is called on the spot. 256 bytes leave a remainder of 1 after division by 3, so
    // this row also ends in an unpadded group.
    QTest::newRow("every byte value") << [] {
        QByteArray all;
        for (int i = 0; i < 256; ++i)
            all += static_cast<char>(i);
        return all;
    }() << QByteArray();
}

void TestServiceLib::base64Url()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, encoded);
    // Qt's encoder stands in as the second opinion where the row gives no text. For the "empty"
    // row it yields an empty text as well, so that row needs no case of its own.
    const QByteArray expected = encoded.isEmpty() ? bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals) : encoded;
    const std::string out = tnsvc::Base64UrlEncode(Std(bytes));
    QCOMPARE(Bytes(out), expected);
    // Decodes the encoder's own output, so the decoder must accept text without padding and give
    // back each byte, NUL included.
    const auto back = tnsvc::Base64Decode(out);
    QVERIFY(back.has_value());
    QCOMPARE(Bytes(*back), bytes);
    // The conversion page's form: "tnurl://" and the same text.
    QCOMPARE(Bytes(tnsvc::ConvertToPrivateLink(Std(bytes))), "tnurl://" + expected);
}

void TestServiceLib::base64Rejects_data()
{
    QTest::addColumn<QByteArray>("text");
    // "Zm9v" is a full group of four for three bytes; the "Y" after it holds only six bits, which
    // is less than a byte.
    QTest::newRow("a lone sixth of a byte") << QByteArray("Zm9vY");
    QTest::newRow("not in the alphabet") << QByteArray("Zm9v!");
    QTest::newRow("space") << QByteArray("Zm 9v");
}

void TestServiceLib::base64Rejects()
{
    QFETCH(QByteArray, text);
    // A refusal is an empty optional, not an empty string: an empty string is the valid decoding
    // of empty text.
    QVERIFY(!tnsvc::Base64Decode(Std(text)).has_value());
}

void TestServiceLib::jsonStrings_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("forHtml");
    QTest::addColumn<QByteArray>("json");

    QTest::newRow("plain") << QByteArray("a/b.mp4") << false << QByteArray("\"a/b.mp4\"");
    QTest::newRow("quote and backslash") << QByteArray("say \"hi\" \\o/") << false << QByteArray(R"("say \"hi\" \\o/")");
    QTest::newRow("line breaks and tab") << QByteArray("a\nb\r\tc") << false << QByteArray(R"("a\nb\r\tc")");
    // JSON demands an escape only below 0x20; the writer escapes 0x7f too. The size is given
    // because these bytes are data, not a C string.
    QTest::newRow("other controls") << QByteArray("\x01\x1f\x7f", 3) << false << QByteArray(R"("\u0001\u001f\u007f")");
    // Without the size 3 the QByteArray would end at the NUL and the row would test just "a".
    QTest::newRow("NUL") << QByteArray("a\0b", 3) << false << QByteArray(R"("a\u0000b")");
    QTest::newRow("Chinese") << u"电影"_s.toUtf8() << false << "\"" + u"电影"_s.toUtf8() + "\"";
    QTest::newRow("outside the BMP") << u"🎬"_s.toUtf8() << false << "\"" + u"🎬"_s.toUtf8() + "\"";
    // The literal is split in two because "\xffb" would be read as one hex escape that swallows
    // the "b".
    QTest::newRow("invalid UTF-8") << QByteArray("a\xff" "b") << false << "\"a" + u"\uFFFD"_s.toUtf8() + "b\"";
    // These are the first two bytes of a three-byte character. Each byte gets a replacement
    // character of its own, as the two U+FFFD show, and QString::fromUtf8 has to agree in the last
    // check of jsonStrings.
    QTest::newRow("cut UTF-8 sequence") << QByteArray("\xe7\x94") << false << "\"" + u"\uFFFD\uFFFD"_s.toUtf8() + "\"";
    QTest::newRow("html: markup kept as text") << QByteArray("</script><b a='1'>&") << true
                                               << QByteArray(R"("\u003c/script\u003e\u003cb a=\u00271\u0027\u003e\u0026")");
    // U+2028 and U+2029 may stand raw in JSON, but older JavaScript takes them for line ends
    // inside a string literal, so the HTML form escapes them.
    QTest::newRow("html: script line ends") << u"a\u2028b\u2029"_s.toUtf8() << true << QByteArray(R"("a\u2028b\u2029")");
    QTest::newRow("plain: markup as is") << QByteArray("<&>") << false << QByteArray("\"<&>\"");
}

void TestServiceLib::jsonStrings()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, forHtml);
    QFETCH(QByteArray, json);
    tnsvc::JsonWriter w(forHtml ? tnsvc::JsonWriter::Escaping::ForHtml : tnsvc::JsonWriter::Escaping::Plain);
    w.String(Std(text));
    QCOMPARE(Bytes(w.Text()), json);
    // What a JSON reader gets back is the text (invalid bytes replaced).
    const QJsonDocument doc = QJsonDocument::fromJson("[" + json + "]");
    QVERIFY(doc.isArray());
    // Reading the result back with Qt shows that an escape changes only the spelling. For broken
    // input both sides hold the replacement characters, so this also compares two UTF-8 decoders.
    QCOMPARE(doc.array().at(0).toString(), QString::fromUtf8(text));
}

// The calls name only keys and values; commas, colons and their spacing are the writer's work. The
// whole text is compared, so a missing or doubled comma shows.
void TestServiceLib::jsonStructure()
{
    tnsvc::JsonWriter w;
    w.BeginObject().Key("status").String("ok").Key("n").Number(std::int64_t{-3}).Key("files").BeginArray();
    // Two objects, so that a comma is needed between them. Spaced holds for the object it was
    // given to: the expected text has spaces inside the two objects and none between them or after
    // the array.
    for (int i = 0; i < 2; ++i)
        w.BeginObject(tnsvc::JsonWriter::Layout::Spaced).Key("index").Number(std::int64_t{i}).Key("ok").Bool(i == 0).EndObject();
    // JSON has no notation for "not a number", so such a value is written as null. The empty
    // object checks that a first member's missing comma is not left over for what follows.
    w.EndArray().Key("progress").Number(0.25).Key("rate").Number(std::nan("")).Key("none").Null().Key("empty").BeginObject().EndObject();
    w.EndObject();
    QCOMPARE(Bytes(w.Text()), QByteArray(R"({"status":"ok","n":-3,"files":[{"index": 0, "ok": true},{"index": 1, "ok": false}],)"
                                      R"("progress":0.25,"rate":null,"none":null,"empty":{}})"));
    QVERIFY(QJsonDocument::fromJson(Bytes(w.Text())).isObject());
}

// The type sent on to the player is chosen from the source's own type first, then from the file
// name, and is application/octet-stream when neither names media.
void TestServiceLib::mediaContentType_data()
{
    QTest::addColumn<QByteArray>("sourceType");
    QTest::addColumn<QByteArray>("fileName");
    QTest::addColumn<QByteArray>("type");
    QTest::newRow("video kept") << QByteArray("video/mp4") << QByteArray("x") << QByteArray("video/mp4");
    // Compared and returned in lower case, cut at the semicolon: the codecs parameter does not
    // reach the answer.
    QTest::newRow("parameters dropped") << QByteArray("Video/WebM; codecs=\"vp8\"") << QByteArray("x") << QByteArray("video/webm");
    QTest::newRow("audio kept") << QByteArray("audio/mpeg") << QByteArray("x") << QByteArray("audio/mpeg");
    QTest::newRow("ogg container") << QByteArray("application/ogg") << QByteArray("x") << QByteArray("application/ogg");
    // A source that calls a film text/html does not settle it: the type is no media type, so the
    // extension .mkv decides.
    QTest::newRow("html by name") << QByteArray("text/html") << QByteArray("a.mkv") << QByteArray("video/x-matroska");
    // Neither the type nor the name is media. The octet-stream type keeps a browser from showing
    // the source's page as if it were one of the service's own.
    QTest::newRow("html") << QByteArray("text/html") << QByteArray("a.html") << QByteArray("application/octet-stream");
    QTest::newRow("svg") << QByteArray("image/svg+xml") << QByteArray("a.svg") << QByteArray("application/octet-stream");
    QTest::newRow("script") << QByteArray("application/javascript") << QByteArray("a") << QByteArray("application/octet-stream");
    QTest::newRow("xml") << QByteArray("text/xml") << QByteArray("a.xml") << QByteArray("application/octet-stream");
    // The extension is matched without regard to case.
    QTest::newRow("none, by name") << QByteArray() << QByteArray("Clip.MP4") << QByteArray("video/mp4");
    QTest::newRow("none, audio by name") << QByteArray() << QByteArray("song.flac") << QByteArray("audio/flac");
    QTest::newRow("none, no name") << QByteArray() << QByteArray() << QByteArray("application/octet-stream");
    // A CR LF copied into the answer would begin a new header line. The type is dropped as a
    // whole, not cut at the line break to a usable video/mp4; the name "a" offers no other.
    QTest::newRow("header injection") << QByteArray("video/mp4\r\nSet-Cookie: a=b") << QByteArray("a")
                                      << QByteArray("application/octet-stream");
    QTest::newRow("video with a second slash") << QByteArray("video/mp4/x") << QByteArray("a") << QByteArray("application/octet-stream");
}

void TestServiceLib::mediaContentType()
{
    QFETCH(QByteArray, sourceType);
    QFETCH(QByteArray, fileName);
    QFETCH(QByteArray, type);
    QCOMPARE(Bytes(tnsvc::MediaContentType(Std(sourceType), Std(fileName))), type);
}

// Which Host values the service answers to: loopback addresses and localhost, with or without a
// port, and a request that has none.
void TestServiceLib::acceptableHost_data()
{
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("none (HTTP/1.0)") << QByteArray() << true;
    QTest::newRow("IPv4") << QByteArray("127.0.0.1") << true;
    QTest::newRow("IPv4 and port") << QByteArray("127.0.0.1:47613") << true;
    // The port need not be the service's own; a numeric one is enough.
    QTest::newRow("localhost, any case") << QByteArray("LocalHost:1") << true;
    QTest::newRow("IPv6 and port") << QByteArray("[::1]:47613") << true;
    QTest::newRow("IPv6") << QByteArray("[::1]") << true;
    // A foreign name can be made to resolve to this machine, and the browser still sends that name
    // in Host. So the name is compared, not the address the connection came in on.
    QTest::newRow("domain") << QByteArray("evil.example") << false;
    // The match covers the whole host, not its beginning; the rows with a name after an address
    // hold the same rule for IPv4 and IPv6.
    QTest::newRow("localhost subdomain") << QByteArray("localhost.evil.example") << false;
    QTest::newRow("IPv6 then a domain") << QByteArray("[::1].evil.example") << false;
    QTest::newRow("IPv6 then junk after the port") << QByteArray("[::1]:80x") << false;
    QTest::newRow("IPv4 then a name") << QByteArray("127.0.0.1.evil.example") << false;
    // A colon has to be followed by digits.
    QTest::newRow("empty port") << QByteArray("127.0.0.1:") << false;
    QTest::newRow("unclosed bracket") << QByteArray("[::1") << false;
    // An IPv6 address needs its brackets, since without them its colons cannot be told from the
    // one before a port.
    QTest::newRow("bare IPv6") << QByteArray("::1") << false;
}

void TestServiceLib::acceptableHost()
{
    QFETCH(QByteArray, host);
    QFETCH(bool, accepted);
    QCOMPARE(tnsvc::IsAcceptableHost(Std(host)), accepted);
}

// Combinations of the two headers a browser sets itself and the proof a program sends. A request
// passes only with something in its favour: none at all is refused, and one sign against it
// outweighs a valid proof.
void TestServiceLib::crossSite_data()
{
    QTest::addColumn<QByteArray>("site");
    QTest::addColumn<QByteArray>("origin");
    QTest::addColumn<QByteArray>("proof"); // "secret", "target" (for this request), "other" (another's), "both"
    QTest::addColumn<bool>("crossSite");
    QTest::newRow("no browser headers, no proof (a steered program, a client elsewhere)")
        << QByteArray() << QByteArray() << QByteArray() << true;
    QTest::newRow("the program, with the secret") << QByteArray() << QByteArray() << QByteArray("secret") << false;
    QTest::newRow("the converter, with the proof for its address")
        << QByteArray() << QByteArray() << QByteArray("target") << false;
    // A proof is bound to one request target, so one made for another address does not open this
    // one.
    QTest::newRow("the proof for another address") << QByteArray() << QByteArray() << QByteArray("other") << true;
    // Each of the two proofs would do alone; together they are refused, so the header has to
    // appear exactly once.
    QTest::newRow("two proofs") << QByteArray() << QByteArray() << QByteArray("both") << true;
    QTest::newRow("the service's own page") << QByteArray("same-origin") << QByteArray() << QByteArray() << false;
    QTest::newRow("own page posting") << QByteArray("same-origin") << QByteArray("http://127.0.0.1:47613") << QByteArray()
                                      << false;
    QTest::newRow("typed into the address bar") << QByteArray("none") << QByteArray() << QByteArray() << false;
    QTest::newRow("another site") << QByteArray("cross-site") << QByteArray() << QByteArray() << true;
    QTest::newRow("another site, with a proof it cannot have") << QByteArray("cross-site") << QByteArray()
                                                              << QByteArray("secret") << true;
    // Browsers leave the port out of "site" but not out of "origin", so a page on another port of
    // this machine comes as same-site and has to be refused like any other.
    QTest::newRow("another port here") << QByteArray("same-site") << QByteArray() << QByteArray() << true;
    QTest::newRow("other origin only") << QByteArray() << QByteArray("http://evil.example") << QByteArray() << true;
    QTest::newRow("other port as origin") << QByteArray() << QByteArray("http://127.0.0.1:8080") << QByteArray() << true;
    QTest::newRow("opaque origin") << QByteArray() << QByteArray("null") << QByteArray() << true;
}

void TestServiceLib::crossSite()
{
    QFETCH(QByteArray, site);
    QFETCH(QByteArray, origin);
    QFETCH(QByteArray, proof);
    QFETCH(bool, crossSite);
    // One secret for the whole row: the proofs below have to come from the same object that
    // IsCrossSite checks them with.
    const tnsvc::ServiceSecret secret;
    tnsvc::http::Request req;
    req.target = "/Nubix_V2/stream/0123456789ABCDEF0123456789ABCDEF01234567/0";
    req.headers.Add("Host", "127.0.0.1:47613");
    // An empty column means that the header is not sent, which is different from sending it with
    // an empty value.
    if (!site.isEmpty())
        req.headers.Add("Sec-Fetch-Site", Std(site));
    if (!origin.isEmpty())
        req.headers.Add("Origin", Std(origin));
    // A header line "Name: value" as the service makes it, added as a field.
    const auto addLine = [&req](const std::string &line) {
        const auto colon = line.find(':');
        // Skips the colon and the one space after it, so the line has to have exactly the form
        // "Name: value".
        req.headers.Add(line.substr(0, colon), line.substr(colon + 2));
    };
    // Made from req.target, so the target has to be set before this line and must not change after
    // it.
    const std::string forTarget = secret.HeaderFor(req.target);
    if (proof == "target" || proof == "both")
        addLine(forTarget);
    if (proof == "other")
        addLine(secret.HeaderFor("/req_subBT/info_hash/0123456789ABCDEF0123456789ABCDEF01234567/req_num/1/req_offset/0"));
    if (proof == "secret" || proof == "both") {
        // The secret itself, as the program reads it from the data folder.
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        // Saves the secret together with the port, the way a local program finds both; the checks
        // below fix the file's form as "port secret", separated by one space.
        QVERIFY(secret.Save(folder.path().toStdString(), 47613));
        QFile file(folder.filePath(u"service-secret"_s));
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Neither the group nor others may read the file: being able to read it is what proves
        // that a program belongs to this user.
        QCOMPARE(file.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());
        const QList<QByteArray> words = file.readAll().trimmed().split(' ');
        QCOMPARE(words.size(), 2);
        QCOMPARE(words.at(0), QByteArray("47613"));
        // The secret travels in the same header as the proof for a target, so "both" produces two
        // fields of one name.
        addLine(std::string(tnsvc::kProofHeader) + ": " + words.at(1).toStdString());
    }
    QCOMPARE(tnsvc::IsCrossSite(req, secret), crossSite);
}

// Each path is looked up in the table that routeTable builds. pathKnown is checked apart from the
// route, because a path can exist under another method.
void TestServiceLib::routeTable_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("route"); // the pattern of the route found, empty for none
    QTest::addColumn<bool>("pathKnown");
    QTest::newRow("exact") << QByteArray("GET") << QByteArray("/a/b") << QByteArray("/a/b") << true;
    QTest::newRow("exact, other case") << QByteArray("GET") << QByteArray("/A/B") << QByteArray("/a/b") << true;
    QTest::newRow("exact beats a prefix") << QByteArray("GET") << QByteArray("/a/x") << QByteArray("/a/x") << true;
    QTest::newRow("longer prefix wins") << QByteArray("GET") << QByteArray("/a/long/z") << QByteArray("/a/long/*") << true;
    QTest::newRow("shorter prefix") << QByteArray("GET") << QByteArray("/a/other") << QByteArray("/a/*") << true;
    QTest::newRow("HEAD takes the GET route") << QByteArray("HEAD") << QByteArray("/a/b") << QByteArray("/a/b") << true;
    // No route, but a known path: this is how a caller can tell a wrong method from an address
    // that does not exist.
    QTest::newRow("wrong method") << QByteArray("DELETE") << QByteArray("/post") << QByteArray() << true;
    QTest::newRow("post") << QByteArray("POST") << QByteArray("/post") << QByteArray("/post") << true;
    QTest::newRow("no route") << QByteArray("GET") << QByteArray("/z") << QByteArray() << false;
    // The prefix is "/a/" with its slash, and "/ab" does not begin with it.
    QTest::newRow("prefix needs its slash") << QByteArray("GET") << QByteArray("/ab") << QByteArray() << false;
}

void TestServiceLib::routeTable()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, route);
    QFETCH(bool, pathKnown);
    tnsvc::http::RouteTable table;
    for (const char *pattern : {"/a/*", "/a/b", "/a/x", "/a/long/*"})
        table.Add("GET", pattern, {});
    table.Add("POST", "/post", {});
    bool known = false;
    const tnsvc::http::Route *found = table.Find(Std(method), Std(path), &known);
    // A null result is compared as an empty pattern, which is what the rows without a route
    // expect.
    QCOMPARE(found ? Bytes(found->pattern) : QByteArray(), route);
    QCOMPARE(known, pathKnown);
}

void TestServiceLib::playerCodes()
{
    QTemporaryDir dir;
    const std::string folder = Std(QFile::encodeName(dir.path()));
    QFile legacy(dir.path() + u"/codes.txt"_s);
    QVERIFY(legacy.open(QIODevice::WriteOnly));
    // One full code of 32 digits, a line of other text, and 16 digits without a line end. Only the
    // first may be accepted below; the other two must not make Load fail.
    legacy.write("00112233445566778899aabbccddeeff\nnot a code\n0011223344556677");
    // Closed before the store loads, so that the text is on disk and not in QFile's buffer.
    legacy.close();

    tnsvc::PlayerCodeStore store(folder);
    QVERIFY(store.Load());
    QVERIFY(store.Persistent());
    const std::string code = store.Issue();
    QVERIFY(tnsvc::LooksLikePlayerCode(code));
    QVERIFY(store.Issue() != code);
    QVERIFY(store.IsIssued(code));
    QVERIFY(store.IsIssued("00112233445566778899aabbccddeeff"));
    // The listed lines that are not codes stay invalid although they are in the file. The last
    // entry is the accepted old code in upper case: the comparison minds the case.
    for (const std::string &bad : {std::string("0011223344556677"), std::string("not a code"), std::string(),
                                   std::string("00112233445566778899AABBCCDDEEFF")})
        QVERIFY2(!store.IsIssued(bad), bad.c_str());
    // Changes one digit at a time at both ends of each half of the code. The digit becomes "a", or
    // "b" if it was "a" already, so the changed code is different in every case.
    for (std::size_t i : {0u, 15u, 16u, 31u}) {
        std::string changed = code;
        changed[i] = changed[i] == 'a' ? 'b' : 'a';
        QVERIFY2(!store.IsIssued(changed), changed.c_str());
    }
    // Another store on the same folder (the next start) knows the code; one elsewhere does not.
    tnsvc::PlayerCodeStore next(folder);
    QVERIFY(next.Load());
    QVERIFY(next.IsIssued(code));
    QTemporaryDir otherDir;
    tnsvc::PlayerCodeStore other(Std(QFile::encodeName(otherDir.path())));
    // An empty folder is no error; the store starts with a key of its own, which is why it does
    // not know the first store's code.
    QVERIFY(other.Load());
    QVERIFY(!other.IsIssued(code));
}

// A key file cut short must not stop the store or be used as it is: Load replaces it with a whole
// key and still reports success.
void TestServiceLib::damagedKeyReplaced()
{
    QTemporaryDir dir;
    QFile key(dir.path() + u"/codes.key"_s);
    QVERIFY(key.open(QIODevice::WriteOnly));
    key.write("0123"); // torn
    key.close();
    tnsvc::PlayerCodeStore store(Std(QFile::encodeName(dir.path())));
    QVERIFY(store.Load());
    QVERIFY(store.Persistent());
    QVERIFY(key.open(QIODevice::ReadOnly));
    // 64 characters instead of the four written above, so the file was rewritten by Load and not
    // merely passed over.
    QCOMPARE(key.readAll().trimmed().size(), 64);
    key.close();
    const std::string code = store.Issue();
    // A second store on the folder proves that the new key on disk is the one the first store
    // signs with.
    tnsvc::PlayerCodeStore next(Std(QFile::encodeName(dir.path())));
    QVERIFY(next.Load());
    QVERIFY(next.IsIssued(code));
}

void TestServiceLib::unsavedKeySavedLater_data()
{
    QTest::addColumn<bool>("otherCopyFirst");
    QTest::newRow("the folder can be written again") << false;
    QTest::newRow("another copy saved its key meanwhile") << true;
}

// A store that cannot save its key still works for as long as it runs. Later SaveKey puts things
// right, either by writing its own key or, if another copy has stored one meanwhile, by going over
// to that one.
void TestServiceLib::unsavedKeySavedLater()
{
    QFETCH(bool, otherCopyFirst);
    QTemporaryDir dir;
    // The data folder's place holds a file: nothing can be saved there, whoever runs this.
    const QString data = dir.path() + u"/data"_s;
    QFile blocker(data);
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    tnsvc::PlayerCodeStore store(Std(QFile::encodeName(data)));
    // False here means "not saved", not "unusable": the store has a key in memory, and the code
    // issued next is accepted.
    QVERIFY(!store.Load());
    QVERIFY(!store.Persistent());
    const std::string before = store.Issue();
    QVERIFY(store.IsIssued(before));

    // The file in the way has to go before a folder of the same name can be made.
    QVERIFY(QFile::remove(data));
    QVERIFY(QDir().mkpath(data));
    std::string otherCode;
    if (otherCopyFirst) {
        // Lives only in this block; what stays behind is its key in the folder, which store has to
        // find when it saves.
        tnsvc::PlayerCodeStore other(Std(QFile::encodeName(data)));
        QVERIFY(other.Load());
        otherCode = other.Issue();
    }
    // Must not overwrite a key that is already there: that would make the other copy's codes
    // invalid, which the last check looks for.
    QVERIFY(store.SaveKey());
    QVERIFY(store.Persistent());
    QVERIFY(QFile::exists(data + u"/codes.key"_s));
    // What this store handed out stays valid while it runs; what it hands out now is signed
    // with the key on disk, so the next start knows it.
    QVERIFY(store.IsIssued(before));
    const std::string after = store.Issue();
    tnsvc::PlayerCodeStore next(Std(QFile::encodeName(data)));
    QVERIFY(next.Load());
    QVERIFY(next.IsIssued(after));
    // Without the other copy, the key that signed this code was saved, and the next start knows
    // it. With it, that key was never written, so the code ends with the running store.
    QCOMPARE(next.IsIssued(before), !otherCopyFirst);
    if (otherCopyFirst)
        QVERIFY(store.IsIssued(otherCode));
}

void TestServiceLib::everyRouteRefusesOtherSites_data()
{
    // Each entry is a header line "Name: value", or the word proof-for-other, which the test turns
    // into a proof for a different target. Rows without a browser header show that silence is
    // refused too.
    QTest::addColumn<QByteArrayList>("headers");
    QTest::newRow("a page of another site") << QByteArrayList{"Sec-Fetch-Site: cross-site", "Origin: http://evil.example"};
    QTest::newRow("another port of this machine")
        << QByteArrayList{"Sec-Fetch-Site: same-site", "Origin: http://127.0.0.1:8080"};
    QTest::newRow("a sandboxed frame") << QByteArrayList{"Origin: null"};
    QTest::newRow("an old browser on another site") << QByteArrayList{"Origin: http://evil.example"};
    QTest::newRow("no browser and no proof") << QByteArrayList{};
    QTest::newRow("the proof for another address") << QByteArrayList{"proof-for-other"};
}

// Walks the service's own route table, so that a route added later is in it too: every route
// that is not a page refuses these requests before its handler runs.
void TestServiceLib::everyRouteRefusesOtherSites()
{
    QFETCH(QByteArrayList, headers);
    // Declared first, so destroyed last: the folder is removed only after the stores and the
    // engine that have their files in it are gone.
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    tnsvc::ServiceConfig config;
    config.dataDir = folder.path().toStdString();
    tnsvc::PlayerCodeStore codes(config.dataDir);
    QVERIFY(codes.Load());
    tnsvc::TorrentStore torrents(config.dataDir + "/torrents");
    tnsvc::TorrentEngine engine(tnsvc::EngineSettings{}, torrents, config.dataDir + "/cache");
    tnsvc::FolderWriteCheck writes(config.dataDir);
    const tnsvc::ServiceSecret secret;
    tnsvc::ServiceContext ctx{config, codes, torrents, engine, writes, secret};
    tnsvc::MediaSessions media(tnsvc::MediaSettings{});
    tnsvc::ResumeStore resume(config.dataDir + "/resume.txt");
    const tnsvc::http::RouteTable routes = tnsvc::ServiceRoutes(ctx, media, resume);

    // The pages anyone may open from a link: what a browser shows at the top level.
    const QSet<QByteArray> pages{"GET /", "GET /nubix_v2", "GET /nubix_v2/", "GET /nubix_v2/totnpass.asp",
                                 "GET /nubix_v2\\totnpass.asp", "GET /nubix_v2/player.asp", "GET /nubix_v2/update.txt",
                                 "GET /nubix_v2/static/*"};
    // Compared with the list above in both directions at the end. A route newly marked as a page
    // fails the test until it is put on the list, and so does a listed page that has gone.
    QSet<QByteArray> pagesSeen;
    int guarded = 0;
    const std::string refusal = "requests from other sites are refused\n";
    for (const tnsvc::http::Route &route : routes.Routes()) {
        const QByteArray name = QByteArray::fromStdString(route.method + " " + route.pattern);
        tnsvc::http::Request req;
        req.method = route.method;
        // A pattern ending in "*" is no address, so the star gives way to a tail of 40 hex digits
        // and "/0". The other patterns are used as they are.
        req.path = route.pattern.back() == '*' ? route.pattern.substr(0, route.pattern.size() - 1)
                + "0123456789abcdef0123456789abcdef01234567/0"
                                               : route.pattern;
        req.target = req.path;
        req.headers.Add("Host", "127.0.0.1:47613");
        for (const QByteArray &h : headers) {
            if (h == "proof-for-other") {
                const std::string line = secret.HeaderFor("/Nubix_V2/update.txt");
                // The value after "Name: " of a valid proof, but for an address other than the one
                // requested.
                req.headers.Add(tnsvc::kProofHeader, line.substr(line.find(':') + 2));
                continue;
            }
            const qsizetype colon = h.indexOf(':');
            req.headers.Add(h.left(colon).toStdString(), h.mid(colon + 2).toStdString());
        }
        std::atomic<bool> gone{false};
        std::atomic<bool> stopping{false};
        const tnsvc::http::CancelToken token(gone, stopping);
        // Points to a token that lives for this one pass of the loop, with both of its flags down,
        // so no handler stops early on account of it.
        req.cancel = &token;
        tnsvc::http::Response res;
        // A page's handler really runs here. Only its body is looked at, since all that matters is
        // that the request was not refused.
        if (route.page) {
            pagesSeen.insert(name);
            route.handler(req, res);
            QVERIFY2(res.body != refusal, name.constData());
            continue;
        }
        ++guarded;
        route.handler(req, res);
        // Status and text together: a 403 that a handler gave for a reason of its own would not
        // pass for the refusal.
        QVERIFY2(res.status == 403 && res.body == refusal, name.constData());
    }
    QCOMPARE(pagesSeen, pages);
    // Keeps the test from passing on an empty or nearly empty table, where the loop would have had
    // little to check.
    QVERIFY(guarded >= 8);
}

// A position is offered only if it lies past the first minute and not within the last one, in
// seconds; offered is -1 where nothing may be kept.
void TestServiceLib::resumeRules_data()
{
    QTest::addColumn<double>("position");
    QTest::addColumn<double>("duration");
    QTest::addColumn<double>("offered"); // -1: nothing
    QTest::newRow("half way") << 1800.0 << 3600.0 << 1800.0;
    // 59 is below 60: too little has been seen to be worth resuming.
    QTest::newRow("within the first minute") << 59.0 << 3600.0 << -1.0;
    QTest::newRow("just past the first minute") << 61.0 << 3600.0 << 61.0;
    // 3600 - 3550 leaves 50 seconds, less than a minute.
    QTest::newRow("within the last minute") << 3550.0 << 3600.0 << -1.0;
    QTest::newRow("at the end") << 3600.0 << 3600.0 << -1.0;
    // A duration of 0 means unknown, so the rule for the last minute is left out; otherwise 5000
    // would count as past the end.
    QTest::newRow("length unknown") << 5000.0 << 0.0 << 5000.0;
}

// Where a film stops counts only with something left to resume; a stop that leaves nothing
// forgets what was kept before.
void TestServiceLib::resumeRules()
{
    QFETCH(double, position);
    QFETCH(double, duration);
    QFETCH(double, offered);
    QTemporaryDir dir;
    tnsvc::ResumeStore store(dir.filePath(u"resume.txt"_s).toStdString());
    const std::string film = "/Nubix_V2/media?src=http%3A%2F%2Fhost%2Ffilm.mkv";
    // Gives the store something to forget: in the rows with -1, a store that merely ignored the
    // second call would still offer 1000.
    QVERIFY(store.Remember(film, 1000, 3600));
    // Returns true also when nothing is kept, so the result tells of the saving, not of whether
    // there is a position.
    QVERIFY(store.Remember(film, position, duration));
    const std::optional<double> kept = store.Position(film);
    QCOMPARE(kept.has_value(), offered >= 0);
    if (kept)
        QCOMPARE(*kept, offered);
    // A film never remembered has no position; the entry above must not answer for another
    // address.
    QVERIFY(!store.Position("/Nubix_V2/stream/0123456789ABCDEF0123456789ABCDEF01234567/0"));
}

// Kept across a restart in one file that does not name the films, the newest films only; a
// damaged line costs only itself.
void TestServiceLib::resumeKeptAndBounded()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(u"resume.txt"_s);
    // Addresses that differ only in their last number, so that each is an entry of its own.
    auto film = [](std::size_t i) { return "/Nubix_V2/stream/0123456789ABCDEF0123456789ABCDEF01234567/" + std::to_string(i); };
    {
        tnsvc::ResumeStore store(path.toStdString());
        // Five films more than fit, numbers 0 to 4 being the oldest. The positions start at 100
        // and the length is unknown, so neither of the one-minute rules drops an entry.
        for (std::size_t i = 0; i < tnsvc::ResumeStore::kMaxEntries + 5; ++i)
            QVERIFY(store.Remember(film(i), 100.0 + static_cast<double>(i), 0));
    }
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    file.close();
    // Each address has the word "stream" in it, so its absence shows that the file does not hold
    // the addresses as text.
    QVERIFY(!text.contains("stream"));
    // One line for each film kept, so the limit holds in the file and not only in memory.
    QCOMPARE(text.count('\n'), static_cast<qsizetype>(tnsvc::ResumeStore::kMaxEntries));
    QVERIFY(file.open(QIODevice::Append));
    // One line without the form of an entry and one with three fields but a first field that is
    // too short.
    file.write("garbage line\n0123 12 3\n");
    file.close();
    tnsvc::ResumeStore again(path.toStdString());
    for (std::size_t i = 0; i < 5; ++i)
        QVERIFY2(!again.Position(film(i)), "the oldest films went first");
    // Number 5 is the oldest that stays, with 100 + 5. Should it be missing, -1 appears in the
    // comparison instead of an exception.
    QCOMPARE(again.Position(film(5)).value_or(-1), 105.0);
    QCOMPARE(again.Position(film(tnsvc::ResumeStore::kMaxEntries + 4)).value_or(-1),
             100.0 + static_cast<double>(tnsvc::ResumeStore::kMaxEntries + 4));
}

// Addresses on both sides of the limits of the special ranges, as the text of an address and
// whether it counts as internal.
void TestServiceLib::internalAddresses_data()
{
    QTest::addColumn<QByteArray>("address");
    QTest::addColumn<bool>("internal");
    const std::pair<const char *, bool> rows[] = {
        {"127.0.0.1", true},        {"127.255.255.254", true}, {"0.0.0.0", true},          {"10.1.2.3", true},
        {"172.16.0.1", true},       {"172.31.255.255", true},  {"172.32.0.1", false},      {"192.168.1.1", true},
        {"169.254.169.254", true},  {"100.64.0.1", true},      {"100.128.0.1", false},     {"192.0.0.8", true},
        {"198.18.0.1", true},       {"224.0.0.251", true},     {"255.255.255.255", true},  {"8.8.8.8", false},
        {"93.184.216.34", false},   {"::1", true},             {"::", true},               {"fe80::1", true},
        {"fd00::1", true},          {"fc00::1", true},         {"ff02::fb", true},         {"::ffff:127.0.0.1", true},
        {"::ffff:192.168.0.1", true}, {"::ffff:8.8.8.8", false}, {"::127.0.0.1", true},    {"64:ff9b::7f00:1", true},
        {"64:ff9b::808:808", false}, {"2002:7f00:1::", true},  {"2002:808:808::", false},  {"2001:db8::1", true},
        {"2606:4700::1111", false}, {"not an address", true},
    };
    for (const auto &[address, internal] : rows)
        QTest::newRow(address) << QByteArray(address) << internal;
}

// The addresses a source may not lead the service's fetches to (the link's own host aside).
void TestServiceLib::internalAddresses()
{
    QFETCH(QByteArray, address);
    QFETCH(bool, internal);
    QCOMPARE(tnsvc::IsInternalAddress(Std(address)), internal);
}

void TestServiceLib::withoutNetworkSaysSo_data()
{
    // Both hosts are reserved for documentation, so no real server is meant by either row.
    QTest::addColumn<QString>("link");
    // No route to the address (what a cable pulled or a network switched off gives).
    QTest::newRow("address") << u"http://192.0.2.1:9/film.mp4"_s;
    // A name: the resolver cannot ask anybody, for any name.
    QTest::newRow("name") << u"http://films.example/film.mp4"_s;
}

// A source on a machine without any network: in a network namespace of its own, which has
// no route and where nothing leaves, a child looks at the source as the service does.
void TestServiceLib::withoutNetworkSaysSo()
{
    QFETCH(QString, link);
    const std::string url = link.toStdString();
    // unshare changes the process that calls it, so a child does it and the test program keeps its
    // network. The child also has just one thread, which a new user namespace requires.
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    // The child answers through its exit status alone: 100 means that no namespace could be made,
    // any other value is the fault found. A SourceFault value must therefore fit in a byte and not
    // be 100. _exit skips destructors and output buffers copied from the parent, so nothing is
    // cleaned up or printed twice.
    if (child == 0) {
        // As root a network namespace alone; otherwise inside a user namespace of our own.
        if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
            ::_exit(100);
        ::_exit(static_cast<int>(tnsvc::DiagnoseSource(url, [] { return false; })));
    }
    int status = 0;
    bool ended = false;
    // Asks up to 2400 times, 50 ms apart, which makes two minutes. WNOHANG returns 0 while the
    // child still runs, so a lookup that hangs cannot hang the whole test.
    for (int waited = 0; !ended && waited < 120000; waited += 50) {
        ended = ::waitpid(child, &status, WNOHANG) == child;
        if (!ended)
            ::usleep(50 * 1000);
    }
    // A child that overran its time is killed and then waited for, so that no process is left
    // behind; ended stays false and the check below fails.
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    QVERIFY(ended);
    // The exit status has a meaning only if the child ended by itself and not through a signal, so
    // this comes before WEXITSTATUS.
    QVERIFY(WIFEXITED(status));
    // Not every system lets a process make namespaces; that says nothing about DiagnoseSource, so
    // the row is skipped and not failed.
    if (WEXITSTATUS(status) == 100)
        QSKIP("no network namespace can be made here");
    QCOMPARE(WEXITSTATUS(status), static_cast<int>(tnsvc::SourceFault::NoNetwork));
}

QTEST_APPLESS_MAIN(TestServiceLib)
#include "tst_servicelib.moc"
