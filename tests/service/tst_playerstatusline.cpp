// SPDX-License-Identifier: GPL-3.0-or-later
// The status line of a torrent's player page in a real embedded browser: empty while the
// frames play, also when a status answer that was on its way arrives after playback began,
// and showing the download state while the video waits for data. The page is read through a
// small proxy in front of the service that holds back status answers or stream bytes.
#include "servicefixture.h"

#include <QApplication>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <curl/curl.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

using namespace Qt::StringLiterals;

namespace {

QVariant RunScript(QWebEnginePage &page, const QString &script)
{
    QVariant result;
    bool done = false;
    page.runJavaScript(script, [&](const QVariant &v) {
        result = v;
        done = true;
    });
    QDeadlineTimer deadline(10000);
    while (!done && !deadline.hasExpired())
        QTest::qWait(10);
    return result;
}

} // namespace

class TestPlayerStatusLine : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void emptyWhenALateStatusAnswerArrives();
    void showsTheDownloadWhileTheVideoWaits();

private:
    void startProxy();
    void open();
    QString statusLine() { return RunScript(*m_page, u"document.getElementById('status').textContent"_s).toString(); }
    double clock() { return RunScript(*m_page, u"document.getElementById('player').currentTime"_s).toDouble(); }

    QTemporaryDir m_dir;
    QProcess m_seeder;
    QByteArray m_hash;
    ServiceProcess m_service;
    QByteArray m_code;
    UpstreamServer m_proxy;

    // What the proxy does.
    std::atomic<int> m_statusDelayMs{0};     // holds back every status answer this long
    std::atomic<int> m_statusAnswers{0};     // status answers sent
    std::atomic<bool> m_slowStream{false};   // stream bytes come about twice as fast as they play
    std::atomic<bool> m_holdStream{false};   // no stream bytes while true (10 s at most)
    std::mutex m_streamMutex;
    QByteArray m_streamBytes; // the file, read once from the service

    std::unique_ptr<QWebEngineProfile> m_profile;
    std::unique_ptr<QWebEnginePage> m_page;
    std::unique_ptr<QWebEngineView> m_view;
};

void TestPlayerStatusLine::initTestCase()
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (QStandardPaths::findExecutable(u"ffmpeg"_s).isEmpty())
        QSKIP("ffmpeg is needed to make the test video");
    const QString clip = m_dir.path() + u"/clip.mp4"_s;
    QProcess ffmpeg;
    ffmpeg.start(u"ffmpeg"_s, {u"-loglevel"_s, u"error"_s, u"-y"_s, u"-f"_s, u"lavfi"_s, u"-i"_s,
                               u"testsrc=duration=8:size=320x240:rate=25,noise=alls=40:allf=t"_s, u"-c:v"_s, u"libx264"_s, u"-pix_fmt"_s,
                               u"yuv420p"_s, u"-movflags"_s, u"+faststart"_s, clip});
    QVERIFY(ffmpeg.waitForFinished(60000) && ffmpeg.exitCode() == 0);

    m_seeder.start(QStringLiteral(TARNVIEW_BIN_DIR "/tarnview-seed"), {u"--port"_s, u"0"_s, clip});
    QByteArray out;
    static const QRegularExpression re(u"info-hash ([0-9A-F]{40})\\n[\\s\\S]*seeding on 127\\.0\\.0\\.1:(\\d+)\\n"_s);
    QRegularExpressionMatch m;
    QTRY_VERIFY_WITH_TIMEOUT((out += m_seeder.readAllStandardOutput(), m = re.match(QString::fromUtf8(out))).hasMatch(), 30000);
    m_hash = m.captured(1).toLatin1();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"TARNVIEW_SERVICE_PEERS"_s, u"127.0.0.1:"_s + m.captured(2));
    QVERIFY(m_service.start(QString(), env));
    static const QRegularExpression cookie(u"^DOZUZE=([0-9a-f]+);"_s);
    m_code = cookie.match(QString::fromLatin1(HttpGet(m_service.base() + u"/Nubix_V2"_s).header("set-cookie"))).captured(1).toLatin1();
    QVERIFY(!m_code.isEmpty());
    // The service knows the torrent before the first page: no page waits for its metadata.
    const HttpReply listing = HttpGet(m_service.base() + u"/req_subBT/info_hash/%1/req_num/1000/req_offset/0"_s.arg(QString::fromLatin1(m_hash)));
    QVERIFY(listing.body.contains("\"index\": 0,"));
    startProxy();
    QVERIFY(m_proxy.start());

}

void TestPlayerStatusLine::cleanupTestCase()
{
    m_view.reset();
    m_page.reset();
    m_profile.reset();
    if (m_seeder.state() != QProcess::NotRunning) {
        ::kill(static_cast<pid_t>(m_seeder.processId()), SIGTERM);
        m_seeder.waitForFinished(5000);
    }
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
        for (const char *name : {"content-security-policy", "cache-control"}) {
            if (!reply.header(name).isEmpty())
                res.set_header(name, reply.header(name).toStdString());
        }
        res.set_content(reply.body.toStdString(), reply.header("content-type").toStdString());
        if (status)
            ++m_statusAnswers;
    };
    m_proxy.server().Get(R"(/Nubix_V2/.*)", passOn);
    m_proxy.server().Post(R"(/Nubix_V2/.*)", passOn);
}

void TestPlayerStatusLine::open()
{
    // A browser of its own for each test: nothing the engine kept of an earlier page.
    m_view.reset();
    m_page.reset();
    m_profile = std::make_unique<QWebEngineProfile>();
    m_page = std::make_unique<QWebEnginePage>(m_profile.get());
    m_page->settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
    m_view = std::make_unique<QWebEngineView>();
    m_view->setPage(m_page.get());
    m_view->resize(480, 360);
    m_view->show();

    m_statusAnswers = 0;
    bool finished = false;
    auto c = connect(m_page.get(), &QWebEnginePage::loadFinished, this, [&] { finished = true; });
    m_page->load(QUrl(m_proxy.url(u"/Nubix_V2/Player.Asp?PidCode="_s + QString::fromLatin1(m_code + "&url=bt://" + m_hash + "/0"))));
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
    QVERIFY(clock() > 1);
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

int main(int argc, char **argv)
{
    if (::geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QApplication app(argc, argv);
    TestPlayerStatusLine test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_playerstatusline.moc"
