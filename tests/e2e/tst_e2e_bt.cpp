// SPDX-License-Identifier: GPL-3.0-or-later
// Torrents streamed through the real program and its own service, from seeders
// on 127.0.0.1: a typed hash, magnet links (hex and base-32 hash), a .torrent on
// the command line and a torrent of several files all end in a playing video,
// seeking works, and a hash nobody seeds ends in the failure message.
#include "support/devtools.h"
#include "support/mainwindowdriver.h"
#include "support/programrun.h"

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_info.hpp>

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

#include <csignal>
#include <memory>

namespace lt = libtorrent;
using namespace tarnview::testing;

namespace {

const QString kPrefix = QStringLiteral(u"我正在使用播放特权观看：");

// RFC 4648 base-32 without padding, as magnet links write a 20-byte hash.
QString base32(const QByteArray &bytes)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    QString out;
    quint32 buffer = 0;
    int bits = 0;
    for (const char c : bytes) {
        buffer = (buffer << 8) | static_cast<quint8>(c);
        bits += 8;
        while (bits >= 5) {
            out += QLatin1Char(alphabet[(buffer >> (bits - 5)) & 31]);
            bits -= 5;
        }
    }
    if (bits > 0)
        out += QLatin1Char(alphabet[(buffer << (5 - bits)) & 31]);
    return out;
}

// How an ASCII link is written after "&url=" when the program passes it on as
// a generic link: letters and digits stay, a space becomes "+", every other
// byte is %XX with upper-case digits. The browser reports the escapes of the
// unreserved marks "-._~" as the marks themselves (the same address by the URL
// rules), so they are expected plain here.
QString escapedAscii(const QString &link)
{
    QString out;
    for (const QChar c : link) {
        const ushort u = c.unicode();
        if ((u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u == '-' || u == '.'
            || u == '_' || u == '~')
            out += c;
        else if (u == ' ')
            out += u'+';
        else
            out += u'%' + QStringLiteral("%1").arg(u, 2, 16, QLatin1Char('0')).toUpper();
    }
    return out;
}

// A running tarnview-seed and what it printed for each file.
class SeedProcess {
public:
    ~SeedProcess()
    {
        if (m_process.state() != QProcess::NotRunning) {
            ::kill(static_cast<pid_t>(m_process.processId()), SIGTERM);
            if (!m_process.waitForFinished(5000))
                m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    bool start(const QString &outDir, const QStringList &files)
    {
        m_process.start(QStringLiteral(TARNVIEW_BIN_DIR "/tarnview-seed"),
                        QStringList{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--out"), outDir}
                            + files);
        static const QRegularExpression done(QStringLiteral("seeding on 127\\.0\\.0\\.1:(\\d+)\\n"));
        QDeadlineTimer deadline(60000);
        while (!deadline.hasExpired() && m_process.state() != QProcess::NotRunning) {
            m_process.waitForReadyRead(100);
            m_output += m_process.readAllStandardOutput();
            const QString text = QString::fromUtf8(m_output);
            const auto m = done.match(text);
            if (!m.hasMatch())
                continue;
            port = m.captured(1).toInt();
            static const QRegularExpression entry(
                QStringLiteral("torrent (.+)\\ninfo-hash ([0-9A-F]{40})\\nmagnet (magnet:\\?\\S+)\\n"));
            for (auto it = entry.globalMatch(text); it.hasNext();) {
                const auto e = it.next();
                torrents << e.captured(1);
                hashes << e.captured(2);
                magnets << e.captured(3);
            }
            return hashes.size() == files.size();
        }
        return false;
    }

    QString output() { return QString::fromUtf8(m_output + m_process.readAllStandardError()); }

    int port = 0;
    QStringList torrents;
    QStringList hashes; // upper case, in the order of the files
    QStringList magnets;

private:
    QProcess m_process;
    QByteArray m_output;
};

// Seeds one torrent of several files in this process, in the file order given
// (the stand-alone seeder makes only single-file torrents). It listens on
// 127.0.0.2: the service keeps one configured peer per address, so a second
// seeder on 127.0.0.1 would never be called.
class SetSeeder {
public:
    // `files`: the name of each file in the torrent's folder and the clip it holds.
    bool start(const QString &dir, const QString &folder, const QList<QPair<QString, QString>> &files, QString *why)
    {
        lt::file_storage storage;
        for (const auto &file : files) {
            const QString target = dir + u'/' + folder + u'/' + file.first;
            QDir().mkpath(dir + u'/' + folder);
            if (!QFile::copy(file.second, target)) {
                *why = QStringLiteral("cannot copy ") + file.second;
                return false;
            }
            storage.add_file((folder + u'/' + file.first).toStdString(), QFileInfo(target).size());
        }
        lt::create_torrent maker(storage, 0, lt::create_torrent::v1_only);
        lt::error_code ec;
        lt::set_piece_hashes(maker, dir.toStdString(), ec);
        if (ec) {
            *why = QString::fromStdString(ec.message());
            return false;
        }
        std::vector<char> bytes;
        lt::bencode(std::back_inserter(bytes), maker.generate());
        torrentPath = dir + u'/' + folder + QStringLiteral(".torrent");
        QFile out(torrentPath);
        if (!out.open(QIODevice::WriteOnly)
            || out.write(bytes.data(), static_cast<qint64>(bytes.size())) != static_cast<qint64>(bytes.size())) {
            *why = QStringLiteral("cannot write ") + torrentPath;
            return false;
        }
        out.close();
        auto info = std::make_shared<lt::torrent_info>(
            lt::span<char const>(bytes.data(), static_cast<std::ptrdiff_t>(bytes.size())), ec, lt::from_span);
        if (ec) {
            *why = QString::fromStdString(ec.message());
            return false;
        }
        const lt::sha1_hash v1 = info->info_hashes().v1;
        hash = QString::fromLatin1(QByteArray(v1.data(), static_cast<qsizetype>(v1.size())).toHex().toUpper());
        for (int i = 0; i < info->files().num_files(); ++i)
            order << QString::fromStdString(info->files().file_path(lt::file_index_t{i}));

        lt::settings_pack pack;
        pack.set_str(lt::settings_pack::listen_interfaces, "127.0.0.2:0");
        pack.set_bool(lt::settings_pack::enable_dht, false);
        pack.set_bool(lt::settings_pack::enable_lsd, false);
        pack.set_bool(lt::settings_pack::enable_upnp, false);
        pack.set_bool(lt::settings_pack::enable_natpmp, false);
        pack.set_bool(lt::settings_pack::enable_incoming_utp, false);
        pack.set_bool(lt::settings_pack::enable_outgoing_utp, false);
        pack.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
        pack.set_int(lt::settings_pack::alert_mask,
                     static_cast<int>(static_cast<std::uint32_t>(lt::alert_category::error | lt::alert_category::status)));
        m_session = std::make_unique<lt::session>(lt::session_params(std::move(pack)));
        QDeadlineTimer deadline(10000);
        while (port == 0 && !deadline.hasExpired()) {
            m_session->wait_for_alert(std::chrono::milliseconds(100));
            std::vector<lt::alert *> alerts;
            m_session->pop_alerts(&alerts);
            for (lt::alert *a : alerts) {
                if (auto *ok = lt::alert_cast<lt::listen_succeeded_alert>(a)) {
                    if (ok->socket_type == lt::socket_type_t::tcp)
                        port = ok->port;
                } else if (auto *bad = lt::alert_cast<lt::listen_failed_alert>(a)) {
                    *why = QString::fromStdString(bad->error.message());
                    return false;
                }
            }
        }
        if (port == 0) {
            *why = QStringLiteral("the seeding session did not listen");
            return false;
        }
        lt::add_torrent_params params;
        params.ti = info;
        params.save_path = dir.toStdString();
        params.flags |= lt::torrent_flags::seed_mode;
        params.flags &= ~lt::torrent_flags::auto_managed;
        params.flags &= ~lt::torrent_flags::paused;
        m_session->add_torrent(std::move(params), ec);
        if (ec) {
            *why = QString::fromStdString(ec.message());
            return false;
        }
        return true;
    }

    QString torrentPath;
    QString hash;        // upper case
    QStringList order;   // file paths in the torrent's order
    int port = 0;

private:
    std::unique_ptr<lt::session> m_session;
};

const QString kClock = QStringLiteral("(function(){var v=document.querySelector('video');"
                                      "return v ? v.currentTime : -1;})()");

// One line in the history of `run`, whose history file exists (its name does
// not matter here).
bool addHistoryLine(const ProgramRun &run)
{
    QProcess sqlite;
    sqlite.start(QStringLiteral("sqlite3"),
                 {run.home(QStringLiteral("Database.TN")),
                  QStringLiteral("insert into logs (name, url, timer) values ('line', '%1/Player.Asp?url=tnurl://x', "
                                 "'2024-01-01 00:00:00')")
                      .arg(run.serviceBase())});
    return sqlite.waitForFinished(5000) && sqlite.exitCode() == 0;
}

} // namespace

class TestEndToEndBt : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_media;
    SeedProcess m_seed;
    SetSeeder m_set;
    const QStringList m_singles{QStringLiteral("hash-clip.mp4"), QStringLiteral("magnet-clip.mp4"),
                                QStringLiteral("base32-clip.mp4"), QStringLiteral("opened-clip.mp4")};
    enum Single { ByHash, ByMagnet, ByBase32, Opened };

    // A program run whose service finds both seeders.
    void prepare(ProgramRun &run, int metadataWait = 20)
    {
        QVERIFY(run.createHistory());
        run.extraEnvironment.insert(QStringLiteral("TARNVIEW_SERVICE_PEERS"),
                                    QStringLiteral("127.0.0.1:%1,127.0.0.2:%2").arg(m_seed.port).arg(m_set.port));
        run.extraEnvironment.insert(QStringLiteral("TARNVIEW_SERVICE_UTP"), QStringLiteral("0"));
        run.extraEnvironment.insert(QStringLiteral("TARNVIEW_SERVICE_DHT"), QStringLiteral("0"));
        run.extraEnvironment.insert(QStringLiteral("TARNVIEW_SERVICE_METADATA_WAIT"), QString::number(metadataWait));
        // Parallel runs must not fight over the default BitTorrent port; stay on loopback.
        run.extraEnvironment.insert(QStringLiteral("TARNVIEW_SERVICE_BT_PORT"), QStringLiteral("0"));
        run.extraEnvironment.insert(QStringLiteral("TARNVIEW_SERVICE_BT_INTERFACE"), QStringLiteral("127.0.0.1"));
    }

    // Waits for the player page whose address ends in `value`, checks that its
    // video plays (the clock advances) and that the page and then the window
    // caption name `fileName`.
    static void expectPlaying(ProgramRun &run, QProcess *program, const QString &value, const QString &fileName)
    {
        DevTools devtools(run.debugPort);
        const QString ending = QStringLiteral("&url=") + value;
        const auto find = [&] {
            for (const QJsonValue &p : devtools.pages()) {
                if (p.toObject().value(QStringLiteral("url")).toString().endsWith(ending))
                    return p.toObject();
            }
            return QJsonObject();
        };
        const auto seen = [&] {
            QStringList urls;
            for (const QJsonValue &p : devtools.pages())
                urls << p.toObject().value(QStringLiteral("url")).toString();
            return QStringLiteral("expected ...%1\npages: %2\nwindows: %3\n%4")
                .arg(ending, urls.join(u' '), ProgramRun::windowTitles(program->processId()).join(u'|'), run.log());
        };
        QJsonObject page;
        QTRY_VERIFY2_WITH_TIMEOUT(!(page = find()).isEmpty(), qPrintable(seen()), 45000);
        QVERIFY2(page.value(QStringLiteral("url")).toString().contains(QStringLiteral("/Player.Asp?PidCode=")),
                 qPrintable(page.value(QStringLiteral("url")).toString()));

        // Metadata may still be on its way: the page reloads itself into the player.
        QTRY_VERIFY2_WITH_TIMEOUT(devtools.evaluate(find(), kClock).toDouble() > 0.5,
                                  qPrintable(devtools.evaluate(find(), QStringLiteral("document.body.innerText"))
                                                 .toString()),
                                  45000);
        const double first = devtools.evaluate(find(), kClock).toDouble();
        QTRY_VERIFY_WITH_TIMEOUT(devtools.evaluate(find(), kClock).toDouble() > first + 0.5, 10000);
        QCOMPARE(devtools.evaluate(find(), QStringLiteral("document.title")).toString(), kPrefix + fileName);
        QVERIFY2(ProgramRun::waitForTitle(program->processId(), fileName, 15000),
                 qPrintable(ProgramRun::windowTitles(program->processId()).join(u'|')));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_media.isValid());
        const QString clip = m_media.filePath(QStringLiteral("clip.mp4"));
        QVERIFY(makeClip(clip, 30));
        // One clip under several names: each name makes its own torrent.
        QStringList files;
        for (const QString &name : m_singles) {
            QVERIFY(QFile::copy(clip, m_media.filePath(name)));
            files << m_media.filePath(name);
        }
        QDir().mkpath(m_media.filePath(QStringLiteral("torrents")));
        QVERIFY2(m_seed.start(m_media.filePath(QStringLiteral("torrents")), files), qPrintable(m_seed.output()));

        // Three files whose first listed one is neither the largest nor the
        // first by name.
        QVERIFY(makeClip(m_media.filePath(QStringLiteral("short.mp4")), 8));
        QVERIFY(makeClip(m_media.filePath(QStringLiteral("shorter.mp4")), 4));
        QString why;
        QVERIFY2(m_set.start(m_media.filePath(QStringLiteral("set")), QStringLiteral("series"),
                             {{QStringLiteral("trailer.mp4"), m_media.filePath(QStringLiteral("short.mp4"))},
                              {QStringLiteral("episode.mp4"), clip},
                              {QStringLiteral("credits.mp4"), m_media.filePath(QStringLiteral("shorter.mp4"))}},
                             &why),
                 qPrintable(why));
        QCOMPARE(m_set.order, (QStringList{QStringLiteral("series/trailer.mp4"), QStringLiteral("series/episode.mp4"),
                                           QStringLiteral("series/credits.mp4")}));
    }

    // Typed inputs in one run: the bare hash (then a seek to the middle), a
    // magnet link with the hex hash and one with the base-32 hash.
    void typedHashAndMagnetsPlay()
    {
        ProgramRun run;
        prepare(run);
        if (QTest::currentTestFailed())
            return;
        QProcess *program = run.start();
        QVERIFY2(ProgramRun::waitForTitle(program->processId(), QStringLiteral("Tarnview V2.3"), 60000),
                 qPrintable(run.log()));
        DevTools devtools(run.debugPort);
        QString why;

        // (1) The hash as the seeder printed it, in lower case with spaces around.
        QVERIFY2(run.typeAndPlay(QStringLiteral("  ") + m_seed.hashes[ByHash].toLower() + QStringLiteral(" "), &why), qPrintable(why));
        const QString hashValue = QStringLiteral("bt://") + m_seed.hashes[ByHash] + QStringLiteral("/0");
        expectPlaying(run, program, hashValue, m_singles[ByHash]);
        if (QTest::currentTestFailed())
            return;
        const QJsonObject page = devtools.pageWithUrl(hashValue);

        // A seek to the middle plays from there: a played stretch starts at the
        // middle and the clock goes on past it.
        const double duration = devtools.evaluate(
            page, QStringLiteral("(function(){var v=document.querySelector('video');"
                                 "var d=v.duration; v.currentTime=d/2; return d;})()")).toDouble();
        QVERIFY2(qAbs(duration - 30.0) < 0.5, qPrintable(QString::number(duration)));
        const QString fromMiddle = QStringLiteral(
            "(function(){var v=document.querySelector('video'); var mid=v.duration/2;"
            "if (v.seeking || v.currentTime < mid + 1) return false;"
            "for (var i = 0; i < v.played.length; ++i)"
            "  if (v.played.start(i) > mid - 0.5 && v.played.start(i) < mid + 0.5 && v.played.end(i) > mid + 1)"
            "    return true;"
            "return false;})()");
        QTRY_VERIFY_WITH_TIMEOUT(devtools.evaluate(devtools.pageWithUrl(hashValue), fromMiddle).toBool(), 20000);
        const double afterSeek = devtools.evaluate(devtools.pageWithUrl(hashValue), kClock).toDouble();
        QTRY_VERIFY_WITH_TIMEOUT(devtools.evaluate(devtools.pageWithUrl(hashValue), kClock).toDouble() > afterSeek,
                                 10000);

        // (2) A magnet link with the hex hash plays that hash.
        QVERIFY(m_seed.magnets[ByMagnet].contains(m_seed.hashes[ByMagnet].toLower()));
        QVERIFY2(run.typeAndPlay(m_seed.magnets[ByMagnet], &why), qPrintable(why));
        expectPlaying(run, program, QStringLiteral("bt://") + m_seed.hashes[ByMagnet] + QStringLiteral("/0"),
                      m_singles[ByMagnet]);
        if (QTest::currentTestFailed())
            return;

        // (3) The same kind of link with the base-32 hash is passed on escaped,
        // as any other link, and the player page decodes and streams it.
        QString magnet32 = m_seed.magnets[ByBase32];
        const QString hex = m_seed.hashes[ByBase32].toLower();
        const QString b32 = base32(QByteArray::fromHex(hex.toLatin1()));
        QCOMPARE(b32.size(), 32);
        QVERIFY(magnet32.contains(QStringLiteral("btih:") + hex));
        magnet32.replace(QStringLiteral("btih:") + hex, QStringLiteral("btih:") + b32);
        QVERIFY2(run.typeAndPlay(magnet32, &why), qPrintable(why));
        expectPlaying(run, program, escapedAscii(magnet32), m_singles[ByBase32]);
    }

    // A .torrent on the command line plays once the program is ready; a torrent
    // of three files handed over from a second start shows the notice and plays
    // its first listed file.
    void openedTorrentsPlay()
    {
        ProgramRun run;
        prepare(run);
        if (QTest::currentTestFailed())
            return;
        QProcess *program = run.start({m_seed.torrents[Opened]});
        expectPlaying(run, program, QStringLiteral("bt://") + m_seed.hashes[Opened] + QStringLiteral("/0"),
                      m_singles[Opened]);
        if (QTest::currentTestFailed())
            return;

        QProcess *second = run.start({m_set.torrentPath});
        QVERIFY(hasEnded(second, 15000));
        QCOMPARE(second->exitCode(), 0);
        QVERIFY2(ProgramRun::answerBox(program->processId(), QStringLiteral(u"提示"), 30000),
                 qPrintable(ProgramRun::windowTitles(program->processId()).join(u'|') + run.log()));
        expectPlaying(run, program, QStringLiteral("bt://") + m_set.hash + QStringLiteral("/0"),
                      QStringLiteral("trailer.mp4"));
    }

    // A hash nobody seeds: while the service looks for it (a bounded wait)
    // the player shows the lookup page and the window keeps taking input;
    // once the wait is over, the failure message, and no player page for it.
    void unseededHashFails()
    {
        constexpr int kWaitSeconds = 12;
        ProgramRun run;
        prepare(run, kWaitSeconds);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(addHistoryLine(run));
        QProcess *program = run.start();
        const qint64 pid = program->processId();
        QVERIFY2(ProgramRun::waitForTitle(pid, QStringLiteral("Tarnview V2.3"), 60000), qPrintable(run.log()));
        MainWindowDriver window(pid);
        QVERIFY(window.find(QStringLiteral("Tarnview V2.3")));
        const QString nobody = QString::fromLatin1(
            QCryptographicHash::hash("seeded by nobody", QCryptographicHash::Sha1).toHex().toUpper());
        QVERIFY(!ProgramRun::windowTitles(pid).contains(QStringLiteral(u"错误")));
        QString why;
        QVERIFY2(run.typeAndPlay(nobody, &why), qPrintable(why));

        // The player shows at once how the lookup goes.
        DevTools devtools(run.debugPort);
        const QString lookupPage = QStringLiteral("/lookup/") + nobody;
        const QString lookupText = QStringLiteral("document.getElementById('state').textContent + '|' + "
                                                  "document.getElementById('peers').textContent + '|' + "
                                                  "document.getElementById('waited').textContent");
        const auto shown = [&] { return devtools.evaluate(devtools.pageWithUrl(lookupPage), lookupText).toString(); };
        QTRY_VERIFY2_WITH_TIMEOUT(shown().contains(QStringLiteral(u"最长等待 %1 秒").arg(kWaitSeconds)),
                                  qPrintable(shown()), 8000);
        QVERIFY2(shown().contains(QStringLiteral(u"个节点")), qPrintable(shown()));

        // Meanwhile the window takes input: its menu opens and closes, a line
        // of the history list is selected and its pop-up menu opens and closes.
        bool menuWorked = false;
        for (int attempt = 0; attempt < 3 && !menuWorked; ++attempt)
            menuWorked = window.openAndCloseFirstMenu();
        QVERIFY(menuWorked);
        window.moveListToScreenLeft();
        bool listWorked = false;
        for (int attempt = 0; attempt < 3 && !listWorked; ++attempt)
            listWorked = window.openAndCloseMenuOnFirstLine();
        QVERIFY(listWorked);
        // All of that happened while the lookup was still waiting.
        QVERIFY2(!ProgramRun::windowTitles(pid).contains(QStringLiteral(u"错误")), qPrintable(shown()));

        // The box cannot be read from outside, but it is the only one: none
        // was there before the hash was typed (checked above). It comes once
        // the service's wait is over.
        QVERIFY2(ProgramRun::answerBox(pid, QStringLiteral(u"错误"), (kWaitSeconds + 15) * 1000),
                 qPrintable(ProgramRun::windowTitles(pid).join(u'|')));
        QTRY_VERIFY2_WITH_TIMEOUT(shown().contains(QStringLiteral(u"没有找到")), qPrintable(shown()), 5000);

        // No player page was opened for that hash.
        QVERIFY(devtools.pageWithUrl(QStringLiteral("&url=bt://") + nobody).isEmpty());
        QCOMPARE(program->state(), QProcess::Running);
    }
};

QTEST_GUILESS_MAIN(TestEndToEndBt)
#include "tst_e2e_bt.moc"
