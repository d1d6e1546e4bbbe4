// SPDX-License-Identifier: GPL-3.0-or-later
// The update road of the real program: the service offers a newer version,
// only the update window opens, the updater is downloaded and started when
// its signature holds, and never when it was tampered with.
#include "support/programrun.h"
#include "support/rangefileserver.h"

#include <QProcess>
#include <QTest>

using namespace tarnview::testing;

namespace {

bool run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    return process.waitForFinished(20000) && process.exitCode() == 0;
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
    void signedUpdaterIsStarted_data()
    {
        QTest::addColumn<bool>("tamper");
        QTest::newRow("signed") << false;
        QTest::newRow("tampered") << true;
    }

    void signedUpdaterIsStarted()
    {
        QFETCH(bool, tamper);
        ProgramRun program;
        QTemporaryDir site;
        const QString sign = QStringLiteral(TARNVIEW_SOURCE_DIR "/scripts/sign-updater.sh");
        QVERIFY(run(sign, {QStringLiteral("keygen"), site.filePath(QStringLiteral("keys"))}));
        // The updater leaves a mark in the folder it is started in.
        const QString updater = site.filePath(QStringLiteral("update.bin"));
        QVERIFY(writeFile(updater, "#!/bin/sh\necho started > updater-ran\n"));
        QVERIFY(run(sign, {QStringLiteral("sign"), site.filePath(QStringLiteral("keys/updater-private.pem")), updater}));
        if (tamper)
            QVERIFY(writeFile(updater, "#!/bin/sh\necho started > updater-ran\n#"));
        RangeFileServer server(site.path());
        QVERIFY(writeFile(site.filePath(QStringLiteral("update.txt")),
                          "V2.4|" + server.url(QStringLiteral("update.bin")).toUtf8()));
        program.extraEnvironment.insert(QStringLiteral("TARNVIEW_UPDATE_FILE"), site.filePath(QStringLiteral("update.txt")));
        program.extraEnvironment.insert(QStringLiteral("TARNVIEW_UPDATE_KEY"),
                                        site.filePath(QStringLiteral("keys/updater-public.pem")));

        // Started with a torrent, still only the update window opens.
        QProcess *tarnview = program.start({QStringLiteral("some.torrent")});
        QVERIFY2(ProgramRun::waitForTitle(tarnview->processId(), QStringLiteral(u"数据下载完成"), 60000),
                 qPrintable(program.log()));
        QVERIFY(!ProgramRun::windowTitles(tarnview->processId()).contains(QStringLiteral(u"系统初始化...")));
        const QString mark = program.home(QStringLiteral("updater-ran"));
        if (tamper) {
            // The user is told, and the program ends without starting it.
            const qint64 pid = tarnview->processId();
            QVERIFY(ProgramRun::answerBox(pid, QStringLiteral(u"错误"), 20000));
            QVERIFY2(hasEnded(tarnview, 10000), qPrintable(ProgramRun::windowTitles(pid).join(u'|')));
            QTest::qWait(500);
            QVERIFY(!QFile::exists(mark));
        } else {
            QVERIFY(hasEnded(tarnview, 20000));
            QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(mark), 10000);
            QVERIFY(QFileInfo(program.home(QStringLiteral("update.exe"))).isExecutable());
        }
    }
};

QTEST_GUILESS_MAIN(TestEndToEndUpdate)
#include "tst_e2e_update.moc"
