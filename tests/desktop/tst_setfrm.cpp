// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/workqueue.h"
#include "settings/association.h"
#include "settings/ui/setfrm.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QTemporaryDir>
#include <QTest>
#include <QWindow>

#include <future>
#include <memory>

using namespace tarnview;

namespace {

// A file that cannot be opened reads as empty, so tests that must tell a missing file from an
// empty one ask QFileInfo::exists() instead.
QByteArray ReadAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void WriteAll(const QString &path, const QByteArray &data)
{
    // Opening a QFile creates the file but not its folders, so these are made first.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    // There is no Text flag, so the "\r\n" line ends reach the disk as given. Truncate drops the
    // old content when a test rewrites the file that init() made.
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(data), data.size());
}

// The Exec line of the installed desktop entry.
QByteArray InstalledExec()
{
    // The first matching line wins and loses its "Exec=", leaving for instance
    // "/old/place/tarnview %f". A missing entry reads as one empty line and gives an empty result.
    for (const QByteArray &line : ReadAll(TorrentDesktopEntryPath()).split('\n')) {
        if (line.startsWith("Exec="))
            return line.mid(5);
    }
    return {};
}

// Fifteen twips make a pixel: Twips(240, 720, 2295, 255) is QRect(16, 48, 153, 17). The divisions
// drop any remainder, so pass multiples of 15.
QRect Twips(int left, int top, int width, int height)
{
    return QRect(left / 15, top / 15, width / 15, height / 15);
}

} // namespace

// Opens the settings dialog on a temporary settings file and checks its layout, its boxes and what
// they leave on disk. init() gives each test and data row a fresh directory, queue and count, and
// config() hands them to the dialog. An option is written during the click, but the desktop
// association is left to the queue, so a test calls settleDesktop() before it expects the result
// of that work.
class TestSetFrm : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void design();
    void shownOverOwner();
    void clickWritesKey_data();
    void clickWritesKey();
    void associationFollowsCheck1();
    void loadStep_data();
    void loadStep();
    void loadStepRegistersPresentPath();
    void missingSettingsFile();

private:
    SetFrmConfig config(const QString &exe = u"/opt/tarnview/tarnview"_qs)
    {
        SetFrmConfig c;
        c.settingsPath = m_ini;
        c.executablePath = exe;
        c.iconPath = QStringLiteral(TARNVIEW_SOURCE_DIR "/app/resources/tarnview.png");
        c.icon48Path = QStringLiteral(TARNVIEW_SOURCE_DIR "/app/resources/tarnview-48.png");
        c.onSettingsMissing = [this] { ++m_missingCalls; };
        // The test keeps ownership of the queue. Each dialog is a local variable, gone before
        // cleanup() resets the queue.
        c.desktopWork = m_desktopWork.get();
        return c;
    }
    // The association's work has been done.
    void settleDesktop() { m_desktopWork->finish(); }

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<WorkQueue> m_desktopWork;
    QString m_ini;
    int m_missingCalls = 0;
};

void TestSetFrm::init()
{
    // The directory comes first because the settings path and both XDG folders lie inside it.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_ini = m_dir->filePath(QStringLiteral("Setting.ini"));
    WriteAll(m_ini, "[Setting]\r\n\r\n");
    // Qt Test runs every function and row on the same object, so the count must be cleared by
    // hand.
    m_missingCalls = 0;
    m_desktopWork = std::make_unique<WorkQueue>();
    // With both variables pointing into the temporary directory, registering the association
    // leaves the user's own desktop entries and MIME defaults alone.
    qputenv("XDG_DATA_HOME", QFile::encodeName(m_dir->filePath(QStringLiteral("data"))));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir->filePath(QStringLiteral("config"))));
}

void TestSetFrm::cleanup()
{
    // The queue goes first, while the variables and the directory that its jobs rely on are still
    // there.
    m_desktopWork.reset();
    qunsetenv("XDG_DATA_HOME");
    qunsetenv("XDG_CONFIG_HOME");
    m_dir.reset();
}

void TestSetFrm::design()
{
    SetFrm dlg(config());
    QCOMPARE(dlg.windowTitle(), u"系统设置"_qs);
    // Fixed client area of 5280 x 1830 twips.
    QCOMPARE(dlg.minimumSize(), QSize(352, 122));
    // Equal minimum and maximum sizes keep the window from being resized.
    QCOMPARE(dlg.maximumSize(), QSize(352, 122));
    const Qt::WindowFlags flags = dlg.windowFlags();
    QVERIFY(flags & Qt::WindowStaysOnTopHint);
    QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
    QVERIFY(flags & Qt::WindowCloseButtonHint);

    QCOMPARE(dlg.Frame1()->title(), QString());
    QCOMPARE(dlg.Frame1()->geometry(), Twips(120, 120, 5055, 1575));
    QCOMPARE(dlg.Check3()->text(), u"关闭窗口时候最小划"_qs);
    QCOMPARE(dlg.Check2()->text(), u"保存我最近播放的电影"_qs);
    QCOMPARE(dlg.Check1()->text(), u"关联种子文件(.torrent)"_qs);
    // These positions are relative to Frame1, the parent checked below. The boxes sit 480 twips,
    // or 32 pixels, apart.
    QCOMPARE(dlg.Check3()->geometry(), Twips(240, 240, 2295, 255));
    QCOMPARE(dlg.Check2()->geometry(), Twips(240, 720, 2295, 255));
    QCOMPARE(dlg.Check1()->geometry(), Twips(240, 1200, 2295, 255));
    // The settings file from init() holds no keys, so no box starts ticked.
    for (QCheckBox *box : {dlg.Check1(), dlg.Check2(), dlg.Check3()}) {
        QCOMPARE(box->parentWidget(), dlg.Frame1());
        QVERIFY(!box->isChecked());
    }

    // Tab order Check1, Check2, Check3.
    QCOMPARE(dlg.Check1()->nextInFocusChain(), dlg.Check2());
    QCOMPARE(dlg.Check2()->nextInFocusChain(), dlg.Check3());
}

void TestSetFrm::shownOverOwner()
{
    QWidget owner;
    owner.setGeometry(200, 150, 800, 500);
    owner.show();
    QVERIFY(QTest::qWaitForWindowExposed(&owner));

    SetFrm dlg(config(), &owner);
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    // A dialog of the owner (so no taskbar button of its own), in its middle.
    QCOMPARE(dlg.windowHandle()->transientParent(), owner.windowHandle());
    // Qt centres a dialog's frame on its owner's; before the window manager
    // has framed it, it reckons with a frame of at most 10 x 40 pixels.
    const QPoint offset = dlg.frameGeometry().center() - owner.frameGeometry().center();
    QVERIFY2(qAbs(offset.x()) <= 10 && qAbs(offset.y()) <= 40,
             qPrintable(QStringLiteral("off by %1,%2").arg(offset.x()).arg(offset.y())));

    // Tab walks Check1, Check2, Check3.
    dlg.activateWindow();
    // hasFocus() is true only in the active window, so the Tab checks have to wait for this.
    QVERIFY(QTest::qWaitForWindowActive(&dlg));
    dlg.Check1()->setFocus();
    QTRY_VERIFY(dlg.Check1()->hasFocus());
    QTest::keyClick(&dlg, Qt::Key_Tab);
    QTRY_VERIFY(dlg.Check2()->hasFocus());
    QTest::keyClick(&dlg, Qt::Key_Tab);
    QTRY_VERIFY(dlg.Check3()->hasFocus());
}

void TestSetFrm::clickWritesKey_data()
{
    QTest::addColumn<int>("box");
    QTest::addColumn<QByteArray>("key"); // as the settings file writes it
    QTest::newRow("Check1") << 1 << QByteArray("File Association");
    QTest::newRow("Check2") << 2 << QByteArray("Recently Played");
    QTest::newRow("Check3") << 3 << QByteArray("From Cancel");
}

void TestSetFrm::clickWritesKey()
{
    QFETCH(int, box);
    QFETCH(QByteArray, key);
    SetFrm dlg(config());
    QCheckBox *check = box == 1 ? dlg.Check1() : box == 2 ? dlg.Check2() : dlg.Check3();

    // The click lands near the left edge, where the box itself is drawn, and half way down: with a
    // height of 17 that is the point (8, 8).
    QTest::mouseClick(check, Qt::LeftButton, {}, QPoint(8, check->height() / 2));
    QVERIFY(check->isChecked());
    // Comparing the whole file also shows that no other key is added and that the blank line stays
    // after the new key.
    QCOMPARE(ReadAll(m_ini), "[Setting]\r\n" + key + "=1\r\n\r\n");

    check->setFocus();
    QTest::keyClick(check, Qt::Key_Space); // the keyboard counts as a click too
    QVERIFY(!check->isChecked());
    // The value is replaced in place; a second line for the same key would fail here.
    QCOMPARE(ReadAll(m_ini), "[Setting]\r\n" + key + "=0\r\n\r\n");
}

void TestSetFrm::associationFollowsCheck1()
{
    // The space in this path is what calls for the quotes in the Exec line below.
    SetFrm dlg(config(u"/opt/Tarn View/tarnview"_qs));
    // The click does not wait for the desktop: with the queue held up, it
    // returns with the option written and the association still to come.
    std::promise<void> release;
    // This job blocks the queue until the promise is set. share() gives a future that can be
    // copied along with the lambda.
    m_desktopWork->run<bool>([held = release.get_future().share()] {
        held.wait();
        return true;
    });
    dlg.Check1()->click();
    QVERIFY(ReadAll(m_ini).contains("File Association=1"));
    QVERIFY(!QFileInfo::exists(TorrentDesktopEntryPath()));
    // This has to come before settleDesktop(), which would otherwise wait for a job that cannot
    // end.
    release.set_value();
    settleDesktop();
    QCOMPARE(InstalledExec(), QByteArray("\"/opt/Tarn View/tarnview\" %f"));
    QVERIFY(ReadAll(QDir(qEnvironmentVariable("XDG_CONFIG_HOME")).filePath(u"mimeapps.list"_qs))
                .contains("application/x-bittorrent=TN_torrent.desktop;"));
    dlg.Check1()->click();
    settleDesktop();
    QVERIFY(!QFileInfo::exists(TorrentDesktopEntryPath()));
    QVERIFY(ReadAll(m_ini).contains("File Association=0"));
}

void TestSetFrm::loadStep_data()
{
    QTest::addColumn<QByteArray>("stored"); // null: the key is absent
    QTest::addColumn<bool>("checked");

    QTest::newRow("1") << QByteArray("1") << true;
    QTest::newRow("0") << QByteArray("0") << false;
    // QByteArray() is null and leaves the key out, while QByteArray("") in the next row is empty
    // but not null and writes "File Association=".
    QTest::newRow("absent") << QByteArray() << false;
    QTest::newRow("empty value") << QByteArray("") << false;
    // A number other than zero counts as ticked, whatever its sign; text that is not wholly a
    // number does not.
    QTest::newRow("other number") << QByteArray("2") << true;
    QTest::newRow("negative number") << QByteArray("-1") << true;
    QTest::newRow("zeros") << QByteArray("000") << false;
    QTest::newRow("word") << QByteArray("True") << false;
    QTest::newRow("number with text") << QByteArray("1x") << false;
}

void TestSetFrm::loadStep()
{
    QFETCH(QByteArray, stored);
    QFETCH(bool, checked);

    const QByteArray keys[] = {"File Association", "Recently Played", "From Cancel"};
    QByteArray before = "[Setting]\r\n";
    // With isEmpty() here the "empty value" row would only repeat the "absent" one.
    if (!stored.isNull()) {
        for (const QByteArray &key : keys)
            before += key + '=' + stored + "\r\n";
    }
    before += "\r\n";
    WriteAll(m_ini, before);

    SetFrm dlg(config());
    // A box ticked on loading queues the registration, so the queue must finish before the desktop
    // entry is checked.
    settleDesktop();
    QCOMPARE(dlg.Check1()->isChecked(), checked);
    QCOMPARE(dlg.Check2()->isChecked(), checked);
    QCOMPARE(dlg.Check3()->isChecked(), checked);
    QCOMPARE(m_missingCalls, 0);

    // A stored "2" or "-1" comes back as 1, because loading clicks the box and a click writes only
    // 1 or 0.
    if (checked) {
        // Each click command ran: keys rewritten, association registered.
        QCOMPARE(ReadAll(m_ini), QByteArray("[Setting]\r\nFile Association=1\r\n"
                                            "Recently Played=1\r\nFrom Cancel=1\r\n\r\n"));
        QCOMPARE(InstalledExec(), QByteArray("/opt/tarnview/tarnview %f"));
    } else {
        // Opening without clicking leaves the file and the desktop alone.
        QCOMPARE(ReadAll(m_ini), before);
        QVERIFY(!QFileInfo::exists(TorrentDesktopEntryPath()));
    }
}

void TestSetFrm::loadStepRegistersPresentPath()
{
    // Registered from the old place, then the program was moved.
    QVERIFY(RegisterTorrentAssociation(u"/old/place/tarnview"_qs, QString()));
    QCOMPARE(InstalledExec(), QByteArray("/old/place/tarnview %f"));
    // This value makes the dialog tick Check1 as it opens, which registers the path from its own
    // config over the old one.
    WriteAll(m_ini, "[Setting]\r\nFile Association=1\r\n\r\n");

    SetFrm dlg(config(u"/new/place/tarnview"_qs));
    settleDesktop();
    QVERIFY(dlg.Check1()->isChecked());
    QCOMPARE(InstalledExec(), QByteArray("/new/place/tarnview %f"));
}

void TestSetFrm::missingSettingsFile()
{
    // Undoes the file that init() wrote, before the dialog reads it.
    QFile::remove(m_ini);
    SetFrm dlg(config());
    // Each of the three reads reports the missing file; nothing is created.
    QCOMPARE(m_missingCalls, 3);
    QVERIFY(!QFileInfo::exists(m_ini));
    QVERIFY(!dlg.Check1()->isChecked());
    // A click creates the file, as writing an option always does.
    dlg.Check2()->click();
    QVERIFY(ReadAll(m_ini).contains("Recently Played=1"));
}

// Widgets need a QApplication, which this macro creates before it runs the tests.
QTEST_MAIN(TestSetFrm)
#include "tst_setfrm.moc"
