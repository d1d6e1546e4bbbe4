// SPDX-License-Identifier: GPL-3.0-or-later
// Torrents as users really have them play through the real program and its own service,
// with no configured peer and no DHT: each finds its data only through what it carries. A
// private .torrent whose one source is its tracker (seeded by aria2c); a magnet link naming
// its tracker (seeded by transmission); tarnview-seed's own magnet link with the seeder's
// address in x.pe; and a magnet link whose only source is a web seed (ws=, a plain web
// server holding the file), with no peer at all.
#include "seeders.h"
#include "servicefixture.h"
#include "support/devtools.h"
#include "support/programrun.h"
#include "support/rangefileserver.h"
#include "support/tryheld.h"
#include "tracker.h"

#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>

#include <QDir>
#include <QFileInfo>
#include <QJsonObject>
#include <QTest>
#include <QUrl>

namespace lt = libtorrent;
using namespace tarnview::testing;

namespace {

const QString kPrefix = QStringLiteral(u"我正在使用播放特权观看：");
const QString kClock = QStringLiteral("(function(){var v=document.querySelector('video');"
                                      "return v ? v.currentTime : -1;})()");

struct MadeTorrent {
    QString file;
    QString hash; // upper-case v1 hex
};

// A v1 torrent of one file, written beside it as <file>.torrent, that names only
// `tracker` (when given) and `webSeed` (when given) as its sources.
MadeTorrent MakeTorrent(const QString &file, bool isPrivate, const QString &tracker, const QString &webSeed = {})
{
    lt::file_storage files;
    lt::add_files(files, file.toStdString());
    lt::create_torrent t(files, 64 * 1024, lt::create_torrent::v1_only);
    if (!tracker.isEmpty())
        t.add_tracker(tracker.toStdString());
    if (!webSeed.isEmpty())
        t.add_url_seed(webSeed.toStdString());
    t.set_priv(isPrivate);
    lt::error_code ec;
    lt::set_piece_hashes(t, QFileInfo(file).absolutePath().toStdString(), ec);
    if (ec)
        return {};
    std::vector<char> bytes;
    lt::bencode(std::back_inserter(bytes), t.generate());
    MadeTorrent made{file + QStringLiteral(".torrent"), {}};
    if (!WriteFileIn(made.file, QByteArray(bytes.data(), qsizetype(bytes.size()))))
        return {};
    made.hash = QString::fromLatin1(TorrentInfoHash(made.file));
    return made;
}

QString Escaped(const QString &text)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

} // namespace

class TestEndToEndSources : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_media;
    QString m_clip;

    // A run of the program whose service knows no peer and has no DHT: whatever it plays,
    // it found through the torrent's own sources.
    static void prepare(ProgramRun &run)
    {
        QVERIFY(run.createHistory());
        run.extraEnvironment.insert(QStringLiteral("TARNVIEW_SERVICE_PEERS"), QString());
        run.extraEnvironment.insert(QStringLiteral("TARNVIEW_SERVICE_TRACKERS"), QString());
        run.extraEnvironment.insert(QStringLiteral("TARNVIEW_SERVICE_DHT"), QStringLiteral("0"));
        run.extraEnvironment.insert(QStringLiteral("TARNVIEW_SERVICE_UTP"), QStringLiteral("0"));
        run.extraEnvironment.insert(QStringLiteral("TARNVIEW_SERVICE_METADATA_WAIT"), QStringLiteral("30"));
    }

    // A copy of the clip under `name`, in a folder of its own.
    QString clipNamed(const QString &name)
    {
        const QString folder = m_media.filePath(QFileInfo(name).completeBaseName());
        QDir().mkpath(folder);
        const QString path = folder + u'/' + name;
        return QFile::copy(m_clip, path) ? path : QString();
    }

    // Waits for the player page of `value`, checks that its video plays (the clock
    // advances) and that the window caption names `fileName`.
    static void expectPlaying(ProgramRun &run, QProcess *program, const QString &value, const QString &fileName)
    {
        DevTools devtools(run.debugPort);
        const QString ending = QStringLiteral("&url=") + value;
        const auto find = [&] { return devtools.pageEndingWith(ending); };
        const auto seen = [&] {
            return QStringLiteral("expected ...%1\npages: %2\nwindows: %3\n%4")
                .arg(ending, devtools.pageUrls().join(u' '), ProgramRun::windowTitles(program->processId()).join(u'|'),
                     run.log());
        };
        // Each wait is kept once it held: while the program swaps one page for the next the
        // page list can miss the player for a moment (tryheld.h).
        TRY_HELD2_WITH_TIMEOUT(!find().isEmpty(), qPrintable(seen()), 60000);
        // Metadata may still be on its way: the page reloads itself into the player.
        double first = 0;
        TRY_HELD2_WITH_TIMEOUT((first = devtools.evaluate(find(), kClock).toDouble()) > 0.5,
                               qPrintable(devtools.evaluate(find(), QStringLiteral("document.body.innerText"))
                                              .toString() + u'\n' + run.log()),
                               60000);
        // Generous: on two busy cores the page's renderer competes with the other tests.
        TRY_HELD2_WITH_TIMEOUT(devtools.evaluate(find(), kClock).toDouble() > first + 0.5,
                               qPrintable(devtools.videoState(find())), 30000);
        QString title;
        TRY_HELD2_WITH_TIMEOUT((title = devtools.evaluate(find(), QStringLiteral("document.title")).toString())
                                   == kPrefix + fileName,
                               qPrintable(title), 15000);
        QVERIFY2(ProgramRun::waitForTitle(program->processId(), fileName, 15000),
                 qPrintable(ProgramRun::windowTitles(program->processId()).join(u'|')));
    }

    // Starts the program and plays `magnet` as a user pasting it would.
    static QProcess *playMagnet(ProgramRun &run, const QString &magnet)
    {
        QProcess *program = run.start();
        if (!ProgramRun::waitForTitle(program->processId(), QStringLiteral("Tarnview V2.3"), 60000))
            return nullptr;
        return run.typeAndPlay(magnet) ? program : nullptr;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_media.isValid());
        m_clip = m_media.filePath(QStringLiteral("clip.mp4"));
        QVERIFY(makeClip(m_clip, 20));
    }

    // Private torrents (no DHT, no peer exchange by their own rule) whose only source is the
    // tracker they name: one opened from the command line, one handed over by a second start.
    void privateTorrentFromItsTracker()
    {
        TestTracker tracker;
        QVERIFY(tracker.start());
        const QString name = QStringLiteral("private-clip.mp4");
        const QString file = clipNamed(name);
        QVERIFY(!file.isEmpty());
        const MadeTorrent torrent = MakeTorrent(file, true, tracker.announceUrl());
        QVERIFY(!torrent.hash.isEmpty());
        ForeignSeeder seeder;
        QVERIFY2(seeder.startAria2(torrent.file, QFileInfo(file).absolutePath(), int(reservePort()), 0,
                                   ForeignSeeder::Check::Verified),
                 seeder.output().constData());
        QTRY_VERIFY_WITH_TIMEOUT(tracker.clients(torrent.hash.toLatin1()) == 1, 30000);

        ProgramRun run;
        prepare(run);
        QProcess *program = run.start({torrent.file});
        expectPlaying(run, program, QStringLiteral("bt://") + torrent.hash + QStringLiteral("/0"), name);
        if (QTest::currentTestFailed())
            return;
        // The service found the seeder where the torrent said.
        QVERIFY(tracker.clients(torrent.hash.toLatin1()) == 2);

        // Another one opened while the program runs: the second start hands it over to the
        // running copy, and the torrent itself to the service.
        const QString otherName = QStringLiteral("handed-clip.mp4");
        const QString otherFile = clipNamed(otherName);
        QVERIFY(!otherFile.isEmpty());
        const MadeTorrent other = MakeTorrent(otherFile, true, tracker.announceUrl());
        QVERIFY(!other.hash.isEmpty());
        ForeignSeeder otherSeeder;
        QVERIFY2(otherSeeder.startAria2(other.file, QFileInfo(otherFile).absolutePath(), int(reservePort()), 0,
                                        ForeignSeeder::Check::Verified),
                 otherSeeder.output().constData());
        QTRY_VERIFY_WITH_TIMEOUT(tracker.clients(other.hash.toLatin1()) == 1, 30000);
        QProcess *second = run.start({other.file});
        QVERIFY(hasEnded(second, 15000));
        QCOMPARE(second->exitCode(), 0);
        expectPlaying(run, program, QStringLiteral("bt://") + other.hash + QStringLiteral("/0"), otherName);
    }

    // A magnet link naming its tracker (tr=), the seeder known to nobody else.
    void magnetFromItsTracker()
    {
        TestTracker tracker;
        QVERIFY(tracker.start());
        const QString name = QStringLiteral("tracked-clip.mp4");
        const QString file = clipNamed(name);
        QVERIFY(!file.isEmpty());
        const MadeTorrent torrent = MakeTorrent(file, false, tracker.announceUrl());
        QVERIFY(!torrent.hash.isEmpty());
        ForeignSeeder seeder;
        QVERIFY2(seeder.startTransmission(torrent.file, QFileInfo(file).absolutePath(), int(reservePort())),
                 seeder.output().constData());
        QTRY_VERIFY_WITH_TIMEOUT(tracker.clients(torrent.hash.toLatin1()) == 1, 30000);

        ProgramRun run;
        prepare(run);
        const QString magnet = QStringLiteral("magnet:?xt=urn:btih:") + torrent.hash.toLower() + QStringLiteral("&dn=")
            + Escaped(name) + QStringLiteral("&tr=") + Escaped(tracker.announceUrl());
        QProcess *program = playMagnet(run, magnet);
        QVERIFY2(program, qPrintable(run.log()));
        expectPlaying(run, program, QStringLiteral("bt://") + torrent.hash + QStringLiteral("/0"), name);
        QVERIFY(tracker.clients(torrent.hash.toLatin1()) == 2);
    }

    // tarnview-seed's own magnet link, which names the seeder's address (x.pe=).
    void magnetFromItsPeerAddress()
    {
        const QString name = QStringLiteral("peer-clip.mp4");
        const QString file = clipNamed(name);
        QVERIFY(!file.isEmpty());
        SeedingProcess seed;
        QVERIFY2(seed.start({file}), seed.output.constData());
        QCOMPARE(seed.magnets.size(), 1);
        const QString magnet = seed.magnets.first();
        QVERIFY2(magnet.contains(QStringLiteral("&x.pe=127.0.0.1:%1").arg(seed.port)), qPrintable(magnet));

        ProgramRun run;
        prepare(run);
        QProcess *program = playMagnet(run, magnet);
        QVERIFY2(program, qPrintable(run.log()));
        expectPlaying(run, program, QStringLiteral("bt://") + seed.hashes.first() + QStringLiteral("/0"), name);
    }

    // A magnet link whose one source is a web seed (ws=): a plain web server holding the
    // file, and no peer anywhere. The service knows the torrent's files (its .torrent is in
    // its folder, naming no source), so the link is all it needs for the data.
    void magnetFromItsWebSeed()
    {
        const QString name = QStringLiteral("webseed-clip.mp4");
        const QString file = clipNamed(name);
        QVERIFY(!file.isEmpty());
        const MadeTorrent torrent = MakeTorrent(file, false, QString());
        QVERIFY(!torrent.hash.isEmpty());
        RangeFileServer web(QFileInfo(file).absolutePath());
        QVERIFY(web.isListening());

        ProgramRun run;
        prepare(run);
        QVERIFY(QDir().mkpath(run.path(QStringLiteral("service/torrents"))));
        QVERIFY(QFile::copy(torrent.file, run.path(QStringLiteral("service/torrents/known.torrent"))));
        const QString magnet = QStringLiteral("magnet:?xt=urn:btih:") + torrent.hash.toLower() + QStringLiteral("&dn=")
            + Escaped(name) + QStringLiteral("&ws=") + Escaped(web.url(name));
        QProcess *program = playMagnet(run, magnet);
        QVERIFY2(program, qPrintable(run.log()));
        expectPlaying(run, program, QStringLiteral("bt://") + torrent.hash + QStringLiteral("/0"), name);
        QVERIFY(web.requests > 0);
    }
};

QTEST_GUILESS_MAIN(TestEndToEndSources)
#include "tst_e2e_sources.moc"
