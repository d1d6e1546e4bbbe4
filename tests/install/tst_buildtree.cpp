// SPDX-License-Identifier: GPL-3.0-or-later
// A build tree runs in place, so its program folder holds the user's
// Setting.ini and Database.TN: configuring and building again must leave them
// as they are, and only a missing Setting.ini gets the default.
#include "installtree.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace tarnview::testing;

namespace {

// A build folder of the project without tests and benchmarks: configuring it
// runs every configure-time step the real one does.
class BuildTree {
public:
    QString bin(const QString &file) const { return m_dir.filePath(QStringLiteral("bin/") + file); }

    bool configure(QString *output, bool fresh = false)
    {
        QStringList arguments = {QStringLiteral("-S"), QStringLiteral(TARNVIEW_SOURCE_DIR), QStringLiteral("-B"),
                                 m_dir.path(), QStringLiteral("-G"), QStringLiteral("Ninja"),
                                 QStringLiteral("-DTARNVIEW_BUILD_TESTS=OFF"), QStringLiteral("-DTARNVIEW_BUILD_BENCH=OFF")};
        if (fresh)
            arguments.prepend(QStringLiteral("--fresh"));
        return runTool(QStringLiteral(TARNVIEW_CMAKE), arguments, output);
    }

    // The build steps that write into the program folder besides compiling.
    bool build(QString *output)
    {
        return runTool(QStringLiteral(TARNVIEW_CMAKE),
                       {QStringLiteral("--build"), m_dir.path(), QStringLiteral("--target"),
                        QStringLiteral("tarnview_default_settings"), QStringLiteral("tarnview_icons")},
                       output);
    }

private:
    QTemporaryDir m_dir;
};

const QByteArray kUsersSettings = "[Setting]\r\nFile Association=1\r\nRecently Played=0\r\nFrom Cancel=1\r\n"
                                  "Always Top=True\r\n\r\n";
const QByteArray kUsersHistory = QByteArrayLiteral("SQLite format 3\0 stands in for the user's history");

} // namespace

class TestBuildTree : public QObject {
    Q_OBJECT
private slots:
    void userFilesSurviveReconfigureAndRebuild()
    {
        BuildTree tree;
        QString output;
        QVERIFY2(tree.configure(&output), qPrintable(output));
        QVERIFY2(tree.build(&output), qPrintable(output));
        // A first build leaves the default in place.
        QCOMPARE(readFile(tree.bin(QStringLiteral("Setting.ini"))),
                 readFile(QStringLiteral(TARNVIEW_SOURCE_DIR "/data/Setting.ini")));

        QVERIFY(writeFile(tree.bin(QStringLiteral("Setting.ini")), kUsersSettings));
        QVERIFY(writeFile(tree.bin(QStringLiteral("Database.TN")), kUsersHistory));
        QVERIFY2(tree.configure(&output), qPrintable(output));
        QVERIFY2(tree.build(&output), qPrintable(output));
        QVERIFY2(tree.configure(&output, true), qPrintable(output));
        QVERIFY2(tree.build(&output), qPrintable(output));

        QCOMPARE(readFile(tree.bin(QStringLiteral("Setting.ini"))), kUsersSettings);
        QCOMPARE(readFile(tree.bin(QStringLiteral("Database.TN"))), kUsersHistory);
    }

    void missingSettingsComeBackWithTheNextBuild()
    {
        BuildTree tree;
        QString output;
        QVERIFY2(tree.configure(&output), qPrintable(output));
        QVERIFY2(tree.build(&output), qPrintable(output));
        QVERIFY(QFile::remove(tree.bin(QStringLiteral("Setting.ini"))));
        QVERIFY2(tree.build(&output), qPrintable(output));
        QCOMPARE(readFile(tree.bin(QStringLiteral("Setting.ini"))),
                 readFile(QStringLiteral(TARNVIEW_SOURCE_DIR "/data/Setting.ini")));
    }
};

QTEST_GUILESS_MAIN(TestBuildTree)
#include "tst_buildtree.moc"
