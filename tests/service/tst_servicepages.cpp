// SPDX-License-Identifier: GPL-3.0-or-later
// Drives the real tarnview-service binary over loopback: start page cookie, conversion
// page, player page decoding, media proxy with ranges, update file and process life cycle.
#include "servicefixture.h"
#include "support/unprivileged.h"
#include "support/ports.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QUrl>

#include <curl/curl.h>
#include <httplib.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace Qt::StringLiterals;
using tarnview::testing::reservePort;

namespace {

// kMarker is the beginning of kPrefix, so a title that contains the whole prefix contains the
// marker too. Tests that require a title without the marker thereby rule out the prefix as well.
const QString kPrefix = u"我正在使用播放特权观看："_s;
const QString kMarker = u"我正在使用播放特权"_s;
const QString kNoInfo = u"暂时无法获取播放信息"_s;
// Valid positions run from 0 to 99999; the range rows below spell these numbers out, so they
// change together with this size.
constexpr qsizetype kBlobSize = 100000;

// The player address value for an "other" link, written out from the escaping rules:
// non-ASCII code units as UTF-8 %XX first, then every byte but letters and digits escaped
// again (space as "+").
QByteArray TwoStageEscape(const QString &link)
{
    // The two stages together turn 中 (U+4E2D) into %E4%B8%AD and then into %25E4%25B8%25AD. An
    // ASCII % in the link is left alone by the first stage and becomes %25 in the second, so a
    // link that is already escaped survives one decoding unchanged.
    QByteArray stage1;
    for (QChar ch : link) {
        const uint c = ch.unicode();
        auto hex = [&](uint b) { stage1 += '%' + QByteArray::number(b, 16).toUpper().rightJustified(2, '0'); };
        if (c < 0x80) {
            stage1 += static_cast<char>(c);
        } else if (c < 0x800) {
            hex((c >> 6) | 0xC0);
            hex((c & 0x3F) | 0x80);
        } else {
            // Three UTF-8 bytes for one UTF-16 unit: the top 4 bits, the middle 6 and the low 6.
            // The links used in these tests stay in the range where one unit is one character.
            hex((c >> 12) | 0xE0);
            hex(((c >> 6) & 0x3F) | 0x80);
            hex((c & 0x3F) | 0x80);
        }
    }
    QByteArray out;
    // After the first stage only ASCII is left, so the Latin-1 test for letters and digits cannot
    // let an accented letter through.
    for (char b : stage1) {
        if (QChar::fromLatin1(b).isLetterOrNumber())
            out += b;
        else if (b == ' ')
            out += '+';
        else
            out += '%' + QByteArray::number(static_cast<uchar>(b), 16).toUpper().rightJustified(2, '0');
    }
    return out;
}

// The first stage alone: what the service must get back after decoding the value once.
QByteArray Utf8PercentOnly(const QString &link)
{
    // Spaces, ampersands and other ASCII stay as they are; only the rest turns into %XX. This is
    // TwoStageEscape before its second stage, so it serves as the expected source for an escaped
    // link.
    QByteArray out;
    for (QChar ch : link) {
        if (ch.unicode() < 0x80)
            out += static_cast<char>(ch.unicode());
        else
            out += ch == QChar() ? QByteArray() : QString(ch).toUtf8().toPercentEncoding();
    }
    return out;
}

// The URL alphabet of Base64 has - and _ in place of + and /, and no trailing = is kept. The
// result can therefore stand in a query value without further escaping.
QByteArray PrivateLink(const QByteArray &link)
{
    return "tnurl://" + link.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// Returns the raw text between the tags with entities still escaped, or an empty string when the
// page has no title. The match is lazy, so it ends at the first closing tag.
QString TitleOf(const QByteArray &html)
{
    static const QRegularExpression re(u"<title>(.*?)</title>"_s, QRegularExpression::DotMatchesEverythingOption);
    return re.match(QString::fromUtf8(html)).captured(1);
}

// The address the page plays its video from: its script sets it on the video element
// once the service has said how the file plays.
QString VideoSource(const QByteArray &html)
{
    return PageString(html, u"media"_s);
}

// A folder the service cannot write to. File permissions do not bind root, so as root the
// folder goes to uid 65534 and the service runs as that user.
void MakeReadOnly(const QString &parent, const QString &folder, ServiceProcess &service)
{
    using namespace tarnview::testing;
    // The checks in here return only from this helper when they fail, so a caller has to ask
    // QTest::currentTestFailed() before it goes on.
    if (::geteuid() == 0) {
        // Only passing through for the others, as for any folder above a user's data.
        QVERIFY(QFile::setPermissions(parent, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ExeGroup
                                                  | QFile::ExeOther));
        QVERIFY(handOverToNobody({folder}));
        // The modifier takes effect in the child process only. If the change of user fails, _exit
        // ends the child at once, without exit handlers, so the service never runs as root by
        // accident.
        service.setChildSetup([] {
            if (!dropToNobody())
                ::_exit(127);
        });
    }
    // Comes last, after the folder has its final owner: read and enter for the owner, write for
    // nobody.
    QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
}

// Takes only 16 or more lower-case hex digits that end in a semicolon at the start of the header.
// The marker value True, or a reply without the cookie, therefore gives an empty array.
QByteArray CookieCode(const HttpReply &reply)
{
    static const QRegularExpression re(u"^DOZUZE=([0-9a-f]{16,});"_s);
    return re.match(QString::fromLatin1(reply.header("set-cookie"))).captured(1).toLatin1();
}

} // namespace

// The service, the upstream HTTP server and the random-looking body they exchange are shared by
// the tests; initTestCase creates them once. Tests that need other settings, another data folder
// or a restart start a ServiceProcess of their own and leave the shared one alone. Since the
// shared one lives until cleanupTestCase, many tests end with a plain request to it to show that
// it still answers.
class TestServicePages : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void startPageIssuesAndKeepsCode_data();
    void startPageIssuesAndKeepsCode();
    void codeSurvivesRestart();
    void conversionPageElements_data();
    void conversionPageElements();
    void conversionScriptConverts_data();
    void conversionScriptConverts();
    void playerPageRejectsUnknownCode_data();
    void playerPageRejectsUnknownCode();
    void playerPageDecodesValue_data();
    void playerPageDecodesValue();
    void playerPageEscapesNames();
    void mediaRanges_data();
    void mediaRanges();
    void mediaRefusesSources_data();
    void mediaRefusesSources();
    void mediaStopsUpstreamWhenAbandoned();
    void mediaFromFtp_data();
    void mediaFromFtp();
    void updateFile();
    void takenPortFails();
    void badSettingsRefused_data();
    void badSettingsRefused();
    void hostNamesRefused_data();
    void hostNamesRefused();
    void crossSiteRequestsRefused_data();
    void crossSiteRequestsRefused();
    void codesAreSignedNotStored();
    void dataFolderChecked_data();
    void dataFolderChecked();
    void readOnlyDataFolder_data();
    void readOnlyDataFolder();
    void leftoverCacheFoldersGo();
    void silentSourceLetGoWithItsReader();
    void slowHeadersHoldNobody();
    void oversizedHeadersRefused_data();
    void oversizedHeadersRefused();
    void pipelinedRequestsAnsweredInOrder();
    void everyAnswerCarriesPolicy_data();
    void everyAnswerCarriesPolicy();
    void staticFilesAreVersioned();

private:
    QString page(const QString &path) const { return m_service.base() + path; }
    // Sends no cookie, so every call gets a newly issued code from the start page.
    QByteArray issuedCode();

    ServiceProcess m_service;
    UpstreamServer m_upstream;
    QByteArray m_blob;
    // Written from the threads of the upstream server and read by the test thread, hence atomic.
    std::atomic<qint64> m_bigServed{0};
    std::atomic<bool> m_bigBroken{false};
    QTemporaryDir m_ftpDir;
    // Started by the first FTP row that runs and kept for the later ones; cleanupTestCase ends it.
    // It is declared after m_ftpDir so that it is destroyed before the folder it serves.
    QProcess m_ftp;
    int m_ftpPort = 0;
};

void TestServicePages::initTestCase()
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    m_blob = PatternBytes(kBlobSize);
    auto &svr = m_upstream.server();
    // The handler always offers the full body. httplib cuts it down when the request has a Range
    // header, which makes this the source that honours ranges.
    svr.Get("/v.mp4", [this](const httplib::Request &, httplib::Response &res) {
        res.set_content(m_blob.constData(), static_cast<size_t>(m_blob.size()), "video/mp4");
    });
    // A source that ignores Range and always sends everything.
    svr.Get("/norange.webm", [this](const httplib::Request &req, httplib::Response &res) {
        // httplib applies the parsed ranges to the content after the handler returns. Clearing
        // them here keeps the body whole, so the service has to do the cutting. The generic
        // content type likewise leaves the name as the only hint that this is a video.
        const_cast<httplib::Request &>(req).ranges.clear();
        res.status = 200;
        res.set_content(m_blob.constData(), static_cast<size_t>(m_blob.size()), "application/octet-stream");
    });
    svr.Get("/missing.mp4", [](const httplib::Request &, httplib::Response &res) { res.status = 404; });
    // Sources that call themselves a page or an image.
    for (const auto &[path, type] : {std::pair{"/page.html", "text/html"}, std::pair{"/image.svg", "image/svg+xml"},
                                     std::pair{"/film.mp4.html/clip.webm", "text/html; charset=utf-8"}}) {
        // The bytes are the same for all three paths and only the claimed type differs, so any
        // difference in the service's answer comes from the type or the name. The capture with an
        // initializer makes a copy of the structured binding that outlives the loop.
        svr.Get(path, [this, type = type](const httplib::Request &, httplib::Response &res) {
            res.set_content(m_blob.constData(), static_cast<size_t>(m_blob.size()), type);
        });
    }
    // A source that sends the proxy on to a local file.
    svr.Get("/to-file.mp4", [](const httplib::Request &, httplib::Response &res) {
        res.set_redirect("file:///etc/passwd");
    });
    // The harmless counterpart of the redirect above: a relative target on the same server, which
    // the proxy has to follow.
    svr.Get("/moved.mp4", [](const httplib::Request &, httplib::Response &res) { res.set_redirect("/v.mp4"); });
    // 256 MiB made on the fly; counts what it managed to send.
    svr.Get("/big.mp4", [this](const httplib::Request &, httplib::Response &res) {
        // Static, so the bytes live on while the provider is called again and again after the
        // handler has returned.
        static const QByteArray chunk = PatternBytes(64 * 1024, 7);
        res.set_content_provider(
            256u * 1024u * 1024u, "video/mp4",
            [this](size_t offset, size_t length, httplib::DataSink &sink) {
                // Hands out at most 64 KiB a call, and less at the end of the requested stretch.
                // httplib calls again with a higher offset until everything is sent.
                const size_t n = std::min<size_t>(length, static_cast<size_t>(chunk.size()));
                // A failed write is how the source learns that the other side has gone. Returning
                // false ends the transfer.
                if (!sink.write(chunk.constData(), n)) {
                    m_bigBroken = true;
                    return false;
                }
                // Offset plus this piece is the total sent so far, since a plain request starts at
                // offset 0.
                m_bigServed = static_cast<qint64>(offset + n);
                return true;
            },
            [this](bool success) {
                // Second way to notice a broken transfer: httplib can give up between two provider
                // calls, in which case no write fails.
                if (!success)
                    m_bigBroken = true;
            });
    });
    QVERIFY(m_upstream.start());
    QVERIFY2(m_service.start(), m_service.output().constData());
}

void TestServicePages::cleanupTestCase()
{
    // The FTP server runs only if mediaFromFtp started it. It is killed outright, and the wait is
    // limited to five seconds so that a stuck process cannot hang the run.
    if (m_ftp.state() != QProcess::NotRunning) {
        m_ftp.kill();
        m_ftp.waitForFinished(5000);
    }
    QVERIFY2(m_service.stop(), "SIGTERM must end the service cleanly with status 0");
}

QByteArray TestServicePages::issuedCode()
{
    const HttpReply reply = HttpGet(page(u"/Nubix_V2"_s));
    return CookieCode(reply);
}

void TestServicePages::startPageIssuesAndKeepsCode_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("no slash") << u"/Nubix_V2"_s;
    QTest::newRow("slash") << u"/Nubix_V2/"_s;
}

void TestServicePages::startPageIssuesAndKeepsCode()
{
    QFETCH(QString, path);
    const HttpReply first = HttpGet(page(path));
    QCOMPARE(first.status, 200L);
    QVERIFY(first.header("content-type").contains("text/html"));
    QVERIFY(first.header("content-type").contains("utf-8"));
    // The marker is for player pages; the start page must not show it in its title.
    QVERIFY(!TitleOf(first.body).contains(kMarker));

    const QByteArray cookie = first.header("set-cookie");
    const QByteArray code = CookieCode(first);
    // An empty code means that the header was absent or had another form, so the raw header is
    // printed to tell the two apart.
    QVERIFY2(!code.isEmpty(), cookie.constData());
    QVERIFY(cookie.contains("; Path=/"));
    // HttpOnly would hide the cookie from script, and this code must stay readable.
    QVERIFY(!cookie.toLower().contains("httponly"));
    static const QRegularExpression maxAge(u"Max-Age=(\\d+)"_s);
    // At least a year: 365 * 24 * 3600 is 31536000 seconds. A header without Max-Age gives an
    // empty capture, which converts to 0 and fails.
    QVERIFY(maxAge.match(QString::fromLatin1(cookie)).captured(1).toLongLong() >= 365LL * 24 * 3600);

    // A code the service issued is kept, also beside the program's "True" marker.
    for (const QByteArray &header : {"Cookie: DOZUZE=" + code, "Cookie: DOZUZE=True; DOZUZE=" + code,
                                     "Cookie: other=1; DOZUZE=" + code + "; DOZUZE=True"}) {
        const HttpReply again = HttpGet(page(path), {header});
        QCOMPARE(again.status, 200L);
        // No Set-Cookie at all may come back. A repeated header with the same code would fail too.
        QVERIFY2(again.headerValues("set-cookie").isEmpty(), header.constData());
    }
    // The marker alone, or a code the service never issued, gets a fresh code.
    for (const QByteArray &header : {QByteArray("Cookie: DOZUZE=True"), QByteArray("Cookie: DOZUZE=0123456789abcdef0123456789abcdef")}) {
        const QByteArray fresh = CookieCode(HttpGet(page(path), {header}));
        QVERIFY2(!fresh.isEmpty(), header.constData());
        // Being issued a code is not enough: echoing the unknown one back would make any made-up
        // code valid.
        QVERIFY(fresh != code);
    }
    // Two visits without a cookie must not share a code.
    QVERIFY(CookieCode(HttpGet(page(path))) != code);
}

void TestServicePages::codeSurvivesRestart()
{
    QTemporaryDir dir;
    ServiceProcess first;
    QVERIFY(first.start(dir.path() + u"/data"_s));
    const QByteArray code = CookieCode(HttpGet(first.base() + u"/Nubix_V2"_s));
    QVERIFY(!code.isEmpty());
    // The first process has to end before the second takes over the same data folder.
    QVERIFY(first.stop());

    ServiceProcess second;
    QVERIFY(second.start(dir.path() + u"/data"_s));
    const HttpReply reply = HttpGet(second.base() + u"/Nubix_V2"_s, {"Cookie: DOZUZE=" + code});
    QCOMPARE(reply.status, 200L);
    QVERIFY(reply.headerValues("set-cookie").isEmpty());
    const HttpReply player = HttpGet(second.base() + u"/Nubix_V2/Player.Asp?PidCode="_s + QString::fromLatin1(code)
                                     + u"&url=http://127.0.0.1:9/a.mp4"_s);
    // Only an accepted code gets 200 here; playerPageRejectsUnknownCode shows that others get 403.
    QCOMPARE(player.status, 200L);
    QVERIFY(second.stop());
}

void TestServicePages::conversionPageElements_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("slash") << u"/Nubix_V2/ToTNPass.asp"_s;
    // The path with a backslash, raw or as %5C, has to lead to the same page as the one with a
    // slash.
    QTest::newRow("backslash") << u"/Nubix_V2\\ToTNPass.asp"_s;
    QTest::newRow("escaped backslash") << u"/Nubix_V2%5CToTNPass.asp"_s;
}

void TestServicePages::conversionPageElements()
{
    QFETCH(QString, path);
    const HttpReply reply = HttpGet(page(path));
    QCOMPARE(reply.status, 200L);
    // The needles fix the order of the attributes as well as their values, so a harmless
    // rearrangement of the markup fails this test.
    for (const char *needle : {"<input type=\"text\" id=\"text1\"", "id=\"OkCmd\"", "<input type=\"text\" id=\"text2\""})
        QVERIFY2(reply.body.contains(needle), needle);
}

void TestServicePages::conversionScriptConverts_data()
{
    QTest::addColumn<QString>("link");
    QTest::newRow("http with query") << u"http://example.com/a/b.mp4?x=1&y=2+3"_s;
    QTest::newRow("ftp with Chinese and space") << u"ftp://user@host/电影 第1集.mkv"_s;
    // Ten bytes leave one over after three groups of three, so standard Base64 would end in two =
    // signs. The script has to leave them off.
    QTest::newRow("bytes that need padding") << u"http://a/b"_s;
}

void TestServicePages::conversionScriptConverts()
{
    QFETCH(QString, link);
    const QString node = QStandardPaths::findExecutable(u"node"_s);
    // The conversion is done by the page's own script, so without a runtime there is nothing to
    // check and the row is skipped, not failed.
    if (node.isEmpty())
        QSKIP("no JavaScript runtime to run the page's script");
    const HttpReply reply = HttpGet(page(u"/Nubix_V2/ToTNPass.asp"_s));
    // The page loads its script from a file, so the test takes the address out of the page and
    // fetches it as a browser would.
    const QString scriptUrl = PageScript(reply.body);
    QVERIFY2(scriptUrl.startsWith(u"/Nubix_V2/static/"_s), reply.body.constData());
    const HttpReply scriptReply = HttpGet(page(scriptUrl));
    QCOMPARE(scriptReply.status, 200L);
    QVERIFY(scriptReply.header("content-type").startsWith("text/javascript"));
    const QString script = QString::fromUtf8(scriptReply.body);
    QVERIFY(!script.isEmpty());

    // A minimal document: the three elements, and a click that runs the listeners at once.
    const QString harness = uR"(
const elements = { text1: { value: process.env.LINK }, text2: { value: '' },
  OkCmd: { handlers: [], addEventListener(type, f) { if (type === 'click') this.handlers.push(f); } } };
globalThis.document = { getElementById: (id) => elements[id] };
)"_s + script + uR"(
elements.OkCmd.handlers.forEach((f) => f());
process.stdout.write(elements.text2.value);
)"_s;
    QProcess proc;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The link travels in an environment variable, so its quotes, spaces and Chinese characters
    // need no escaping inside the JavaScript source.
    env.insert(u"LINK"_s, link);
    proc.setProcessEnvironment(env);
    proc.start(node, {u"-e"_s, harness});
    QVERIFY(proc.waitForFinished(20000));
    QCOMPARE(proc.exitCode(), 0);
    const QByteArray converted = proc.readAllStandardOutput();
    // PrivateLink builds the expected value independently in C++, from the UTF-8 bytes of the
    // link.
    QCOMPARE(converted, PrivateLink(link.toUtf8()));
    // Safe to append after "&url=" unchanged.
    QCOMPARE(QUrl::toPercentEncoding(QString::fromLatin1(converted), ":/"), converted);
}

void TestServicePages::playerPageRejectsUnknownCode_data()
{
    QTest::addColumn<QString>("query");
    QTest::newRow("no code") << u"?url=http://127.0.0.1/a.mp4"_s;
    QTest::newRow("empty code") << u"?PidCode=&url=http://127.0.0.1/a.mp4"_s;
    QTest::newRow("marker value") << u"?PidCode=True&url=http://127.0.0.1/a.mp4"_s;
    // Has the form of a real code, 32 hex digits, so a check of the form alone would let it in.
    QTest::newRow("never issued") << u"?PidCode=0123456789abcdef0123456789abcdef&url=http://127.0.0.1/a.mp4"_s;
}

void TestServicePages::playerPageRejectsUnknownCode()
{
    QFETCH(QString, query);
    const HttpReply reply = HttpGet(page(u"/Nubix_V2/Player.Asp"_s + query));
    QCOMPARE(reply.status, 403L);
    QVERIFY(!reply.body.contains("<video"));
    // The page must say that the playback code is invalid, so the 403 comes from the check of the
    // code and not from another refusal.
    QVERIFY(reply.body.contains(u"播放代码无效"_s.toUtf8()));
}

void TestServicePages::playerPageDecodesValue_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("playable");
    QTest::addColumn<QByteArray>("source"); // the address the media endpoint is given
    QTest::addColumn<QString>("name");

    const QString chinese = u"http://127.0.0.1:1/片库/电影 1.mp4"_s;
    QTest::newRow("private link") << PrivateLink(chinese.toUtf8()) << true << chinese.toUtf8() << u"电影 1.mp4"_s;
    QByteArray spaced = PrivateLink(chinese.toUtf8());
    // The scheme takes 8 characters, so position 14 lies six characters into the Base64 text. The
    // service has to drop the inserted space before it decodes.
    spaced.insert(14, "%20");
    QTest::newRow("private link the browser split with %20") << spaced << true << chinese.toUtf8() << u"电影 1.mp4"_s;
    // Fourteen bytes encode to 19 characters and one =, which PrivateLink would leave off. Both
    // forms must decode.
    QTest::newRow("private link with padding") << QByteArray("tnurl://aHR0cDovL2gvYS5tcDQ=") << true
                                               << QByteArray("http://h/a.mp4") << u"a.mp4"_s;

    const QString https = u"https://example.invalid/dir/影片 A&B.mkv?k=v"_s;
    // After one decoding the Chinese part is still percent-escaped while the space and the & are
    // plain, which is what Utf8PercentOnly builds. The display name is decoded fully and ends
    // before the query.
    QTest::newRow("escaped https") << TwoStageEscape(https) << true << Utf8PercentOnly(https) << u"影片 A&B.mkv"_s;
    // The %20 belongs to the link itself. It must stay in the source address, while the name shown
    // has a real space: one decoding for the address, one more for the name.
    const QString ftp = u"ftp://127.0.0.1/pub/clip%20two.webm"_s;
    QTest::newRow("escaped ftp") << TwoStageEscape(ftp) << true << ftp.toUtf8() << u"clip two.webm"_s;
    // Everything after the first "url=" is the value, ampersands and a second "url=" included.
    // Splitting the query in the usual way would cut this link at a&b.
    QTest::newRow("raw link, more & after url=") << QByteArray("http://h/a&b=2/v.mp4&url=x") << true
                                                 << QByteArray("http://h/a&b=2/v.mp4&url=x") << u"v.mp4&url=x"_s;

    QTest::newRow("ed2k") << TwoStageEscape(u"ed2k://|file|a b.avi|1234|0123456789ABCDEF0123456789ABCDEF|/"_s)
                          << false << QByteArray() << QString();
    QTest::newRow("file scheme") << TwoStageEscape(u"file:///etc/passwd"_s) << false << QByteArray() << QString();
    QTest::newRow("free text") << TwoStageEscape(u"随便 什么"_s) << false << QByteArray() << QString();
    QTest::newRow("undecodable private link") << QByteArray("tnurl://@@@!") << false << QByteArray() << QString();
    // The private form must not be a way round the scheme check: the link inside it is held to the
    // same rule as a plain one.
    QTest::newRow("private link to a file") << PrivateLink("file:///etc/passwd") << false << QByteArray() << QString();
    QTest::newRow("empty value") << QByteArray() << false << QByteArray() << QString();
}

void TestServicePages::playerPageDecodesValue()
{
    QFETCH(QByteArray, value);
    QFETCH(bool, playable);
    QFETCH(QByteArray, source);
    QFETCH(QString, name);

    const QByteArray code = issuedCode();
    // The value goes last in the query because the service takes the rest of the line as its text.
    const HttpReply reply = HttpGet(page(u"/Nubix_V2/Player.Asp?PidCode="_s) + QString::fromLatin1(code + "&url=" + value));
    QCOMPARE(reply.status, 200L);
    QVERIFY(reply.header("content-type").contains("utf-8"));
    const QString title = TitleOf(reply.body);
    if (!playable) {
        // With nothing to play, the service itself writes the final title: the prefix and the
        // words for no information.
        QCOMPARE(title, kPrefix + kNoInfo);
        QVERIFY(!reply.body.contains("<video"));
        return;
    }
    // A playable page starts without the marker in its title. The prefix, the name and the
    // no-information text are handed over as page data instead, which the checks below read.
    QVERIFY2(!title.contains(kMarker), qPrintable(title));
    // The source is encoded as a whole, slashes and ampersands too, so that it stays a single src
    // parameter.
    QCOMPARE(VideoSource(reply.body), u"/Nubix_V2/media?src="_s + QString::fromLatin1(QUrl::toPercentEncoding(QString::fromUtf8(source))));
    QCOMPARE(PageString(reply.body, u"prefix"_s), kPrefix);
    QCOMPARE(PageString(reply.body, u"name"_s), name);
    QCOMPARE(PageString(reply.body, u"noInfo"_s), kNoInfo);
    QVERIFY(reply.body.contains("autoplay"));
    QVERIFY(reply.body.contains("controls"));
}

void TestServicePages::playerPageEscapesNames()
{
    // Holds every character that matters in HTML, and a literal &amp; that must be escaped once
    // more. Leaving it as it is would turn it into a plain & on display.
    const QString name = u"<script>alert(\"x\")</script>'中'&amp;.mp4"_s;
    // The name is percent-escaped inside the link, and TwoStageEscape escapes those percent signs
    // again; the service has to undo both layers to show it.
    const QString link = u"http://127.0.0.1:1/"_s + QString::fromLatin1(QUrl::toPercentEncoding(name));
    const QByteArray code = issuedCode();
    const HttpReply reply = HttpGet(page(u"/Nubix_V2/Player.Asp?PidCode="_s) + QString::fromLatin1(code + "&url=" + TwoStageEscape(link)));
    QCOMPARE(reply.status, 200L);
    // Read back from the page data the name must be unchanged: escaping may alter how it is
    // written, not what it says.
    QCOMPARE(PageString(reply.body, u"name"_s), name);
    QCOMPARE(reply.body.count("<script>"), 0);      // the page's own scripts have attributes
    QVERIFY(!reply.body.contains("alert(\"x\")"));
    QVERIFY(!reply.body.contains("'中'"));
    // The same name as HTML text. The &amp; of the original has become &amp;amp;, and both kinds
    // of quotes are entities.
    QVERIFY(reply.body.contains(u"&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;&#39;中&#39;&amp;amp;.mp4"_s.toUtf8()));
}

void TestServicePages::mediaRanges_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("range");
    QTest::addColumn<long>("status");
    QTest::addColumn<qint64>("first");
    QTest::addColumn<qint64>("last");
    QTest::addColumn<QByteArray>("type");

    // Ranges include their last byte, so the last position is 99999 for a body of 100000 bytes.
    const qint64 end = kBlobSize - 1;
    QTest::newRow("whole") << u"/v.mp4"_s << QByteArray() << 200L << 0LL << end << QByteArray("video/mp4");
    QTest::newRow("first byte") << u"/v.mp4"_s << QByteArray("bytes=0-0") << 206L << 0LL << 0LL << QByteArray("video/mp4");
    QTest::newRow("last byte") << u"/v.mp4"_s << QByteArray("bytes=99999-99999") << 206L << end << end << QByteArray("video/mp4");
    QTest::newRow("a-b") << u"/v.mp4"_s << QByteArray("bytes=1000-70999") << 206L << 1000LL << 70999LL << QByteArray("video/mp4");
    QTest::newRow("open-ended") << u"/v.mp4"_s << QByteArray("bytes=99000-") << 206L << 99000LL << end << QByteArray("video/mp4");
    QTest::newRow("b past the end") << u"/v.mp4"_s << QByteArray("bytes=50-500000") << 206L << 50LL << end << QByteArray("video/mp4");
    // The last 500 bytes are positions 99500 to 99999.
    QTest::newRow("suffix") << u"/v.mp4"_s << QByteArray("bytes=-500") << 206L << kBlobSize - 500 << end << QByteArray("video/mp4");
    // A suffix longer than the file means all of it, but still as a partial answer with status
    // 206.
    QTest::newRow("suffix longer than file") << u"/v.mp4"_s << QByteArray("bytes=-900000") << 206L << 0LL << end << QByteArray("video/mp4");
    // Position 100000 is one past the last byte, the smallest start that cannot be served. The 0
    // and -1 in the row are fillers; a 416 is checked without them.
    QTest::newRow("past the end") << u"/v.mp4"_s << QByteArray("bytes=100000-") << 416L << 0LL << -1LL << QByteArray();
    QTest::newRow("zero suffix") << u"/v.mp4"_s << QByteArray("bytes=-0") << 416L << 0LL << -1LL << QByteArray();
    // Positions longer than any number: still positions, past every end.
    QTest::newRow("end too long to count") << u"/v.mp4"_s << QByteArray("bytes=0-99999999999999999999") << 206L << 0LL << end
                                           << QByteArray("video/mp4");
    QTest::newRow("start too long to count") << u"/v.mp4"_s << QByteArray("bytes=99999999999999999999-") << 416L << 0LL
                                             << -1LL << QByteArray();
    QTest::newRow("source ignores ranges, whole") << u"/norange.webm"_s << QByteArray() << 200L << 0LL << end << QByteArray("video/webm");
    // The source sends all 100000 bytes, so the service has to skip 40000, pass on 1000 and stop.
    // The type is worked out from the .webm name, as the source gives a generic one.
    QTest::newRow("source ignores ranges, a-b") << u"/norange.webm"_s << QByteArray("bytes=40000-40999") << 206L << 40000LL << 40999LL << QByteArray("video/webm");
    QTest::newRow("source ignores ranges, suffix") << u"/norange.webm"_s << QByteArray("bytes=-10") << 206L << kBlobSize - 10 << end << QByteArray("video/webm");
    // A range whose end lies before its start is no range: the whole body, as HTTP says.
    QTest::newRow("end before start") << u"/v.mp4"_s << QByteArray("bytes=5-3") << 200L << 0LL << end << QByteArray("video/mp4");
    // Only audio and video leave the proxy with their own type.
    QTest::newRow("source says html") << u"/page.html"_s << QByteArray() << 200L << 0LL << end << QByteArray("application/octet-stream");
    QTest::newRow("source says svg") << u"/image.svg"_s << QByteArray() << 200L << 0LL << end << QByteArray("application/octet-stream");
    // The source claims HTML, but the last part of the path ends in .webm, and that decides. The
    // .html in the middle of the path must not count.
    QTest::newRow("html type, video name") << u"/film.mp4.html/clip.webm"_s << QByteArray() << 200L << 0LL << end << QByteArray("video/webm");
}

void TestServicePages::mediaRanges()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, range);
    QFETCH(long, status);
    QFETCH(qint64, first);
    QFETCH(qint64, last);
    QFETCH(QByteArray, type);

    QList<QByteArray> headers;
    if (!range.isEmpty())
        headers << "Range: " + range;
    // The upstream address is escaped completely so that its own colon and slashes cannot be read
    // as part of the service's URL.
    const QString src = QString::fromLatin1(QUrl::toPercentEncoding(m_upstream.url(path)));
    const HttpReply reply = HttpGet(page(u"/Nubix_V2/media?src="_s + src), headers);
    QVERIFY(reply.ok);
    QCOMPARE(reply.status, status);
    if (status == 416) {
        QCOMPARE(reply.header("content-range"), QByteArray("bytes */") + QByteArray::number(kBlobSize));
        return;
    }
    QCOMPARE(reply.header("accept-ranges"), QByteArray("bytes"));
    QCOMPARE(reply.header("content-type"), type);
    QCOMPARE(reply.header("x-content-type-options"), QByteArray("nosniff"));
    // Holds in both directions: a body of unknown type is offered as a download, and a video must
    // not be, or the browser would not play it in the page.
    QCOMPARE(reply.header("content-disposition").startsWith("attachment"), type == "application/octet-stream");
    // For 1000-70999 this is 70000: both ends count, hence the + 1.
    QCOMPARE(reply.header("content-length").toLongLong(), last - first + 1);
    if (status == 206) {
        QCOMPARE(reply.header("content-range"), "bytes " + QByteArray::number(first) + "-" + QByteArray::number(last) + "/"
                                                   + QByteArray::number(kBlobSize));
    } else {
        // A whole answer must not carry a Content-Range, not even when a range was asked for and
        // ignored.
        QVERIFY(reply.header("content-range").isEmpty());
    }
    QCOMPARE(reply.body.size(), last - first + 1);
    QVERIFY(reply.body == m_blob.mid(first, last - first + 1));
}

void TestServicePages::mediaRefusesSources_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<long>("status");
    QTest::newRow("file") << u"file:///etc/passwd"_s << 400L;
    // URL schemes do not depend on case, so the check has to hold for capitals too.
    QTest::newRow("file, upper case") << u"FILE:///etc/passwd"_s << 400L;
    QTest::newRow("gopher") << u"gopher://127.0.0.1/"_s << 400L;
    QTest::newRow("javascript") << u"javascript:alert(1)"_s << 400L;
    QTest::newRow("no host") << u"http:///a.mp4"_s << 400L;
    QTest::newRow("empty") << QString() << 400L;
    // The service reports a failure of the source as 502, whatever code the source gave, so that
    // it is not taken for a failure of the service.
    QTest::newRow("source answers 404") << u"/missing.mp4"_s << 502L;
    QTest::newRow("source redirects to a file") << u"/to-file.mp4"_s << 502L;
    QTest::newRow("source redirects to a source") << u"/moved.mp4"_s << 200L;
    // The port was free a moment ago and nobody listens on it, so the connection is refused.
    QTest::newRow("nobody listens") << u"http://127.0.0.1:%1/a.mp4"_s.arg(reservePort()) << 502L;
}

void TestServicePages::mediaRefusesSources()
{
    QFETCH(QString, source);
    QFETCH(long, status);
    // Rows that begin with a slash name a path on the test's own upstream server. Its port is
    // known only at run time, so the address is completed here.
    if (source.startsWith(u'/'))
        source = m_upstream.url(source);
    const HttpReply reply = HttpGet(page(u"/Nubix_V2/media?src="_s + QString::fromLatin1(QUrl::toPercentEncoding(source))));
    QCOMPARE(reply.status, status);
    // The password file has an entry that starts with these characters, so finding them would mean
    // that a local file got through.
    QVERIFY(!reply.body.contains("root:"));
    if (status == 200)
        QVERIFY(reply.body == m_blob);
}

void TestServicePages::mediaStopsUpstreamWhenAbandoned()
{
    // Reset before the request, as the upstream handler sets these from its own threads and the
    // test below waits for them.
    m_bigServed = 0;
    m_bigBroken = false;
    const QString src = QString::fromLatin1(QUrl::toPercentEncoding(m_upstream.url(u"/big.mp4"_s)));
    // The last argument makes the reader stop after 1 MiB of the 256 MiB.
    const HttpReply reply = HttpGet(page(u"/Nubix_V2/media?src="_s + src), {}, 1024 * 1024);
    QCOMPARE(reply.status, 200L);
    QCOMPARE(reply.header("content-length").toLongLong(), 256LL * 1024 * 1024);
    // The start of the body must be the repeated 64 KiB block, so the bytes read before the stop
    // are real data and not an error page.
    QVERIFY(reply.body.startsWith(PatternBytes(64 * 1024, 7).left(1000)));
    // The reader hung up after 1 MiB: the service must drop the upstream transfer too.
    QTRY_VERIFY_WITH_TIMEOUT(m_bigBroken.load(), 15000);
    // More than 1 MiB may have left the source, since sockets and the proxy hold data in between.
    // A quarter of the file is the limit that still shows that the transfer was cut off and did
    // not run to its end.
    QVERIFY2(m_bigServed.load() < 64LL * 1024 * 1024, QByteArray::number(m_bigServed.load()).constData());
}

void TestServicePages::mediaFromFtp_data()
{
    QTest::addColumn<QByteArray>("range");
    QTest::addColumn<long>("status");
    QTest::addColumn<qint64>("first");
    QTest::addColumn<qint64>("last");
    QTest::newRow("whole") << QByteArray() << 200L << 0LL << kBlobSize - 1;
    QTest::newRow("a-b") << QByteArray("bytes=12345-23456") << 206L << 12345LL << 23456LL;
    QTest::newRow("suffix") << QByteArray("bytes=-100") << 206L << kBlobSize - 100 << kBlobSize - 1;
    // Position 200000 lies beyond the 100000 bytes. The size has to be found out over FTP for the
    // 416 to name it.
    QTest::newRow("past the end") << QByteArray("bytes=200000-") << 416L << 0LL << -1LL;
}

void TestServicePages::mediaFromFtp()
{
    QFETCH(QByteArray, range);
    QFETCH(long, status);
    QFETCH(qint64, first);
    QFETCH(qint64, last);

    QProcess &ftp = m_ftp;
    int &ftpPort = m_ftpPort;
    // Only the first row that gets this far starts the server; the others reuse it on the same
    // port.
    if (ftp.state() == QProcess::NotRunning) {
        QString python;
        // The Debian package installs into the system interpreter, which need not be the
        // first python3 on PATH.
        for (const QString &candidate : {QStandardPaths::findExecutable(u"python3"_s), u"/usr/bin/python3"_s}) {
            QProcess check;
            check.start(candidate, {u"-c"_s, u"import pyftpdlib"_s});
            // A candidate counts only if it ran to a normal end with code 0, so an interpreter
            // that is absent, hangs or lacks the module is passed over.
            if (check.waitForFinished(10000) && check.exitStatus() == QProcess::NormalExit && check.exitCode() == 0) {
                python = candidate;
                break;
            }
        }
        if (python.isEmpty())
            QSKIP("no FTP server (python3-pyftpdlib) installed");
        QFile file(m_ftpDir.path() + u"/clip.mp4"_s);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(m_blob);
        file.close();
        // The port is chosen first and then given to the server, because the test has to know it
        // for its own addresses.
        ftpPort = reservePort();
        ftp.start(python, {u"-m"_s, u"pyftpdlib"_s, u"-i"_s, u"127.0.0.1"_s, u"-p"_s, QString::number(ftpPort),
                                 u"-d"_s, m_ftpDir.path()});
        QVERIFY(ftp.waitForStarted());
        // The process being started does not mean that it listens yet, so the test tries to
        // connect until it works, for up to ten seconds.
        QTRY_VERIFY_WITH_TIMEOUT(
            [ftpPort] {
                QTcpSocket s;
                s.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(ftpPort));
                return s.waitForConnected(200);
            }(),
            10000);
    }
    QList<QByteArray> headers;
    if (!range.isEmpty())
        headers << "Range: " + range;
    const QString src = u"ftp://127.0.0.1:%1/clip.mp4"_s.arg(ftpPort);
    const HttpReply reply = HttpGet(page(u"/Nubix_V2/media?src="_s + QString::fromLatin1(QUrl::toPercentEncoding(src))), headers);
    QCOMPARE(reply.status, status);
    if (status == 416) {
        QCOMPARE(reply.header("content-range"), QByteArray("bytes */") + QByteArray::number(kBlobSize));
        return;
    }
    QCOMPARE(reply.header("content-type"), QByteArray("video/mp4"));
    // Compared with the same slice of m_blob as over HTTP: for 12345-23456 that is 11112 bytes.
    QVERIFY(reply.body == m_blob.mid(first, last - first + 1));
}

void TestServicePages::updateFile()
{
    // Without a file: the built-in label and an updater address on this service.
    const HttpReply builtIn = HttpGet(page(u"/Nubix_V2/update.txt"_s));
    QCOMPARE(builtIn.status, 200L);
    // The format is a label, a bar and an address. The port is taken from the running service,
    // since it differs from run to run.
    QCOMPARE(builtIn.body, "V2.3|http://127.0.0.1:" + QByteArray::number(m_service.port()) + "/Nubix_V2/updater/update.bin");

    // TARNVIEW_UPDATE_FILE is served byte for byte, line end included.
    QTemporaryDir dir;
    const QString path = dir.path() + u"/update.txt"_s;
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The third field and the CRLF are there to catch a service that parses the file and writes it
    // out again.
    const QByteArray text = "V2.4|http://127.0.0.1:1/new/update.bin|extra\r\n";
    file.write(text);
    file.close();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"TARNVIEW_UPDATE_FILE"_s, path);
    ServiceProcess other;
    QVERIFY(other.start(QString(), env));
    QCOMPARE(HttpGet(other.base() + u"/Nubix_V2/update.txt"_s).body, text);
    QVERIFY(other.stop());

    // Without the variable, <data>/update.txt is the file.
    QVERIFY(QDir().mkpath(dir.path() + u"/data"_s));
    // The same text under the data folder must give the same answer, this time with no variable
    // passed on.
    QFile::copy(path, dir.path() + u"/data/update.txt"_s);
    ServiceProcess third;
    QVERIFY(third.start(dir.path() + u"/data"_s));
    QCOMPARE(HttpGet(third.base() + u"/Nubix_V2/update.txt"_s).body, text);
    QVERIFY(third.stop());
}

void TestServicePages::takenPortFails()
{
    // Keeps listening until the test ends, so the port stays taken for as long as the service
    // tries to get it.
    QTcpServer holder;
    QVERIFY(holder.listen(QHostAddress::LocalHost, 0));
    QTemporaryDir dir;
    QProcess proc;
    // Started with a bare QProcess because the start is meant to fail, and the exit code and both
    // output channels are what the test looks at.
    proc.start(QStringLiteral(TARNVIEW_BIN_DIR "/tarnview-service"),
               {u"--listen"_s, u"127.0.0.1:%1"_s.arg(holder.serverPort()), u"--data"_s, dir.path()});
    QVERIFY(proc.waitForFinished(10000));
    QVERIFY(proc.exitCode() != 0);
    // A service that could not listen must not announce anything on standard output.
    QVERIFY(proc.readAllStandardOutput().isEmpty());
    const QByteArray err = proc.readAllStandardError();
    QVERIFY2(err.contains("cannot listen on 127.0.0.1:") && err.contains("in use"), err.constData());
}

void TestServicePages::badSettingsRefused_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("variable");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QByteArray>("message");
    // A valid listen address with port 0, so in the rows that use it the environment variable is
    // the only thing wrong.
    const QStringList listen{u"--listen"_s, u"127.0.0.1:0"_s};
    QTest::newRow("listen without port") << QStringList{u"--listen"_s, u"127.0.0.1"_s} << QString() << QString() << QByteArray("HOST:PORT");
    QTest::newRow("port out of range") << QStringList{u"--listen"_s, u"127.0.0.1:70000"_s} << QString() << QString() << QByteArray("HOST:PORT");
    QTest::newRow("unknown option") << QStringList{u"--frobnicate"_s} << QString() << QString() << QByteArray("unknown argument");
    QTest::newRow("bad peer") << listen << u"TARNVIEW_SERVICE_PEERS"_s << u"127.0.0.1:1,nonsense"_s << QByteArray("TARNVIEW_SERVICE_PEERS");
    QTest::newRow("bad switch") << listen << u"TARNVIEW_SERVICE_DHT"_s << u"maybe"_s << QByteArray("TARNVIEW_SERVICE_DHT");
    QTest::newRow("bad wait") << listen << u"TARNVIEW_SERVICE_METADATA_WAIT"_s << u"-1"_s << QByteArray("TARNVIEW_SERVICE_METADATA_WAIT");
    QTest::newRow("cache too small") << listen << u"TARNVIEW_SERVICE_CACHE_MB"_s << u"1"_s << QByteArray("TARNVIEW_SERVICE_CACHE_MB");
    // One more than 65535, the largest port number.
    QTest::newRow("bad bt port") << listen << u"TARNVIEW_SERVICE_BT_PORT"_s << u"65536"_s << QByteArray("TARNVIEW_SERVICE_BT_PORT");
}

void TestServicePages::badSettingsRefused()
{
    QFETCH(QStringList, args);
    QFETCH(QString, variable);
    QFETCH(QString, value);
    QFETCH(QByteArray, message);
    QTemporaryDir dir;
    QProcess proc;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (!variable.isEmpty())
        env.insert(variable, value);
    proc.setProcessEnvironment(env);
    proc.start(QStringLiteral(TARNVIEW_BIN_DIR "/tarnview-service"), args + QStringList{u"--data"_s, dir.path()});
    QVERIFY(proc.waitForFinished(10000));
    // An exit code means something only after a normal exit, so a crash is ruled out before the
    // code is compared.
    QCOMPARE(proc.exitStatus(), QProcess::NormalExit);
    QCOMPARE(proc.exitCode(), 2);
    QVERIFY(proc.readAllStandardOutput().isEmpty());
    const QByteArray err = proc.readAllStandardError();
    // The message has to name the setting at fault, not just say that the start failed.
    QVERIFY2(err.contains(message), err.constData());
}

void TestServicePages::hostNamesRefused_data()
{
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<long>("status");
    QTest::newRow("loopback address") << QByteArray("127.0.0.1") << 200L;
    // The port in the Host header need not be the one the service listens on; only the host part
    // decides.
    QTest::newRow("localhost with port") << QByteArray("localhost:47613") << 200L;
    QTest::newRow("IPv6 loopback") << QByteArray("[::1]:47613") << 200L;
    // Numeric addresses pass even when they are not loopback. The check turns away names, because
    // a name can be made to resolve to this machine and an address cannot.
    QTest::newRow("another address") << QByteArray("192.168.1.20:47613") << 200L;
    // A domain name that a page may have pointed at 127.0.0.1 (DNS rebinding).
    QTest::newRow("domain name") << QByteArray("attacker.example:47613") << 403L;
    QTest::newRow("localhost look-alike") << QByteArray("localhost.attacker.example") << 403L;
    // The literal at the front is valid, so a check that stops at the closing bracket would accept
    // it. The same goes for the port in the next row: all of the header has to be read.
    QTest::newRow("IPv6 literal with a domain after it") << QByteArray("[::1].attacker.example") << 403L;
    QTest::newRow("address with a name for a port") << QByteArray("127.0.0.1:80.attacker.example") << 403L;
}

void TestServicePages::hostNamesRefused()
{
    QFETCH(QByteArray, host);
    QFETCH(long, status);
    const HttpReply reply = HttpGet(page(u"/Nubix_V2/update.txt"_s), {"Host: " + host});
    QCOMPARE(reply.status, status);
    // The status alone could hide an answer that still carries the content, so the label of the
    // update file must be absent too.
    if (status == 403)
        QVERIFY(!reply.body.contains("V2.3"));
}

void TestServicePages::crossSiteRequestsRefused_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<bool>("refused");
    // The same digits are written out again in crossSiteRequestsRefused, which looks for traces of
    // this torrent; the two must stay equal.
    const QString hash = u"0123456789ABCDEF0123456789ABCDEF0123CAFE"_s;
    const QString stream = u"/Nubix_V2/stream/"_s + hash + u"/0"_s;
    const QString status = u"/Nubix_V2/stream-status/"_s + hash + u"/0"_s;
    const QString listing = u"/req_subBT/info_hash/"_s + hash + u"/req_num/1/req_offset/0"_s;
    QTest::newRow("stream from an image on another site") << stream << QByteArray("Sec-Fetch-Site: cross-site") << true;
    // Browsers leave the port out of what makes a site, so a page from another port of this
    // machine counts as same-site. Only same-origin and none may pass.
    QTest::newRow("stream from another local port") << stream << QByteArray("Sec-Fetch-Site: same-site") << true;
    QTest::newRow("listing with another origin") << listing << QByteArray("Origin: http://evil.example") << true;
    QTest::newRow("listing from a sandboxed frame") << listing << QByteArray("Origin: null") << true;
    QTest::newRow("status from another site") << status << QByteArray("Sec-Fetch-Site: cross-site") << true;
    QTest::newRow("media from another site") << u"/Nubix_V2/media?src=http%3A%2F%2F127.0.0.1%3A1%2Fa.mp4"_s
                                             << QByteArray("Sec-Fetch-Site: cross-site") << true;
    QTest::newRow("status from the player page") << status << QByteArray("Sec-Fetch-Site: same-origin") << false;
    QTest::newRow("status typed into the address bar") << status << QByteArray("Sec-Fetch-Site: none") << false;
    // Programs other than browsers send neither header, and the service must not refuse them for
    // that.
    QTest::newRow("status from a tool") << status << QByteArray() << false;
}

void TestServicePages::crossSiteRequestsRefused()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, header);
    QFETCH(bool, refused);
    QList<QByteArray> headers;
    if (!header.isEmpty())
        headers << header;
    const HttpReply reply = HttpGet(page(path), headers);
    QCOMPARE(reply.status == 403, refused);
    if (!refused)
        return;
    // Nothing of the torrent was started: the session does not know it, no folder was made.
    const QJsonObject state = QJsonDocument::fromJson(
        HttpGet(page(u"/Nubix_V2/stream-status/0123456789ABCDEF0123456789ABCDEF0123CAFE/0"_s)).body).object();
    // The default is true, so an answer without the "known" field fails the check instead of
    // passing as false.
    QCOMPARE(state.value(u"known"_s).toBool(true), false);
    QVERIFY(!QDir(m_service.dataDir() + u"/cache/0123456789ABCDEF0123456789ABCDEF0123CAFE"_s).exists());
    // Nor may such a page add a torrent.
    const HttpReply post = HttpPost(page(u"/torrents"_s), "d4:infod4:name1:aee", "application/x-bittorrent", {header});
    // A small torrent with the same header must be refused for where it comes from, before its
    // content matters.
    QCOMPARE(post.status, 403L);
}

void TestServicePages::codesAreSignedNotStored()
{
    QTemporaryDir dir;
    const QString data = dir.path() + u"/data"_s;
    QVERIFY(QDir().mkpath(data));
    // Codes that an earlier version stored stay valid, a torn last line included.
    const QByteArray stored = "00112233445566778899aabbccddeeff";
    const QByteArray torn = "ffeeddccbbaa99887766554433221100";
    QFile file(data + u"/codes.txt"_s);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The file holds a whole line, a short broken one and a last code without a line end, as after
    // an interrupted write.
    file.write(stored + "\n0123\n" + torn);
    file.close();

    ServiceProcess service;
    QVERIFY(service.start(data));
    QList<QByteArray> issued;
    // Fifty codes, so that a service which writes each one down would visibly change codes.txt.
    for (int i = 0; i < 50; ++i)
        issued << CookieCode(HttpGet(service.base() + u"/Nubix_V2"_s));
    QVERIFY(QFile(data + u"/codes.key"_s).exists());
    // The 6 stands for the bytes between the two codes: a line end, 0123 and another line end.
    QCOMPARE(QFile(data + u"/codes.txt"_s).size(), stored.size() + 6 + torn.size()); // nothing appended
    // The key must not be readable for the group or for others, since whoever reads it could sign
    // codes.
    QCOMPARE(QFileInfo(data + u"/codes.key"_s).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
    QVERIFY(service.stop());

    ServiceProcess again;
    QVERIFY(again.start(data));
    // Asks the second process, which has seen none of these codes handed out. It can only accept
    // them through the key or the old file.
    auto accepted = [&](const QByteArray &code) {
        return HttpGet(again.base() + u"/Nubix_V2/Player.Asp?PidCode="_s + QString::fromLatin1(code) + u"&url=http://h/a.mp4"_s).status == 200;
    };
    for (const QByteArray &code : issued)
        QVERIFY2(accepted(code), code.constData());
    QVERIFY(accepted(stored));
    QVERIFY(accepted(torn));
    // A code with one digit changed is not one of ours.
    QByteArray forged = issued.first();
    // Position 31 is the last digit of a code of 32. A 0 becomes 1 and anything else becomes 0, so
    // the digit always changes and the code keeps its form.
    forged[31] = forged[31] == '0' ? '1' : '0';
    QVERIFY(!accepted(forged));
    QVERIFY(again.stop());
}

void TestServicePages::dataFolderChecked_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("writable by everyone") << u"open"_s;
    QTest::newRow("another user's") << u"foreign"_s;
    QTest::newRow("below a file") << u"file"_s;
    QTest::newRow("full") << u"full"_s;
}

void TestServicePages::dataFolderChecked()
{
    QFETCH(QString, kind);
    QTemporaryDir dir;
    QString data = dir.path() + u"/data"_s;
    QVERIFY(QDir().mkpath(data));
    ServiceProcess service;
    if (kind == u"open"_s) {
        // Qt keeps one hex digit each for owner, user, group and others, so 0x7777 gives everyone
        // read, write and enter.
        QVERIFY(QFile::setPermissions(data, QFile::Permissions(0x7777)));
    } else if (kind == u"foreign"_s) {
        // Only root can give a folder away. Without root the test takes a system folder that
        // belongs to root already, so either way the owner is not the user the service runs as.
        if (::geteuid() == 0)
            QCOMPARE(::chown(QFile::encodeName(data).constData(), 65534, 65534), 0);
        else
            data = u"/var"_s; // root's; refused before anything is written
    } else if (kind == u"file"_s) {
        QFile blocker(dir.path() + u"/plain"_s);
        // Opening creates a plain file, and no folder can be made below a file.
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        data = blocker.fileName() + u"/data"_s;
    } else {
        // Every write fails as on a full disk: the service stands in a file size limit of 0.
        service.setChildSetup([] {
            // With this limit no write can make a regular file grow, while folders can still be
            // created and sockets and pipes work as before. The service can therefore start and
            // answer but store nothing.
            const rlimit none{0, 0};
            ::setrlimit(RLIMIT_FSIZE, &none);
        });
    }
    // A folder open to all is repaired and a full disk is tolerated. Only a foreign owner or an
    // impossible path prevents the start.
    const bool starts = kind == u"open"_s || kind == u"full"_s;
    QCOMPARE(service.start(data), starts);
    if (!starts) {
        const QByteArray err = service.errorOutput();
        QVERIFY2(err.contains(kind == u"foreign"_s ? "belongs to another user" : "cannot create"), err.constData());
        return;
    }
    if (kind == u"open"_s) {
        // The service has taken the write permission away from the group and from others.
        QCOMPARE(QFileInfo(data).permissions() & (QFile::WriteGroup | QFile::WriteOther), QFile::Permissions());
        QVERIFY(service.stop());
        return;
    }
    // The warning travels through the error output of another process and may arrive after start()
    // has returned, so the test waits for it.
    QTRY_VERIFY(service.errorOutput().contains("cannot be written"));
    const HttpReply start = HttpGet(service.base() + u"/Nubix_V2"_s);
    QCOMPARE(start.status, 200L);
    // A code is handed out even though its key could not be saved.
    QVERIFY(!CookieCode(start).isEmpty());
    QVERIFY(start.body.contains(u"数据文件夹无法写入"_s.toUtf8()));
    const HttpReply upload = HttpPost(service.base() + u"/torrents"_s, "d4:infod4:name1:aee", "application/x-bittorrent");
    // 507 says that the storage failed. The torrent itself would pass, as it has an info
    // dictionary.
    QCOMPARE(upload.status, 507L);
    QVERIFY(upload.body.contains("cannot be written"));
    QVERIFY(service.stop());
}

void TestServicePages::readOnlyDataFolder_data()
{
    QTest::addColumn<bool>("withFolders");
    QTest::newRow("without torrents/ and cache/") << false;
    QTest::newRow("with torrents/ and cache/") << true;
}

void TestServicePages::readOnlyDataFolder()
{
    QFETCH(bool, withFolders);
    QTemporaryDir dir;
    const QString data = dir.path() + u"/data"_s;
    QVERIFY(QDir().mkpath(data));
    const QByteArray held = "0123456789ABCDEF0123456789ABCDEF01234567";
    if (withFolders) {
        // Made before the folder is locked, as nothing can be added to it afterwards.
        QVERIFY(QDir().mkpath(data + u"/cache"_s));
        QVERIFY(QDir().mkpath(data + u"/torrents"_s));
    }
    ServiceProcess service;
    MakeReadOnly(dir.path(), data, service);
    // A failed check inside MakeReadOnly returns from that function only, so the test has to stop
    // itself here.
    if (QTest::currentTestFailed())
        return;
    QVERIFY(service.start(data));
    QTRY_VERIFY(service.errorOutput().contains("cannot be written"));
    auto get = [&](const QString &path) { return HttpGet(service.base() + path); };

    // What needs nothing from the folder works: the start page hands out a code (valid
    // until the service ends, as it says), the conversion page, web sources.
    const HttpReply start = get(u"/Nubix_V2"_s);
    QCOMPARE(start.status, 200L);
    QVERIFY(start.body.contains(u"数据文件夹无法写入"_s.toUtf8()));
    const QByteArray code = CookieCode(start);
    QVERIFY(!code.isEmpty());
    QCOMPARE(get(u"/Nubix_V2/ToTNPass.asp"_s).status, 200L);
    const QByteArray source = m_upstream.url(u"/v.mp4"_s).toUtf8();
    const QString player = u"/Nubix_V2/Player.Asp?PidCode="_s + QString::fromLatin1(code) + u"&url="_s;
    const HttpReply web = get(player + QString::fromLatin1(PrivateLink(source)));
    QCOMPARE(web.status, 200L);
    // Follows the address the page gives to its player, so the page and the proxy are tested as
    // one path.
    const HttpReply media = get(PageString(web.body, u"media"_s));
    QCOMPARE(media.status, 200L);
    QCOMPARE(media.body, m_blob);

    const HttpReply torrent = get(player + u"bt://"_s + QString::fromLatin1(held) + u"/0"_s);
    QCOMPARE(torrent.status, 200L);
    if (withFolders) {
        // The torrent side runs; only what writes says it cannot.
        QVERIFY(!service.errorOutput().contains("torrents cannot be played"));
        QVERIFY(!torrent.body.contains(u"无法播放种子"_s.toUtf8()));
        // The torrent side is running here, so the upload gets as far as writing and fails there
        // with 507. Without the two folders the same request gives 503 further down.
        QCOMPARE(HttpPost(service.base() + u"/torrents"_s, "d4:infod4:name1:aee", "application/x-bittorrent").status, 507L);
        QVERIFY(service.stop());
        return;
    }
    // Without room for torrents and downloads every torrent answer says why.
    QVERIFY(service.errorOutput().contains("torrents cannot be played"));
    // The player page itself still answers 200; its title and its text tell the user that torrents
    // cannot be played.
    QCOMPARE(TitleOf(torrent.body), kPrefix + kNoInfo);
    QVERIFY2(torrent.body.contains(u"数据文件夹无法写入，无法播放种子"_s.toUtf8()), torrent.body.constData());
    const QString magnet = QString::fromLatin1(TwoStageEscape(u"magnet:?xt=urn:btih:"_s + QString::fromLatin1(held)));
    QVERIFY(get(player + magnet).body.contains(u"无法播放种子"_s.toUtf8()));
    const QString listing = u"/req_subBT/info_hash/"_s + QString::fromLatin1(held) + u"/req_num/10/req_offset/0"_s;
    const HttpReply list = get(listing);
    QCOMPARE(list.status, 503L);
    const QJsonObject answer = QJsonDocument::fromJson(list.body).object();
    QCOMPARE(answer.value(u"status"_s).toString(), u"unavailable"_s);
    // Which of the two folders fails first is left open, so naming either one will do.
    QVERIFY(answer.value(u"error"_s).toString().contains(u"cache"_s) || answer.value(u"error"_s).toString().contains(u"torrents"_s));
    QCOMPARE(answer.value(u"files"_s).toArray().size(), 0);
    for (const QString &path : {u"/Nubix_V2/stream/"_s + QString::fromLatin1(held) + u"/0"_s,
                                u"/Nubix_V2/stream-status/"_s + QString::fromLatin1(held) + u"/0"_s,
                                u"/Nubix_V2/lookup/"_s + QString::fromLatin1(held)})
        QCOMPARE(get(path).status, 503L);
    QCOMPARE(get(u"/Nubix_V2/lookup/"_s + QString::fromLatin1(held)).body.contains(u"数据文件夹无法写入"_s.toUtf8()), true);
    QCOMPARE(HttpPost(service.base() + u"/torrents"_s, "d4:infod4:name1:aee", "application/x-bittorrent").status, 503L);
    // Nothing may appear in the locked folder, not even an empty cache folder.
    QVERIFY(!QFileInfo::exists(data + u"/cache"_s));
    QVERIFY(service.stop());
}

void TestServicePages::leftoverCacheFoldersGo()
{
    QTemporaryDir dir;
    const QString data = dir.path() + u"/data"_s;
    const QString cache = data + u"/cache/"_s;
    // Four names with the 40 digits of an info hash, one for each case: an empty folder, folders
    // with nothing but an empty file, a file with data, and a link.
    const QString empty = u"00000000000000000000000000000000000000AA"_s;
    const QString nested = u"00000000000000000000000000000000000000BB"_s;
    const QString kept = u"00000000000000000000000000000000000000CC"_s;
    const QString linked = u"00000000000000000000000000000000000000DD"_s;
    // The folder "notes" does not look like an info hash, so it is not the service's to remove
    // even though it is empty.
    for (const QString &folder : {empty, nested + u"/film/extras"_s, kept + u"/film"_s, u"notes"_s})
        QVERIFY(QDir().mkpath(cache + folder));
    auto write = [](const QString &path, const QByteArray &bytes) {
        QFile f(path);
        // Succeeds only if all bytes were taken. The file is closed when the function returns, so
        // it is complete before the service starts.
        return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
    };
    QVERIFY(write(cache + nested + u"/film/empty.mp4"_s, {}));
    QVERIFY(write(cache + kept + u"/film/part.mp4"_s, "data"));
    // A link is not followed: neither it nor what it names goes.
    QVERIFY(QDir().mkpath(dir.path() + u"/elsewhere"_s));
    QVERIFY(QFile::link(dir.path() + u"/elsewhere"_s, cache + linked));

    ServiceProcess service;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Both times are set to 1, so that a hash which is merely looked up leaves the session within
    // the eight seconds allowed below.
    env.insert(u"TARNVIEW_SERVICE_LOOKUP_KEEP"_s, u"1"_s);
    env.insert(u"TARNVIEW_SERVICE_METADATA_WAIT"_s, u"1"_s);
    QVERIFY(service.start(data, env));
    // At start every torrent folder without a downloaded byte goes.
    QVERIFY(!QFileInfo::exists(cache + empty));
    // Folders inside it and a file of zero bytes do not count as downloaded data, so the whole
    // tree goes.
    QVERIFY(!QFileInfo::exists(cache + nested));
    QVERIFY(QFileInfo::exists(cache + kept + u"/film/part.mp4"_s));
    QVERIFY(QFileInfo::exists(cache + u"notes"_s));
    QVERIFY(QFileInfo(cache + linked).isSymLink());
    QVERIFY(QFileInfo::exists(dir.path() + u"/elsewhere"_s));

    // A hash only looked up leaves no folder, and leaves the session after a while.
    const QString hash = u"0123456789ABCDEF0123456789ABCDEF0123BEEF"_s;
    const HttpReply code = HttpGet(service.base() + u"/Nubix_V2"_s);
    const HttpReply pending = HttpGet(service.base() + u"/Nubix_V2/Player.Asp?PidCode="_s
                                      + QString::fromLatin1(CookieCode(code)) + u"&url=bt://"_s + hash + u"/0"_s);
    QCOMPARE(pending.status, 200L);
    auto known = [&] {
        const HttpReply status = HttpGet(service.base() + u"/Nubix_V2/stream-status/"_s + hash + u"/0"_s);
        return QJsonDocument::fromJson(status.body).object().value(u"known"_s).toBool();
    };
    QVERIFY(known());
    // The session knows the hash now, yet a folder may only appear once there is something to
    // store.
    QVERIFY(!QFileInfo::exists(cache + hash));
    // Every try asks for the status again, so these questions themselves must not keep the hash in
    // the session.
    QTRY_VERIFY_WITH_TIMEOUT(!known(), 8000);
    QVERIFY(service.stop());
}

void TestServicePages::silentSourceLetGoWithItsReader()
{
    // A source that takes connections and never answers.
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
    QList<QTcpSocket *> upstream;
    // Collects new connections, then counts those still open. Reading empties the buffers; the
    // state of a socket changes only while the event loop runs, which the QTRY macros see to
    // between their tries.
    auto openUpstream = [&] {
        while (QTcpSocket *s = silent.nextPendingConnection())
            upstream << s;
        qsizetype open = 0;
        for (QTcpSocket *s : upstream) {
            s->readAll();
            open += s->state() == QAbstractSocket::ConnectedState ? 1 : 0;
        }
        return open;
    };
    const QString src = QString::fromLatin1(QUrl::toPercentEncoding(u"http://127.0.0.1:%1/never.mp4"_s.arg(silent.serverPort())));
    constexpr int kReaders = 20;
    std::vector<std::thread> readers;
    // HttpGet blocks, and this thread has to keep its event loop going to accept the connections,
    // so each reader gets a thread of its own.
    for (int i = 0; i < kReaders; ++i)
        readers.emplace_back([this, src] { HttpGet(page(u"/Nubix_V2/media?src="_s + src), {}, -1, 500); });
    // All twenty must be open at the source at the same time; otherwise the count of zero further
    // down would prove nothing.
    QTRY_COMPARE_WITH_TIMEOUT(openUpstream(), qsizetype(kReaders), 5000);
    for (std::thread &t : readers)
        t.join(); // every reader gave up after half a second
    // ...and so did the service, well before its own time limits.
    QTRY_COMPARE_WITH_TIMEOUT(openUpstream(), qsizetype(0), 5000);
    // The twenty stuck transfers must have left the service able to answer others.
    QCOMPARE(HttpGet(page(u"/Nubix_V2/update.txt"_s)).status, 200L);
}

void TestServicePages::slowHeadersHoldNobody()
{
    // Clients that send their header a byte at a time hold no worker.
    std::vector<std::unique_ptr<QTcpSocket>> slow;
    for (int i = 0; i < 150; ++i) {
        auto s = std::make_unique<QTcpSocket>();
        s->connectToHost(QHostAddress::LocalHost, static_cast<quint16>(m_service.port()));
        QVERIFY(s->waitForConnected(5000));
        // The blank line that ends a header is left out, so the service has to go on waiting for
        // the rest of each request.
        s->write("GET /Nubix_V2/update.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: a");
        s->waitForBytesWritten(1000);
        slow.push_back(std::move(s));
    }
    // Each round adds one more byte to all 150 headers and then sends a normal request, which must
    // be answered within three seconds although none of the others has finished.
    for (int round = 0; round < 3; ++round) {
        for (auto &s : slow) {
            s->write("a");
            s->flush();
        }
        const HttpReply reply = HttpGet(page(u"/Nubix_V2/update.txt"_s), {}, -1, 3000);
        QCOMPARE(reply.status, 200L);
    }
    for (auto &s : slow)
        QCOMPARE(s->state(), QAbstractSocket::ConnectedState); // still waited for
}

void TestServicePages::oversizedHeadersRefused_data()
{
    QTest::addColumn<QByteArray>("request");
    const QByteArray start = "GET /Nubix_V2/update.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    QByteArray manyLines = start;
    // 20000 lines of 13 bytes make about 260 KB. No line is long, so only a limit on the whole
    // header can catch it.
    for (int i = 0; i < 20000; ++i)
        manyLines += "X-Filler: a\r\n";
    QTest::newRow("many header lines") << manyLines + "\r\n";
    QTest::newRow("one long header") << start + "Cookie: " + QByteArray(64 * 1024, 'c') + "\r\n\r\n";
    // The long part is the address and not a header field, but the test expects 431 for this case
    // too.
    QTest::newRow("long request line") << "GET /" + QByteArray(64 * 1024, 'p') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

void TestServicePages::oversizedHeadersRefused()
{
    QFETCH(QByteArray, request);
    const QByteArray answer = RawExchange(m_service.port(), request);
    // RawExchange is used because the test needs full control over the bytes. The answer must come
    // as a proper status line, not just as a closed connection.
    QVERIFY2(answer.startsWith("HTTP/1.1 431"), answer.left(200).constData());
    QCOMPARE(HttpGet(page(u"/Nubix_V2/update.txt"_s)).status, 200L);
}

void TestServicePages::pipelinedRequestsAnsweredInOrder()
{
    // Ends without the blank line, so that more header lines can be added; the first request
    // closes it at once, the third adds two lines before.
    const QByteArray get = "GET /Nubix_V2/update.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    // The three requests go out as one block. Only the last asks for the connection to be closed,
    // which ends the exchange after the third answer.
    const QByteArray answer = RawExchange(m_service.port(), get + "\r\n" + "GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                                                + get + "X-Last: 1\r\nConnection: close\r\n\r\n");
    static const QRegularExpression statusLine(u"HTTP/1\\.1 (\\d{3}) "_s);
    QList<int> statuses;
    auto it = statusLine.globalMatch(QString::fromLatin1(answer));
    while (it.hasNext())
        statuses << it.next().captured(1).toInt();
    // The 404 in the middle shows the order: swapped or merged answers would give another
    // sequence.
    QCOMPARE(statuses, QList<int>({200, 404, 200}));
    // The body of the update file appears once for the first request and once for the third.
    QCOMPARE(answer.count("V2.3|http://"), 2);
}

void TestServicePages::everyAnswerCarriesPolicy_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("isPage");
    QTest::newRow("start page") << u"/Nubix_V2/"_s << true;
    QTest::newRow("conversion page") << u"/Nubix_V2/ToTNPass.asp"_s << true;
    QTest::newRow("player page, bad code") << u"/Nubix_V2/Player.Asp?PidCode=x&url=y"_s << true;
    QTest::newRow("not found") << u"/Nubix_V2/nothing-here"_s << true;
    QTest::newRow("update file") << u"/Nubix_V2/update.txt"_s << false;
    // The x is no valid hash, so this is the error answer of the listing; errors need the policy
    // as much as good answers do.
    QTest::newRow("listing") << u"/req_subBT/info_hash/x/req_num/1/req_offset/0"_s << false;
    QTest::newRow("media error") << u"/Nubix_V2/media?src=file%3A%2F%2F%2Fetc%2Fpasswd"_s << false;
}

void TestServicePages::everyAnswerCarriesPolicy()
{
    QFETCH(QString, path);
    QFETCH(bool, isPage);
    const HttpReply reply = HttpGet(page(path));
    const QByteArray policy = reply.header("content-security-policy");
    QVERIFY2(policy.contains("default-src 'none'"), policy.constData());
    QVERIFY(policy.contains("frame-ancestors 'none'"));
    // Neither unsafe-inline nor unsafe-eval may appear, in any directive.
    QVERIFY(!policy.contains("unsafe"));
    QCOMPARE(reply.header("x-content-type-options"), QByteArray("nosniff"));
    if (!isPage) {
        // Opened directly, such an answer is no document of the service's origin.
        QVERIFY(policy.contains("sandbox"));
        QVERIFY(!policy.contains("script-src"));
        return;
    }
    QVERIFY(policy.contains("script-src 'self'"));
    // No inline script: every <script> either loads a built-in file or only holds data.
    static const QRegularExpression scriptTag(u"<script([^>]*)>"_s);
    auto it = scriptTag.globalMatch(QString::fromUtf8(reply.body));
    while (it.hasNext()) {
        const QString attributes = it.next().captured(1);
        // The second form has a JSON type, so the browser treats it as data and does not run it.
        // Any other attribute text, including none, fails.
        QVERIFY2(attributes.startsWith(u" src=\"/Nubix_V2/static/"_s) || attributes == u" type=\"application/json\" id=\"page-data\""_s,
                 qPrintable(attributes));
    }
}

void TestServicePages::staticFilesAreVersioned()
{
    const QString script = PageScript(HttpGet(page(u"/Nubix_V2/ToTNPass.asp"_s)).body);
    // Twelve hex digits between the name and the ending mark the version of the content.
    static const QRegularExpression versioned(u"^/Nubix_V2/static/conversion\\.[0-9a-f]{12}\\.js$"_s);
    QVERIFY2(versioned.match(script).hasMatch(), qPrintable(script));
    const HttpReply reply = HttpGet(page(script));
    QCOMPARE(reply.status, 200L);
    // "immutable" tells the browser not to ask again, which only works because changed content
    // gets a new name.
    QVERIFY(reply.header("cache-control").contains("immutable"));
    QVERIFY(reply.body.contains("OkCmd"));
    // Another version of the name is not there.
    QString stale = script;
    // The name ends in .js, so size() - 4 is the last version digit and size() - 5 the one before.
    // Swapping it for 0, or for 1 if it is 0, keeps the form valid and names a version that was
    // never made.
    stale.replace(script.size() - 5, 1, script.at(script.size() - 5) == u'0' ? u"1"_s : u"0"_s);
    QCOMPARE(HttpGet(page(stale)).status, 404L);
}

// Runs without a display, on a QCoreApplication. Its event loop is what the sockets, the processes
// and the QTRY waits in these tests depend on.
QTEST_GUILESS_MAIN(TestServicePages)
#include "tst_servicepages.moc"
