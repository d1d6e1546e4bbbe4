// SPDX-License-Identifier: GPL-3.0-or-later
// Where the main window lands and how it lays itself out on a real desktop:
// a private X display of 1280 x 800 with a window manager that draws frames,
// run once as it is and once with QT_SCALE_FACTOR=2 (the screen then has
// room for less than the window's design size).
#include "shell/twipslayout.h"
#include "shell/ui/mailfrm.h"
#include "shell/ui/messagebox.h"
#include "support/fakebrowser.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

using namespace tarnview;
using tarnview::testing::FakeBrowser;

namespace {

pid_t spawn(std::vector<std::string> args)
{
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    return posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : 0;
}

void stop(pid_t pid)
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

// True once a window manager names itself on the root window of `display`.
bool waitForWindowManager(const char *display, int timeoutMs)
{
    Display *x = XOpenDisplay(display);
    if (!x)
        return false;
    const Atom check = XInternAtom(x, "_NET_SUPPORTING_WM_CHECK", False);
    bool found = false;
    for (int waited = 0; !found && waited < timeoutMs; waited += 50) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char *data = nullptr;
        if (XGetWindowProperty(x, DefaultRootWindow(x), check, 0, 1, False, XA_WINDOW, &type, &format, &items, &after,
                               &data) == Success) {
            found = items == 1;
            XFree(data);
        }
        if (!found)
            ::usleep(50 * 1000);
    }
    XCloseDisplay(x);
    return found;
}

// Xvfb on a free display number with openbox on it; DISPLAY names it for
// the rest of the process. Both end with the object.
class PrivateDesktop {
public:
    PrivateDesktop()
    {
        int numberPipe[2];
        if (::pipe(numberPipe) != 0)
            return;
        // Xvfb writes its display number to the descriptor once it accepts clients.
        m_server = spawn({"Xvfb", "-displayfd", std::to_string(numberPipe[1]), "-screen", "0", "1280x800x24",
                          "-nolisten", "tcp"});
        ::close(numberPipe[1]);
        char number[16] = {};
        const ssize_t got = m_server ? ::read(numberPipe[0], number, sizeof number - 1) : 0;
        ::close(numberPipe[0]);
        if (got <= 0)
            return;
        const std::string display = ":" + std::to_string(std::atoi(number));
        ::setenv("DISPLAY", display.c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        m_manager = spawn({"openbox", "--sm-disable"});
        m_ready = m_manager && waitForWindowManager(display.c_str(), 10000);
    }
    ~PrivateDesktop()
    {
        stop(m_manager);
        stop(m_server);
    }
    bool ready() const { return m_ready; }

private:
    pid_t m_server = 0;
    pid_t m_manager = 0;
    bool m_ready = false;
};

// Every laid-out control's rectangle (twips), as `rectOf` gives it.
QList<QRect> rectsOf(const std::function<QRect(Control)> &rectOf)
{
    QList<QRect> rects;
    for (Control c : {Control::Web, Control::Picture1, Control::Text1, Control::Command1, Control::Frame1,
                      Control::List1})
        rects.append(rectOf(c));
    return rects;
}

QList<QRect> rectsOf(const MailFrm &frm)
{
    return rectsOf([&frm](Control c) { return frm.twips(c); });
}

// The layout the window should show for its outer size.
QList<QRect> expectedRects(QSize outerTwips)
{
    TwipsLayout layout;
    layout.resize(outerTwips, false);
    return rectsOf([&layout](Control c) { return layout.rect(c); });
}

} // namespace

class TestWindowPlacement : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;

    std::unique_ptr<MailFrm> makeWindow()
    {
        AppContext ctx;
        ctx.serviceBase = QStringLiteral("http://svc.test/Nubix_V2");
        ctx.serviceHost = QStringLiteral("svc.test");
        ctx.listingHost = QStringLiteral("127.0.0.1:9");
        ctx.appVersion = QStringLiteral("V2.3");
        ctx.programFolder = m_home.path();
        ctx.executableFolder = QStringLiteral(TARNVIEW_BIN_DIR);
        ctx.dbPath = m_home.filePath(QStringLiteral("Database.TN"));
        MailFrmOptions options;
        options.trayIcon = false;
        options.recordWindowHandle = false;
        options.browsers = [](QWidget *parent) {
            auto *web = new FakeBrowser(parent);
            auto *tnweb = new FakeBrowser(parent);
            return ShownBrowsers{{web, tnweb}, web->widget(), tnweb->widget()};
        };
        return std::make_unique<MailFrm>(ctx, options);
    }

    // Shows the window and waits until the window manager has framed it.
    static bool showFramed(MailFrm &frm)
    {
        frm.show();
        if (!QTest::qWaitForWindowExposed(&frm))
            return false;
        return QTest::qWaitFor([&] { return frm.frameGeometry().height() > frm.height(); }, 5000);
    }

    static QRect available(const MailFrm &frm) { return frm.screen()->availableGeometry(); }

    // The design's first client area fits with the window's frame and menu bar.
    static bool roomForTheDesign(const MailFrm &frm)
    {
        const QSize chrome = frm.frameGeometry().size() - frm.size() + QSize(0, frm.menuWidget()->height());
        const QSize needed = QSize(TwipsToPixels(kFirstClientWidth), TwipsToPixels(kFirstClientHeight)) + chrome;
        return needed.width() <= available(frm).width() && needed.height() <= available(frm).height();
    }

private slots:
    void initTestCase()
    {
        QFile settings(m_home.filePath(QStringLiteral("Setting.ini")));
        QVERIFY(settings.open(QIODevice::WriteOnly));
        settings.write("[Setting]\r\nRecently Played=1\r\nFrom Cancel=0\r\n\r\n");
        settings.close();
        SetMessageHandler([](const MessageRequest &) { return int(MsgOk); });
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        qInfo("available %dx%d, QT_SCALE_FACTOR=%s", area.width(), area.height(),
              qgetenv("QT_SCALE_FACTOR").constData());
    }

    void fitInto_data()
    {
        QTest::addColumn<QRect>("outer");
        QTest::addColumn<QRect>("fitted");
        const QRect area(0, 30, 640, 370); // a panel above
        QTest::newRow("inside stays") << QRect(10, 40, 300, 200) << QRect(10, 40, 300, 200);
        QTest::newRow("above the area") << QRect(10, -50, 300, 200) << QRect(10, 30, 300, 200);
        QTest::newRow("past the right edge") << QRect(500, 40, 300, 200) << QRect(340, 40, 300, 200);
        QTest::newRow("too tall") << QRect(10, 0, 300, 900) << QRect(10, 30, 300, 370);
        QTest::newRow("too large both ways, centred") << QRect(-116, -117, 872, 634) << QRect(0, 30, 640, 370);
    }

    void fitInto()
    {
        QFETCH(QRect, outer);
        QFETCH(QRect, fitted);
        QCOMPARE(FitInto(outer, QRect(0, 30, 640, 370)), fitted);
    }

    void minimumOuterTwips_data()
    {
        QTest::addColumn<QSize>("available");
        QTest::addColumn<QSize>("minimum");
        QTest::newRow("room") << QSize(19200, 12000) << QSize(8000, 7000);
        QTest::newRow("low screen") << QSize(9600, 6000) << QSize(8000, 6000);
        QTest::newRow("small screen") << QSize(6000, 4000) << QSize(6000, 4000);
    }

    void minimumOuterTwips()
    {
        QFETCH(QSize, available);
        QFETCH(QSize, minimum);
        QCOMPARE(MinimumOuterTwips(available), minimum);
    }

    void firstPlacementFitsTheScreen()
    {
        auto frm = makeWindow();
        QVERIFY(showFramed(*frm));
        const QRect area = available(*frm);
        // The whole window, frame and title bar included, is on screen.
        QTRY_VERIFY2(area.contains(frm->frameGeometry()),
                     qPrintable(QStringLiteral("frame %1,%2 %3x%4 in %5x%6")
                                    .arg(frm->frameGeometry().x())
                                    .arg(frm->frameGeometry().y())
                                    .arg(frm->frameGeometry().width())
                                    .arg(frm->frameGeometry().height())
                                    .arg(area.width())
                                    .arg(area.height())));
        const QSize client = frm->centralWidget()->size();
        if (roomForTheDesign(*frm)) {
            // The design's client area, centred.
            QCOMPARE(client, QSize(TwipsToPixels(kFirstClientWidth), TwipsToPixels(kFirstClientHeight)));
            QVERIFY(qAbs(frm->frameGeometry().center().x() - area.center().x()) <= 1);
        } else {
            // As large as the screen can show.
            QVERIFY(frm->frameGeometry().width() == area.width() || frm->frameGeometry().height() == area.height());
        }
    }

    void firstLayoutCountsTheFrame()
    {
        auto frm = makeWindow();
        QVERIFY(showFramed(*frm));
        // The first layout already is the one for the framed outer size...
        QTRY_COMPARE(rectsOf(*frm), expectedRects(frm->outerTwips()));
        const QList<QRect> first = rectsOf(*frm);
        // ...so nothing jumps at a resize and back, or at the first switch
        // of compact mode.
        const QSize size = frm->size();
        frm->resize(size - QSize(10, 0));
        QTRY_COMPARE(frm->size(), size - QSize(10, 0));
        frm->resize(size);
        QTRY_COMPARE(frm->size(), size);
        QCOMPARE(rectsOf(*frm), first);
        frm->JJmoshi_Click();
        frm->JJmoshi_Click();
        QCOMPARE(rectsOf(*frm), first);
    }

    void minimumNeverExceedsTheScreen()
    {
        auto frm = makeWindow();
        QVERIFY(showFramed(*frm));
        frm->resize(200, 150);
        const QRect area = available(*frm);
        const QSize minimum = MinimumOuterTwips(area.size() * kTwipsPerPixel);
        QTRY_VERIFY(frm->outerTwips().width() >= minimum.width() && frm->outerTwips().height() >= minimum.height());
        QVERIFY(frm->frameGeometry().width() <= area.width());
        QVERIFY(frm->frameGeometry().height() <= area.height());
        QVERIFY(frm->outerTwips().width() < minimum.width() + kTwipsPerPixel);
        QVERIFY(frm->outerTwips().height() < minimum.height() + kTwipsPerPixel);
    }
};

int main(int argc, char **argv)
{
    PrivateDesktop desktop;
    if (!desktop.ready()) {
        std::fputs("could not start Xvfb with openbox\n", stderr);
        return 1;
    }
    QApplication app(argc, argv);
    TestWindowPlacement test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_windowplacement.moc"
