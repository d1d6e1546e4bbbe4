// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QMultiMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace httplib {
class Server;
}

// One running tarnview-service on a free loopback port with its own data folder.
class ServiceProcess {
public:
    ServiceProcess() = default;
    ~ServiceProcess();

    // Standard error goes to this file (set before start()); otherwise it is dropped.
    void setErrorLog(const QString &path) { m_process.setStandardErrorFile(path); }
    // Starts the binary and waits for its "listening" line. `dataDir` empty = a fresh one.
    bool start(const QString &dataDir = QString(), const QProcessEnvironment &env = QProcessEnvironment());
    // SIGTERM and wait; true when it exited normally with status 0.
    bool stop();
    // Runs in the child before the binary starts (resource limits, say).
    void setChildSetup(std::function<void()> setup) { m_process.setChildProcessModifier(std::move(setup)); }
    // Starts the binary through `program` with `args` before its own path and arguments; the
    // launcher must end by executing them in its own process (exec).
    void setLauncher(const QString &program, const QStringList &args)
    {
        m_launcher = program;
        m_launcherArgs = args;
    }
    qint64 pid() const { return m_process.processId(); }
    // Everything the service wrote on standard error so far, since its last start().
    QByteArray errorOutput()
    {
        m_process.waitForReadyRead(0);
        m_errors += m_process.readAllStandardError();
        return m_errors;
    }

    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }
    int port() const { return m_port; }
    qint64 processId() const { return m_process.processId(); }
    QString dataDir() const { return m_dataDir; }
    QByteArray output() const { return m_output; }
    // The secret the service wrote into its data folder for the program's requests.
    QByteArray secret() const { return m_secret; }
    // The header line that carries it.
    QByteArray proofHeader() const { return "X-Tarnview-Proof: " + m_secret; }

private:
    std::unique_ptr<QTemporaryDir> m_tempDir;
    QString m_dataDir;
    QString m_launcher;
    QStringList m_launcherArgs;
    QProcess m_process;
    QByteArray m_output;
    QByteArray m_errors;
    QByteArray m_secret;
    int m_port = 0;
};

// HttpGet, HttpPost and BackgroundGet send a service's secret to its port, as the program
// does, unless the request sets "X-Tarnview-Proof" itself. ServiceProcess::start() tells them.
void RememberSecret(int port, const QByteArray &secret);

struct HttpReply {
    long status = 0;
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers; // names in lower case
    bool ok = false;                                // the transfer itself worked

    QByteArray header(const QByteArray &name) const;
    QList<QByteArray> headerValues(const QByteArray &name) const;
};

// Sends `bytes` on a fresh connection and returns all that comes back until the service
// closes it (or `timeoutMs` passes).
QByteArray RawExchange(int port, const QByteArray &bytes, int timeoutMs = 10000);

// A plain GET through libcurl; `target` is sent exactly as given (no path normalising).
HttpReply HttpGet(const QString &url, const QList<QByteArray> &headers = {}, long maxBytes = -1, long timeoutMs = 60000);
HttpReply HttpPost(const QString &url, const QByteArray &body, const QByteArray &contentType,
                   const QList<QByteArray> &headers = {}, long timeoutMs = 60000);

// A small upstream web server on a free loopback port, run on its own thread.
class UpstreamServer {
public:
    UpstreamServer();
    ~UpstreamServer();
    httplib::Server &server() { return *m_server; }
    bool start();
    int port() const { return m_port; }
    QString url(const QString &path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path); }

private:
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_port = 0;
};

// A value the page hands to its script in <script type="application/json" id="page-data">;
// "<missing>" when the page has no such block or member.
QString PageString(const QByteArray &html, const QString &key);
// The address of the page's own script (<script src="...">), empty when it has none.
QString PageScript(const QByteArray &html);

// The player code the service's start page hands to a browser without one.
QByteArray IssuedPlayerCode(const ServiceProcess &service);

// A test video made by ffmpeg from a lavfi `source` ("testsrc=duration=5:size=320x240:rate=25"):
// H.264 in MP4, its index first so that it plays while it streams.
bool MakeTestVideo(const QString &file, const QString &source);

// One running tarnview-seed on a loopback port; stopped when this goes.
class SeedingProcess {
public:
    SeedingProcess() = default;
    ~SeedingProcess();
    // Seeds the files and folders of `arguments` (options such as "--out DIR" or
    // "--upload-kbps N" may come first) on `port` (0: a free one) and waits until it says it
    // seeds.
    bool start(const QStringList &arguments, int port = 0);
    // Starts it again with the same arguments on the same port.
    bool restart();
    // The same, without waiting until it seeds.
    void relaunch();
    void stop();
    // Gone at once, as a crash or a lost network would leave it.
    void kill();
    bool running() const { return m_process.state() != QProcess::NotRunning; }

    int port = 0;
    // For each path, in their order: the .torrent file written, its v1 info-hash (upper
    // case) and its magnet link.
    QStringList torrents;
    QStringList hashes;
    QStringList magnets;
    QByteArray output;

private:
    void launch(const QStringList &arguments, int port);

    QProcess m_process;
    QStringList m_arguments;
};

// Deterministic test bytes, different at every offset of a long run.
QByteArray PatternBytes(qsizetype size, quint32 seed = 1);

// Files written into `folder` and a .torrent made of them (one file: `files` holds one entry
// with no "/"; several: each path starts with the torrent's folder name). `hybrid` makes a
// v1+v2 torrent, which pads every file but the last to a piece boundary.
struct TestTorrent {
    QByteArray bytes;    // the .torrent file
    QByteArray infoHash; // v1, upper-case hex
    struct File {
        int index;
        QString path;
        qint64 size;
        bool pad;
    };
    QList<File> files;   // as libtorrent lays them out, pads included
};
// Where the torrent says its data can be found besides its peers.
struct TorrentSources {
    QStringList trackers;
    QStringList webSeeds;  // url-list: plain web servers holding the files
    QStringList httpSeeds; // httpseeds: servers answering for a piece at a time
    bool isPrivate = false;
};
TestTorrent MakeTestTorrent(const QString &folder, const QList<QPair<QString, qint64>> &files, bool hybrid,
                            int pieceSize = 16 * 1024, const TorrentSources &sources = {});

// A GET run on a thread of its own; joined at the latest when it goes out of scope, so a
// failed check never leaves it running.
class BackgroundGet {
public:
    BackgroundGet(const QString &url, const QList<QByteArray> &headers = {}, long timeoutMs = 60000);
    ~BackgroundGet();
    BackgroundGet(const BackgroundGet &) = delete;
    BackgroundGet &operator=(const BackgroundGet &) = delete;
    bool done() const { return m_done; }
    // Waits for the answer.
    const HttpReply &reply();

private:
    HttpReply m_reply;
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};
