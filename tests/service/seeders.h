// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>

// Runs a tool to its end; true when it exited with status 0 in time.
bool RunTool(const QString &program, const QStringList &args, int timeoutMs = 60000);

// The v1 info-hash of a .torrent file, upper-case hex; empty when it cannot be read.
QByteArray TorrentInfoHash(const QString &torrentFile);

// Writes a file, making its folder first.
bool WriteFileIn(const QString &path, const QByteArray &bytes);

// One BitTorrent client of another maker, seeding a torrent from a folder on 127.0.0.1:port,
// with its DHT, local discovery and peer exchange off.
class ForeignSeeder {
public:
    ~ForeignSeeder() { stop(); }

    // transmission-cli, TCP only; `encryption` is one of its -et/-ep/-er switches.
    // `uploadKBps` 0 means no cap.
    bool startTransmission(const QString &torrent, const QString &dataDir, int port,
                           const QString &encryption = QStringLiteral("-et"), int uploadKBps = 0);
    // aria2c. Unverified, it seeds the folder's bytes as they are (a corrupted piece too);
    // verified, it checks them first and offers only the pieces that pass.
    enum class Check { Unverified, Verified };
    bool startAria2(const QString &torrent, const QString &dataDir, int port, int uploadKBps = 0,
                    Check check = Check::Unverified);

    // Starts the same client again on the same address.
    bool restart() { return start(m_ready); }
    // The same, without waiting until it seeds.
    void relaunch();
    // SIGTERM, then SIGKILL when it lingers.
    void stop();
    // Gone at once, as a crash or a lost network would leave it.
    void kill();
    bool running() const { return m_process.state() != QProcess::NotRunning; }

    int port() const { return m_port; }
    QByteArray output() const { return m_output; }

private:
    bool start(const QByteArray &readyText);

    QProcess m_process;
    std::function<bool()> m_prepare; // run before every start
    QString m_program;
    QStringList m_args;
    QByteArray m_ready;
    QByteArray m_output;
    int m_port = 0;
};
