// SPDX-License-Identifier: GPL-3.0-or-later
#include "servicefixture.h"

#include <QFile>
#include <QHash>
#include <QRandomGenerator>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTest>

#include <curl/curl.h>
#include <httplib.h>
#include <signal.h>

#include <mutex>

// Runs the service and the seeding tool as child processes for the tests, and supplies the HTTP,
// raw socket, video and torrent helpers used with them. ServiceProcess::start reads the chosen
// port from the child's first output line and stores it with the secret through RememberSecret;
// HttpGet and HttpPost look the port up in that table and add the secret header themselves. A
// service must therefore have started before requests to it carry its proof. BackgroundGet makes
// requests on a thread of its own, so a mutex guards the table.
ServiceProcess::~ServiceProcess()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        // Waiting here lets the child end before QProcess is destroyed, which would otherwise warn
        // about a running process.
        m_process.waitForFinished(5000);
    }
}

bool ServiceProcess::start(const QString &dataDir, const QProcessEnvironment &env)
{
    // A start again (a restart of the same service) reads only what the new process says:
    // kept lines of the one before would give its port, and its log lines would seem new.
    if (m_process.isOpen()) {
        m_process.readAllStandardOutput();
        m_process.readAllStandardError();
    }
    m_output.clear();
    m_errors.clear();
    m_port = 0;
    if (dataDir.isEmpty()) {
        // Replacing m_tempDir deletes the folder of an earlier start, so a restart that must keep
        // its data has to name the folder. The data subfolder is not made here.
        m_tempDir = std::make_unique<QTemporaryDir>();
        m_dataDir = m_tempDir->path() + QStringLiteral("/data");
    } else {
        m_dataDir = dataDir;
    }
    QProcessEnvironment e = env.isEmpty() ? QProcessEnvironment::systemEnvironment() : env;
    // Both are given as arguments below, so values from the test machine's environment must not
    // reach the service as well.
    e.remove(QStringLiteral("TARNVIEW_SERVICE_LISTEN"));
    e.remove(QStringLiteral("TARNVIEW_SERVICE_DATA"));
    // Tests stay on loopback: no DHT, local discovery or router port mapping, TCP only (like
    // tarnview-seed), BitTorrent bound to 127.0.0.1 on a free port, no free-space reserve (the
    // test machine's disk may be small), and a short wait for metadata nobody has.
    const std::pair<const char *, const char *> loopbackDefaults[] = {
        {"TARNVIEW_SERVICE_DHT", "0"},
        {"TARNVIEW_SERVICE_DHT_BOOTSTRAP", "none"},
        {"TARNVIEW_SERVICE_LSD", "0"},
        {"TARNVIEW_SERVICE_UPNP", "0"},
        {"TARNVIEW_SERVICE_NATPMP", "0"},
        {"TARNVIEW_SERVICE_MDNS", "0"},
        {"TARNVIEW_SERVICE_RESERVE_MB", "0"},
        {"TARNVIEW_SERVICE_UTP", "0"},
        {"TARNVIEW_SERVICE_BT_INTERFACE", "127.0.0.1"},
        {"TARNVIEW_SERVICE_BT_PORT", "0"},
        {"TARNVIEW_SERVICE_METADATA_WAIT", "2"},
    };
    for (const auto &[name, value] : loopbackDefaults) {
        // Only names not yet set are filled in, so a test overrides a default by putting its own
        // value into env.
        if (!e.contains(QString::fromLatin1(name)))
            e.insert(QString::fromLatin1(name), QString::fromLatin1(value));
    }
    // As the program does: the service takes the secret it is given (and writes it into its
    // data folder when it can).
    if (!e.contains(QStringLiteral("TARNVIEW_SERVICE_SECRET")))
        e.insert(QStringLiteral("TARNVIEW_SERVICE_SECRET"), QString::fromLatin1(QByteArray::number(QRandomGenerator::system()->generate64(), 16).rightJustified(16, '0').repeated(3)));
    // Read back from the environment, so a secret set by the test is kept as well. A generated one
    // has 48 characters: a 64-bit number as 16 hex digits, padded with zeros on the left, three
    // times over.
    m_secret = e.value(QStringLiteral("TARNVIEW_SERVICE_SECRET")).toLatin1();
    m_process.setProcessEnvironment(e);
    // The pattern below must match at the very start of standard output, so log lines from
    // standard error may not mix in.
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    const QString binary = QStringLiteral(TARNVIEW_BIN_DIR "/tarnview-service");
    // Port 0 lets the system choose a free port, so tests can run side by side; the real number
    // comes from the output.
    const QStringList args{QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--data"), m_dataDir};
    if (m_launcher.isEmpty())
        m_process.start(binary, args);
    else
        m_process.start(m_launcher, m_launcherArgs + QStringList{binary} + args);
    if (!m_process.waitForStarted(5000))
        return false;
    static const QRegularExpression line(QStringLiteral("^tarnview-service listening on 127\\.0\\.0\\.1:(\\d+)\\n"));
    QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        // Short waits, so that the deadline and an early exit of the child are both noticed.
        m_process.waitForReadyRead(100);
        m_output += m_process.readAllStandardOutput();
        const auto m = line.match(QString::fromUtf8(m_output));
        if (m.hasMatch()) {
            m_port = m.captured(1).toInt();
            RememberSecret(m_port, m_secret);
            return true;
        }
        if (m_process.state() == QProcess::NotRunning)
            return false;
    }
    // The child may still be running here; the destructor ends it.
    return false;
}

bool ServiceProcess::stop()
{
    // A service that has already gone counts as a failure, so a crash earlier in the test shows
    // here.
    if (m_process.state() == QProcess::NotRunning)
        return false;
    ::kill(static_cast<pid_t>(m_process.processId()), SIGTERM);
    if (!m_process.waitForFinished(10000))
        return false;
    // True needs the service to handle SIGTERM and exit with 0; a process ended by the signal
    // itself reports CrashExit.
    return m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
}

QByteArray RawExchange(int port, const QByteArray &bytes, int timeoutMs)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
    if (!socket.waitForConnected(5000))
        return {};
    socket.write(bytes);
    QByteArray answer;
    QDeadlineTimer deadline(timeoutMs);
    // Ends when the other side closes or the time is up, so an answer on a connection kept open
    // costs the whole timeout.
    while (!deadline.hasExpired() && socket.state() == QAbstractSocket::ConnectedState) {
        socket.waitForReadyRead(100);
        answer += socket.readAll();
    }
    // Bytes that arrived together with the close are still in the buffer.
    return answer + socket.readAll();
}

QByteArray HttpReply::header(const QByteArray &name) const
{
    const auto values = headerValues(name);
    // A missing header and one with an empty value both give an empty result; headerValues() tells
    // them apart.
    return values.isEmpty() ? QByteArray() : values.first();
}

QList<QByteArray> HttpReply::headerValues(const QByteArray &name) const
{
    QList<QByteArray> out;
    for (const auto &h : headers) {
        // OnHeader stores names in lower case, so only the wanted name needs converting.
        if (h.first == name.toLower())
            out << h.second;
    }
    return out;
}

namespace {

struct Receiver {
    HttpReply *reply;
    long maxBytes;
};

size_t OnBody(char *data, size_t size, size_t n, void *user)
{
    auto *r = static_cast<Receiver *>(user);
    r->reply->body.append(data, static_cast<qsizetype>(size * n));
    // The piece is added before the check, so the body can exceed the limit: with maxBytes 1000
    // and a first piece of 4096 bytes, it holds 4096. A negative limit reads everything.
    if (r->maxBytes >= 0 && r->reply->body.size() >= r->maxBytes)
        return 0; // hang up early, as a browser does when it seeks
    return size * n;
}

size_t OnHeader(char *data, size_t size, size_t n, void *user)
{
    auto *reply = static_cast<HttpReply *>(user);
    const QByteArray line = QByteArray(data, static_cast<qsizetype>(size * n)).trimmed();
    // An interim answer such as 100 Continue also starts with a status line, so only the last
    // response's headers remain.
    if (line.startsWith("HTTP/"))
        reply->headers.clear(); // a new response (after a redirect)
    const auto colon = line.indexOf(':');
    // Splits at the first colon, so a value such as a URL keeps its own. The status line and the
    // blank end line usually have none and add nothing.
    if (colon > 0)
        reply->headers.append({line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed()});
    return size * n;
}

HttpReply Perform(CURL *c, long maxBytes, long timeoutMs = 60000)
{
    HttpReply reply;
    Receiver receiver{&reply, maxBytes};
    // Keeps curl from folding "/../" in the path, so the server sees the path the test wrote.
    curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
    // Requests also run on BackgroundGet threads, where curl's signal-based timeouts must not be
    // used.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &receiver);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply);
    const CURLcode rc = curl_easy_perform(c);
    // OnBody's early hang-up reaches us as CURLE_WRITE_ERROR, which is a success only when a limit
    // was given.
    reply.ok = rc == CURLE_OK || (maxBytes >= 0 && rc == CURLE_WRITE_ERROR);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
    return reply;
}

} // namespace

namespace {

std::mutex g_secretsMutex;
QHash<int, QByteArray> g_secrets; // port -> secret of the services the tests started

// The headers of a request as the program sends them: to a service a test started, with its
// secret, unless the test sets the header itself ("X-Tarnview-Proof:" sends none).
QList<QByteArray> WithProof(const QString &url, QList<QByteArray> headers)
{
    for (const QByteArray &h : headers)
        if (h.toLower().startsWith("x-tarnview-proof:"))
            return headers;
    static const QRegularExpression local(QStringLiteral("^http://127\\.0\\.0\\.1:(\\d+)/"));
    const auto m = local.match(url);
    if (!m.hasMatch())
        return headers;
    std::lock_guard lock(g_secretsMutex);
    // An unknown port gives an empty secret, so other local servers get the headers unchanged.
    const QByteArray secret = g_secrets.value(m.captured(1).toInt());
    if (!secret.isEmpty())
        headers.prepend("X-Tarnview-Proof: " + secret);
    return headers;
}

} // namespace

void RememberSecret(int port, const QByteArray &secret)
{
    std::lock_guard lock(g_secretsMutex);
    // Replaces the secret of an earlier service on the same port, since the system may give a port
    // out again.
    g_secrets.insert(port, secret);
}

HttpReply HttpGet(const QString &url, const QList<QByteArray> &givenHeaders, long maxBytes, long timeoutMs)
{
    const QList<QByteArray> headers = WithProof(url, givenHeaders);
    CURL *c = curl_easy_init();
    const QByteArray u = url.toUtf8();
    curl_easy_setopt(c, CURLOPT_URL, u.constData());
    curl_slist *list = nullptr;
    for (const QByteArray &h : headers)
        list = curl_slist_append(list, h.constData());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    HttpReply reply = Perform(c, maxBytes, timeoutMs);
    // curl uses the list during the transfer without copying it, so it is freed only after
    // Perform.
    curl_slist_free_all(list);
    curl_easy_cleanup(c);
    return reply;
}

HttpReply HttpPost(const QString &url, const QByteArray &body, const QByteArray &contentType,
                   const QList<QByteArray> &givenHeaders, long timeoutMs)
{
    const QList<QByteArray> headers = WithProof(url, givenHeaders);
    CURL *c = curl_easy_init();
    const QByteArray u = url.toUtf8();
    curl_easy_setopt(c, CURLOPT_URL, u.constData());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.constData());
    // curl does not copy the body, which lives until Perform returns. The explicit size lets it
    // hold zero bytes, where curl would otherwise stop counting.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    const QByteArray typeHeader = "Content-Type: " + contentType;
    curl_slist *list = curl_slist_append(nullptr, typeHeader.constData());
    for (const QByteArray &h : headers)
        list = curl_slist_append(list, h.constData());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    HttpReply reply = Perform(c, -1, timeoutMs);
    curl_slist_free_all(list);
    curl_easy_cleanup(c);
    return reply;
}

QByteArray IssuedPlayerCode(const ServiceProcess &service)
{
    static const QRegularExpression cookie(QStringLiteral("^DOZUZE=([^;]+);"));
    const HttpReply start = HttpGet(service.base() + QStringLiteral("/Nubix_V2"));
    // Takes the value up to the first semicolon: "DOZUZE=abc; Path=/" gives "abc". Without such a
    // cookie at the start of the first Set-Cookie header the result is empty.
    return cookie.match(QString::fromLatin1(start.header("set-cookie"))).captured(1).toLatin1();
}

bool MakeTestVideo(const QString &file, const QString &source)
{
    QProcess ffmpeg;
    // The -y switch overwrites an old file without asking; faststart puts the index first, so
    // playback can begin before the whole file is there.
    ffmpeg.start(QStringLiteral("ffmpeg"),
                 {QStringLiteral("-loglevel"), QStringLiteral("error"), QStringLiteral("-y"), QStringLiteral("-f"),
                  QStringLiteral("lavfi"), QStringLiteral("-i"), source, QStringLiteral("-c:v"), QStringLiteral("libx264"),
                  QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p"), QStringLiteral("-movflags"),
                  QStringLiteral("+faststart"), file});
    return ffmpeg.waitForFinished(60000) && ffmpeg.exitStatus() == QProcess::NormalExit && ffmpeg.exitCode() == 0;
}

SeedingProcess::~SeedingProcess() { stop(); }

void SeedingProcess::stop()
{
    if (m_process.state() != QProcess::NotRunning) {
        ::kill(static_cast<pid_t>(m_process.processId()), SIGTERM);
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        // Needed after kill(); when the tool has already ended, it returns at once.
        m_process.waitForFinished(5000);
    }
}

void SeedingProcess::kill()
{
    m_process.kill();
    m_process.waitForFinished(5000);
}

bool SeedingProcess::restart()
{
    stop();
    // Asks for the port learned from the last start, so peers find the seeder at the same address.
    // stop() comes first to free it.
    return start(m_arguments, port);
}

void SeedingProcess::relaunch()
{
    stop();
    // Does not wait or clear anything: output, torrents, hashes and magnets keep the values of the
    // last start().
    launch(m_arguments, port);
}

void SeedingProcess::launch(const QStringList &arguments, int wantedPort)
{
    m_arguments = arguments;
    m_process.start(QStringLiteral(TARNVIEW_BIN_DIR "/tarnview-seed"),
                    QStringList{QStringLiteral("--port"), QString::number(wantedPort)} + arguments);
}

bool SeedingProcess::start(const QStringList &arguments, int wantedPort)
{
    output.clear();
    torrents.clear();
    hashes.clear();
    magnets.clear();
    launch(arguments, wantedPort);
    static const QRegularExpression seeding(QStringLiteral("seeding on 127\\.0\\.0\\.1:(\\d+)\\n"));
    static const QRegularExpression entry(
        QStringLiteral("torrent (.+)\\ninfo-hash ([0-9A-F]{40})\\nmagnet (magnet:\\?\\S+)\\n"));
    QDeadlineTimer deadline(60000);
    while (!deadline.hasExpired() && m_process.state() != QProcess::NotRunning) {
        m_process.waitForReadyRead(100);
        output += m_process.readAllStandardOutput();
        // Matches the whole output again each time, since a line can arrive in two pieces.
        const QString text = QString::fromUtf8(output);
        const auto m = seeding.match(text);
        if (!m.hasMatch())
            continue;
        port = m.captured(1).toInt();
        // Runs once, when the "seeding on" line is there, so it finds only the entries that have
        // arrived by then.
        for (auto it = entry.globalMatch(text); it.hasNext();) {
            const auto e = it.next();
            torrents << e.captured(1);
            hashes << e.captured(2);
            magnets << e.captured(3);
        }
        // A tool that seeds without naming a torrent counts as a failed start.
        return !hashes.isEmpty();
    }
    // On failure the error text joins output, where a test can show it.
    output += m_process.readAllStandardError();
    return false;
}

UpstreamServer::UpstreamServer() : m_server(std::make_unique<httplib::Server>()) {}

UpstreamServer::~UpstreamServer()
{
    // Makes listen_after_bind() return, without which the join below would wait for ever.
    m_server->stop();
    if (m_thread.joinable())
        m_thread.join();
}

bool UpstreamServer::start()
{
    // Binds on the caller's thread, so the port is known when start() returns; only the serving
    // runs on the other thread.
    m_port = m_server->bind_to_any_port("127.0.0.1");
    if (m_port <= 0)
        return false;
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    return true;
}

QString PageString(const QByteArray &html, const QString &key)
{
    static const QRegularExpression block(QStringLiteral("<script type=\"application/json\" id=\"page-data\">(.*?)</script>"),
                                          QRegularExpression::DotMatchesEverythingOption);
    const auto m = block.match(QString::fromUtf8(html));
    const QJsonValue value = QJsonDocument::fromJson(m.captured(1).toUtf8()).object().value(key);
    // A missing block, a missing key and a value that is no string all give "<missing>", so a test
    // can tell them from an empty string.
    return m.hasMatch() && value.isString() ? value.toString() : QStringLiteral("<missing>");
}

QString PageScript(const QByteArray &html)
{
    static const QRegularExpression re(QStringLiteral("<script src=\"([^\"]*)\"></script>"));
    return re.match(QString::fromUtf8(html)).captured(1);
}

QByteArray PatternBytes(qsizetype size, quint32 seed)
{
    QByteArray out(size, Qt::Uninitialized);
    // Unsigned arithmetic wraps, so a seed gives the same bytes on each run: seed 11 starts x at
    // 3429001940. The shifts below would keep a zero x at zero, and the added constant keeps seed
    // 0 from starting there.
    quint32 x = seed * 2654435761u + 12345u;
    for (qsizetype i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<char>(x & 0xFF);
    }
    return out;
}

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/torrent_info.hpp>

TestTorrent MakeTestTorrent(const QString &folder, const QList<QPair<QString, qint64>> &files, bool hybrid, int pieceSize,
                            const TorrentSources &sources)
{
    TestTorrent out;
    libtorrent::file_storage fs;
    quint32 seed = 11;
    for (const auto &[path, size] : files) {
        const QString full = folder + u'/' + path;
        QDir().mkpath(QFileInfo(full).path());
        QFile f(full);
        if (!f.open(QIODevice::WriteOnly))
            return out;
        // The seed goes up by one per file, so files of the same size differ in content.
        f.write(PatternBytes(size, seed++));
        // Closed now so that the bytes are on disk when set_piece_hashes reads the files below.
        f.close();
        fs.add_file(path.toStdString(), size);
    }
    // Empty flags make libtorrent build a hybrid torrent with v1 and v2 hashes.
    libtorrent::create_torrent ct(fs, pieceSize, hybrid ? libtorrent::create_flags_t{} : libtorrent::create_torrent::v1_only);
    for (const QString &url : sources.trackers)
        ct.add_tracker(url.toStdString());
    for (const QString &url : sources.webSeeds)
        ct.add_url_seed(url.toStdString());
    for (const QString &url : sources.httpSeeds)
        ct.add_http_seed(url.toStdString());
    ct.set_priv(sources.isPrivate);
    libtorrent::error_code ec;
    libtorrent::set_piece_hashes(ct, folder.toStdString(), ec);
    if (ec)
        return out;
    std::vector<char> buf;
    libtorrent::bencode(std::back_inserter(buf), ct.generate());
    out.bytes = QByteArray(buf.data(), static_cast<qsizetype>(buf.size()));
    // Parsed back from the finished bytes, so the hash and file list are what a client would see.
    const libtorrent::torrent_info ti(libtorrent::span<char const>(buf.data(), static_cast<std::ptrdiff_t>(buf.size())), ec,
                                      libtorrent::from_span);
    if (ec)
        return {};
    const auto &v1 = ti.info_hashes().v1;
    out.infoHash = QByteArray(v1.data(), 20).toHex().toUpper();
    for (const libtorrent::file_index_t i : ti.files().file_range()) {
        // Pad files stay in the list, marked as such, so the indexes match the torrent's own. In a
        // hybrid with 16384-byte pieces, a 20000-byte file followed by another is padded by 12768
        // bytes to 32768.
        out.files.append({static_cast<int>(i), QString::fromStdString(ti.files().file_path(i)),
                          ti.files().file_size(i), ti.files().pad_file_at(i)});
    }
    return out;
}

// The thread starts inside the initializer list, so the members it writes must be declared before
// m_thread. It copies url and headers because the caller's may be gone before the request ends.
BackgroundGet::BackgroundGet(const QString &url, const QList<QByteArray> &headers, long timeoutMs)
    : m_thread([this, url, headers, timeoutMs] {
          m_reply = HttpGet(url, headers, -1, timeoutMs);
          m_done = true;
      })
{
}

BackgroundGet::~BackgroundGet()
{
    // Waits for the request to end, up to its timeout; destroying a thread that was not joined
    // would end the program.
    if (m_thread.joinable())
        m_thread.join();
}

const HttpReply &BackgroundGet::reply()
{
    // The first call waits for the request and later ones return at once. The reference is valid
    // as long as this object.
    if (m_thread.joinable())
        m_thread.join();
    return m_reply;
}
