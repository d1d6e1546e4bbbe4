// SPDX-License-Identifier: GPL-3.0-or-later
// Where the program keeps its data: the build tree's own folder, the per-user
// XDG folder once installed (or when the program folder is read-only), or
// TARNVIEW_HOME; and the default Setting.ini put there only when none is.
#include "installtree.h"
#include "base/appcontext.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

using namespace tarnview;
using namespace tarnview::testing;

namespace {

// Checks how the program picks its data folder, how that folder is filled, and which host the
// bundled service gets. ChooseDataFolder is tested on made-up paths and returns a folder plus the
// settings file to copy from; PrepareDataFolder takes such a pair and is tested on real temporary
// folders, as is LayoutOf, which tells an installed tree from a build tree. Each slot ending in
// _data fills the table for the test of the same name, which then runs once per row.
const QByteArray kDefaults = "[Setting]\r\nFile Association=0\r\nRecently Played=1\r\n";
// Differs from the defaults, so the content alone tells whether a user's file was kept or
// replaced.
const QByteArray kUsers = "[Setting]\r\nAlways Top=True\r\nFrom Cancel=1\r\n";

} // namespace

// The tests do not depend on each other: those that touch the disk each make their own temporary
// folder, and the port variable is removed again after every row.
class TestDataFolder : public QObject {
    Q_OBJECT
private slots:
    void chooseDataFolder_data()
    {
        QTest::addColumn<QString>("home");
        QTest::addColumn<bool>("writable");
        QTest::addColumn<bool>("installed");
        // The words in this column and the next stand for paths that the test spells out itself.
        QTest::addColumn<QString>("folder");   // "home", "exe" or "xdg"
        QTest::addColumn<QString>("defaults"); // "", "exe" or "shipped"
        QTest::newRow("build tree") << QString() << true << false << "exe" << "";
        // The build tree's own settings become the source to copy from, since nothing is shipped
        // separately.
        QTest::newRow("read-only build tree") << QString() << false << false << "xdg" << "exe";
        // Being installed outweighs a writable program folder: the data still goes to the user's
        // folder.
        QTest::newRow("installed") << QString() << true << true << "xdg" << "shipped";
        QTest::newRow("installed, read-only") << QString() << false << true << "xdg" << "shipped";
        // TARNVIEW_HOME wins in a build tree and in an installed one, and no defaults are named
        // for it in either case.
        QTest::newRow("TARNVIEW_HOME, build tree") << "/srv/tv" << true << false << "home" << "";
        QTest::newRow("TARNVIEW_HOME, installed") << "/srv/tv" << false << true << "home" << "";
    }

    void chooseDataFolder()
    {
        QFETCH(QString, home);
        QFETCH(bool, writable);
        QFETCH(bool, installed);
        QFETCH(QString, folder);
        QFETCH(QString, defaults);
        const QString exe = QStringLiteral("/opt/tv/bin");
        const QString shipped = QStringLiteral("/opt/tv/share/tarnview");
        // Only the shipped folder differs between the two kinds of layout: an empty one stands for
        // a build tree. The helper folder is the same in both, so it cannot sway the choice.
        const ProgramLayout layout{QStringLiteral("/opt/tv/lib/tarnview"), installed ? shipped : QString()};
        const DataFolderChoice choice =
            ChooseDataFolder(home, exe, writable, layout, QStringLiteral("/home/u/.local/share"));

        // The base folder is passed without the program's name, so the function has to add it:
        // "/home/u/.local/share" becomes "/home/u/.local/share/tarnview".
        const QString expectedFolder = folder == u"home" ? home
            : folder == u"exe"                          ? exe
                                                        : QStringLiteral("/home/u/.local/share/tarnview");
        QCOMPARE(choice.folder, expectedFolder);
        // An empty path means that there is nothing to copy.
        const QString expectedDefaults = defaults == u"exe" ? exe + QStringLiteral("/Setting.ini")
            : defaults == u"shipped"                       ? shipped + QStringLiteral("/Setting.ini")
                                                           : QString();
        QCOMPARE(choice.defaultSettings, expectedDefaults);
    }

    void relativeHomeIsMadeAbsolute()
    {
        const DataFolderChoice choice = ChooseDataFolder(QStringLiteral("tv-home"), QStringLiteral("/opt/tv/bin"),
                                                         true, {}, QStringLiteral("/x"));
        // A relative path would mean another place after a change of working folder, so it is
        // resolved at once: started in /work, "tv-home" gives /work/tv-home.
        QCOMPARE(choice.folder, QDir::current().absoluteFilePath(QStringLiteral("tv-home")));
    }

    void layoutOf_data()
    {
        QTest::addColumn<bool>("shippedSettings"); // <prefix>/share/tarnview/Setting.ini
        QTest::addColumn<bool>("installed");
        QTest::newRow("build tree") << false << false;
        QTest::newRow("installed tree") << true << true;
    }

    void layoutOf()
    {
        QFETCH(bool, shippedSettings);
        QFETCH(bool, installed);
        QTemporaryDir tree;
        const QString bin = tree.filePath(QStringLiteral("bin"));
        // A build tree's program folder holds a Setting.ini of its own.
        QVERIFY(writeFile(bin + QStringLiteral("/Setting.ini"), kDefaults));
        // The macro holds a path relative to the program folder; cleanPath folds any ".." in it,
        // so that the strings can be compared.
        const QString shipped = QDir::cleanPath(bin + QStringLiteral("/" TARNVIEW_DATA_FROM_BIN));
        // Made in both rows, so a shared data folder without a Setting.ini in it must not count as
        // an installation.
        QDir().mkpath(shipped);
        if (shippedSettings)
            QVERIFY(writeFile(shipped + QStringLiteral("/Setting.ini"), kDefaults));

        const ProgramLayout layout = LayoutOf(bin);
        QCOMPARE(layout.installed(), installed);
        if (installed) {
            QCOMPARE(layout.shippedDataFolder, shipped);
            QCOMPARE(layout.helperFolder, QDir::cleanPath(bin + QStringLiteral("/" TARNVIEW_HELPERS_FROM_BIN)));
        } else {
            // In a build tree the helpers are looked for beside the program itself.
            QCOMPARE(layout.helperFolder, bin);
        }
    }

    void prepareDataFolder_data()
    {
        QTest::addColumn<QString>("existing"); // what stands at Setting.ini before
        QTest::addColumn<bool>("withDefaults");
        QTest::addColumn<QByteArray>("expected"); // Setting.ini afterwards; empty: none
        QTest::newRow("new folder") << "" << true << kDefaults;
        QTest::newRow("user's file") << "file" << true << kUsers;
        // A link at Setting.ini counts as something the user put there, even when its target is
        // missing, so no default is written.
        QTest::newRow("dangling link") << "link" << true << QByteArray();
        QTest::newRow("nothing to copy") << "" << false << QByteArray();
    }

    void prepareDataFolder()
    {
        QFETCH(QString, existing);
        QFETCH(bool, withDefaults);
        QFETCH(QByteArray, expected);
        QTemporaryDir root;
        const QString shipped = root.filePath(QStringLiteral("share/Setting.ini"));
        QVERIFY(writeFile(shipped, kDefaults));
        // Installed files are read-only for the user.
        QVERIFY(QFile::setPermissions(shipped, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
        const QString folder = root.filePath(QStringLiteral("data/tarnview"));
        const QString settings = folder + QStringLiteral("/Setting.ini");
        const QString linkTarget = root.filePath(QStringLiteral("elsewhere.ini"));
        if (existing == u"file")
            QVERIFY(writeFile(settings, kUsers));
        if (existing == u"link") {
            QVERIFY(QDir().mkpath(folder));
            // The target is never created, which lets the check further down notice a write that
            // went through the link.
            QVERIFY(QFile::link(linkTarget, settings));
        }

        // Success is expected in all four rows: a file already there, a dangling link or no
        // defaults at all is not an error.
        QVERIFY(PrepareDataFolder({folder, withDefaults ? shipped : QString()}));

        QVERIFY(QFileInfo(folder).isDir());
        // Only in these rows does PrepareDataFolder make the folder; in the others the test made
        // it above, with whatever permissions the process gives by default.
        if (existing.isEmpty()) {
            // A folder made here is the user's alone.
            QCOMPARE(QFileInfo(folder).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteOther),
                     QFile::Permissions());
        }
        QVERIFY(!QFileInfo::exists(linkTarget));
        if (expected.isEmpty()) {
            // isFile() follows links, so this holds for a dangling link as well as for no entry at
            // all.
            QVERIFY(!QFileInfo(settings).isFile());
        } else {
            QCOMPARE(readFile(settings), expected);
            // The source is read-only and a plain QFile::copy carries permissions over, so the
            // copy must be made writable or the user's settings could not be saved.
            QVERIFY(QFileInfo(settings).permissions() & QFile::WriteOwner);
        }
    }

    void unwritablePlaceIsReported()
    {
        QTemporaryDir root;
        const QString file = root.filePath(QStringLiteral("plain-file"));
        QVERIFY(writeFile(file, "x"));
        // A folder cannot be made below an ordinary file, not even by root.
        QVERIFY(!PrepareDataFolder({file + QStringLiteral("/tarnview"), QString()}));
    }

    // Where the bundled service goes: loopback always, on TARNVIEW_BUNDLED_PORT when that is a port.
    void bundledServiceHost_data()
    {
        QTest::addColumn<QByteArray>("variable"); // empty: not set
        QTest::addColumn<QString>("host");
        QTest::newRow("not set") << QByteArray() << QString::fromLatin1(kDefaultServiceHost);
        QTest::newRow("a port") << QByteArray("30123") << QStringLiteral("127.0.0.1:30123");
        QTest::newRow("the highest port") << QByteArray("65535") << QStringLiteral("127.0.0.1:65535");
        QTest::newRow("port 0") << QByteArray("0") << QString::fromLatin1(kDefaultServiceHost);
        QTest::newRow("past the ports") << QByteArray("65536") << QString::fromLatin1(kDefaultServiceHost);
        QTest::newRow("negative") << QByteArray("-80") << QString::fromLatin1(kDefaultServiceHost);
        QTest::newRow("another address") << QByteArray("0.0.0.0:80") << QString::fromLatin1(kDefaultServiceHost);
        QTest::newRow("words") << QByteArray("port") << QString::fromLatin1(kDefaultServiceHost);
    }

    void bundledServiceHost()
    {
        QFETCH(QByteArray, variable);
        QFETCH(QString, host);
        // Unsetting matters as well: a value inherited from the environment would otherwise decide
        // the "not set" row.
        if (variable.isEmpty())
            qunsetenv("TARNVIEW_BUNDLED_PORT");
        else
            qputenv("TARNVIEW_BUNDLED_PORT", variable);
        const QString chosen = BundledServiceHost();
        // Cleared before the comparison, because a failing QCOMPARE leaves the function at once
        // and would leave the variable set.
        qunsetenv("TARNVIEW_BUNDLED_PORT");
        QCOMPARE(chosen, host);
        // The variable is gone by now, so a host on a chosen port must be recognised from its text
        // alone.
        QVERIFY(IsBundledServiceHost(chosen));
    }
};

QTEST_GUILESS_MAIN(TestDataFolder)
#include "tst_datafolder.moc"
