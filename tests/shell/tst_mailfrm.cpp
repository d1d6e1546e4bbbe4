// SPDX-License-Identifier: GPL-3.0-or-later
// The main window driven with fake browsers: load step, start-up poll, play
// command, hash playback, capture of what plays, layout and compact mode.
#include "history/historystore.h"
#include "history/ui/historyui.h"
#include "history/historywriter.h"
#include "shell/ui/controlhandles.h"
#include "shell/ui/inputbox.h"
#include "shell/ui/inputhint.h"
#include "shell/ui/mailfrm.h"
#include "shell/ui/messagebox.h"
#include "support/cannedhttpserver.h"
#include "support/fakebrowser.h"

#include <QAction>
#include <QCryptographicHash>
#include <QDir>
#include <QMimeData>
#include <QMenuBar>
#include <QFile>
#include <QGroupBox>
#include <QPushButton>
#include <QScreen>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

using namespace tarnview;
using namespace Qt::StringLiterals;
using tarnview::testing::CannedHttpServer;
using tarnview::testing::FakeBrowser;

namespace {

// Prefix of every address the tests expect from the window unless a setup overrides it. The fake
// browsers only record where they are sent, so no host has to answer under this name.
const QString kServiceBase = QStringLiteral("http://svc.test/Nubix_V2");
// Forty lower-case hex digits on purpose: the window puts the hash in upper case before it asks
// the listing or plays, so the expectations use kHash.toUpper() and would catch a hash passed on
// as typed.
const QString kHash = QStringLiteral("0123456789abcdef0123456789abcdef01234567");

// A small single-file torrent; returns its info-hash in upper case.
QString writeTorrent(const QString &path, const QByteArray &name)
{
    // Bencoding: each string is its byte length, a colon and its bytes, and dictionary keys stand
    // in sorted order. For "a.mp4" the name entry becomes 4:name5:a.mp4. A length of 1000 fits in
    // one piece of 16384, so the pieces string has room for one 20-byte digest; the letters in it
    // are filler, not the digest of real data.
    const QByteArray info = "d6:lengthi1000e4:name" + QByteArray::number(name.size()) + ':' + name
        + "12:piece lengthi16384e6:pieces20:" + QByteArray(20, 'p') + 'e';
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    // The outer dictionary holds nothing but the info entry. The bytes hashed below are those
    // between "d4:info" and the closing e, because an info-hash covers the info dictionary alone;
    // the two must be built from the same variable to agree.
    file.write("d4:info" + info + 'e');
    return QString::fromLatin1(QCryptographicHash::hash(info, QCryptographicHash::Sha1).toHex().toUpper());
}

// Counts the key presses a widget gets.
class KeyRecorder : public QObject {
public:
    explicit KeyRecorder(int *count) : m_count(count) {}
    // Returns false so that the event goes on to the watched widget: the recorder observes and
    // never swallows a key.
    bool eventFilter(QObject *, QEvent *event) override
    {
        // Releases are left out, so one QTest::keyClick, a press and a release, counts as one.
        if (event->type() == QEvent::KeyPress)
            ++*m_count;
        return false;
    }

private:
    // Not owned. The counter has to live longer than the recorder, which is why the test declares
    // its int before it creates the recorder.
    int *m_count;
};

// Sends a drag-enter and then a drop straight to the widget, as a real drag would in that order,
// without moving a mouse. Both events are handled before sendEvent returns, so the mime data can
// live on this stack. The drop is sent whether or not the enter was accepted.
void dropUrls(QWidget *target, const QList<QUrl> &urls, const QString &text = QString())
{
    QMimeData data;
    // A format that was not asked for is left out altogether, not set to an empty value, so a text
    // drop really carries no addresses.
    if (!urls.isEmpty())
        data.setUrls(urls);
    if (!text.isEmpty())
        data.setText(text);
    const QPoint at = target->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &enter);
    QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &drop);
}

// How a test window differs from the usual one.
struct WindowSetup {
    QString listingHost = {};             // empty: the canned listing server
    QString serviceBase = {};             // empty: the unreachable test service
    // Overriding serviceBase does not change this one: a test that wants the listing server to
    // count as the program's own service has to set both, while the update tests set the base
    // alone.
    QString serviceHost = {};             // empty: the test service's host
    std::function<void()> endProgram = {}; // empty: the window's own
    QString helperFolder = {};            // where libseedhash.so is looked for; empty: the build's
};

} // namespace

// Qt Test runs the private slots in order, calls init() before each of them and before each data
// row, and takes the rows from the slot of the same name ending in _data. The folder, the listing
// server and the message list are shared by all tests and put back by init(). The dialog answer
// and filters are not, so a test that opens the dialog sets the answer first.
class TestMailFrm : public QObject {
    Q_OBJECT

private:
    // A window under test with shortcuts to its parts. Only frm owns anything; the plain pointers
    // reach into the window and must not be used once frm is gone. Tests that check what happens
    // after closing put the Window in an inner scope and let its end destroy the form.
    struct Window {
        std::unique_ptr<MailFrm> frm;
        FakeBrowser *web = nullptr;
        FakeBrowser *tnweb = nullptr;
        // The controls, found by their names.
        QFrame *picture1 = nullptr;
        InputBox *text1 = nullptr;
        QPushButton *command1 = nullptr;
        QGroupBox *frame1 = nullptr;
        HistoryListView *list1 = nullptr;
        QTimer *timer1 = nullptr;

        // The history is written off the UI thread: every write asked for is
        // on disk, and the list has heard of it.
        void settleHistory() const
        {
            // Has to come before the event processing below. The other way round, the events could
            // be handled while a write was still under way, and the list would be read before it
            // heard of the record.
            frm->historyWriter().finish();
            QCoreApplication::processEvents();
        }
    };

    // Plays the program's folder: Setting.ini and Database.TN are both looked for here. Its path
    // differs from run to run, so messages that quote it are compared by their beginning and end.
    QTemporaryDir m_home;
    // Answers from the test's own thread, so only while the event loop runs. That is why lookups
    // are followed by QTRY checks and not by plain comparisons.
    CannedHttpServer m_listing;
    // Filled by the message handler in place of real boxes, in the order the window wanted to show
    // them.
    QList<MessageRequest> m_messages;
    // What the replaced file dialog returns. An empty string stands for a dialog the user
    // cancelled.
    QString m_dialogAnswer;
    QStringList m_dialogFilters;

    // Replaces the whole settings file, so nothing of the default that init() wrote is left over.
    // Call it before makeWindow() where the window reads the value while it is built, as it does
    // for Always Top.
    void writeSettings(const QByteArray &content)
    {
        QFile file(m_home.filePath(QStringLiteral("Setting.ini")));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    }

    // Builds a window whose surroundings are all under the test's control: services, folders, file
    // dialog and both browsers. The form is built for real and does its load step here, so
    // whatever it does or reports at start has already happened when this returns.
    Window makeWindow(const WindowSetup &setup = {})
    {
        AppContext ctx;
        ctx.serviceBase = setup.serviceBase.isEmpty() ? kServiceBase : setup.serviceBase;
        ctx.serviceHost = setup.serviceHost.isEmpty() ? QStringLiteral("svc.test") : setup.serviceHost;
        ctx.listingHost = setup.listingHost.isEmpty() ? m_listing.host() : setup.listingHost;
        // Shows up in two places: the ready caption is "Tarnview V2.3", and the update check
        // compares its answer with this text.
        ctx.appVersion = QStringLiteral("V2.3");
        ctx.programFolder = m_home.path();
        // The folder searched for libseedhash.so, which opening a torrent needs. Pointing it at an
        // empty folder is how a test takes the torrent reader away.
        ctx.executableFolder = setup.helperFolder.isEmpty() ? QStringLiteral(TARNVIEW_BIN_DIR) : setup.helperFolder;
        ctx.dbPath = m_home.filePath(QStringLiteral("Database.TN"));
        Window w;
        MailFrmOptions options;
        // Without a notification area a window told to stay running on close is minimised instead
        // of hidden; closeRules() depends on this.
        options.trayIcon = false;
        options.recordWindowHandle = false;
        options.endProgram = setup.endProgram;
        // Stands in for a modal dialog that nobody could answer in a test run: it notes the filter
        // it was given and returns at once.
        options.openFileDialog = [this](QWidget *, const QString &filter) {
            m_dialogFilters.append(filter);
            return m_dialogAnswer;
        };
        // The factory writes the fakes into the local w through a reference, so it has to run
        // while MailFrm is being constructed, and not at some later time. It also has to make web
        // first in the list and tnweb second: the tests expect play addresses on the first and
        // link conversions on the second.
        options.browsers = [&w](QWidget *parent) {
            w.web = new FakeBrowser(parent);
            w.tnweb = new FakeBrowser(parent);
            return ShownBrowsers{{w.web, w.tnweb}, w.web->widget(), w.tnweb->widget()};
        };
        w.frm = std::make_unique<MailFrm>(ctx, options);
        // findChild searches all levels, so Text1 is found although it sits inside Picture1. It
        // goes by object name: rename a control and the pointer here is null, which
        // loadStepNavigatesAndStartsDisabled() is the first to run into.
        w.picture1 = w.frm->findChild<QFrame *>(u"Picture1"_s);
        w.text1 = w.frm->findChild<InputBox *>(u"Text1"_s);
        w.command1 = w.frm->findChild<QPushButton *>(u"Command1"_s);
        w.frame1 = w.frm->findChild<QGroupBox *>(u"Frame1"_s);
        w.list1 = w.frm->findChild<HistoryListView *>(u"List1"_s);
        w.timer1 = w.frm->findChild<QTimer *>(u"Timer1"_s);
        return w;
    }

    // Brings a window to the ready state with the given player code.
    void makeReady(Window &w, const QString &pid = QStringLiteral("PID42"))
    {
        w.web->cookies = QStringLiteral("DOZUZE=") + pid;
        w.frm->flow().loadTick();
        // The load timer stops once the code is read, so this proves that the cookie was accepted.
        // A failed check ends only this helper; the calling test goes on with the failure
        // recorded.
        QVERIFY(!w.frm->flow().Load()->isActive());
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        QVERIFY(m_listing.isListening());
        // Every message box of the program goes through this handler, so no modal box can hold up
        // the run. It answers OK. A test that installs its own handler has to put one like this
        // back before it ends.
        SetMessageHandler([this](const MessageRequest &request) {
            m_messages.append(request);
            return int(MsgOk);
        });
    }

    void init()
    {
        m_messages.clear();
        m_listing.requests.clear();
        m_listing.bodies.clear();
        m_listing.body.clear();
        m_listing.postStatus = 200;
        // The defaults the tests build on: plays are recorded, and closing the window ends it.
        // There is no Always Top line, which counts as off.
        writeSettings("[Setting]\r\nRecently Played=1\r\nFrom Cancel=0\r\n\r\n");
        // Records of the test before must not show in the next list. A test that wants a history
        // creates the file itself, and create() then has to answer Created, which it could not for
        // a file left behind.
        QFile::remove(m_home.filePath(QStringLiteral("Database.TN")));
    }

    // Takes the window exactly as the load step leaves it, before any poll has run: both browsers
    // sent off and silenced, the controls disabled, and only the load poll running.
    void loadStepNavigatesAndStartsDisabled()
    {
        Window w = makeWindow();
        QCOMPARE(w.web->navigations, QStringList{kServiceBase});
        // The C++ literal stands for a single backslash between base and page name; the second
        // browser is sent to the address in just that form.
        QCOMPARE(w.tnweb->navigations, QStringList{kServiceBase + QStringLiteral("\\ToTNPass.asp")});
        QVERIFY(w.web->silent);
        QVERIFY(w.tnweb->silent);
        QCOMPARE(w.frm->windowTitle(), QStringLiteral(u"系统初始化..."));
        QVERIFY(!w.text1->isEnabled());
        QVERIFY(!w.command1->isEnabled());
        QVERIFY(!w.list1->isEnabled());
        QCOMPARE(w.text1->text(), QString::fromUtf16(kInputHint));
        QCOMPARE(w.command1->text(), QStringLiteral(u"播放"));
        QCOMPARE(w.frame1->title(), QStringLiteral(u"历史播放列表(0)"));
        QVERIFY(w.frm->flow().Load()->isActive());
        // The hint timer is on, but the box holds the hint: nothing wakes it.
        QVERIFY(w.frm->inputHint().isEnabled());
        QVERIFY(!w.timer1->isActive());
        QVERIFY(!w.frm->flow().Timer2()->isActive());
        QVERIFY(!w.frm->flow().PlayerBTHASH()->isActive());
        // The hint tests wait 700 ms to prove that nothing changed, which is long enough only
        // while this interval stays below that.
        QCOMPARE(w.timer1->interval(), 500);
        QVERIFY(m_messages.isEmpty());
    }

    void controlHierarchyHoldsOneOfEach()
    {
        Window w = makeWindow();
        QCOMPARE(w.text1->parentWidget(), w.picture1);
        // Look-ups from another process go by window class alone, so a second push button or line
        // edit in these places would make them ambiguous.
        QCOMPARE(w.frm->findChildren<QPushButton *>().size(), 1);
        QCOMPARE(w.picture1->findChildren<QLineEdit *>().size(), 1);
        // A second start finds the button and the box by class.
        const tnw_handle window = w.frm->windowHandle32();
        QVERIFY(window != 0);
        QVERIFY(tnw_find_child(window, kCommandButtonClass) != 0);
        // Done in two steps because the box is a child of the picture box and not of the window
        // itself.
        QVERIFY(tnw_find_child(tnw_find_child(window, kPictureBoxClass), kTextBoxClass) != 0);
    }

    // The window's controls share the process's one message server with
    // every other control: once a window is gone, a control registered later
    // still gets what is posted to it.
    void postsReachAControlRegisteredAfterAWindowIsGone()
    {
        {
            // The window must be gone before the new control is registered below; that order is
            // the whole point of the test.
            Window w = makeWindow();
        }
        QLineEdit box;
        const tnw_handle handle = RegisterLineEdit(&box, 0);
        QVERIFY(handle != 0);
        // A post comes back before the text has arrived. It is delivered through the event loop,
        // so the text is checked with a waiting comparison.
        QCOMPARE(tnw_post(handle, TNW_REPLACESEL, 0, 0, "posted"), int(TNW_OK));
        QTRY_COMPARE(box.text(), u"posted"_s);
    }

    // When other processes cannot reach the window (here a file squats the
    // socket folder), the user is told once at start; the window itself works.
    void unreachableWindowIsToldAtStart()
    {
        QTemporaryDir runtime;
        QVERIFY(runtime.isValid());
        // A plain file stands where the program wants a folder for its sockets, so the folder can
        // be neither created nor used. Closing the file below leaves it on disk until the
        // temporary folder goes.
        QFile squatter(runtime.filePath(u"tarnview-wm"_s));
        QVERIFY(squatter.open(QIODevice::WriteOnly));
        squatter.close();
        // Kept apart from the value because qgetenv returns an empty array both for an unset
        // variable and for one set to nothing. Later tests must find the environment as it was.
        const bool wasSet = qEnvironmentVariableIsSet("XDG_RUNTIME_DIR");
        const QByteArray previous = qgetenv("XDG_RUNTIME_DIR");
        const auto restore = qScopeGuard([wasSet, &previous] {
            if (wasSet)
                qputenv("XDG_RUNTIME_DIR", previous);
            else
                qunsetenv("XDG_RUNTIME_DIR");
        });
        // Has to be set before the window is made, since the failure is expected as early as
        // construction. The window is declared after the guard, so it is destroyed first and never
        // sees the variable change back.
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));

        Window w = makeWindow();
        QCOMPARE(m_messages.size(), 1);
        QCOMPARE(m_messages.first().title, QStringLiteral(u"错误"));
        QCOMPARE(m_messages.first().style, int(MsgCritical));
        QVERIFY(m_messages.first().text.startsWith(QStringLiteral(u"窗口通信无法建立")));
        QVERIFY2(m_messages.first().text.contains(squatter.fileName()), qPrintable(m_messages.first().text));
        // Within the process the input box still takes what is sent to it.
        const tnw_handle box = tnw_find_child(tnw_find_child(w.frm->windowHandle32(), kPictureBoxClass), kTextBoxClass);
        // From 0 to -1 selects everything, so the replacement below takes the place of the hint.
        // Without it "typed" would be inserted into the hint and the comparison would fail. The
        // box is still disabled at this point, yet it takes what is sent.
        QCOMPARE(tnw_send(box, TNW_SETSEL, 0, -1, nullptr, 0), int(TNW_OK));
        QCOMPARE(tnw_send(box, TNW_REPLACESEL, 0, 0, "typed", 0), int(TNW_OK));
        QCOMPARE(w.text1->text(), u"typed"_s);
    }

    // One row for each command that is found by name. Two of them share a caption: Exit in the
    // menu bar and tuichuchengxu in the tray menu, so code that needs one of them must ask by name
    // and not by text.
    void menuTreeHasTheCaptions_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<bool>("checkable");
        QTest::addColumn<bool>("shortcut");
        QTest::newRow("BofangZhongZi") << u"BofangZhongZi"_s << QStringLiteral(u"打开种子文件") << false << true;
        QTest::newRow("Exit") << u"Exit"_s << QStringLiteral(u"退出程序") << false << false;
        QTest::newRow("zongzai") << u"zongzai"_s << QStringLiteral(u"窗体置顶") << true << true;
        QTest::newRow("jjmoshi") << u"jjmoshi"_s << QStringLiteral(u"精简模式") << true << true;
        QTest::newRow("BoFangPeiZhi") << u"BoFangPeiZhi"_s << QStringLiteral(u"播放配置") << false << false;
        QTest::newRow("Update") << u"Update"_s << QStringLiteral(u"更新升级") << false << false;
        QTest::newRow("GuanYu") << u"GuanYu"_s << QStringLiteral(u"关于软件") << false << false;
        QTest::newRow("Xianshizhuchuangti") << u"Xianshizhuchuangti"_s << QStringLiteral(u"隐藏窗体") << false << false;
        QTest::newRow("tuichuchengxu") << u"tuichuchengxu"_s << QStringLiteral(u"退出程序") << false << false;
    }

    void menuTreeHasTheCaptions()
    {
        QFETCH(QString, name);
        QFETCH(QString, caption);
        QFETCH(bool, checkable);
        QFETCH(bool, shortcut);
        Window w = makeWindow();
        QAction *action = w.frm->action(name);
        QVERIFY(action);
        QCOMPARE(action->text(), caption);
        QCOMPARE(action->isCheckable(), checkable);
        // Only whether there is a shortcut is compared, not which keys it uses, so a shortcut can
        // be changed without touching the table.
        QCOMPARE(!action->shortcut().isEmpty(), shortcut);
        if (checkable)
            QVERIFY(!action->isChecked());
    }

    void menuBarShowsThreeMenus()
    {
        Window w = makeWindow();
        QStringList titles;
        for (QAction *top : w.frm->menuBar()->actions())
            titles.append(top->text());
        // The extra parentheses are needed: the preprocessor does not see braces as grouping and
        // would take the commas of the list for separate macro arguments.
        QCOMPARE(titles, (QStringList{QStringLiteral(u"菜单"), QStringLiteral(u"系统设置"), QStringLiteral(u"软件信息")}));
    }

    // The setting is read as a truth value in words or numbers: True and -1 switch it on, False
    // and 0 off. An empty value and a missing line also mean off, without a message.
    void alwaysTopFromSettings_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<bool>("onTop");
        QTest::newRow("True") << QByteArray("Always Top=True\r\n") << true;
        QTest::newRow("False") << QByteArray("Always Top=False\r\n") << false;
        QTest::newRow("number") << QByteArray("Always Top=-1\r\n") << true;
        QTest::newRow("zero") << QByteArray("Always Top=0\r\n") << false;
        QTest::newRow("empty") << QByteArray("Always Top=\r\n") << false;
        QTest::newRow("absent") << QByteArray() << false;
    }

    void alwaysTopFromSettings()
    {
        QFETCH(QByteArray, line);
        QFETCH(bool, onTop);
        writeSettings("[Setting]\r\n" + line + "\r\n");
        Window w = makeWindow();
        QCOMPARE(w.frm->action(QStringLiteral("zongzai"))->isChecked(), onTop);
        // The menu tick and the window flag are checked separately, as one could be set without
        // the other.
        QCOMPARE(bool(w.frm->windowFlags() & Qt::WindowStaysOnTopHint), onTop);
    }

    void missingSettingsFileIsReported()
    {
        // init() has just written the file, so it has to be taken away again before the window
        // looks for it.
        QFile::remove(m_home.filePath(QStringLiteral("Setting.ini")));
        Window w = makeWindow();
        QCOMPARE(m_messages.size(), 1);
        QCOMPARE(m_messages.first().title, QStringLiteral(u"错误"));
        QVERIFY(m_messages.first().text.startsWith(QStringLiteral(u"请检查")));
        // The text between the checked beginning and end is the folder, which changes with every
        // run. As in the page address, the literal gives one backslash.
        QVERIFY(m_messages.first().text.endsWith(QStringLiteral(u"\\Setting.ini配置文件是否存在")));
        QVERIFY(!w.frm->action(QStringLiteral("zongzai"))->isChecked());
    }

    // Walks the start-up poll through its three states: page still loading, page loaded without a
    // code, and code found. The ticks are called directly, so the outcome does not depend on the
    // timer's pace.
    void loadTimerWaitsForTheCookie()
    {
        Window w = makeWindow();
        PlayFlow &flow = w.frm->flow();
        w.web->isBusy = true;
        flow.loadTick();
        flow.loadTick();
        QCOMPARE(w.web->refreshes, 0);
        w.web->isBusy = false;
        w.web->cookies = QStringLiteral("other=1");
        // Ten ticks bring one reload. A reload at each tick would restart the page again and again
        // and might never let it set its cookie.
        for (int tick = 0; tick < 10; ++tick)
            flow.loadTick();
        // Reloads while the code is missing, but not at every tick.
        QCOMPARE(w.web->refreshes, 1);
        QVERIFY(w.frm->flow().Load()->isActive());
        QVERIFY(!w.command1->isEnabled());
        QCOMPARE(w.frm->windowTitle(), QStringLiteral(u"系统初始化..."));

        // The cookie name appears twice. The value True is what the program itself writes while a
        // player page loads, so it is no player code and is skipped; the search goes on to CODE7.
        w.web->cookies = QStringLiteral("a=1; DOZUZE=True; DOZUZE=CODE7; b=2");
        flow.loadTick();
        QVERIFY(!w.frm->flow().Load()->isActive());
        QCOMPARE(w.frm->flow().pidCode(), QStringLiteral("CODE7"));
        QVERIFY(w.command1->isEnabled());
        QVERIFY(w.text1->isEnabled());
        QVERIFY(w.list1->isEnabled());
        QCOMPARE(w.frm->windowTitle(), QStringLiteral("Tarnview V2.3"));
    }

    // The player stays out of sight while the start page loads, and comes
    // out as soon as there is something to see in it.
    void playerIsShownOnceThereIsSomethingToSee_data()
    {
        QTest::addColumn<QString>("event");
        QTest::newRow("code read") << u"code"_s;
        QTest::newRow("pages loaded without the code") << u"no code"_s;
        QTest::newRow("torrent opened before the code") << u"torrent"_s;
    }
    void playerIsShownOnceThereIsSomethingToSee()
    {
        QFETCH(QString, event);
        Window w = makeWindow();
        // Loading from the start: the window's own poll may tick while it
        // is being shown, and pages done loading would bring the player out.
        w.web->isBusy = true;
        w.frm->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.frm.get()));
        QWidget *player = w.web->widget();
        PlayFlow &flow = w.frm->flow();
        flow.loadTick();
        // Gives pending events a chance to run, so that a player wrongly brought out by the tick
        // would be visible by now.
        QTest::qWait(20);
        // Two different questions: isHidden() tells that the player itself was hidden, while
        // isVisible() would also be false for a widget whose parent is not shown.
        QVERIFY(player->isHidden());
        QVERIFY(!player->isVisible());

        w.web->isBusy = false;
        if (event == u"code") {
            w.web->cookies = u"DOZUZE=P1"_s;
            flow.loadTick();
            QCOMPARE(w.frm->windowTitle(), u"Tarnview V2.3"_s);
        } else if (event == u"no code") {
            flow.loadTick();
            // The one reload shows that the tick took the path for a loaded page without a code,
            // and that this path brings the player out as well.
            QCOMPARE(w.web->refreshes, 1);
        } else {
            m_listing.body = "[{\"index\": 0, \"p\": 1}]";
            QTemporaryDir files;
            writeTorrent(files.filePath(u"a.torrent"_s), "a.mp4");
            m_dialogAnswer = files.filePath(u"a.torrent"_s);
            // Set back to busy before the event loop runs again, so a tick of the load poll cannot
            // show the player in place of the torrent.
            w.web->isBusy = true; // the start page is still loading
            w.frm->action(u"BofangZhongZi"_s)->trigger();
            // The temporary folder ends with this block, so the torrent must have been read and
            // looked up before it is removed.
            QTRY_VERIFY(!flow.lookupRunning());
        }
        QTRY_VERIFY(player->isVisible());
    }

    // Which links are changed, and how. Those with http or ftp go through the conversion page, in
    // capitals too. An https, ed2k or base-32 magnet link is percent-escaped, with a space as +
    // and even the dot as %2E. A tnurl link is unescaped instead, so %20 becomes a space.
    void playCommandNavigates_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("linkValue");
        QTest::addColumn<int>("conversions");
        const QString converted = QStringLiteral("tnurl://converted/");
        QTest::newRow("http converted") << u"http://media.test/a.mp4"_s << converted + u"http://media.test/a.mp4"_s << 1;
        QTest::newRow("HTTP capitals converted") << u"HTTP://media.test/a.mp4"_s << converted + u"HTTP://media.test/a.mp4"_s << 1;
        QTest::newRow("ftp converted") << u"ftp://media.test/a.mp4"_s << converted + u"ftp://media.test/a.mp4"_s << 1;
        QTest::newRow("https escaped") << u"https://x.test/a b"_s << u"https%3A%2F%2Fx%2Etest%2Fa+b"_s << 0;
        QTest::newRow("private link unescaped") << u"tnurl://abc%20def"_s << u"tnurl://abc def"_s << 0;
        QTest::newRow("ed2k escaped") << u"ed2k://|file|a b.avi|"_s << u"ed2k%3A%2F%2F%7Cfile%7Ca+b%2Eavi%7C"_s << 0;
        QTest::newRow("base-32 magnet escaped")
            << "magnet:?xt=urn:btih:ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"
            << "magnet%3A%3Fxt%3Durn%3Abtih%3AABCDEFGHIJKLMNOPQRSTUVWXYZ234567" << 0;
        // An empty box is no error: Play still opens the player page, with nothing after url=.
        QTest::newRow("empty box") << u""_s << u""_s << 0;
        // Longer than a line edit holds by default: played whole, not cut.
        const QString longLink = u"tnurl://"_s + QString(40000, u'a');
        // A QLineEdit stops at 32767 characters by default. This link has 8 + 40000 = 40008, so
        // the address would come out short if the box kept that limit.
        QTest::newRow("40 000-character link") << longLink << longLink << 0;
    }

    void playCommandNavigates()
    {
        QFETCH(QString, input);
        QFETCH(QString, linkValue);
        QFETCH(int, conversions);
        Window w = makeWindow();
        makeReady(w);
        w.text1->setText(input);
        // A real click and not a call of playCommand(), so the button's connection is tested along
        // with the address.
        QTest::mouseClick(w.command1, Qt::LeftButton);
        QCOMPARE(w.tnweb->conversions.size(), conversions);
        QCOMPARE(w.web->navigations.last(),
                 kServiceBase + QStringLiteral("/Player.Asp?PidCode=PID42&url=") + linkValue);
        QVERIFY(w.frm->flow().Timer2()->isActive());
        // None of these inputs counts as an info-hash, so the listing server must not have been
        // asked.
        QVERIFY(m_listing.requests.isEmpty());
    }

    void enterPlays_data()
    {
        QTest::addColumn<QString>("target"); // the control that has the key
        QTest::addColumn<int>("key");
        QTest::addColumn<bool>("ready");
        QTest::newRow("Return in the input box") << u"Text1"_s << int(Qt::Key_Return) << true;
        QTest::newRow("keypad Enter in the input box") << u"Text1"_s << int(Qt::Key_Enter) << true;
        QTest::newRow("Return on the Play button") << u"Command1"_s << int(Qt::Key_Return) << true;
        QTest::newRow("keypad Enter on the Play button") << u"Command1"_s << int(Qt::Key_Enter) << true;
        QTest::newRow("before the player code is known") << u"Command1"_s << int(Qt::Key_Return) << false;
    }

    // Presses the key on the named control and expects exactly one more navigation. The row
    // without a player code expects none, since the controls are still disabled then.
    void enterPlays()
    {
        QFETCH(QString, target);
        QFETCH(int, key);
        QFETCH(bool, ready);
        Window w = makeWindow();
        if (ready)
            makeReady(w);
        w.text1->setText(u"tnurl://film"_s);
        const qsizetype before = w.web->navigations.size();
        // The target is looked up by object name, which lets a row name its control as plain text.
        QTest::keyClick(w.frm->findChild<QWidget *>(target), Qt::Key(key));
        if (!ready) {
            QCOMPARE(w.web->navigations.size(), before);
            return;
        }
        QCOMPARE(w.web->navigations.size(), before + 1);
        QCOMPARE(w.web->navigations.last(), kServiceBase + u"/Player.Asp?PidCode=PID42&url=tnurl://film"_s);
    }

    // The two spellings of a magnet hash part ways here. Forty hex digits are put in upper case
    // and looked up, and index 0 of the answer gives the ending /0. A base-32 hash is not looked
    // up: the link is escaped whole and handed to the player page.
    void magnetStartPlaysWhenReady_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("linkValue");
        QTest::addColumn<int>("lookups");
        QTest::newRow("hex hash: the torrent's first file")
            << u"magnet:?xt=urn:btih:"_s + kHash + u"&dn=a%20film&tr=udp%3A%2F%2Ft.test%3A80"_s
            << u"bt://"_s + kHash.toUpper() + u"/0"_s << 1;
        QTest::newRow("base-32 hash: played as a generic link")
            << u"magnet:?xt=urn:btih:ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"_s
            << u"magnet%3A%3Fxt%3Durn%3Abtih%3AABCDEFGHIJKLMNOPQRSTUVWXYZ234567"_s << 0;
    }

    void magnetStartPlaysWhenReady()
    {
        QFETCH(QString, link);
        QFETCH(QString, linkValue);
        QFETCH(int, lookups);
        m_listing.body = "[{\"index\": 0, \"p\": 1}]";
        Window w = makeWindow();
        PlayFlow &flow = w.frm->flow();
        // Called before the player code is known, as when the program is started with a link. It
        // only prepares: the play itself is left to the PlayerBTHASH poll.
        w.frm->prepareMagnetStart(link);
        // Like a torrent start: compact mode, the hint off, the link waiting in the box.
        QVERIFY(w.frm->action(u"jjmoshi"_s)->isChecked());
        QVERIFY(!w.frm->inputHint().isEnabled());
        QCOMPARE(w.text1->text(), link);
        QVERIFY(flow.PlayerBTHASH()->isActive());
        // A tick without a player code has to leave the poll running; if it stopped here, the link
        // would never play.
        flow.playerBtHashTick();
        QCOMPARE(w.web->navigations.size(), 1); // only the start page while the code is awaited

        makeReady(w, u"P1"_s);
        // The first tick with a code stops the poll at once, before the lookup is answered, so a
        // later tick cannot play the link a second time.
        flow.playerBtHashTick();
        QVERIFY(!flow.PlayerBTHASH()->isActive());
        QTRY_VERIFY(!flow.lookupRunning());
        QCOMPARE(m_listing.requests.size(), lookups);
        QCOMPARE(w.web->navigations.last(), kServiceBase + u"/Player.Asp?PidCode=P1&url="_s + linkValue);
        QVERIFY(w.frm->inputHint().isEnabled());
        QVERIFY(m_messages.isEmpty());
    }

    void webLinkFallsBackWithoutConversionPage()
    {
        Window w = makeWindow();
        makeReady(w);
        // With no conversion page the link must not be lost: it is escaped and played as a generic
        // link, where the page would have turned it into a tnurl address. The user gets no message
        // about it.
        w.tnweb->hasConversionPage = false;
        w.text1->setText(QStringLiteral("http://m.test/a.mp4"));
        w.frm->flow().playCommand();
        QCOMPARE(w.web->navigations.last(),
                 kServiceBase + QStringLiteral("/Player.Asp?PidCode=PID42&url=http%3A%2F%2Fm%2Etest%2Fa%2Emp4"));
        QVERIFY(m_messages.isEmpty());
    }

    // What counts as a hash is wider than hex digits. Surrounding blanks and line breaks are
    // dropped, forty letters z pass unchecked, and the hash is cut out of a magnet link or out of
    // a web address whose file name is one. A short name such as a.torrent is asked for as it
    // stands, in upper case.
    void hashKindsReachTheListing_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("requestedHash");
        QTest::newRow("hash with spaces and line break") << u"  "_s + kHash + u"\r\n"_s << kHash.toUpper();
        QTest::newRow("letters beyond f") << QStringLiteral("z").repeated(40) << QStringLiteral("Z").repeated(40);
        QTest::newRow("magnet hex") << u"magnet:?xt=urn:BTIH:"_s + kHash + u"&dn=x"_s << kHash.toUpper();
        QTest::newRow("torrent web address") << u"http://t.test/files/"_s + kHash + u".torrent"_s << kHash.toUpper();
        QTest::newRow("short torrent name") << u"a.torrent"_s << QStringLiteral("A.TORRENT");
    }

    void hashKindsReachTheListing()
    {
        QFETCH(QString, input);
        QFETCH(QString, requestedHash);
        // A different shape from the bare array that other tests use. Both carry an "index": 0
        // entry, and that entry is what ends up in the played address as /0.
        m_listing.body = "{\"files\":[{\"index\": 0, \"path\": \"a.mp4\"}]}";
        Window w = makeWindow();
        makeReady(w);
        w.text1->setText(input);
        w.frm->flow().playCommand();
        QTRY_VERIFY(!w.frm->flow().lookupRunning());
        QCOMPARE(m_listing.requests.size(), 1);
        // The whole request line is compared, so a change to the path, the page size of 1000 or
        // the offset shows up here.
        QCOMPARE(m_listing.requests.first(),
                 QStringLiteral("GET /req_subBT/info_hash/%1/req_num/1000/req_offset/0 HTTP/1.1").arg(requestedHash));
        QCOMPARE(w.web->navigations.last(),
                 kServiceBase + QStringLiteral("/Player.Asp?PidCode=PID42&url=bt://") + requestedHash + u"/0"_s);
        QVERIFY(w.frm->flow().Timer2()->isActive());
        QVERIFY(m_messages.isEmpty());
    }

    // The entry that comes first in the answer is played, not the one with the lowest number:
    // indexes 2, 0, 1 give /2, and having more than one entry also brings the notice. An answer
    // without an entry is a failure and plays nothing. The index is found by its marker including
    // the space, so "index":3 gives an address ending in a bare slash.
    void playerBTAnswers_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("suffix"); // empty: nothing navigated
        QTest::addColumn<QStringList>("messages");
        const QString notice = QStringLiteral(u"您所播放的资源当中包含多个视频文件，点击视频窗口右侧滑动菜单上的列表按钮，即可显示出视频列表。");
        const QString failure = QStringLiteral(u"获取相关信息失败");
        QTest::newRow("one entry") << QByteArray("[{\"index\": 0, \"p\": 1}]") << u"/0"_s << QStringList{};
        QTest::newRow("three entries, first 2")
            << QByteArray("[{\"index\": 2, \"p\": 1},{\"index\": 0, \"p\": 1},{\"index\": 1, \"p\": 1}]") << "/2"
            << QStringList{notice};
        QTest::newRow("empty answer") << QByteArray() << u""_s << QStringList{failure};
        QTest::newRow("unknown hash") << QByteArray("{\"status\":\"not_found\",\"files\":[]}") << u""_s
                                      << QStringList{failure};
        QTest::newRow("marker without space") << QByteArray("{\"index\":3,}") << u"/"_s << QStringList{};
    }

    void playerBTAnswers()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, suffix);
        QFETCH(QStringList, messages);
        m_listing.body = body;
        Window w = makeWindow();
        makeReady(w);
        const int before = int(w.web->navigations.size());
        w.frm->PlayerBT(kHash);
        QTRY_VERIFY(!w.frm->flow().lookupRunning());
        QStringList texts;
        for (const MessageRequest &m : std::as_const(m_messages))
            texts.append(m.text);
        // Compared before anything reads the first message. Each row with an empty suffix expects
        // one, and a mismatch ends the test here, so first() below is never called on an empty
        // list.
        QCOMPARE(texts, messages);
        if (suffix.isEmpty()) {
            QCOMPARE(w.web->navigations.size(), before);
            QCOMPARE(m_messages.first().title, QStringLiteral(u"错误"));
            QCOMPARE(m_messages.first().style, int(MsgCritical));
        } else {
            QCOMPARE(w.web->navigations.last(), kServiceBase + QStringLiteral("/Player.Asp?PidCode=PID42&url=bt://")
                         + kHash.toUpper() + suffix);
            if (!messages.isEmpty()) {
                QCOMPARE(m_messages.first().title, QStringLiteral(u"提示"));
                // The notice about several files is not an error, and its style tells it apart
                // from the failure box above.
                QCOMPARE(m_messages.first().style, int(MsgCancelTryContinue));
            }
        }
    }

    void listingServerDownShowsTheFailure()
    {
        QString host;
        {
            // Lives just long enough to be given a port. When the block ends the server is gone,
            // and its address is one where nothing listens any more.
            CannedHttpServer gone;
            host = gone.host();
        }
        Window w = makeWindow({.listingHost = host});
        makeReady(w);
        w.frm->PlayerBT(kHash);
        QTRY_COMPARE(m_messages.size(), 1);
        QCOMPARE(m_messages.first().text, QStringLiteral(u"获取相关信息失败"));
        // The one navigation is the start page: a failed lookup sends the player nowhere.
        QCOMPARE(w.web->navigations.size(), 1);
    }

    void pendingHashPlaysOnceWhenReady()
    {
        m_listing.body = "[{\"index\": 2, \"p\": 1},{\"index\": 3, \"p\": 1}]";
        Window w = makeWindow();
        PlayFlow &flow = w.frm->flow();
        // The multi-file notice is modal; ticks behind it must not play again.
        SetMessageHandler([this, &flow](const MessageRequest &request) {
            // Runs while the play that raised the notice is still in progress. The two ticks
            // imitate the timer firing behind a modal box; a poll stopped only after the box
            // closed would start the lookup again from here.
            m_messages.append(request);
            flow.playerBtHashTick();
            flow.playerBtHashTick();
            return int(MsgContinue);
        });
        // The handler above refers to this test's flow. The guard is declared after the window and
        // so runs before the window is destroyed, leaving no moment in which a message could reach
        // a flow that is gone.
        const auto restoreHandler = qScopeGuard([this] {
            SetMessageHandler([this](const MessageRequest &request) {
                m_messages.append(request);
                return int(MsgOk);
            });
        });
        // Builds by hand the state a start with a torrent leaves behind: hint off, hash in the
        // box, poll running.
        w.frm->inputHint().setEnabled(false);
        w.text1->setText(kHash);
        flow.PlayerBTHASH()->start();
        flow.playerBtHashTick();
        QVERIFY(m_listing.requests.isEmpty()); // no player code yet
        w.web->cookies = QStringLiteral("DOZUZE=P1");
        flow.loadTick();
        flow.playerBtHashTick();
        QVERIFY(!flow.PlayerBTHASH()->isActive());
        QTRY_VERIFY(!flow.lookupRunning());
        // One request and one message although the poll ticked twice behind the notice. Two
        // entries were listed, and the first, index 2, is the one played.
        QCOMPARE(m_listing.requests.size(), 1);
        QCOMPARE(m_messages.size(), 1);
        QVERIFY(w.frm->inputHint().isEnabled());
        QCOMPARE(w.web->navigations.last(),
                 kServiceBase + QStringLiteral("/Player.Asp?PidCode=P1&url=bt://") + kHash.toUpper() + u"/2"_s);
    }

    // The known prefix is cut off the page title to give the film's name; a title with only part
    // of it is kept whole. Whether the play is recorded is decided separately: a missing setting
    // counts as 0, and the text for "no information" goes into the caption but never into the
    // history.
    void captureSetsCaptionAndRecords_data()
    {
        QTest::addColumn<QByteArray>("settings");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<int>("records");
        const QString prefix = QStringLiteral(u"我正在使用播放特权观看：");
        QTest::newRow("recorded") << QByteArray("Recently Played=1\r\n") << prefix + QStringLiteral(u"星际.mp4")
                                  << QStringLiteral(u"星际.mp4") << 1;
        QTest::newRow("switched off") << QByteArray("Recently Played=0\r\n") << prefix + QStringLiteral("a.mp4")
                                      << QStringLiteral("a.mp4") << 0;
        QTest::newRow("key missing") << QByteArray() << prefix + QStringLiteral("a.mp4") << QStringLiteral("a.mp4") << 0;
        QTest::newRow("no information") << QByteArray("Recently Played=1\r\n")
                                        << prefix + QStringLiteral(u"暂时无法获取播放信息")
                                        << QStringLiteral(u"暂时无法获取播放信息") << 0;
        QTest::newRow("marker without the whole prefix")
            << QByteArray("Recently Played=1\r\n") << QStringLiteral(u"我正在使用播放特权 x")
            << QStringLiteral(u"我正在使用播放特权 x") << 1;
    }

    void captureSetsCaptionAndRecords()
    {
        QFETCH(QByteArray, settings);
        QFETCH(QString, title);
        QFETCH(QString, caption);
        QFETCH(int, records);
        writeSettings("[Setting]\r\n" + settings + "\r\n");
        Window w = makeWindow();
        // The window does not find a history file in this folder, so the test creates one; without
        // it the record could not be written.
        QCOMPARE(w.frm->history().create(m_home.filePath(QStringLiteral("Database.TN"))),
                 HistoryStore::CreateResult::Created);
        makeReady(w);
        w.text1->setText(QStringLiteral("tnurl://film"));
        w.frm->flow().playCommand();
        QVERIFY(w.frm->flow().Timer2()->isActive());

        // While the page loads the client cookie is set, once.
        PlayFlow &flow = w.frm->flow();
        // Two ticks on a busy page, but only one cookie assignment. The poll has to go on running
        // here, because the title is not there yet.
        w.web->isBusy = true;
        flow.captureTick();
        flow.captureTick();
        QCOMPARE(w.web->assignedCookies, QStringList{QStringLiteral("DOZUZE=True")});

        w.web->isBusy = false;
        // A title without the marker is not taken for a film: the poll keeps running and the
        // caption stays as it was.
        w.web->pageTitle = QStringLiteral("loading");
        flow.captureTick();
        QVERIFY(w.frm->flow().Timer2()->isActive());
        QCOMPARE(w.frm->windowTitle(), QStringLiteral("Tarnview V2.3"));

        w.web->pageTitle = title;
        flow.captureTick();
        // Once a title is taken the poll stops. Were it to go on, the same play could be recorded
        // again with the next tick.
        QVERIFY(!w.frm->flow().Timer2()->isActive());
        QCOMPARE(w.frm->windowTitle(), caption);
        w.settleHistory();
        QCOMPARE(w.list1->model()->rowCount(), records);
        if (records) {
            QCOMPARE(w.list1->model()->index(0, 0).data().toString(), caption);
            QCOMPARE(w.frame1->title(), QStringLiteral(u"历史播放列表(1)"));
            // Row 0 is the newest record. It keeps the full player address and not the text typed
            // into the box, so playing from the history opens the same page again.
            QCOMPARE(w.frm->ReadDB(0, QStringLiteral("url")),
                     kServiceBase + QStringLiteral("/Player.Asp?PidCode=PID42&url=tnurl://film"));
        }
    }

    // A new play takes the last film's name out of the caption at once: the
    // new one may fail, and the caption must not name a film not playing.
    void newPlayClearsTheCaption_data()
    {
        QTest::addColumn<QString>("road");
        QTest::newRow("typed link") << u"link"_s;
        QTest::newRow("hash lookup") << u"hash"_s;
        QTest::newRow("history") << u"history"_s;
    }

    // Plays one film to the end of its capture, starts a second play by the given road, and checks
    // the caption straight away, before any event has run.
    void newPlayClearsTheCaption()
    {
        QFETCH(QString, road);
        writeSettings("[Setting]\r\nRecently Played=1\r\n\r\n");
        // Holds no index entry, so the lookup of the hash road fails. The caption must not fall
        // back to the old film after that either.
        m_listing.body = "no listing";
        Window w = makeWindow();
        QCOMPARE(w.frm->history().create(m_home.filePath(QStringLiteral("Database.TN"))),
                 HistoryStore::CreateResult::Created);
        makeReady(w);
        w.text1->setText(QStringLiteral("tnurl://film"));
        w.frm->flow().playCommand();
        w.web->pageTitle = QStringLiteral(u"我正在使用播放特权观看：旧片.mp4");
        w.frm->flow().captureTick();
        QCOMPARE(w.frm->windowTitle(), QStringLiteral(u"旧片.mp4"));
        w.settleHistory();

        w.web->pageTitle = QStringLiteral(u"我正在使用播放特权观看：旧片.mp4"); // the old page, still shown
        if (road == u"link") {
            w.text1->setText(QStringLiteral("tnurl://other"));
            w.frm->flow().playCommand();
        } else if (road == u"hash") {
            w.text1->setText(kHash);
            w.frm->flow().playCommand();
        } else {
            w.list1->setCurrentIndex(w.list1->model()->index(0, 0));
            QTest::keyClick(w.list1, Qt::Key_Return);
            QVERIFY(w.web->navigations.last().endsWith(u"url=tnurl://film"_s));
        }
        QCOMPARE(w.frm->windowTitle(), QStringLiteral("Tarnview V2.3"));
        // A failed lookup leaves it so.
        QTRY_VERIFY(!w.frm->flow().lookupRunning());
        QCOMPARE(w.frm->windowTitle(), QStringLiteral("Tarnview V2.3"));
    }

    // A history that cannot be written for a while (its file gone from the
    // data folder, here) is told once, in one box, however many films play
    // meanwhile; their records wait and reach the list once the file is back.
    void historyWriteFailureToldOnceAndNothingLost()
    {
        writeSettings("[Setting]\r\nRecently Played=1\r\n\r\n");
        Window w = makeWindow();
        const QString path = m_home.filePath(QStringLiteral("Database.TN"));
        const QString aside = m_home.filePath(QStringLiteral("aside.TN"));
        QCOMPARE(w.frm->history().create(path), HistoryStore::CreateResult::Created);
        makeReady(w);
        PlayFlow &flow = w.frm->flow();
        // The history was created and opened before its file is moved aside, so the failure comes
        // when a record is written and not when the store is opened.
        QVERIFY(QFile::rename(path, aside));
        const auto play = [&](const QString &link, const QString &name) {
            w.text1->setText(link);
            flow.playCommand();
            // The capture looks at the address shown as well as the title. The test moves the fake
            // to the new page itself; otherwise the title would be taken for that of the page
            // before.
            w.web->currentLocation = w.web->navigations.last();
            w.web->pageTitle = QStringLiteral(u"我正在使用播放特权观看：") + name;
            flow.captureTick();
            // Settles after each play so that the first failure has been reported before the
            // second play begins. Only then does one message in total prove that the second
            // failure was kept quiet.
            w.settleHistory();
        };
        play(QStringLiteral("tnurl://one"), QStringLiteral(u"一.mp4"));
        play(QStringLiteral("tnurl://two"), QStringLiteral(u"二.mp4"));
        QCOMPARE(m_messages.size(), 1);
        QVERIFY2(m_messages.first().text.startsWith(QStringLiteral(u"播放记录无法保存")),
                 qPrintable(m_messages.first().text));
        QCOMPARE(m_messages.first().style, int(MsgExclamation));
        QCOMPARE(w.list1->model()->rowCount(), 0);

        QVERIFY(QFile::rename(aside, path));
        play(QStringLiteral("tnurl://three"), QStringLiteral(u"三.mp4"));
        QCOMPARE(m_messages.size(), 1);
        // The two waiting records are written together with the third. The newest comes first, so
        // the rows are 三, 二, 一 and row 2 holds the film played first: nothing was lost and the
        // order was kept.
        QCOMPARE(w.list1->model()->rowCount(), 3);
        QCOMPARE(w.list1->model()->index(2, 0).data().toString(), QStringLiteral(u"一.mp4"));
    }

    // A player page the page opens by itself (another file from a torrent's file
    // list) is captured too, once it is the page shown.
    void captureFollowsPlayerPagesThePageOpens()
    {
        writeSettings("[Setting]\r\nRecently Played=1\r\n\r\n");
        Window w = makeWindow();
        QCOMPARE(w.frm->history().create(m_home.filePath(QStringLiteral("Database.TN"))),
                 HistoryStore::CreateResult::Created);
        makeReady(w);
        PlayFlow &flow = w.frm->flow();
        const QString prefix = QStringLiteral(u"我正在使用播放特权观看：");
        w.text1->setText(QStringLiteral("tnurl://film"));
        flow.playCommand();
        w.web->pageTitle = prefix + QStringLiteral(u"第一集.mp4");
        flow.captureTick();
        QVERIFY(!flow.Timer2()->isActive());
        w.settleHistory();

        const QString other = kServiceBase + QStringLiteral("/Player.Asp?PidCode=PID42&url=bt://") + kHash.toUpper() + u"/3"_s;
        // The fake asks the window as a browser does before it follows a link. The window lets the
        // navigation go ahead and only starts the capture poll for it.
        QVERIFY(w.web->askBeforeNavigate(other));
        QVERIFY(flow.Timer2()->isActive());
        // The page before, with its title, is still shown.
        flow.captureTick();
        QVERIFY(flow.Timer2()->isActive());
        // The title still on show names the first film. Had the tick accepted it, the new address
        // would have been recorded under the wrong name, so the count must stay at 1.
        QCOMPARE(w.list1->model()->rowCount(), 1);

        w.web->currentLocation = other;
        w.web->pageTitle = prefix + QStringLiteral(u"第二集.mp4");
        flow.captureTick();
        QVERIFY(!flow.Timer2()->isActive());
        QCOMPARE(w.frm->windowTitle(), QStringLiteral(u"第二集.mp4"));
        w.settleHistory();
        QCOMPARE(w.list1->model()->rowCount(), 2);
        QCOMPARE(w.list1->model()->index(0, 0).data().toString(), QStringLiteral(u"第二集.mp4"));
        QCOMPARE(w.frm->ReadDB(0, QStringLiteral("url")), other);
    }

    // Each row differs from a real player page in one respect: it loads in a frame, or has another
    // path, host or port, or names the player page only in its query. The capture poll must start
    // for none of them.
    void captureIgnoresOtherNavigations_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("mainFrame");
        const QString player = kServiceBase + QStringLiteral("/Player.Asp?PidCode=PID42&url=bt://") + kHash + u"/1"_s;
        QTest::newRow("player page in a frame") << player << false;
        QTest::newRow("start page") << kServiceBase + u"/"_s << true;
        QTest::newRow("another host's player page")
            << QStringLiteral("http://elsewhere.test/Nubix_V2/Player.Asp?PidCode=PID42&url=x") << true;
        QTest::newRow("another port") << QStringLiteral("http://svc.test:8080/Nubix_V2/Player.Asp?url=x") << true;
        QTest::newRow("player name in the query") << kServiceBase + u"/media?src=/Nubix_V2/Player.Asp"_s << true;
    }

    void captureIgnoresOtherNavigations()
    {
        QFETCH(QString, address);
        QFETCH(bool, mainFrame);
        Window w = makeWindow();
        makeReady(w);
        // All these pages may still be opened. The rule decides only what is captured, not where
        // the page may go.
        QVERIFY(w.web->askBeforeNavigate(address, mainFrame));
        QVERIFY(!w.frm->flow().Timer2()->isActive());
    }

    void resizeLayout_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::newRow("design") << QSize(872, 700);
        QTest::newRow("large") << QSize(1200, 780);
        QTest::newRow("small") << QSize(560, 480);
    }

    // Repeats the layout's arithmetic in twips, measured from the outer window size. With W =
    // 13000 the frame begins at 9205, the button at 7505, the picture box is 7305 wide, the text
    // box 7155 and the player 8980. With H = 10500 the heights of frame, list and player are 9500,
    // 9050 and 8950.
    void resizeLayout()
    {
        QFETCH(QSize, size);
        Window w = makeWindow();
        w.frm->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.frm.get()));
        w.frm->resize(size);
        // The window system may apply a size later than resize() returns, so the outer size is
        // read only after the new one has arrived.
        QTRY_COMPARE(w.frm->size(), size);
        const int W = w.frm->outerTwips().width();
        const int H = w.frm->outerTwips().height();
        QCOMPARE(w.frm->twips(Control::Frame1), QRect(W - 3495 - 300, 120, 3495, H - 1000));
        QCOMPARE(w.frm->twips(Control::List1), QRect(120, 360, 3255, H - 1000 - 450));
        const int commandLeft = W - 3495 - 300 - 1700;
        QCOMPARE(w.frm->twips(Control::Command1), QRect(commandLeft, 120, 1575, 375));
        QCOMPARE(w.frm->twips(Control::Picture1), QRect(120, 120, commandLeft - 200, 375));
        QCOMPARE(w.frm->twips(Control::Text1), QRect(50, 50, commandLeft - 200 - 150, 255));
        // 15 twips make one pixel here: the frame's 3495 twips are 233 pixels at every window
        // size.
        QCOMPARE(w.frm->twips(Control::Web), QRect(120, 600, commandLeft + 1575 - 100, H - 1000 - 550));
        // The pixels follow the twips.
        QCOMPARE(w.frame1->geometry().width(), 233);
    }

    // The page's full-screen state fills the screen with the player alone;
    // each way out gives back the window exactly as it was.
    void playerFullScreen_data()
    {
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("out");
        // Four states before and three ways out give twelve rows, each named after its pair, such
        // as "compact, Esc".
        for (const char *before : {"normal", "maximised", "compact", "on top"}) {
            for (const char *out : {"Esc", "page exit", "engine exit"})
                QTest::addRow("%s, %s", before, out) << QString::fromLatin1(before) << QString::fromLatin1(out);
        }
    }

    void playerFullScreen()
    {
        QFETCH(QString, before);
        QFETCH(QString, out);
        writeSettings("[Setting]\r\nAlways Top=False\r\n\r\n");
        Window w = makeWindow();
        makeReady(w);
        w.frm->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.frm.get()));
        if (before == u"maximised")
            w.frm->showMaximized();
        else
            w.frm->resize(900, 700);
        if (before == u"compact")
            w.frm->action(u"jjmoshi"_s)->trigger();
        if (before == u"on top")
            w.frm->action(u"zongzai"_s)->trigger();
        // Maximising is known only by its flag, as the resulting size depends on the screen. In
        // the other cases the size must have settled, or the snapshot below would hold a geometry
        // that is still changing.
        QTRY_VERIFY(before == u"maximised" ? w.frm->isMaximized() : w.frm->size() == QSize(900, 700));
        // State, geometry and flags are noted before entering full screen and compared after
        // leaving it. The flags matter because staying on top is one of them.
        const Qt::WindowStates state = w.frm->windowState();
        const QRect geometry = w.frm->geometry();
        const Qt::WindowFlags flags = w.frm->windowFlags();
        const bool compact = before == u"compact";

        w.web->requestFullScreen(true);
        QVERIFY(w.frm->playerFullScreen());
        QTRY_VERIFY(w.frm->isFullScreen());
        QTRY_COMPARE(w.frm->geometry(), w.frm->screen()->geometry());
        QTRY_COMPARE(w.web->widget()->geometry(), QRect(QPoint(), w.frm->centralWidget()->size()));
        QCOMPARE(w.frm->centralWidget()->geometry(), w.frm->rect());
        QVERIFY(!w.frm->menuBar()->isVisible());
        // The casts give the list one element type: the three pointers are of different classes,
        // and the compiler cannot deduce a common one.
        for (QWidget *control : {static_cast<QWidget *>(w.picture1), static_cast<QWidget *>(w.command1),
                                 static_cast<QWidget *>(w.frame1)})
            QVERIFY(!control->isVisible());
        // Another request while in it changes nothing.
        w.web->requestFullScreen(true);
        QVERIFY(w.frm->isFullScreen());

        const int exitsBefore = w.web->fullScreenExits;
        if (out == u"Esc") {
            // The key goes to the player's widget, not to the window, since the player has the
            // focus in full screen. The window has to catch it there and also tell the page, or
            // the page would go on believing it fills the screen.
            QTest::keyClick(w.web->widget(), Qt::Key_Escape);
            QVERIFY(w.web->fullScreenExits > exitsBefore); // the page is told
        } else if (out == u"page exit") {
            w.web->requestFullScreen(false); // its button, a second double click
        } else {
            w.web->exitFullScreen();
        }
        QVERIFY(!w.frm->playerFullScreen());
        QTRY_VERIFY(!w.frm->isFullScreen());
        QTRY_COMPARE(w.frm->windowState(), state);
        // A maximised window gets its geometry from the window system, so only its state is
        // compared.
        if (!(state & Qt::WindowMaximized))
            QTRY_COMPARE(w.frm->geometry(), geometry);
        // The layout is the one for the window's size and mode again (the
        // offscreen platform drops a frame it reported before, so the pixels
        // are compared on a real desktop, in the window-manager test).
        TwipsLayout layout;
        // The expected layout is computed afresh from the present outer size. Compact and normal
        // mode have different rules, and the window must return to the one it came from.
        if (compact)
            layout.enterCompact(w.frm->outerTwips());
        else
            layout.resize(w.frm->outerTwips(), false);
        QTRY_COMPARE(w.frm->twips(Control::Web), layout.rect(Control::Web));
        QCOMPARE(w.web->widget()->geometry(), TwipsToPixels(layout.rect(Control::Web)));
        QCOMPARE(w.frm->windowFlags(), flags);
        QCOMPARE(w.frm->action(u"jjmoshi"_s)->isChecked(), compact);
        QVERIFY(w.frm->menuBar()->isVisible());
        for (QWidget *control : {static_cast<QWidget *>(w.picture1), static_cast<QWidget *>(w.command1),
                                 static_cast<QWidget *>(w.frame1)})
            QCOMPARE(control->isVisible(), !compact);
        // Esc outside full screen is no command of the window.
        const int exits = w.web->fullScreenExits;
        QTest::keyClick(w.web->widget(), Qt::Key_Escape);
        QCOMPARE(w.web->fullScreenExits, exits);
    }

    // Keys go to the player without a click on it first: it takes the focus
    // when something starts playing and when it is all the window shows,
    // and a key the window gets while nothing has the focus is passed on.
    void keysReachThePlayer_data()
    {
        QTest::addColumn<QString>("road");
        QTest::newRow("Play button") << u"play"_s;
        QTest::newRow("Enter in the box") << u"enter"_s;
        QTest::newRow("history line") << u"history"_s;
        QTest::newRow("compact mode") << u"compact"_s;
        QTest::newRow("full screen") << u"full screen"_s;
        QTest::newRow("nothing focused") << u"nothing"_s;
    }

    // Puts the focus in the input box first, so that the player can have it later only through the
    // road being tested, and then counts the keys that reach the player.
    void keysReachThePlayer()
    {
        QFETCH(QString, road);
        Window w = makeWindow();
        QCOMPARE(w.frm->history().create(m_home.filePath(QStringLiteral("Database.TN"))),
                 HistoryStore::CreateResult::Created);
        makeReady(w);
        QWidget *player = w.web->widget();
        player->setFocusPolicy(Qt::StrongFocus);
        w.frm->show();
        QVERIFY(QTest::qWaitForWindowActive(w.frm.get()));
        QTRY_VERIFY(player->isVisible());
        w.text1->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), w.text1);
        int keys = 0;
        // Declared after the counter it points to, and taken off the player again at the end of
        // the test.
        auto recorder = std::make_unique<KeyRecorder>(&keys);
        player->installEventFilter(recorder.get());

        if (road == u"play") {
            w.text1->setText(u"tnurl://film"_s);
            w.command1->click();
        } else if (road == u"enter") {
            w.text1->setText(u"tnurl://film"_s);
            QTest::keyClick(w.text1, Qt::Key_Return);
        } else if (road == u"history") {
            w.frm->SaveDB(u"film"_s, kServiceBase + u"/Player.Asp?PidCode=PID42&url=tnurl://film"_s);
            w.settleHistory();
            w.list1->setFocus();
            w.list1->setCurrentIndex(w.list1->model()->index(0, 0));
            QTest::keyClick(w.list1, Qt::Key_Return);
        } else if (road == u"compact") {
            w.frm->action(u"jjmoshi"_s)->trigger();
        } else if (road == u"full screen") {
            w.web->requestFullScreen(true);
        } else {
            w.frm->setFocus();
            // The focus is first moved to the window itself and then cleared from whatever holds
            // it, which leaves the program without a focus widget. A key sent to the window now
            // has no other receiver.
            QApplication::focusWidget()->clearFocus();
            QTRY_VERIFY(!QApplication::focusWidget());
            QTest::keyClick(w.frm.get(), Qt::Key_Space);
            QCOMPARE(keys, 1);
        }
        QTRY_COMPARE(QApplication::focusWidget(), player);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_K);
        // The K counts once on every road. With nothing focused the Space sent to the window was
        // passed on too, which makes 2. The Return that starts a play by Enter or from the history
        // is not counted, as it must not reach the player as well.
        QCOMPARE(keys, road == u"nothing" ? 2 : 1);
        player->removeEventFilter(recorder.get());
    }

    void windowSpringsBackToItsMinimum()
    {
        Window w = makeWindow();
        w.frm->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.frm.get()));
        w.frm->resize(300, 200);
        QTRY_VERIFY(w.frm->outerTwips().width() >= 8000);
        QTRY_VERIFY(w.frm->outerTwips().height() >= 7000);
        // The minimum is kept in twips, but a window has whole pixels. 8000 twips are 533.3
        // pixels, rounded up to 534 or 8010 twips; 7000 become 467 pixels or 7005 twips. The
        // excess is therefore always less than one pixel of 15 twips.
        QVERIFY(w.frm->outerTwips().width() < 8000 + 15);
        QVERIFY(w.frm->outerTwips().height() < 7000 + 15);
    }

    void compactModeOnAndOff()
    {
        Window w = makeWindow();
        w.frm->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.frm.get()));
        w.frm->resize(900, 700);
        QTRY_COMPARE(w.frm->size(), QSize(900, 700));

        // The same call switches compact mode on and, further down, off again; the menu tick tells
        // which state the window is in.
        w.frm->JJmoshi_Click();
        QVERIFY(w.frm->action(QStringLiteral("jjmoshi"))->isChecked());
        int W = w.frm->outerTwips().width();
        int H = w.frm->outerTwips().height();
        QCOMPARE(w.frm->twips(Control::Web), QRect(-25, 10, W - 100, H - 760));
        QVERIFY(w.picture1->isHidden());
        QVERIFY(w.command1->isHidden());
        QVERIFY(w.frame1->isHidden());

        // In compact mode a resize only touches the player.
        const QRect frameBefore = w.frm->twips(Control::Frame1);
        w.frm->resize(1000, 760);
        QTRY_COMPARE(w.frm->size(), QSize(1000, 760));
        W = w.frm->outerTwips().width();
        H = w.frm->outerTwips().height();
        QCOMPARE(w.frm->twips(Control::Web), QRect(-25, 10, W - 100, H - 760));
        QCOMPARE(w.frm->twips(Control::Frame1), frameBefore);

        // Back to normal: the normal layout for the current size.
        w.frm->JJmoshi_Click();
        QVERIFY(!w.frm->action(QStringLiteral("jjmoshi"))->isChecked());
        QVERIFY(!w.frame1->isHidden());
        QCOMPARE(w.frm->twips(Control::Frame1).x(), W - 3495 - 300);
        QCOMPARE(w.frm->twips(Control::Web).topLeft(), QPoint(120, 600));
        QCOMPARE(w.frm->twips(Control::Web).height(), H - 1000 - 550);
    }

    void alwaysOnTopCommandIsRemembered()
    {
        writeSettings("[Setting]\r\nAlways Top=False\r\n\r\n");
        Window w = makeWindow();
        QAction *onTop = w.frm->action(QStringLiteral("zongzai"));
        onTop->trigger();
        QVERIFY(onTop->isChecked());
        QVERIFY(w.frm->windowFlags() & Qt::WindowStaysOnTopHint);
        QFile file(m_home.filePath(QStringLiteral("Setting.ini")));
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The file is compared byte for byte: only the value changes, while the section line, the
        // line ends and the empty last line stay.
        QCOMPARE(file.readAll(), QByteArray("[Setting]\r\nAlways Top=True\r\n\r\n"));
        // Closed so that the second open() succeeds and reads from the start what the second click
        // has written.
        file.close();
        onTop->trigger();
        QVERIFY(!onTop->isChecked());
        QVERIFY(!(w.frm->windowFlags() & Qt::WindowStaysOnTopHint));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("[Setting]\r\nAlways Top=False\r\n\r\n"));
    }

    // Follows the hint timer through a whole round. It runs only while there is something to do,
    // namely when the box is empty, without focus and the hint switched on; in each other state it
    // must be asleep so that it does not wake the window for nothing.
    void hintComesBackWhenEmptyAndUnfocused()
    {
        Window w = makeWindow();
        makeReady(w);
        w.frm->show();
        w.frm->activateWindow();
        // Focus is given only in an active window, so the press and the focus change below would
        // have no effect without this wait.
        QVERIFY(QTest::qWaitForWindowActive(w.frm.get()));
        const QString hint = QString::fromUtf16(kInputHint);
        QTest::mousePress(w.text1, Qt::LeftButton);
        QCOMPARE(w.text1->text(), QString());
        QTest::mouseRelease(w.text1, Qt::LeftButton);
        // Focused and empty: no hint, and nothing to wake the window for.
        QVERIFY(!w.timer1->isActive());
        // Longer than the timer's 500 ms, so a timer that was running after all would have put the
        // hint back by now.
        QTest::qWait(700);
        QCOMPARE(w.text1->text(), QString());
        // Focus elsewhere: the hint returns, and the timer sleeps again.
        w.command1->setFocus();
        QVERIFY(w.timer1->isActive());
        QTRY_COMPARE_WITH_TIMEOUT(w.text1->text(), hint, 1500);
        QVERIFY(!w.timer1->isActive());
        // The user's own text is never replaced, and a click selects all of it.
        w.text1->setText(QStringLiteral("my link"));
        QVERIFY(!w.timer1->isActive());
        QTest::qWait(700);
        QCOMPARE(w.text1->text(), QStringLiteral("my link"));
        QTest::mouseClick(w.text1, Qt::LeftButton);
        QCOMPARE(w.text1->selectedText(), QStringLiteral("my link"));
    }

    // While the hint is off (a start with a torrent, until its hash played),
    // an emptied box stays empty; switched on again, the hint comes back.
    void hintOffLeavesTheBoxEmpty()
    {
        Window w = makeWindow();
        makeReady(w);
        w.frm->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.frm.get()));
        // With the focus elsewhere and the box empty, the switch is the only thing left that can
        // keep the hint away.
        w.command1->setFocus();
        w.frm->inputHint().setEnabled(false);
        w.text1->clear();
        QVERIFY(!w.timer1->isActive());
        QTest::qWait(700);
        QCOMPARE(w.text1->text(), QString());
        w.frm->inputHint().setEnabled(true);
        QTRY_COMPARE_WITH_TIMEOUT(w.text1->text(), QString::fromUtf16(kInputHint), 1500);
    }

    // All the ways a torrent can be handed over. To play, it has to be a real file whose name ends
    // in .torrent in either case; a folder of that name, dropped text and an address with
    // something after the ending do not qualify.
    void torrentInputsPlayTheHash_data()
    {
        QTest::addColumn<QString>("road");
        QTest::addColumn<bool>("plays");
        QTest::newRow("open dialog") << u"dialog"_s << true;
        QTest::newRow("open dialog cancelled") << u"dialog-cancel"_s << false;
        QTest::newRow("drop of three files plays the first") << u"drop-three"_s << true;
        QTest::newRow("drop of upper-case name") << u"drop-upper"_s << true;
        QTest::newRow("drop of a folder named .torrent") << u"drop-folder"_s << false;
        QTest::newRow("drop of another file") << u"drop-video"_s << false;
        QTest::newRow("drop of text") << u"drop-text"_s << false;
        QTest::newRow("torrent link in the player") << u"link"_s << true;
        QTest::newRow("torrent link with a query") << u"link-query"_s << false;
        QTest::newRow("path typed into the box") << u"typed"_s << true;
        QTest::newRow("file address typed into the box") << u"typed-url"_s << true;
        QTest::newRow("missing file typed into the box") << u"typed-missing"_s << false;
    }

    void torrentInputsPlayTheHash()
    {
        QFETCH(QString, road);
        QFETCH(bool, plays);
        m_listing.body = "[{\"index\": 0, \"p\": 1}]";
        QTemporaryDir files;
        // Each file has its own film name, and the name is part of the hashed data. The three
        // hashes therefore differ, and the test can tell which file was read.
        const QString first = writeTorrent(files.filePath(u"first.torrent"_s), "first.mp4");
        writeTorrent(files.filePath(u"second.torrent"_s), "second.mp4");
        const QString upper = writeTorrent(files.filePath(u"FILM.TORRENT"_s), "film.mp4");
        QDir(files.path()).mkdir(u"folder.torrent"_s);
        QFile video(files.filePath(u"clip.mp4"_s));
        QVERIFY(video.open(QIODevice::WriteOnly));
        video.close();

        Window w = makeWindow();
        makeReady(w);
        const int before = int(w.web->navigations.size());
        QString expected = first;
        m_dialogAnswer.clear();
        m_dialogFilters.clear();
        if (road == u"dialog") {
            m_dialogAnswer = files.filePath(u"first.torrent"_s);
            w.frm->action(u"BofangZhongZi"_s)->trigger();
            QCOMPARE(m_dialogFilters, QStringList{QStringLiteral(u"种子文件(*.torrent)")});
        } else if (road == u"dialog-cancel") {
            w.text1->setText(u"kept"_s);
            w.frm->action(u"BofangZhongZi"_s)->trigger();
            QCOMPARE(w.text1->text(), u"kept"_s);
        } else if (road == u"drop-three") {
            dropUrls(w.text1, {QUrl::fromLocalFile(files.filePath(u"first.torrent"_s)),
                                      QUrl::fromLocalFile(files.filePath(u"second.torrent"_s)),
                                      QUrl::fromLocalFile(files.filePath(u"FILM.TORRENT"_s))});
        } else if (road == u"drop-upper") {
            expected = upper;
            dropUrls(w.text1, {QUrl::fromLocalFile(files.filePath(u"FILM.TORRENT"_s))});
        } else if (road == u"drop-folder") {
            dropUrls(w.text1, {QUrl::fromLocalFile(files.filePath(u"folder.torrent"_s))});
        } else if (road == u"drop-video") {
            dropUrls(w.text1, {QUrl::fromLocalFile(files.filePath(u"clip.mp4"_s))});
        } else if (road == u"drop-text") {
            dropUrls(w.text1, {}, files.filePath(u"first.torrent"_s));
        } else if (road == u"link") {
            // The answer false tells the browser not to follow the link. The window reads the
            // torrent itself and sends the page to about:blank.
            QVERIFY(!w.web->askBeforeNavigate(QUrl::fromLocalFile(files.filePath(u"first.torrent"_s)).toString()));
            QTRY_VERIFY(w.web->navigations.contains(u"about:blank"_s));
        } else if (road == u"link-query") {
            QVERIFY(w.web->askBeforeNavigate(
                QUrl::fromLocalFile(files.filePath(u"first.torrent"_s)).toString() + u"?x=1"_s));
        } else if (road.startsWith(u"typed")) {
            const QString path = files.filePath(road == u"typed-missing" ? u"gone.torrent"_s : u"first.torrent"_s);
            // The two leading blanks show that a path is trimmed before it is used, as pasted text
            // often has some.
            w.text1->setText(road == u"typed-url" ? QUrl::fromLocalFile(path).toString() : u"  "_s + path);
            m_messages.clear();
            w.command1->click();
            if (road == u"typed-missing") {
                // The program says what is wrong itself, instead of a lookup
                // of a hash the name does not hold.
                QCOMPARE(m_messages.size(), 1);
                QCOMPARE(m_messages.first().text, QStringLiteral(u"找不到种子文件“%1”。").arg(path));
            }
        }
        if (!plays) {
            // Gives a lookup started by mistake the time to reach the server, without which the
            // empty list would prove nothing.
            QTest::qWait(50);
            QVERIFY(m_listing.requests.isEmpty());
            QCOMPARE(w.web->navigations.size(), before);
            return;
        }
        QTRY_COMPARE(m_listing.requests.size(), 1);
        QTRY_VERIFY(!w.frm->flow().lookupRunning());
        // The torrent's hash takes the place of whatever the box held, and the lookup and the
        // played address use that same hash. It is entered as an edit and not as a fresh text,
        // which is what lets undo bring the old content back.
        QCOMPARE(w.text1->text(), expected);
        QVERIFY(m_listing.requests.first().contains(u"/info_hash/"_s + expected + u"/"_s));
        QCOMPARE(w.web->navigations.last(),
                 kServiceBase + u"/Player.Asp?PidCode=PID42&url=bt://"_s + expected + u"/0"_s);
        // The box's old text comes back with undo.
        w.text1->undo();
        QVERIFY(w.text1->text() != expected);
    }

    // Our own service first gets what the program knows besides the hash,
    // whichever way the torrent came, then the listing request as always; a
    // service of another party gets the listing request only. A hand-over the
    // service refuses still goes on to the listing.
    void sourcesReachOurServiceBeforeTheListing_data()
    {
        QTest::addColumn<QString>("road");
        QTest::addColumn<bool>("ours");
        QTest::addColumn<int>("postStatus");
        // Six roads, each with both kinds of service, and two more rows where the hand-over is
        // refused with 500 or 403: fourteen in all.
        for (const QString &road : {u"dialog"_s, u"drop"_s, u"link"_s, u"start"_s, u"typed magnet"_s,
                                    u"started with a magnet"_s}) {
            QTest::addRow("%s, our service", qPrintable(road)) << road << true << 200;
            QTest::addRow("%s, another party's service", qPrintable(road)) << road << false << 200;
        }
        QTest::newRow("dialog, hand-over refused") << u"dialog"_s << true << 500;
        QTest::newRow("typed magnet, hand-over refused") << u"typed magnet"_s << true << 403;
    }

    void sourcesReachOurServiceBeforeTheListing()
    {
        QFETCH(QString, road);
        QFETCH(bool, ours);
        QFETCH(int, postStatus);
        m_listing.body = "[{\"index\": 0, \"p\": 1}]";
        m_listing.postStatus = postStatus;
        QTemporaryDir files;
        const QString torrentPath = files.filePath(u"film.torrent"_s);
        const QString torrentHash = writeTorrent(torrentPath, "film.mp4");
        QFile torrentFile(torrentPath);
        QVERIFY(torrentFile.open(QIODevice::ReadOnly));
        const QByteArray torrentBytes = torrentFile.readAll();
        const QString magnet = u"magnet:?xt=urn:btih:"_s + kHash.toLower()
            + u"&dn=film.mp4&tr=http%3A%2F%2F127.0.0.1%3A6969%2Fannounce&x.pe=127.0.0.1:16883"_s;

        // The canned server plays both parts here, service and listing. It counts as the program's
        // own service because the listing host and the service host are then the same; with the
        // usual setup they differ, and no hand-over is made.
        const QString base = u"http://"_s + m_listing.host() + u"/Nubix_V2"_s;
        Window w = ours ? makeWindow({.serviceBase = base, .serviceHost = m_listing.host()}) : makeWindow();
        const bool isMagnet = road.contains(u"magnet"_s);
        if (road == u"start") {
            w.frm->prepareTorrentStart(torrentPath);
            // Reading the torrent takes a moment, so the hash is awaited before the window is made
            // ready and the poll ticks; an earlier tick would find the box without it.
            QTRY_COMPARE(w.text1->text(), torrentHash);
            makeReady(w);
            w.frm->flow().playerBtHashTick();
        } else if (road == u"started with a magnet") {
            w.frm->prepareMagnetStart(magnet);
            makeReady(w);
            w.frm->flow().playerBtHashTick();
        } else {
            makeReady(w);
            if (road == u"dialog") {
                m_dialogAnswer = torrentPath;
                w.frm->action(u"BofangZhongZi"_s)->trigger();
            } else if (road == u"drop") {
                dropUrls(w.text1, {QUrl::fromLocalFile(torrentPath)});
            } else if (road == u"link") {
                QVERIFY(!w.web->askBeforeNavigate(QUrl::fromLocalFile(torrentPath).toString()));
            } else {
                w.text1->setText(magnet);
                w.command1->click();
            }
        }
        const QString hash = isMagnet ? kHash.toUpper() : torrentHash;
        // Both conditions are needed. The request count alone could be right while the listing's
        // answer is still on its way and the player has not been sent off yet.
        QTRY_VERIFY(m_listing.requests.size() == (ours ? 2 : 1) && !w.frm->flow().lookupRunning());
        QCOMPARE(m_listing.requests.last(),
                 u"GET /req_subBT/info_hash/"_s + hash + u"/req_num/1000/req_offset/0 HTTP/1.1"_s);
        if (ours) {
            // The two hand-overs go to different places: a magnet below the service's base path, a
            // torrent at the root of the host. The body is the untouched link or the file's bytes,
            // not something rebuilt from the hash.
            QCOMPARE(m_listing.requests.first(), isMagnet ? u"POST /Nubix_V2/magnet HTTP/1.1"_s
                                                          : u"POST /torrents HTTP/1.1"_s);
            QCOMPARE(m_listing.bodies.first(), isMagnet ? magnet.toUtf8() : torrentBytes);
        }
        // The player's address is the usual one.
        QCOMPARE(w.web->navigations.last(),
                 (ours ? base : kServiceBase) + u"/Player.Asp?PidCode=PID42&url=bt://"_s + hash + u"/0"_s);
        QVERIFY(m_messages.isEmpty());
    }

    // Without the torrent reader the user is told, and the hash the box
    // still holds from before is not played in the torrent's place.
    void torrentWithoutTheReaderPlaysNothing_data()
    {
        QTest::addColumn<bool>("atStart");
        QTest::newRow("open dialog") << false;
        QTest::newRow("torrent given at start") << true;
    }

    void torrentWithoutTheReaderPlaysNothing()
    {
        QFETCH(bool, atStart);
        m_listing.body = "[{\"index\": 0, \"p\": 1}]";
        QTemporaryDir files;
        QTemporaryDir noHelper;
        writeTorrent(files.filePath(u"a.torrent"_s), "a.mp4");
        // The folder is empty, so the reader library cannot be found in it and no torrent's hash
        // can be worked out.
        Window w = makeWindow({.helperFolder = noHelper.path()});
        // The trap of this test: a valid hash from before. A program that simply played the box
        // after the failed read would start the wrong film.
        w.text1->setText(kHash);
        if (atStart) {
            w.frm->prepareTorrentStart(files.filePath(u"a.torrent"_s));
        } else {
            makeReady(w);
            m_dialogAnswer = files.filePath(u"a.torrent"_s);
            w.frm->action(u"BofangZhongZi"_s)->trigger();
        }
        QCOMPARE(m_messages.size(), 1);
        QVERIFY(m_messages.first().text.contains(u"libseedhash.so"_s));
        if (atStart) {
            // Nothing is waiting to play once the program is ready; the hint is back.
            QVERIFY(!w.frm->flow().PlayerBTHASH()->isActive());
            QVERIFY(w.frm->inputHint().isEnabled());
            // Making the window ready only now shows that no delayed play was left waiting for the
            // player code.
            makeReady(w);
        }
        QTest::qWait(50);
        QVERIFY(m_listing.requests.isEmpty());
        QCOMPARE(w.text1->text(), kHash);
        QVERIFY(!w.frm->flow().lookupRunning());
    }

    // Opening a torrent does not wait for the player code as the Play button does. It plays at
    // once, and the address then has nothing after PidCode=.
    void openDialogBeforeTheCodeIsKnown()
    {
        m_listing.body = "[{\"index\": 0, \"p\": 1}]";
        QTemporaryDir files;
        const QString hash = writeTorrent(files.filePath(u"a.torrent"_s), "a.mp4");
        Window w = makeWindow();
        m_dialogAnswer = files.filePath(u"a.torrent"_s);
        w.frm->action(u"BofangZhongZi"_s)->trigger();
        QTRY_COMPARE(w.web->navigations.last(), kServiceBase + u"/Player.Asp?PidCode=&url=bt://"_s + hash + u"/0"_s);
    }

    // While the listing is awaited the window is not held: the player shows
    // the service's lookup page at once, a second Play is ignored, and the
    // answer plays when it comes.
    void lookupShowsTheServicePageAndIgnoresASecondPlay()
    {
        m_listing.body = "[{\"index\": 4, \"p\": 1}]";
        const QString base = u"http://"_s + m_listing.host() + u"/Nubix_V2"_s;
        Window w = makeWindow({.serviceBase = base, .serviceHost = m_listing.host()});
        makeReady(w);
        w.frm->PlayerBT(kHash);
        QVERIFY(w.frm->flow().lookupRunning());
        // Checked without waiting, so the page must have been opened within the call and before
        // any answer. It comes from the service's own host, which is why this test makes the
        // listing server the service.
        QCOMPARE(w.web->navigations.last(), base + u"/lookup/"_s + kHash.toUpper());
        QVERIFY(m_messages.isEmpty());
        // A different hash from the first, so a second lookup would be seen both in the number of
        // requests and in the address played at the end.
        w.frm->PlayerBT(QStringLiteral("F").repeated(40));
        QTRY_VERIFY(!w.frm->flow().lookupRunning());
        // No hand-over precedes the listing request here, because PlayerBT() was given a bare hash
        // and nothing more to pass on.
        QCOMPARE(m_listing.requests.size(), 1);
        QVERIFY(m_listing.requests.first().contains(kHash.toUpper()));
        QCOMPARE(w.web->navigations.last(),
                 base + u"/Player.Asp?PidCode=PID42&url=bt://"_s + kHash.toUpper() + u"/4"_s);
        QVERIFY(m_messages.isEmpty());

        // Only a real info-hash gets the page: the service looks up nothing else.
        m_listing.requests.clear();
        w.frm->PlayerBT(u"a.torrent"_s);
        QTRY_VERIFY(!w.frm->flow().lookupRunning());
        QCOMPARE(m_listing.requests.size(), 1);
        QVERIFY(!w.web->navigations.contains(base + u"/lookup/A.TORRENT"_s));
    }

    // A window closed while its lookup waits drops the answer.
    void lookupOutlivedByTheWindow()
    {
        QTcpServer silent; // takes the connection, never answers
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        {
            Window w = makeWindow({.listingHost = u"127.0.0.1:%1"_s.arg(silent.serverPort())});
            makeReady(w);
            w.frm->PlayerBT(kHash);
            // The window is closed only after the connection has arrived. Closed earlier, there
            // might be no waiting request whose answer could be dropped.
            QTRY_VERIFY(silent.hasPendingConnections());
        }
        QTest::qWait(200);
        QVERIFY(m_messages.isEmpty());
    }

    // A window closed while a torrent link's download waits stops that
    // download: nothing is left running for the program's end to wait on.
    void torrentReadOutlivedByTheWindow()
    {
        QTcpServer silent; // takes the connection, never answers
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        {
            Window w = makeWindow();
            makeReady(w);
            QVERIFY(!w.web->askBeforeNavigate(u"http://127.0.0.1:%1/film.torrent"_s.arg(silent.serverPort())));
            QTRY_VERIFY(silent.hasPendingConnections());
            // The download already counts as a lookup in progress, before any hash is known.
            QVERIFY(w.frm->flow().lookupRunning());
        }
        // Left alone, the download would wait out its 20 s.
        QVERIFY(QThreadPool::globalInstance()->waitForDone(5000));
        // A download cut short must not turn into a play or an error message after the window has
        // gone.
        QVERIFY(m_listing.requests.isEmpty());
        QVERIFY(m_messages.isEmpty());
    }

    // A torrent link over http is read off the UI thread: the server that
    // hands out the torrent answers from this very thread.
    void torrentLinkOverHttpIsReadWithoutHoldingTheWindow()
    {
        m_listing.body = "[{\"index\": 0, \"p\": 1}]";
        QTemporaryDir files;
        const QString hash = writeTorrent(files.filePath(u"web.torrent"_s), "web.mp4");
        QFile torrent(files.filePath(u"web.torrent"_s));
        QVERIFY(torrent.open(QIODevice::ReadOnly));
        CannedHttpServer torrentServer;
        torrentServer.body = torrent.readAll();
        Window w = makeWindow();
        makeReady(w);
        QVERIFY(!w.web->askBeforeNavigate(u"http://"_s + torrentServer.host() + u"/files/web.torrent"_s));
        // The waiting comparison runs the event loop, and with it the torrent server. A window
        // that read the torrent on this thread would block the very server it waits for.
        QTRY_COMPARE(w.text1->text(), hash);
        QCOMPARE(torrentServer.requests, QStringList{u"GET /files/web.torrent HTTP/1.1"_s});
        QTRY_COMPARE(w.web->navigations.last(), kServiceBase + u"/Player.Asp?PidCode=PID42&url=bt://"_s + hash + u"/0"_s);
    }

    void updateCommandWithNothingNew()
    {
        // The service answers from this test's own thread: the check must
        // not hold the window (and with it this thread) while it waits.
        CannedHttpServer service;
        // The answer is a version and an address with a bar between them. The version equals the
        // V2.3 given to the window, so there is nothing to install and the address is not fetched.
        service.body = "V2.3|http://127.0.0.1:1/update.bin";
        Window w = makeWindow({.serviceBase = u"http://"_s + service.host() + u"/Nubix_V2"_s});
        m_messages.clear();
        w.frm->action(u"Update"_s)->trigger();
        // A second click while the check runs starts no second check.
        w.frm->action(u"Update"_s)->trigger();
        // Nothing may be reported yet: the answer can come only when the event loop runs, which
        // has not happened since the click.
        QVERIFY(m_messages.isEmpty());
        QTRY_COMPARE(m_messages.size(), 1);
        QCOMPARE(service.requests, QStringList{u"GET /Nubix_V2/update.txt HTTP/1.1"_s});
        QCOMPARE(m_messages.first().text, QStringLiteral(u"程序当前为最新版本"));
        QCOMPARE(m_messages.first().title, QStringLiteral(u"提示"));
        QCOMPARE(m_messages.first().style, int(MsgCancelTryContinue));

        // A failed check says so, then reports nothing new.
        service.body = "<html>404</html>";
        m_messages.clear();
        w.frm->action(u"Update"_s)->trigger();
        QTRY_COMPARE(m_messages.size(), 2);
        QCOMPARE(m_messages.at(0).text, QStringLiteral(u"版本更新检测失败"));
        QCOMPARE(m_messages.at(1).text, QStringLiteral(u"程序当前为最新版本"));
    }

    // Closing the window while the check waits drops its answer.
    void updateCheckOutlivedByTheWindow()
    {
        QTcpServer silent; // takes the connection, never answers
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        {
            Window w = makeWindow({.serviceBase = u"http://127.0.0.1:%1/Nubix_V2"_s.arg(silent.serverPort())});
            // Clears what the start may have reported, so that the empty list at the end speaks
            // only for the update check.
            m_messages.clear();
            w.frm->action(u"Update"_s)->trigger();
            QTRY_VERIFY(silent.hasPendingConnections());
        }
        QTest::qWait(200);
        QVERIFY(m_messages.isEmpty());
    }

    // Only the value 1 keeps the program running when the window is closed; 0, other numbers,
    // letters and a missing line all let it end.
    void closeRules_data()
    {
        QTest::addColumn<QByteArray>("fromCancel");
        QTest::addColumn<bool>("hiddenFirst");
        QTest::addColumn<bool>("closes");
        QTest::newRow("1, shown: goes away, keeps running") << QByteArray("From Cancel=1\r\n") << false << false;
        QTest::newRow("1, hidden: comes back") << QByteArray("From Cancel=1\r\n") << true << false;
        QTest::newRow("0: ends") << QByteArray("From Cancel=0\r\n") << false << true;
        QTest::newRow("missing: ends") << QByteArray() << false << true;
        QTest::newRow("2: ends") << QByteArray("From Cancel=2\r\n") << false << true;
        QTest::newRow("x: ends") << QByteArray("From Cancel=x\r\n") << false << true;
    }

    void closeRules()
    {
        QFETCH(QByteArray, fromCancel);
        QFETCH(bool, hiddenFirst);
        QFETCH(bool, closes);
        writeSettings("[Setting]\r\n" + fromCancel + "\r\n");
        Window w = makeWindow();
        w.frm->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.frm.get()));
        QAction *hideShow = w.frm->action(QStringLiteral("Xianshizhuchuangti"));
        if (hiddenFirst) {
            hideShow->trigger();
            QCOMPARE(hideShow->text(), QStringLiteral(u"显示窗体"));
        }
        // QWidget::close() returns false when the window refuses the close event, so the return
        // value alone tells the two outcomes apart.
        QCOMPARE(w.frm->close(), closes);
        if (closes) {
            QVERIFY(!w.frm->isVisible());
            return;
        }
        if (hiddenFirst) {
            QVERIFY(w.frm->isVisible());
            QVERIFY(!w.frm->isMinimized());
            QCOMPARE(hideShow->text(), QStringLiteral(u"隐藏窗体"));
        } else {
            // No notification area here: the window is minimised, not hidden,
            // so it can always be brought back.
            QTRY_VERIFY(w.frm->isMinimized() || !w.frm->isVisible());
            // Qt counts a minimised window as visible, so this is what separates minimising from
            // hiding.
            QCOMPARE(w.frm->isVisible(), true);
            QCOMPARE(hideShow->text(), QStringLiteral(u"显示窗体"));
            // A second start brings it back, as it would a hidden window.
            QCOMPARE(tnw_show(w.frm->windowHandle32(), TNW_SW_SHOW), int(TNW_OK));
            QTRY_VERIFY(!w.frm->isMinimized());
            QVERIFY(w.frm->isVisible());
            // Minimised by the user, it stays so.
            w.frm->showMinimized();
            QTRY_VERIFY(w.frm->isMinimized());
            // The same request as above must now do nothing: the window has to remember whether
            // the close command or the user minimised it.
            QCOMPARE(tnw_show(w.frm->windowHandle32(), TNW_SW_SHOW), int(TNW_OK));
            QCoreApplication::processEvents();
            QVERIFY(w.frm->isMinimized());
        }
    }

    void exitCommandsEndAtOnce_data()
    {
        QTest::addColumn<QString>("item");
        QTest::newRow("menu") << u"Exit"_s;
        QTest::newRow("tray menu") << u"tuichuchengxu"_s;
    }

    void exitCommandsEndAtOnce()
    {
        QFETCH(QString, item);
        writeSettings("[Setting]\r\nFrom Cancel=1\r\n\r\n");
        int ended = 0;
        // The counter is captured by reference and declared before the window, so it is still
        // there whenever the window calls back. Replacing the end of the program also keeps the
        // test process alive.
        Window w = makeWindow({.endProgram = [&ended] { ++ended; }});
        m_messages.clear();
        w.frm->action(item)->trigger();
        // Checked right after the trigger: the program is ended within the command itself and
        // exactly once, even though From Cancel=1 would keep it running on a normal close.
        QCOMPARE(ended, 1);
        // "From Cancel" is not consulted: no settings read, no message.
        QVERIFY(m_messages.isEmpty());
    }

    void torrentLinkInThePlayerIsNotFollowed()
    {
        m_listing.body = "[{\"index\": 0, \"p\": 1}]";
        Window w = makeWindow();
        makeReady(w);
        QVERIFY(w.web->askBeforeNavigate(QStringLiteral("http://x.test/a.torrent?x=1")));
        // The window itself sends the player to about:blank after refusing a torrent link, so it
        // must not refuse this address.
        QVERIFY(w.web->askBeforeNavigate(QStringLiteral("about:blank")));
        // Refused although the name is in capitals and the link opens in a frame: unlike the
        // capture, this rule is not limited to the main page.
        QVERIFY(!w.web->askBeforeNavigate(QStringLiteral("http://127.0.0.1:1/A.TORRENT"), false));
        QTRY_VERIFY(w.web->navigations.contains(QStringLiteral("about:blank")));
        // Exactly one stop for the one refused link; the two allowed addresses leave the page's
        // loading alone.
        QCOMPARE(w.web->stops, 1);
    }
};

// Creates the application object the widgets need and runs all the slots. The include after it
// brings in the meta-object code for the class above, which moc has to generate from this source
// because the class is declared here and not in a header.
QTEST_MAIN(TestMailFrm)
#include "tst_mailfrm.moc"
