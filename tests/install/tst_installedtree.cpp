// SPDX-License-Identifier: GPL-3.0-or-later
// The tree `cmake --install` writes: the files a desktop needs, valid menu and
// software-centre entries, and a program that starts from it with its data in
// the user's XDG folders and finds its own helpers.
#include "installtree.h"
#include "support/devtools.h"
#include "support/programrun.h"
#include "support/tryheld.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace tarnview::testing;

class TestInstalledTree : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        m_prefix = m_root.filePath(QStringLiteral("prefix"));
        QString output;
        QVERIFY2(installBuild(m_prefix, &output), qPrintable(output));
    }

    void holdsWhatTheDesktopNeeds()
    {
        QCOMPARE(filesUnder(m_prefix), installedFiles());
    }

    void entriesValidate_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("file");
        QTest::newRow("menu entry") << "desktop-file-validate" << QStringList()
                                    << TARNVIEW_INSTALL_DATAROOTDIR "/applications/tarnview.desktop";
        QTest::newRow("AppStream metainfo")
            << "appstreamcli" << QStringList{QStringLiteral("validate"), QStringLiteral("--no-net")}
            << TARNVIEW_INSTALL_DATAROOTDIR "/metainfo/org.tarnview.tarnview.metainfo.xml";
    }

    void entriesValidate()
    {
        QFETCH(QString, tool);
        QFETCH(QStringList, arguments);
        QFETCH(QString, file);
        QString output;
        QVERIFY2(runTool(tool, arguments << m_prefix + u'/' + file, &output), qPrintable(output));
    }

    void startsWithItsDataInXdgFolders()
    {
        ProgramRun run;
        run.program = m_prefix + QStringLiteral("/" TARNVIEW_INSTALL_BINDIR "/tarnview");
        run.privateFolders = false;
        const QString data = run.path(QStringLiteral("data/tarnview"));
        const QStringList installed = filesUnder(m_prefix);

        // First start: the default settings are copied in, the history
        // question is answered, and the window gets ready.
        QProcess *first = run.start();
        QVERIFY2(ProgramRun::answerBox(first->processId(), QStringLiteral(u"提示"), 60000), qPrintable(run.log()));
        QVERIFY2(ProgramRun::waitForTitle(first->processId(), QStringLiteral("Tarnview V2.3"), 60000),
                 qPrintable(run.log()));
        QCOMPARE(readFile(data + QStringLiteral("/Setting.ini")),
                 readFile(m_prefix + QStringLiteral("/" TARNVIEW_INSTALL_DATAROOTDIR "/tarnview/Setting.ini")));
        QVERIFY(QFileInfo(data + QStringLiteral("/Database.TN")).isFile());
        QVERIFY(QFileInfo(data + QStringLiteral("/service")).isDir());
        run.stop();
        QCOMPARE(filesUnder(m_prefix), installed);

        // The user's choices stay; a torrent given to the second start is read
        // by the installed libseedhash.so and played through the installed
        // service, which keeps its torrents in the XDG data folder too.
        QByteArray settings = readFile(data + QStringLiteral("/Setting.ini"));
        settings.replace("Recently Played=1", "Recently Played=0");
        QVERIFY(settings.contains("Recently Played=0"));
        QVERIFY(writeFile(data + QStringLiteral("/Setting.ini"), settings));
        const QByteArray torrent = readFile(QStringLiteral(TARNVIEW_SOURCE_DIR "/tests/install/clip.torrent"));
        QVERIFY(writeFile(data + QStringLiteral("/service/torrents/clip.torrent"), torrent));
        const QString users = run.path(QStringLiteral("films/clip.torrent"));
        QVERIFY(writeFile(users, torrent));
        QString hash;
        QVERIFY2(runTool(m_prefix + QStringLiteral("/" TARNVIEW_INSTALL_BINDIR "/tarnview-infohash"), {users}, &hash),
                 qPrintable(hash));
        hash = hash.section(u' ', 0, 0).toUpper();
        QCOMPARE(hash.size(), 40);

        run.start({users});
        DevTools devtools(run.debugPort);
        TRY_HELD2_WITH_TIMEOUT(!devtools.pageWithUrl(QStringLiteral("&url=bt://") + hash + QStringLiteral("/0")).isEmpty(),
                               qPrintable(run.log(1)), 60000);
        QCOMPARE(readFile(data + QStringLiteral("/Setting.ini")), settings);
        run.stop();
        QCOMPARE(filesUnder(m_prefix), installed);
    }

private:
    QTemporaryDir m_root;
    QString m_prefix;
};

QTEST_GUILESS_MAIN(TestInstalledTree)
#include "tst_installedtree.moc"
