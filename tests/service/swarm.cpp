// SPDX-License-Identifier: GPL-3.0-or-later
#include "swarm.h"

#include "support/ports.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <libtorrent/torrent_info.hpp>

#include <cmath>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// `to` as a second name of `from` (no bytes copied), or a copy where links cannot be made.
bool LinkOrCopy(const QString &from, const QString &to)
{
    QDir().mkpath(QFileInfo(to).path());
    // Neither link() nor QFile::copy() replaces an existing file, so one left from an earlier run
    // has to go first.
    QFile::remove(to);
    // A hard link fails across file systems, for one; then the bytes are copied. Linked names
    // share their content, so changing one in place would change the file for every peer linked to
    // it.
    return ::link(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0 || QFile::copy(from, to);
}

// A copy of `from` whose every piece has 64 bytes turned over.
bool CorruptCopy(const QString &from, const QString &to, qint64 pieceLength)
{
    QDir().mkpath(QFileInfo(to).path());
    QFile in(from);
    QFile out(to);
    if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly))
        return false;
    while (!in.atEnd()) {
        // Reading one piece at a time puts the damage at the same offset in each. pieceLength must
        // be above zero, or the loop would make no progress; start() makes sure of it before a
        // corrupt peer's turn.
        QByteArray bytes = in.read(pieceLength);
        // Inverting bytes 64 to 127 changes each of them, so the piece's hash no longer fits. A
        // last piece of 128 bytes or fewer is copied unchanged.
        if (bytes.size() > 128) {
            for (qsizetype i = 64; i < 128; ++i)
                bytes[i] = static_cast<char>(~bytes[i]);
        }
        if (out.write(bytes) != bytes.size())
            return false;
    }
    return true;
}

// Gives 0 for a torrent that cannot be read, which start() treats as a failure.
qint64 PieceLength(const QString &torrent)
{
    libtorrent::error_code ec;
    const libtorrent::torrent_info ti(torrent.toStdString(), ec);
    return ec ? 0 : ti.piece_length();
}

const char *Name(Swarm::Kind kind)
{
    switch (kind) {
    case Swarm::Kind::Libtorrent:
        return "tarnview-seed";
    case Swarm::Kind::Aria2:
        return "aria2c";
    case Swarm::Kind::Transmission:
        return "transmission-cli";
    case Swarm::Kind::Corrupt:
        return "aria2c (corrupt pieces)";
    }
    return "";
}

} // namespace

QList<Swarm::Peer> Swarm::Mix(int count, int lowKBps, int highKBps)
{
    static constexpr Kind kTurns[] = {Kind::Libtorrent, Kind::Aria2, Kind::Transmission};
    QList<Peer> peers;
    for (int i = 0; i < count; ++i) {
        // Runs from 0 for the first peer to 1 for the last; a single peer gets the high cap.
        const double share = count > 1 ? static_cast<double>(i) / (count - 1) : 1.0;
        // Equal steps of share multiply the cap by an equal factor: Mix(4, 100, 800) gives 100,
        // 200, 400 and 800. lowKBps must be above zero, as it is a divisor.
        const int cap = static_cast<int>(std::lround(lowKBps * std::pow(static_cast<double>(highKBps) / lowKBps, share)));
        peers.append({kTurns[i % 3], cap});
    }
    // The first peer makes the torrent; the second slowest sends bad pieces.
    if (count > 2)
        peers[1].kind = Kind::Corrupt;
    return peers;
}

// Peers start in order because the first writes the torrent that the others load and supplies the
// piece length a corrupt copy needs. After a failure the peers already up keep running until
// stop() or the destructor.
bool Swarm::start(const QString &file, const QString &workDir, const QList<Peer> &peers)
{
    stop();
    m_members.clear();
    if (peers.isEmpty() || peers.first().kind != Kind::Libtorrent) {
        m_why = u"the first peer makes the torrent: it must be a tarnview-seed"_s;
        return false;
    }
    // Each port is fixed here for the life of the member, so addresses() stays valid while peers
    // leave and come back.
    for (const Peer &p : peers)
        m_members.push_back({p, nullptr, nullptr, tarnview::testing::reservePort()});
    const QString name = QFileInfo(file).fileName();
    m_torrent = workDir + u"/"_s + name + u".torrent"_s;
    qint64 pieceLength = 0;
    for (std::size_t i = 0; i < m_members.size(); ++i) {
        Member &m = m_members[i];
        const QString folder = workDir + u"/peer-"_s + QString::number(i);
        const QString copy = folder + u"/"_s + name;
        // The corrupt kind cannot be first, so pieceLength has been read from the torrent by the
        // time it is used here.
        const bool copied = m.peer.kind == Kind::Corrupt ? CorruptCopy(file, copy, pieceLength) : LinkOrCopy(file, copy);
        if (!copied) {
            m_why = u"cannot put the file into "_s + folder;
            return false;
        }
        // The first peer writes the torrent into the work folder, the others into their own.
        if (!startMember(m, copy, i == 0 ? workDir : folder))
            return false;
        if (i == 0) {
            m_hash = m.seed->hashes.value(0).toLatin1();
            pieceLength = PieceLength(m_torrent);
            if (pieceLength <= 0) {
                m_why = u"cannot read "_s + m_torrent;
                return false;
            }
        }
    }
    return true;
}

// Sets one of m.seed and m.foreign, according to the kind; the other methods tell by the pointer
// which client to act on.
bool Swarm::startMember(Member &m, const QString &file, const QString &torrentOut)
{
    bool up = false;
    if (m.peer.kind == Kind::Libtorrent) {
        m.seed = std::make_unique<SeedingProcess>();
        // v1 only: transmission-cli 3.00 reads no hybrid torrent.
        up = m.seed->start({u"--out"_s, torrentOut, u"--v1"_s, u"--upload-kbps"_s, QString::number(m.peer.uploadKBps), file},
                           m.port);
        // A later tarnview-seed builds its own torrent from its link, so its hash must equal the
        // first peer's or it would be seeding into a different swarm. For the first peer m_hash is
        // not yet known.
        if (up && !m_hash.isEmpty() && m.seed->hashes.value(0).toLatin1() != m_hash) {
            m_why = u"tarnview-seed made another torrent of the same file"_s;
            return false;
        }
    } else {
        // These clients take the folder that holds the copy, not the file itself, and load the
        // first peer's torrent.
        const QString folder = QFileInfo(file).path();
        m.foreign = std::make_unique<ForeignSeeder>();
        // The other branch serves both aria2c kinds. Its check stays at the default, Unverified,
        // so a corrupt peer offers its damaged pieces instead of finding them out.
        if (m.peer.kind == Kind::Transmission)
            up = m.foreign->startTransmission(m_torrent, folder, m.port, u"-et"_s, m.peer.uploadKBps);
        else
            up = m.foreign->startAria2(m_torrent, folder, m.port, m.peer.uploadKBps);
    }
    if (!up)
        m_why = QString::fromLatin1(Name(m.peer.kind)) + u" did not start on port "_s + QString::number(m.port) + u": "_s
            + QString::fromUtf8(m.seed ? m.seed->output : m.foreign->output());
    return up;
}

// Members stay in the list with their ports, so describe() and addresses() still work afterwards.
void Swarm::stop()
{
    for (Member &m : m_members) {
        if (m.seed)
            m.seed->stop();
        if (m.foreign)
            m.foreign->stop();
    }
}

QString Swarm::addresses() const
{
    QStringList out;
    for (const Member &m : m_members)
        out << u"127.0.0.1:"_s + QString::number(m.port);
    return out.join(u',');
}

QString Swarm::describe(int i) const
{
    const Member &m = m_members[static_cast<std::size_t>(i)];
    return u"%1 on port %2, %3"_s.arg(QString::fromLatin1(Name(m.peer.kind)))
        .arg(m.port)
        .arg(m.peer.uploadKBps > 0 ? u"%1 KiB/s"_s.arg(m.peer.uploadKBps) : u"no cap"_s);
}

// Takes an index from 0 to size() - 1, unchecked, as do the other methods with an index. The
// member keeps its port and files for comeBack().
void Swarm::leave(int i)
{
    Member &m = m_members[static_cast<std::size_t>(i)];
    if (m.seed)
        m.seed->kill();
    if (m.foreign)
        m.foreign->kill();
}

void Swarm::comeBack(int i)
{
    Member &m = m_members[static_cast<std::size_t>(i)];
    if (m.seed)
        m.seed->relaunch();
    if (m.foreign)
        m.foreign->relaunch();
}

// Tells whether the process runs, which after comeBack() can be true before the peer accepts
// connections. The member must have been started once, as one of the two pointers is used.
bool Swarm::present(int i) const
{
    const Member &m = m_members[static_cast<std::size_t>(i)];
    return m.seed ? m.seed->running() : m.foreign->running();
}

// Works through the peers one by one and gives up at the first that fails, leaving those after it
// as they were. Other kinds keep running.
bool Swarm::restartTransmission()
{
    for (Member &m : m_members) {
        if (m.peer.kind != Kind::Transmission)
            continue;
        m.foreign->stop();
        if (!m.foreign->restart()) {
            m_why = u"transmission-cli did not start again: "_s + QString::fromUtf8(m.foreign->output());
            return false;
        }
    }
    return true;
}
