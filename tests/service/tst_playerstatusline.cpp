// SPDX-License-Identifier: GPL-3.0-or-later
// The status line of a torrent's player page in a real embedded browser: empty while the
// frames play, also when a status answer that was on its way arrives after playback began,
// and showing the download state while the video waits for data; while it plays, the parts of
// the file that are in and the swarm. The page is read through a
// small proxy in front of the service that holds back status answers or stream bytes.
#include "browsertest.h"
#include "servicefixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QUrl>

#include <curl/curl.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

using namespace Qt::StringLiterals;
using tarnview::testing::RunScript;

class TestPlayerStatusLine : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void emptyWhenALateStatusAnswerArrives();
    void showsTheDownloadWhileTheVideoWaits();
    void showsTheDownloadedPartsWhilePlaying();

private:
    void startProxy();
    void open();
    QString statusLine() { return RunScript(*m_browser->page, u"document.getElementById('status').textContent"_s).toString(); }
    double clock() { return RunScript(*m_browser->page, u"document.getElementById('player').currentTime"_s).toDouble(); }

    QTemporaryDir m_dir;
    SeedingProcess m_seeder;
    QByteArray m_hash;
    ServiceProcess m_service;
    QByteArray m_code;
    UpstreamServer m_proxy;

    // What the proxy does.
    std::atomic<int> m_statusDelayMs{0};     // holds back every status answer this long
    std::atomic<int> m_statusAnswers{0};     // status answers sent
    std::atomic<bool> m_slowStream{false};   // stream bytes come about twice as fast as they play
    std::atomic<bool> m_holdStream{false};   // no stream bytes while true (10 s at most)
    std::atomic<bool> m_halfDone{false};     // status answers say the first and the last quarter are in
    std::mutex m_streamMutex;
    QByteArray m_streamBytes; // the file, read once from the service

    std::unique_ptr<TestBrowser> m_browser;
};

void TestPlayerStatusLine::initTestCase()
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (QStandardPaths::findExecutable(u"ffmpeg"_s).isEmpty())
        QSKIP("ffmpeg is needed to make the test video");
    // Noise keeps the bytes in step with the time they play.
    const QString clip = m_dir.path() + u"/clip.mp4"_s;
    QVERIFY(MakeTestVideo(clip, u"testsrc=duration=8:size=320x240:rate=25,noise=alls=40:allf=t"_s));
    QVERIFY2(m_seeder.start({clip}), m_seeder.output.constData());
    m_hash = m_seeder.hashes.front().toLatin1();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"TARNVIEW_SERVICE_PEERS"_s, u"127.0.0.1:"_s + QString::number(m_seeder.port));
    QVERIFY(m_service.start(QString(), env));
    m_code = IssuedPlayerCode(m_service);
    QVERIFY(!m_code.isEmpty());
    // The service knows the torrent before the first page: no page waits for its metadata.
    const HttpReply listing = HttpGet(m_service.base() + u"/req_subBT/info_hash/%1/req_num/1000/req_offset/0"_s.arg(QString::fromLatin1(m_hash)));
    QVERIFY(listing.body.contains("\"index\": 0,"));
    startProxy();
    QVERIFY(m_proxy.start());
}

void TestPlayerStatusLine::cleanupTestCase()
{
    m_browser.reset();
    if (m_service.port() != 0)
        QVERIFY(m_service.stop());
}

void TestPlayerStatusLine::startProxy()
{
    // The file's bytes come from the service once; the proxy then serves them itself, with
    // the ranges the browser asks for, at most about twice as fast as they play when asked
    // to, and not at all while they are held back.
    const std::string streamPath = "/Nubix_V2/stream/" + m_hash.toStdString() + "/0";
    m_proxy.server().Get(streamPath, [this](const httplib::Request &req, httplib::Response &res) {
        std::lock_guard lock(m_streamMutex);
        if (m_streamBytes.isEmpty())
            m_streamBytes = HttpGet(m_service.base() + QString::fromStdString(req.path)).body;
        const QByteArray bytes = m_streamBytes;
        res.set_header("Cache-Control", "no-store");
        res.set_content_provider(static_cast<size_t>(bytes.size()), "video/mp4",
                                 [this, bytes](size_t offset, size_t length, httplib::DataSink &sink) {
                                     if (m_slowStream)
                                         std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                     for (int i = 0; m_holdStream && i < 200; ++i)
                                         std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                     return sink.write(bytes.constData() + offset, std::min<size_t>(length, 16 * 1024));
                                 });
    });
    // Everything else is passed on as it is; status answers may be held back.
    const auto passOn = [this](const httplib::Request &req, httplib::Response &res) {
        const bool status = req.path.rfind("/Nubix_V2/stream-status/", 0) == 0;
        if (status)
            std::this_thread::sleep_for(std::chrono::milliseconds(m_statusDelayMs.load()));
        const QString url = m_service.base() + QString::fromStdString(req.target);
        const HttpReply reply = req.method == "POST"
            ? HttpPost(url, QByteArray::fromStdString(req.body), QByteArray::fromStdString(req.get_header_value("Content-Type")))
            : HttpGet(url);
        res.status = static_cast<int>(reply.status);
        QByteArray body = reply.body;
        if (status && m_halfDone) {
            // The torrent as half downloaded: its first and its last quarter verified.
            QJsonObject s = QJsonDocument::fromJson(body).object();
            const qint64 size = s.value(u"size"_s).toInteger(1000000);
            s.insert(u"size"_s, size);
            s.insert(u"ranges"_s, QJsonArray{QJsonArray{0, size / 4}, QJsonArray{size - size / 4, size}});
            s.insert(u"progress"_s, 0.5);
            s.insert(u"rate"_s, 1536 * 1024);
            s.insert(u"peers"_s, 7);
            s.insert(u"seeds"_s, 2);
            body = QJsonDocument(s).toJson(QJsonDocument::Compact);
        }
        for (const char *name : {"content-security-policy", "cache-control"}) {
            if (!reply.header(name).isEmpty())
                res.set_header(name, reply.header(name).toStdString());
        }
        res.set_content(body.toStdString(), reply.header("content-type").toStdString());
        if (status)
            ++m_statusAnswers;
    };
    m_proxy.server().Get(R"(/Nubix_V2/.*)", passOn);
    m_proxy.server().Post(R"(/Nubix_V2/.*)", passOn);
}

void TestPlayerStatusLine::open()
{
    // A browser of its own for each test: nothing the engine kept of an earlier page.
    m_browser.reset();
    m_browser = std::make_unique<TestBrowser>(QSize(480, 360));
    m_statusAnswers = 0;
    bool finished = false;
    auto c = connect(m_browser->page.get(), &QWebEnginePage::loadFinished, this, [&] { finished = true; });
    m_browser->page->load(QUrl(m_proxy.url(u"/Nubix_V2/Player.Asp?PidCode="_s + QString::fromLatin1(m_code + "&url=bt://" + m_hash + "/0"))));
    QTRY_VERIFY_WITH_TIMEOUT(finished, 20000);
    disconnect(c);
}

void TestPlayerStatusLine::emptyWhenALateStatusAnswerArrives()
{
    // The first status answer arrives only after the video plays.
    m_statusDelayMs = 2500;
    open();
    QTRY_VERIFY_WITH_TIMEOUT(clock() > 0.2, 20000);
    QTRY_COMPARE(statusLine(), QString());
    QCOMPARE(m_statusAnswers.load(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(m_statusAnswers.load() >= 1, 10000);
    QTest::qWait(300);
    QCOMPARE(statusLine(), QString());
    // Still playing (waited for: a busy machine may hold the page back).
    QTRY_VERIFY_WITH_TIMEOUT(clock() > 1, 10000);
}

void TestPlayerStatusLine::showsTheDownloadWhileTheVideoWaits()
{
    m_statusDelayMs = 0;
    m_slowStream = true;
    open();
    QTRY_VERIFY_WITH_TIMEOUT(clock() > 0.2, 20000);
    QTRY_COMPARE(statusLine(), QString());
    // The bytes stop: the video plays what it has, then waits, and the line says why.
    m_holdStream = true;
    QTRY_VERIFY_WITH_TIMEOUT(statusLine().startsWith(u"正在缓冲"_s), 10000);
    const double waitingAt = clock();
    QTest::qWait(500);
    QCOMPARE(clock(), waitingAt);
    // The bytes come again: the video plays on and the line is empty.
    m_holdStream = false;
    QTRY_VERIFY_WITH_TIMEOUT(clock() > waitingAt + 0.5, 15000);
    QCOMPARE(statusLine(), QString());
    m_slowStream = false;
}

// While the film plays, the parts of the file that are in are drawn along the bottom and the
// swarm is named, both while the mouse moves and not after it rests.
void TestPlayerStatusLine::showsTheDownloadedPartsWhilePlaying()
{
    m_statusDelayMs = 0;
    m_halfDone = true;
    open();
    QTRY_VERIFY_WITH_TIMEOUT(clock() > 0.2, 20000);
    const QString parts = u"Array.from(document.querySelectorAll('#ranges div')).map(function(d){"
                          "return d.style.left+'+'+d.style.width;}).join(' ')"_s;
    QTRY_COMPARE_WITH_TIMEOUT(RunScript(*m_browser->page, parts).toString(), u"0%+25% 75%+25%"_s, 10000);
    QCOMPARE(RunScript(*m_browser->page, u"document.getElementById('swarm').textContent"_s).toString(),
             u"速度 1.5 MB/s · 节点 7 · 做种 2 · 已下载 50%"_s);
    const QString shown = u"getComputedStyle(document.getElementById('ranges')).opacity"_s;
    QWidget *view = m_browser->view->focusProxy();
    QTest::mouseMove(view, QPoint(100, 100));
    QTest::mouseMove(view, QPoint(120, 110));
    QTRY_COMPARE_WITH_TIMEOUT(RunScript(*m_browser->page, shown).toString(), u"1"_s, 5000);
    // The drawing itself: the left quarter of the strip is lit, its middle is not.
    const QImage picture = m_browser->view->grab().toImage();
    const int y = picture.height() - 2;
    const QColor lit = picture.pixelColor(picture.width() / 8, y);
    const QColor unlit = picture.pixelColor(picture.width() / 2, y);
    QVERIFY2(lit.blue() > 200 && lit.red() < 120, qPrintable(lit.name()));
    QVERIFY2(unlit.blue() < 150, qPrintable(unlit.name()));
    QTRY_COMPARE_WITH_TIMEOUT(RunScript(*m_browser->page, shown).toString(), u"0"_s, 10000);
    m_halfDone = false;
}

TARNVIEW_BROWSER_TEST_MAIN(TestPlayerStatusLine)
#include "tst_playerstatusline.moc"
