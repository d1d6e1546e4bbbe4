// SPDX-License-Identifier: GPL-3.0-or-later
#include "shell/ui/trayicon.h"

#include <QPixmap>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>
#include <QWidget>

using namespace tarnview;

// Checks the tray icon wrapper through the QSystemTrayIcon it holds as a child. One test adds and
// removes the icon and compares what the child shows. The other emits the child's activated signal
// and counts the wrapper's own signals, so it needs no real notification area.
class TestTrayIcon : public QObject {
    Q_OBJECT

private slots:
    void addTakesWindowIconAndTip();
    void activationsBecomeIntents_data();
    void activationsBecomeIntents();
};

void TestTrayIcon::addTakesWindowIconAndTip()
{
    QWidget window;
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::red);
    window.setWindowIcon(QIcon(pixmap));

    TrayIcon tray;
    QVERIFY(!tray.available());
    tray.AddTrayIcon(&window, QString::fromUtf16(kTrayTip));
    auto *icon = tray.findChild<QSystemTrayIcon *>();
    QVERIFY(icon);
    QCOMPARE(icon->toolTip(), u"TarnviewV2"_qs);
    // Copies of a QIcon share one cache key, so equal keys mean the very same icon, not just a
    // similar one.
    QCOMPARE(icon->icon().cacheKey(), window.windowIcon().cacheKey());
    // Shown exactly when the desktop has a notification area (the test
    // display has none, so this is the silent case there).
    QCOMPARE(tray.available(), QSystemTrayIcon::isSystemTrayAvailable());
    QCOMPARE(icon->isVisible(), QSystemTrayIcon::isSystemTrayAvailable());

    tray.RemoveTrayIcon();
    QVERIFY(!tray.available());
    QVERIFY(!icon->isVisible());
    tray.RemoveTrayIcon(); // twice is harmless
}

void TestTrayIcon::activationsBecomeIntents_data()
{
    QTest::addColumn<int>("reason");
    QTest::addColumn<int>("left");
    QTest::addColumn<int>("context");
    QTest::newRow("left click") << int(QSystemTrayIcon::Trigger) << 1 << 0;
    QTest::newRow("menu request") << int(QSystemTrayIcon::Context) << 0 << 1;
    // Double, middle and unknown clicks must raise neither signal.
    QTest::newRow("double click") << int(QSystemTrayIcon::DoubleClick) << 0 << 0;
    QTest::newRow("middle click") << int(QSystemTrayIcon::MiddleClick) << 0 << 0;
    QTest::newRow("unknown") << int(QSystemTrayIcon::Unknown) << 0 << 0;
}

void TestTrayIcon::activationsBecomeIntents()
{
    QFETCH(int, reason);
    QFETCH(int, left);
    QFETCH(int, context);
    TrayIcon tray;
    // A spy records only what is emitted after it is connected, so both come before the
    // activation.
    QSignalSpy leftSpy(&tray, &TrayIcon::leftPressed);
    QSignalSpy contextSpy(&tray, &TrayIcon::contextRequested);
    // AddTrayIcon() is not called here: the child and its connections exist once the wrapper is
    // constructed.
    auto *icon = tray.findChild<QSystemTrayIcon *>();
    QVERIFY(icon);
    // What the platform reports for a click on the icon.
    emit icon->activated(QSystemTrayIcon::ActivationReason(reason));
    QCOMPARE(leftSpy.count(), left);
    QCOMPARE(contextSpy.count(), context);
}

QTEST_MAIN(TestTrayIcon)
#include "tst_trayicon.moc"
