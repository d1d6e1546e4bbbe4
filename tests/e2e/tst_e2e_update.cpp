// SPDX-License-Identifier: GPL-3.0-or-later
// The update road of the real program: the service offers a newer version,
// only the update window opens, and the updater is downloaded and started
// when its signature holds. One that was tampered with, or that cannot be
// checked for want of a key, is never started: the user is told, the main
// window opens (playing the torrent the start was given), and later starts
// do not offer that update again.
#include "support/devtools.h"
#include "support/programrun.h"
#include "support/rangefileserver.h"
#include "support/tryheld.h"

#include <QProcess>
#include <QTest>

using namespace tarnview::testing;

namespace {

// Runs a tool to its end; true when it succeeded. `output` takes what it printed.
bool run(const QString &program, const QStringList &arguments, QString *output = nullptr)
{
    QProcess process;
    process.start(program, arguments);
    const bool ok = process.waitForFinished(20000) && process.exitCode() == 0;
    if (output)
        *output = QString::fromUtf8(process.readAllStandardOutput());
    return ok;
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

class TestEndToEndUpdate : public QObject {
    Q_OBJECT
private slots:
    void offeredUpdate_data()
    {
        QTest::addColumn<QString>("updater"); // "signed", "tampered", or "no key" configured
        QTest::newRow("signed") << u"signed"_qs;
        QTest::newRow("tampered") << u"tampered"_qs;
        QTest::newRow("no key configured") << u"no key"_qs;
    }

    void offeredUpdate()
    {
        QFETCH(QString, updater);
        ProgramRun program;
        QVERIFY(program.createHistory());
        QTemporaryDir site;
        const QString sign = QStringLiteral(TARNVIEW_SOURCE_DIR "/scripts/sign-updater.sh");
        QVERIFY(run(sign, {QStringLiteral("keygen"), site.filePath(QStringLiteral("keys"))}));
        // The updater leaves a mark in the folder it is started in.
        const QString file = site.filePath(QStringLiteral("update.bin"));
        QVERIFY(writeFile(file, "#!/bin/sh\necho started > updater-ran\n"));
        QVERIFY(run(sign, {QStringLiteral("sign"), site.filePath(QStringLiteral("keys/updater-private.pem")), file}));
        if (updater == u"tampered")
            QVERIFY(writeFile(file, "#!/bin/sh\necho started > updater-ran\n#"));
        RangeFileServer server(site.path());
        QVERIFY(writeFile(site.filePath(QStringLiteral("update.txt")),
                          "V2.4|" + server.url(QStringLiteral("update.bin")).toUtf8()));
        program.extraEnvironment.insert(QStringLiteral("TARNVIEW_UPDATE_FILE"), site.filePath(QStringLiteral("update.txt")));
        if (updater != u"no key")
            program.extraEnvironment.insert(QStringLiteral("TARNVIEW_UPDATE_KEY"),
                                            site.filePath(QStringLiteral("keys/updater-public.pem")));

        // A torrent the service knows, given at start.
        const QString torrent = program.path(QStringLiteral("clip.torrent"));
        QVERIFY(QFile::copy(QStringLiteral(TARNVIEW_SOURCE_DIR "/tests/install/clip.torrent"), torrent));
        QVERIFY(QDir().mkpath(program.path(QStringLiteral("service/torrents"))));
        QVERIFY(QFile::copy(torrent, program.path(QStringLiteral("service/torrents/clip.torrent"))));
        QString hash;
        QVERIFY(run(QStringLiteral(TARNVIEW_BIN_DIR "/tarnview-infohash"), {torrent}, &hash));
        hash = hash.section(u' ', 0, 0).toUpper();

        // Only the update window opens at first, torrent or not.
        QProcess *tarnview = program.start({torrent});
        const qint64 pid = tarnview->processId();
        QVERIFY2(ProgramRun::waitForTitle(pid, QStringLiteral(u"数据下载完成"), 60000), qPrintable(program.log()));
        QVERIFY(!ProgramRun::windowTitles(pid).contains(QStringLiteral(u"系统初始化...")));
        const QString mark = program.home(QStringLiteral("updater-ran"));
        if (updater == u"signed") {
            QVERIFY(hasEnded(tarnview, 20000));
            QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(mark), 10000);
            QVERIFY(QFileInfo(program.home(QStringLiteral("update.exe"))).isExecutable());
            return;
        }

        // Told once why; then the program starts as if no update had been
        // offered: the main window, playing the torrent.
        QVERIFY(ProgramRun::answerBox(pid, QStringLiteral(u"错误"), 20000));
        DevTools devtools(program.debugPort);
        TRY_HELD2_WITH_TIMEOUT(
            !devtools.pageWithUrl(QStringLiteral("&url=bt://") + hash + QStringLiteral("/0")).isEmpty(),
            qPrintable(program.log() + ProgramRun::windowTitles(pid).join(u'|')), 60000);
        QCOMPARE(tarnview->state(), QProcess::Running);
        QVERIFY(!QFile::exists(mark));
        program.stop();

        // The next start remembers: straight to the main window, nothing asked.
        QProcess *again = program.start();
        QVERIFY2(ProgramRun::waitForTitle(again->processId(), QStringLiteral("Tarnview V2.3"), 60000),
                 qPrintable(program.log(1)));
        const QStringList titles = ProgramRun::windowTitles(again->processId());
        QVERIFY2(titles == QStringList{QStringLiteral("Tarnview V2.3")}, qPrintable(titles.join(u'|')));
        QVERIFY(!QFile::exists(mark));
    }
};

QTEST_GUILESS_MAIN(TestEndToEndUpdate)
#include "tst_e2e_update.moc"
