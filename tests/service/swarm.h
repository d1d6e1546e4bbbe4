// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "seeders.h"
#include "servicefixture.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>
#include <vector>

// Seeders of one file on 127.0.0.1, each on an address of its own with its own upload cap: a
// mix of libtorrent (tarnview-seed), aria2c and transmission-cli, and aria2c peers whose copy
// has corrupted pieces, which they send as they are. Peers can leave and come back on the
// same address, as peers of a real swarm do.
class Swarm {
public:
    enum class Kind { Libtorrent, Aria2, Transmission, Corrupt };
    struct Peer {
        Kind kind;
        int uploadKBps; // 0: no cap
    };

    // `count` peers whose caps rise evenly on a log scale from `lowKBps` to `highKBps`, the
    // makers taking turns, and one of them (a slow one) corrupt.
    static QList<Peer> Mix(int count, int lowKBps, int highKBps);

    ~Swarm() { stop(); }

    // Makes the torrent of `file` (with tarnview-seed, into `workDir`) and starts `peers`,
    // each seeding a link to the file (a copy with every piece corrupted for a corrupt peer:
    // the first piece it sends gets it banned) from a folder of its own below `workDir`. False with why() when one does
    // not start.
    bool start(const QString &file, const QString &workDir, const QList<Peer> &peers);
    void stop();

    QByteArray hash() const { return m_hash; }
    QString torrentFile() const { return m_torrent; }
    // "127.0.0.1:port,..." of every peer, for TARNVIEW_SERVICE_PEERS.
    QString addresses() const;
    int size() const { return static_cast<int>(m_members.size()); }
    Kind kind(int i) const { return m_members[static_cast<std::size_t>(i)].peer.kind; }
    QString describe(int i) const;
    QString why() const { return m_why; }

    // Gone at once, as a crash or a lost network leaves it.
    void leave(int i);
    // Started again on its address; does not wait for it to be up, so that a caller with a
    // page playing is never held up.
    void comeBack(int i);
    bool present(int i) const;
    // Every transmission-cli peer started afresh, waiting until each seeds again: it refuses
    // a second session from an address that once finished the torrent, so a new service
    // needs new ones.
    bool restartTransmission();

private:
    struct Member {
        Peer peer;
        std::unique_ptr<SeedingProcess> seed;
        std::unique_ptr<ForeignSeeder> foreign;
        int port = 0;
    };
    bool startMember(Member &m, const QString &file, const QString &torrentOut);

    std::vector<Member> m_members;
    QByteArray m_hash;
    QString m_torrent;
    QString m_why;
};
