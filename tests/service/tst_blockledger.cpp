// SPDX-License-Identifier: GPL-3.0-or-later
// Who is found guilty of a failed piece, from the blocks each peer sent: the sole sender of a
// failed piece; the senders of an earlier failed round whose blocks differ from the copies
// that passed; never a peer whose blocks were the same, nor one whose differing copy came
// after the one that was kept. And which later connections are the convicted peer's: the same
// peer id from another port, or its address while no other known peer has it.
#include "blockledger.h"
#include "peerwatch.h"

#include <libtorrent/address.hpp>

#include <QTest>

#include <algorithm>

using namespace Qt::StringLiterals;
namespace lt = libtorrent;

namespace {

lt::tcp::endpoint Peer(char name) { return {lt::address_v4::loopback(), static_cast<unsigned short>(name)}; }

lt::sha1_hash Digest(char content)
{
    lt::sha1_hash h;
    h[0] = static_cast<std::uint8_t>(content);
    return h;
}

} // namespace

class TestBlockLedger : public QObject {
    Q_OBJECT

private slots:
    void guilty_data();
    void guilty();
    void guiltyConnection_data();
    void guiltyConnection();
};

void TestBlockLedger::guilty_data()
{
    // Events: "r <piece> <offset> <peer> <content>" a block came; "f <piece>" it failed its
    // check; "p <piece>" it passed. Good content is 'g', bad 'x'.
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<QString>("guilty"); // the peers found guilty, in order
    QTest::newRow("sole sender of a failed piece") << QStringList{u"r 0 0 A x"_s, u"r 0 1 A g"_s, u"f 0"_s} << u"A"_s;
    QTest::newRow("a failed piece shared: nobody yet")
        << QStringList{u"r 0 0 A g"_s, u"r 0 1 B x"_s, u"f 0"_s} << QString();
    QTest::newRow("the sender whose block differs from the one that passed")
        << QStringList{u"r 0 0 A g"_s, u"r 0 1 B x"_s, u"f 0"_s, u"r 0 0 A g"_s, u"r 0 1 C g"_s, u"p 0"_s} << u"B"_s;
    QTest::newRow("the same blocks again: nobody")
        << QStringList{u"r 0 0 A g"_s, u"r 0 1 B g"_s, u"f 0"_s, u"r 0 0 B g"_s, u"r 0 1 A g"_s, u"p 0"_s} << QString();
    QTest::newRow("a differing copy after the one kept convicts nobody")
        << QStringList{u"r 0 0 A g"_s, u"r 0 1 B x"_s, u"f 0"_s, u"r 0 0 A g"_s, u"r 0 1 C g"_s, u"r 0 1 D x"_s,
                       u"p 0"_s}
        << u"B"_s;
    QTest::newRow("two failed rounds, the same peer guilty once")
        << QStringList{u"r 0 0 A g"_s, u"r 0 1 B x"_s, u"f 0"_s, u"r 0 0 C g"_s, u"r 0 1 B x"_s, u"f 0"_s,
                       u"r 0 0 C g"_s, u"r 0 1 A g"_s, u"p 0"_s}
        << u"B"_s;
    QTest::newRow("pieces apart: a pass judges only its own piece")
        << QStringList{u"r 0 0 A g"_s, u"r 0 1 B x"_s, u"f 0"_s, u"r 1 0 B g"_s, u"r 1 1 A g"_s, u"p 1"_s} << QString();
    QTest::newRow("a block not sent again is not judged")
        << QStringList{u"r 0 0 A x"_s, u"r 0 1 B g"_s, u"f 0"_s, u"r 0 1 C g"_s, u"p 0"_s} << QString();
}

void TestBlockLedger::guilty()
{
    QFETCH(QStringList, events);
    QFETCH(QString, guilty);
    tnsvc::BlockLedger ledger;
    QString found;
    for (const QString &event : events) {
        const QStringList f = event.split(u' ');
        const int piece = f.value(1).toInt();
        if (f[0] == u"r"_s) {
            ledger.Received(piece, f[2].toInt() * 16384, Peer(f[3][0].toLatin1()), Digest(f[4][0].toLatin1()));
        } else if (f[0] == u"f"_s) {
            ledger.Failed(piece);
        } else {
            for (const lt::tcp::endpoint &ep : ledger.Passed(piece))
                found += QChar(ep.port());
        }
    }
    for (char name : {'A', 'B', 'C', 'D'}) {
        // A sole sender is found at the failure itself.
        if (ledger.IsGuilty(Peer(name)) && !found.contains(QLatin1Char(name)))
            found += QLatin1Char(name);
    }
    QCOMPARE(found, guilty);
}

void TestBlockLedger::guiltyConnection_data()
{
    // The peer 10.0.0.1:6881 with id "bad" sent a failed piece alone. `known`: other peers the
    // book remembers ("address:port", comma-separated). A connection is given by its
    // address, port and peer id.
    QTest::addColumn<QString>("known");
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("port");
    QTest::addColumn<QByteArray>("id");
    QTest::addColumn<bool>("guilty");
    QTest::newRow("its own endpoint") << QString() << u"10.0.0.1"_s << 6881 << QByteArray("other") << true;
    QTest::newRow("its id, calling in from a passing port of a shared address")
        << u"10.0.0.1:7000"_s << u"10.0.0.1"_s << 50123 << QByteArray("bad") << true;
    QTest::newRow("its address alone, another port and id") << QString() << u"10.0.0.1"_s << 50123 << QByteArray("new") << true;
    QTest::newRow("its address shared with an honest peer")
        << u"10.0.0.1:7000"_s << u"10.0.0.1"_s << 7000 << QByteArray("honest") << false;
    QTest::newRow("a passing port of a shared address")
        << u"10.0.0.1:7000"_s << u"10.0.0.1"_s << 50123 << QByteArray("honest") << false;
    QTest::newRow("another address") << QString() << u"10.0.0.3"_s << 6881 << QByteArray("other") << false;
}

void TestBlockLedger::guiltyConnection()
{
    QFETCH(QString, known);
    QFETCH(QString, address);
    QFETCH(int, port);
    QFETCH(QByteArray, id);
    QFETCH(bool, guilty);
    auto peerId = [](const QByteArray &name) {
        lt::peer_id pid;
        std::copy_n(name.constData(), std::min<qsizetype>(name.size(), 20), pid.begin());
        return pid;
    };
    const lt::tcp::endpoint bad(lt::make_address_v4("10.0.0.1"), 6881);
    tnsvc::PeerBook book;
    book.Remember(bad);
    for (const QString &text : known.split(u',', Qt::SkipEmptyParts)) {
        const QStringList parts = text.split(u':');
        book.Remember({lt::make_address_v4(parts[0].toStdString()), static_cast<unsigned short>(parts[1].toInt())});
    }
    book.BlockReceived(0, 0, bad, Digest('x'));
    book.PieceFailed(0);
    QVERIFY(book.IsGuiltyConnection(bad, peerId("bad")));
    book.RememberGuiltyId(peerId("bad"));
    const lt::tcp::endpoint connection(lt::make_address_v4(address.toStdString()), static_cast<unsigned short>(port));
    QCOMPARE(book.IsGuiltyConnection(connection, peerId(id)), guilty);
}

QTEST_GUILESS_MAIN(TestBlockLedger)
#include "tst_blockledger.moc"
