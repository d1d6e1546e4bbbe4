// SPDX-License-Identifier: GPL-3.0-or-later
// The one cache of converted segments over all sessions: which segments go when room is
// needed (behind a player first, the furthest behind first, then the furthest ahead of
// their player, never those around a player), when a converter must wait, and that what it
// counts is what is on disk.
#include "mediacache.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace tnsvc;
using namespace Qt::StringLiterals;

namespace {

constexpr std::int64_t kSegment = 100; // bytes of each segment file below

} // namespace

class TestMediaCache : public QObject {
    Q_OBJECT

private slots:
    void choosesTheLeastUseful_data();
    void choosesTheLeastUseful();
};

void TestMediaCache::choosesTheLeastUseful_data()
{
    QTest::addColumn<int>("cap"); // in segments; 0: no limit
    QTest::addColumn<bool>("aRemakeable");
    QTest::addColumn<QList<int>>("aPlayers"); // A's session may be watched by several
    QTest::addColumn<QList<int>>("aSegments");
    QTest::addColumn<int>("bPlayer");
    QTest::addColumn<QList<int>>("bSegments");
    // What B's converter does: "put" segment `index`, "write" a segment's worth not yet
    // whole, "may" it go on with segment `index`.
    QTest::addColumn<QString>("action");
    QTest::addColumn<int>("index");
    QTest::addColumn<bool>("may");
    QTest::addColumn<QList<int>>("aLeft");
    QTest::addColumn<QList<int>>("bLeft");

    using L = QList<int>;
    QTest::newRow("behind a player, the furthest behind first")
        << 7 << true << L{5} << L{1, 2, 4, 5, 6} << 0 << L{0, 1} << u"put"_s << 2 << true << L{2, 4, 5, 6} << L{0, 1, 2};
    QTest::newRow("then the furthest ahead, of any session")
        << 8 << true << L{0} << L{0, 1, 2, 3, 4, 5} << 0 << L{0, 1} << u"put"_s << 2 << true << L{0, 1, 2, 3, 4}
        << L{0, 1, 2};
    QTest::newRow("nothing around a player, the new one goes itself")
        << 6 << true << L{3} << L{2, 3, 4} << 0 << L{0, 1, 2} << u"put"_s << 3 << true << L{2, 3, 4} << L{0, 1, 2};
    QTest::newRow("a stream made once keeps what lies ahead")
        << 8 << false << L{0} << L{0, 1, 2, 3, 4, 5} << 0 << L{0, 1} << u"put"_s << 2 << true << L{0, 1, 2, 3, 4, 5}
        << L{0, 1};
    QTest::newRow("what a converter writes counts")
        << 8 << true << L{0} << L{0, 1, 2, 3, 4, 5} << 0 << L{0, 1} << u"write"_s << 2 << true << L{0, 1, 2, 3, 4}
        << L{0, 1};
    QTest::newRow("room made from a less useful one")
        << 8 << true << L{0} << L{0, 1, 2, 3, 4, 5} << 0 << L{0, 1} << u"may"_s << 2 << true << L{0, 1, 2, 3, 4}
        << L{0, 1};
    QTest::newRow("room made from one behind the other player")
        << 8 << true << L{6} << L{0, 1, 5, 6, 7} << 0 << L{0, 1, 2} << u"may"_s << 3 << true << L{1, 5, 6, 7}
        << L{0, 1, 2};
    QTest::newRow("waits when only more useful ones are left")
        << 8 << true << L{0} << L{0, 1, 2, 3} << 0 << L{0, 1, 2, 3} << u"may"_s << 4 << false << L{0, 1, 2, 3}
        << L{0, 1, 2, 3};
    QTest::newRow("behind a player before far ahead")
        << 9 << true << L{5} << L{2, 4, 5, 6, 13} << 0 << L{0, 1, 2, 3} << u"may"_s << 4 << true << L{4, 5, 6, 13}
        << L{0, 1, 2, 3};
    QTest::newRow("two players of one session: what is around either stays")
        << 7 << true << L{2, 9} << L{2, 3, 5, 9, 10} << 0 << L{0, 1} << u"put"_s << 2 << true << L{2, 3, 9, 10}
        << L{0, 1, 2};
    QTest::newRow("no limit")
        << 0 << true << L{0} << L{0, 1, 2, 3, 4, 5} << 0 << L{0, 1, 2, 3, 4, 5} << u"may"_s << 6 << true
        << L{0, 1, 2, 3, 4, 5} << L{0, 1, 2, 3, 4, 5};
}

void TestMediaCache::choosesTheLeastUseful()
{
    QFETCH(int, cap);
    QFETCH(bool, aRemakeable);
    QFETCH(QList<int>, aPlayers);
    QFETCH(QList<int>, aSegments);
    QFETCH(int, bPlayer);
    QFETCH(QList<int>, bSegments);
    QFETCH(QString, action);
    QFETCH(int, index);
    QFETCH(bool, may);
    QFETCH(QList<int>, aLeft);
    QFETCH(QList<int>, bLeft);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    MediaCache cache(cap * kSegment);
    const int a = cache.Join(1, aRemakeable);
    const int b = cache.Join(1);
    cache.SetPlayers(a, std::vector<int>(aPlayers.begin(), aPlayers.end()));
    cache.SetPlayer(b, bPlayer);
    const auto put = [&](int member, const QString &name, int i) {
        const QString path = dir.path() + u'/' + name + QString::number(i);
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(kSegment, 'x'));
        f.close();
        cache.Put(member, i, 0, path.toStdString(), 1, kSegment);
    };
    for (const int i : aSegments)
        put(a, u"a"_s, i);
    for (const int i : bSegments)
        put(b, u"b"_s, i);
    QCOMPARE(cache.Bytes(), (aSegments.size() + bSegments.size()) * kSegment);

    std::int64_t writing = 0;
    if (action == u"put"_s) {
        put(b, u"b"_s, index);
    } else if (action == u"write"_s) {
        writing = kSegment;
        cache.SetWriting(b, index, writing);
    } else {
        QCOMPARE(cache.MayWrite(b, index), may);
    }

    // What the cache keeps is what is on disk, and what it counts.
    const auto left = [&](int member, const QString &name) {
        QList<int> kept;
        for (int i = 0; i < 20; ++i) {
            const bool here = cache.MadeBy(member, i, 0) != 0;
            if (here != QFile::exists(dir.path() + u'/' + name + QString::number(i)))
                return QList<int>{-1 - i};
            if (here)
                kept << i;
        }
        return kept;
    };
    QCOMPARE(left(a, u"a"_s), aLeft);
    QCOMPARE(left(b, u"b"_s), bLeft);
    QCOMPARE(cache.Count(a, 0), aLeft.size());
    QCOMPARE(cache.Bytes(), (aLeft.size() + bLeft.size()) * kSegment + writing);
    if (cap > 0)
        QVERIFY(cache.Bytes() <= cap * kSegment);

    // A session that leaves no longer counts.
    cache.Leave(a);
    QCOMPARE(cache.Bytes(), bLeft.size() * kSegment + writing);
}

QTEST_GUILESS_MAIN(TestMediaCache)
#include "tst_mediacache.moc"
