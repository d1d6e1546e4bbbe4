// SPDX-License-Identifier: GPL-3.0-or-later
#include "seeders.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpSocket>

#include <libtorrent/torrent_info.hpp>

#include <signal.h>

using namespace Qt::StringLiterals;

namespace {

// Tries for at most 200 ms. The probe connection closes on return, so the seeder sees a peer that
// comes and goes.
bool Accepts(int port)
{
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
    return probe.waitForConnected(200);
}

} // namespace

// False covers a program that cannot be started, a timeout, a crash and a non-zero exit code
// alike. After a timeout the QProcess destructor kills the program.
bool RunTool(const QString &program, const QStringList &args, int timeoutMs)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    return p.waitForFinished(timeoutMs) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// The 20 raw bytes become 40 upper-case hex digits; a file that libtorrent cannot read gives an
// empty array.
QByteArray TorrentInfoHash(const QString &torrentFile)
{
    libtorrent::error_code ec;
    const libtorrent::torrent_info ti(torrentFile.toStdString(), ec);
    if (ec)
        return {};
    const auto &v1 = ti.info_hashes().v1;
    return QByteArray(v1.data(), 20).toHex().toUpper();
}

// Creates missing folders and replaces an existing file. A short write counts as failure.
bool WriteFileIn(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

bool ForeignSeeder::startTransmission(const QString &torrent, const QString &dataDir, int port, const QString &encryption,
                                      int uploadKBps)
{
    // Beside the data folder, not in it: data folder /t/data and port 7001 give
    // /t/data/../transmission-7001. The port keeps several seeders apart.
    const QString config = dataDir + u"/../transmission-"_s + QString::number(port);
    const QByteArray settings = R"({"dht-enabled": false, "lpd-enabled": false, "pex-enabled": false,
 "utp-enabled": false, "port-forwarding-enabled": false, "rpc-enabled": false,
 "bind-address-ipv4": "127.0.0.1", "bind-address-ipv6": "::1", "peer-port": )"
        + QByteArray::number(port) + "}\n";
    // Every start from a fresh configuration: started again with the state it kept, it takes
    // its complete copy for an empty one and seeds nothing.
    m_prepare = [config, settings] {
        // Both values are captured by copy, because relaunch() runs this again long after the
        // function has returned.
        QDir(config).removeRecursively();
        return WriteFileIn(config + u"/settings.json"_s, settings);
    };
    m_port = port;
    // Its status line goes to a pipe block-buffered: unbuffered, "Seeding" shows at once
    // instead of some 10 s later.
    m_program = u"stdbuf"_s;
    m_args = {u"-o0"_s, u"transmission-cli"_s, u"-g"_s, config, u"-w"_s, dataDir, u"-p"_s, QString::number(port), encryption};
    if (uploadKBps > 0)
        m_args << u"-u"_s << QString::number(uploadKBps);
    else
        m_args << u"-U"_s;
    m_args << torrent;
    return start(QByteArray("Seeding"));
}

// Verified makes aria2 hash the files before it seeds; otherwise it offers them as they are. A
// seed ratio of 0.0 keeps it seeding without end, and an upload limit of 0 means no limit.
bool ForeignSeeder::startAria2(const QString &torrent, const QString &dataDir, int port, int uploadKBps, Check check)
{
    const bool verify = check == Check::Verified;
    // Nothing to reset here, but start() and relaunch() call m_prepare in every case.
    m_prepare = [] { return true; };
    m_port = port;
    m_program = u"aria2c"_s;
    m_args = {u"--enable-dht=false"_s, u"--enable-dht6=false"_s, u"--bt-enable-lpd=false"_s,
              u"--enable-peer-exchange=false"_s, u"--disable-ipv6=true"_s, u"--interface=127.0.0.1"_s,
              u"--listen-port="_s + QString::number(port), u"--seed-ratio=0.0"_s,
              u"--bt-seed-unverified="_s + (verify ? u"false"_s : u"true"_s),
              u"--check-integrity="_s + (verify ? u"true"_s : u"false"_s),
              u"--max-upload-limit="_s + QString::number(uploadKBps) + u"K"_s, u"--summary-interval=0"_s,
              u"--console-log-level=warn"_s, u"-d"_s, dataDir, torrent};
    return start(QByteArray());
}

void ForeignSeeder::stop()
{
    // Needed for more than speed: without a process processId() is 0, and kill(0, SIGTERM) would
    // signal the test's own process group.
    if (m_process.state() == QProcess::NotRunning)
        return;
    ::kill(static_cast<pid_t>(m_process.processId()), SIGTERM);
    // Five seconds to finish in an orderly way, then by force. The wait after it collects the
    // killed process.
    if (!m_process.waitForFinished(5000))
        m_process.kill();
    m_process.waitForFinished(5000);
}

// Repeats the last command line but returns without waiting until the seeder is ready. The output
// is cleared so that an old "Seeding" is not taken for a new one.
void ForeignSeeder::relaunch()
{
    stop();
    m_output.clear();
    if (m_prepare())
        m_process.start(m_program, m_args);
}

// Ends the seeder with no chance to say goodbye to its peers, unlike stop().
void ForeignSeeder::kill()
{
    m_process.kill();
    m_process.waitForFinished(5000);
}

bool ForeignSeeder::start(const QByteArray &readyText)
{
    m_ready = readyText;
    m_output.clear();
    if (!m_prepare())
        return false;
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.start(m_program, m_args);
    QDeadlineTimer deadline(30000);
    // Gives up early if the program exits or was never found. A timeout does not end the process;
    // stop() does that.
    while (!deadline.hasExpired() && m_process.state() != QProcess::NotRunning) {
        // Paces the loop, and reading each time keeps the pipe from filling up and blocking the
        // seeder.
        m_process.waitForReadyRead(100);
        m_output += m_process.readAll();
        // The port is tried only once the ready text has appeared; with an empty text, as for
        // aria2, the open port alone decides.
        if ((readyText.isEmpty() || m_output.contains(readyText)) && Accepts(m_port))
            return true;
    }
    return false;
}
