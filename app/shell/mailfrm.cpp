// SPDX-License-Identifier: GPL-3.0-or-later
#include "shell/mailfrm.h"

#include "history/historystore.h"
#include "history/historyui.h"
#include "net/httpget.h"
#include "net/updatecheck.h"
#include "net/updatefrm.h"
#include "playback/linkplay.h"
#include "playback/seedhashloader.h"
#include "shell/aboutfrm.h"
#include "settings/inifile.h"
#include "settings/setfrm.h"
#include "shell/browser.h"
#include "shell/controlhandles.h"
#include "shell/messagebox.h"
#include "shell/trayicon.h"
#include "shell/webbrowser.h"
#include "shell/cookiemirror.h"
#include "startup/handoff.h"
#include "startup/instancelock.h"
#include "urlcodec/urlcodec.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QDragEnterEvent>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QGroupBox>
#include <QListWidget>
#include <QMenuBar>
#include <QMimeData>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineDownloadRequest>
#include <thread>

namespace tarnview {
namespace {

// A twip is 1/1440 inch, so at 96 dpi one pixel is 15 twips. Layout numbers in this class are
// twips; px() turns them into pixels just before they reach Qt.
constexpr int kTwipsPerPixel = 15;
// Smallest outer window size, frame included, in twips. applyResizeStep enlarges a window that
// falls below it, which keeps the subtractions in applyNormalLayout above zero.
constexpr int kMinOuterWidth = 8000;
constexpr int kMinOuterHeight = 7000;
// The design polls every millisecond; a real 1 ms Qt timer would spin the
// CPU, so the polling timers tick at 20 ms and the start page is reloaded at
// most once a second while the player code is awaited.
constexpr int kPollIntervalMs = 20;
constexpr qint64 kStartPageReloadMs = 1000;

// The marker is the beginning of kTitlePrefix. A title with the marker but without the whole
// prefix still counts as playing in captureTick, and removing the prefix then leaves that title
// unchanged.
const QString kPlayingMarker = QStringLiteral(u"我正在使用播放特权");
const QString kTitlePrefix = QStringLiteral(u"我正在使用播放特权观看：");
const QString kNoInformation = QStringLiteral(u"暂时无法获取播放信息");
const QString kClientCookie = QStringLiteral("DOZUZE=True");
// These two captions also serve as state: hideShowCommand compares the menu text with kCaptionHide
// to decide whether to hide or to show.
const QString kCaptionHide = QStringLiteral(u"隐藏窗体");
const QString kCaptionShow = QStringLiteral(u"显示窗体");

int px(int twips)
{
    // Rounds to the nearest pixel: 255 twips give 17, 50 give 3 and -1000 give -67.
    return qRound(static_cast<double>(twips) / kTwipsPerPixel);
}

// "种子文件(*.torrent)|*.torrent" -> the file dialog's own filter form.
QString dialogFilter(const QString &filter)
{
    const QStringList parts = filter.split(u'|');
    QStringList filters;
    // The input alternates description and pattern, so the loop takes two parts at a time. A last
    // description without a pattern is dropped, because i + 1 must still be a valid index.
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QString description = parts.at(i);
        const QString pattern = parts.at(i + 1);
        // Qt reads the pattern from the parentheses, so it is added where the description lacks
        // it: "A|*.a|B|*.b" becomes "A (*.a);;B (*.b)", while a description that already holds
        // "(*.torrent)" stays as it is.
        if (!description.contains(u'(' + pattern + u')'))
            description += QStringLiteral(" (") + pattern + u')';
        filters.append(description);
    }
    return filters.join(QStringLiteral(";;"));
}

BrowserPair makeWebEngineBrowsers(QWidget *parent)
{
    // A profile with a name keeps its data on disk, and sharing it gives both browsers the same
    // cookies. It belongs to the parent widget, which therefore has to outlive the pages; see
    // ~MailFrm.
    auto *profile = new QWebEngineProfile(QStringLiteral("tarnview"), parent);
    // Lets a video start by itself once the player page has loaded, without a click inside the
    // page.
    profile->settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
    profile->settings()->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, true);
    // The program plays; it never saves what a page offers for download.
    QObject::connect(profile, &QWebEngineProfile::downloadRequested, profile,
                     [](QWebEngineDownloadRequest *download) { download->cancel(); });
    // One mirror serves both browsers, so a cookie seen through the shared store is known to
    // either of them.
    auto *cookies = new CookieMirror(profile);
    cookies->attach(profile->cookieStore());
    return {new WebBrowser(profile, cookies, parent), new WebBrowser(profile, cookies, parent)};
}

// Runs `work` on a worker thread while this thread keeps painting; user
// input waits until the answer is there.
QString runKeepingWindowAlive(const std::function<QString()> &work)
{
    // Written by the worker and read here only after join(), so it needs no lock. The work itself
    // runs outside the GUI thread and must not touch widgets.
    QString result;
    QEventLoop loop;
    std::thread worker([&] {
        result = work();
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    // The quit request is queued to this thread, so work that finishes before exec() starts still
    // ends the loop. Timers and other non-input events keep running in here, so callers must
    // expect to be re-entered.
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    // The loop can end while the worker is still returning from its last call. Joining is needed
    // both for reading the result and because destroying a joinable std::thread terminates the
    // program.
    worker.join();
    return result;
}

} // namespace

// --- InputBox ---------------------------------------------------------------

void InputBox::mousePressEvent(QMouseEvent *event)
{
    // Sent before the line edit handles the press, so the window can clear the hint first and the
    // caret is then placed in the emptied box.
    emit pressed();
    QLineEdit::mousePressEvent(event);
}

void InputBox::mouseReleaseEvent(QMouseEvent *event)
{
    // The base class finishes its own mouse handling first, so the select-all that the window does
    // on clicked() is not disturbed by it. A release outside the box is not a click.
    QLineEdit::mouseReleaseEvent(event);
    if (rect().contains(event->position().toPoint()))
        emit clicked();
}

void InputBox::dragEnterEvent(QDragEnterEvent *event)
{
    // Anything carrying URLs is accepted here and in dragMoveEvent; whether it is a usable torrent
    // is decided after the drop by MailFrm::filesDropped. Other drags, such as plain text, keep
    // the normal line edit behaviour.
    if (event->mimeData()->hasUrls()) {
        event->acceptProposedAction();
        return;
    }
    QLineEdit::dragEnterEvent(event);
}

void InputBox::dragMoveEvent(QDragMoveEvent *event)
{
    if (event->mimeData()->hasUrls()) {
        event->acceptProposedAction();
        return;
    }
    QLineEdit::dragMoveEvent(event);
}

void InputBox::dropEvent(QDropEvent *event)
{
    if (event->mimeData()->hasUrls()) {
        // URLs do not reach the base class, which would otherwise insert them as text.
        event->acceptProposedAction();
        emit filesDropped(event->mimeData()->urls());
        return;
    }
    QLineEdit::dropEvent(event);
}

// --- MailFrm ----------------------------------------------------------------

MailFrm::MailFrm(const AppContext &context, MailFrmOptions options, QWidget *parent)
    : QMainWindow(parent), m_ctx(context), m_options(std::move(options))
{
    setObjectName(QStringLiteral("MailFrm"));
    setWindowTitle(QStringLiteral(u"系统初始化..."));
    setWindowIcon(QIcon(QStringLiteral(":/tarnview/tarnview.png")));
    m_history = std::make_unique<HistoryStore>(m_ctx.serviceBase);
    m_seedhash = std::make_unique<SeedHashLibrary>(m_ctx.executableFolder, this);

    // Order matters: buildMenus hooks up slots that use the controls, and runLoadStep needs the
    // window handle from the first step and the actions from the second.
    buildControls();
    buildMenus();

    // Client area 13080 x 9510 twips below the menu bar, centred on the screen.
    resize(px(13080), px(9510) + menuBar()->sizeHint().height());
    if (QScreen *screen = QGuiApplication::primaryScreen()) {
        QRect area = screen->availableGeometry();
        move(area.center() - rect().center());
    }

    runLoadStep();
}

MailFrm::~MailFrm()
{
    // Pages go before the profile they were made on.
    delete m_web;
    // The profile is a child of m_client, which the base class destroys only after this destructor
    // body, so both browsers are gone by then.
    delete m_tnweb;
    if (m_tray)
        m_tray->RemoveTrayIcon();
}

void MailFrm::buildControls()
{
    m_client = new QWidget(this);
    m_client->setObjectName(QStringLiteral("client"));
    setCentralWidget(m_client);

    // A factory from the options replaces the WebEngine pair; either way the widgets are named and
    // put under m_client below.
    const BrowserPair browsers = m_options.browsers ? m_options.browsers(m_client)
                                                    : makeWebEngineBrowsers(m_client);
    m_web = browsers.web;
    m_tnweb = browsers.tnweb;
    m_web->setObjectName(QStringLiteral("Web"));
    m_tnweb->setObjectName(QStringLiteral("TNweb"));
    m_web->widget()->setObjectName(QStringLiteral("Web"));
    m_tnweb->widget()->setObjectName(QStringLiteral("TNweb"));
    m_web->widget()->setParent(m_client);
    m_tnweb->widget()->setParent(m_client);
    // Placed above the visible area: with top -1000 and height 135 it ends at -865 twips. The page
    // stays a live widget, so playCommand can use its form unseen.
    setTwips(m_tnweb->widget(), 2160, -1000, 135, 135);
    setTwips(m_web->widget(), 120, 600, 9255, 8655);

    m_picture1 = new QFrame(m_client);
    m_picture1->setObjectName(QStringLiteral("Picture1"));
    m_picture1->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    setTwips(m_picture1, 120, 120, 7575, 375);

    m_text1 = new InputBox(m_picture1);
    m_text1->setObjectName(QStringLiteral("Text1"));
    m_text1->setFrame(false);
    m_text1->setAcceptDrops(true);
    m_text1->setStyleSheet(QStringLiteral("QLineEdit { background: #F4F4F4; color: #A3A3A3; }"));
    m_text1->setText(QString::fromUtf16(kInputHint));
    m_text1->setCursorPosition(0);
    // The box, the Play button and the history list start disabled; loadTick enables them together
    // once m_pidCode has been read, because player addresses are built from it.
    m_text1->setEnabled(false);
    setTwips(m_text1, 50, 50, 7455, 255);

    m_command1 = new QPushButton(QStringLiteral(u"播放"), m_client);
    m_command1->setObjectName(QStringLiteral("Command1"));
    m_command1->setEnabled(false);
    setTwips(m_command1, 7800, 120, 1575, 375);

    m_frame1 = new QGroupBox(QStringLiteral(u"历史播放列表(0)"), m_client);
    m_frame1->setObjectName(QStringLiteral("Frame1"));
    setTwips(m_frame1, 9480, 120, 3495, 9255);

    m_list1 = new QListWidget(m_frame1);
    m_list1->setObjectName(QStringLiteral("List1"));
    m_list1->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list1->setUniformItemSizes(true); // one line per record; keeps long histories quick
    m_list1->setStyleSheet(QStringLiteral("QListWidget { background: #101010; color: #A3A3A3; }"));
    m_list1->setEnabled(false);
    setTwips(m_list1, 120, 360, 3255, 8700);

    // Window handles: the main window, its one button, its one picture box,
    // and the one text box inside that.
    m_messageServer = new WindowMessageServer(this);
    // Each registration needs the handle of its parent, so the order runs from the window to the
    // picture box and then to the text box inside it.
    m_windowHandle = RegisterMainWindow(this);
    RegisterButton(m_command1, m_windowHandle);
    const tnw_handle pictureHandle = RegisterContainer(m_picture1, m_windowHandle);
    m_text1Handle = RegisterLineEdit(m_text1, pictureHandle);

    m_load = new QTimer(this);
    m_load->setObjectName(QStringLiteral("Load"));
    m_load->setInterval(kPollIntervalMs);
    m_playerBtHash = new QTimer(this);
    m_playerBtHash->setObjectName(QStringLiteral("PlayerBTHASH"));
    m_playerBtHash->setInterval(kPollIntervalMs);
    m_timer1 = new QTimer(this);
    m_timer1->setObjectName(QStringLiteral("Timer1"));
    m_timer1->setInterval(500);
    m_timer2 = new QTimer(this);
    m_timer2->setObjectName(QStringLiteral("Timer2"));
    m_timer2->setInterval(kPollIntervalMs);
    connect(m_load, &QTimer::timeout, this, &MailFrm::loadTick);
    connect(m_playerBtHash, &QTimer::timeout, this, &MailFrm::playerBtHashTick);
    connect(m_timer1, &QTimer::timeout, this, &MailFrm::hintTick);
    connect(m_timer2, &QTimer::timeout, this, &MailFrm::captureTick);
    // Only the start-up poll and the hint timer run from the beginning. captureTick waits for a
    // navigation to start its timer.
    m_load->start();
    m_timer1->start();
    // The start-up poll also looks as soon as a browser has news, so the
    // program is ready the moment the code is there, not a tick later.
    for (Browser *browser : {m_web, m_tnweb}) {
        connect(browser, &Browser::documentChanged, this, [this] {
            // News from the browsers counts only during start-up; once loadTick has stopped its
            // timer, later page changes are ignored here.
            if (m_load->isActive())
                loadTick();
        });
    }

    connect(m_command1, &QPushButton::clicked, this, &MailFrm::playCommand);
    connect(m_text1, &InputBox::pressed, this, [this] {
        // Only the exact hint is cleared, so an address already typed or pasted survives another
        // press.
        if (m_text1->text() == QString::fromUtf16(kInputHint))
            m_text1->setText(QString());
    });
    connect(m_text1, &InputBox::clicked, this, [this] { m_text1->setSelection(0, int(m_text1->text().size())); });
    connect(m_text1, &InputBox::filesDropped, this, &MailFrm::filesDropped);
    // Only the player browser is watched for torrent links; the conversion page navigates
    // unhindered.
    m_web->setBeforeNavigate([this](const QUrl &address, bool mainFrame) { return beforeNavigate(address, mainFrame); });

    // The code is passed as a function rather than a value because m_pidCode is still empty at
    // this point; it is read when a history command needs it.
    m_historyCommands = std::make_unique<HistoryCommands>(
        this, m_list1, *m_history, [this] { return m_pidCode; },
        [this](const QString &address) {
            m_web->navigate(address);
            // Playing from the history needs the capture timer as well, just like navigatePlayer,
            // so that the window caption follows the new title.
            m_timer2->start();
        },
        [this] { SXList(); });
}

void MailFrm::buildMenus()
{
    // Names the entry and files it in m_actions, where action() looks it up. Renaming an entry
    // here means changing the callers that ask for it by that name.
    auto addAction = [this](QMenu *menu, const QString &name, const QString &caption) {
        QAction *action = menu->addAction(caption);
        action->setObjectName(name);
        m_actions.insert(name, action);
        return action;
    };
    auto addSeparator = [this](QMenu *menu, const QString &name) {
        QAction *separator = menu->addSeparator();
        separator->setObjectName(name);
        m_actions.insert(name, separator);
    };

    // Pop-up of the notification-area icon; never in the menu bar.
    m_caidan = new QMenu(QStringLiteral("caidan"), this);
    m_caidan->setObjectName(QStringLiteral("caidan"));
    // Starts with the hide caption because the window is expected to be visible; hideShowCommand
    // and showFromTray keep it in step.
    connect(addAction(m_caidan, QStringLiteral("Xianshizhuchuangti"), kCaptionHide), &QAction::triggered,
            this, &MailFrm::hideShowCommand);
    addSeparator(m_caidan, QStringLiteral("lili"));
    connect(addAction(m_caidan, QStringLiteral("tuichuchengxu"), QStringLiteral(u"退出程序")),
            &QAction::triggered, this, &MailFrm::exitCommand);

    QMenu *menu = menuBar()->addMenu(QStringLiteral(u"菜单"));
    menu->setObjectName(QStringLiteral("menu"));
    QAction *open = addAction(menu, QStringLiteral("BofangZhongZi"), QStringLiteral(u"打开种子文件"));
    open->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    connect(open, &QAction::triggered, this, &MailFrm::openTorrentCommand);
    addSeparator(menu, QStringLiteral("l"));
    connect(addAction(menu, QStringLiteral("Exit"), QStringLiteral(u"退出程序")), &QAction::triggered, this,
            &MailFrm::exitCommand);

    QMenu *system = menuBar()->addMenu(QStringLiteral(u"系统设置"));
    system->setObjectName(QStringLiteral("XiTong"));
    QAction *onTop = addAction(system, QStringLiteral("zongzai"), QStringLiteral(u"窗体置顶"));
    onTop->setCheckable(true);
    onTop->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_T));
    connect(onTop, &QAction::triggered, this, &MailFrm::toggleAlwaysOnTop);
    QAction *compact = addAction(system, QStringLiteral("jjmoshi"), QStringLiteral(u"精简模式"));
    compact->setCheckable(true);
    compact->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_M));
    connect(compact, &QAction::triggered, this, [this, compact] {
        // The check mark is the mode flag, and JJmoshi_Click flips it itself.
        compact->setChecked(!compact->isChecked());
        JJmoshi_Click();
    });
    connect(addAction(system, QStringLiteral("BoFangPeiZhi"), QStringLiteral(u"播放配置")), &QAction::triggered,
            this, &MailFrm::openSettingsDialog);

    QMenu *info = menuBar()->addMenu(QStringLiteral(u"软件信息"));
    info->setObjectName(QStringLiteral("RuanJianXX"));
    connect(addAction(info, QStringLiteral("Update"), QStringLiteral(u"更新升级")), &QAction::triggered, this,
            &MailFrm::updateCommand);
    connect(addAction(info, QStringLiteral("GuanYu"), QStringLiteral(u"关于软件")), &QAction::triggered, this,
            &MailFrm::openAboutBox);
}

QAction *MailFrm::action(const QString &objectName) const
{
    // An unknown name yields a null pointer. Callers in this class use the result unchecked, so
    // the names they pass must match those given in buildMenus.
    return m_actions.value(objectName);
}

void MailFrm::runLoadStep()
{
    // 1. One copy per user.
    if (m_options.singleInstance) {
        // Held in a member so that the lock object lives as long as the window does.
        m_instanceLock = std::make_unique<InstanceLock>();
        if (!m_instanceLock->tryAcquire())
            std::exit(0);
    }

    // 2. The skin: a style sheet beside the program.
    QFile skin(m_ctx.programFile(QStringLiteral("Skin.she")));
    // A missing or unreadable skin is skipped silently and the default look stays. The sheet
    // applies to the whole application, dialogs included.
    if (skin.open(QIODevice::ReadOnly))
        qApp->setStyleSheet(QString::fromUtf8(skin.readAll()));

    // 3, 4. The service's start page and conversion page.
    m_web->navigate(m_ctx.serviceBase);
    m_web->setSilent(true);
    m_tnweb->navigate(m_ctx.serviceBase + QStringLiteral("\\ToTNPass.asp"));
    m_tnweb->setSilent(true);

    // 5. The open-torrent dialog's filter.
    m_openDialogFilter = QStringLiteral(u"种子文件(*.torrent)|*.torrent");

    // 6. The notification-area icon.
    m_tray = new TrayIcon(this);
    // The tray object exists even when the icon is turned off, since closing, exiting and
    // hideShowCommand all call it without a null check.
    if (m_options.trayIcon)
        m_tray->AddTrayIcon(this, QStringLiteral("TarnviewV2"));
    connect(m_tray, &TrayIcon::leftPressed, this, &MailFrm::showFromTray);
    connect(m_tray, &TrayIcon::contextRequested, this, [this](const QPoint &at) { m_caidan->popup(at); });

    // 7. Where a second start finds this window.
    if (m_options.recordWindowHandle)
        WriteFrmHwnd(m_windowHandle);

    // 8. Always on top, as the settings file remembers it.
    QAction *onTop = action(QStringLiteral("zongzai"));
    const QString alwaysTop = readIniKey(QStringLiteral("Always Top"));
    // With no stored value the check mark keeps its default, off. A number means on unless it is
    // zero, so "1" and "-1" both switch it on.
    if (!alwaysTop.isEmpty()) {
        bool isNumber = false;
        const double number = alwaysTop.toDouble(&isNumber);
        onTop->setChecked(isNumber ? number != 0 : alwaysTop == u"true");
    }
    applyAlwaysOnTop(onTop->isChecked());
}

// --- layout -----------------------------------------------------------------

void MailFrm::setTwips(QWidget *control, int left, int top, int width, int height)
{
    // The exact twips are remembered and only the widget gets rounded pixels. Later layout steps
    // calculate from the stored values, so rounding errors do not build up over many resizes.
    m_twips.insert(control, QRect(left, top, width, height));
    control->setGeometry(px(left), px(top), px(width), px(height));
}

void MailFrm::setTwipsSize(QWidget *control, int width, int height)
{
    // A control that was never laid out gives an empty rectangle here, so setTwips has to come
    // first for each control.
    const QRect r = m_twips.value(control);
    if (width < 0 || height < 0)
        return; // a size that cannot be applied is skipped
    setTwips(control, r.x(), r.y(), width, height);
}

void MailFrm::setTwipsLeft(QWidget *control, int left)
{
    const QRect r = m_twips.value(control);
    setTwips(control, left, r.y(), r.width(), r.height());
}

void MailFrm::setTwipsTop(QWidget *control, int top)
{
    const QRect r = m_twips.value(control);
    setTwips(control, r.x(), top, r.width(), r.height());
}

QSize MailFrm::outerTwips() const
{
    // Uses the frame size, title bar and borders included, which is larger than the width() and
    // height() of the window.
    const QSize outer = frameGeometry().size();
    return {outer.width() * kTwipsPerPixel, outer.height() * kTwipsPerPixel};
}

void MailFrm::resizeEvent(QResizeEvent *event)
{
    QMainWindow::resizeEvent(event);
    applyResizeStep();
}

void MailFrm::changeEvent(QEvent *event)
{
    QMainWindow::changeEvent(event);
    // Restoring a minimised window may leave its size unchanged and bring no resize event, so the
    // layout skipped while minimised is made up here.
    if (event->type() == QEvent::WindowStateChange && !isMinimized())
        applyResizeStep();
}

void MailFrm::applyResizeStep()
{
    // The resize() calls below can trigger resizeEvent at once, which comes back here. The flag
    // makes that inner call return, and the outer one does the layout with the final size.
    if (m_layingOut || isMinimized())
        return; // nothing can be laid out while minimised; the restore does it
    m_layingOut = true;
    // resize() takes the size without the frame while the minimum is for the outer size, so the
    // frame margins are subtracted.
    const QSize margins = frameGeometry().size() - geometry().size();
    // Rounds up so that the result really reaches the minimum: 8000 twips give 534 pixels, or 8010
    // twips. Rounding to the nearest would give 533, only 7995 twips, and the window would count
    // as too small again.
    const auto pixelsAtLeast = [](int twips) { return (twips + kTwipsPerPixel - 1) / kTwipsPerPixel; };
    if (outerTwips().width() < kMinOuterWidth)
        resize(pixelsAtLeast(kMinOuterWidth) - margins.width(), height());
    if (outerTwips().height() < kMinOuterHeight)
        resize(width(), pixelsAtLeast(kMinOuterHeight) - margins.height());
    m_layingOut = false;

    if (!action(QStringLiteral("jjmoshi"))->isChecked()) {
        applyNormalLayout();
    } else {
        // In compact mode only the size follows the window; JJmoshi_Click has already set the
        // position. An outer width of 13080 gives a browser 12980 wide.
        const QSize outer = outerTwips();
        setTwipsSize(m_web->widget(), outer.width() - 100, outer.height() - 760);
    }
}

void MailFrm::applyNormalLayout()
{
    const QSize outer = outerTwips();
    const int W = outer.width();
    const int H = outer.height();
    QWidget *web = m_web->widget();

    // Works from right to left, and each step reads what the one before stored, so the order must
    // stay. With W = 13200 the list frame goes to 9405, the button to 7705, the picture box
    // becomes 7505 wide and the text box 7355.
    setTwipsLeft(m_frame1, W - twips(m_frame1).width() - 300);
    setTwipsSize(m_frame1, twips(m_frame1).width(), H - 1000);
    setTwipsSize(m_list1, twips(m_list1).width(), twips(m_frame1).height() - 450);
    setTwipsLeft(m_command1, twips(m_frame1).x() - 1700);
    setTwipsSize(m_picture1, twips(m_command1).x() - 200, twips(m_picture1).height());
    setTwipsSize(m_text1, twips(m_picture1).width() - 150, twips(m_text1).height());
    // The browser reaches almost to the right edge of the button: 7705 + 1575 - 100 = 9180 for W =
    // 13200. Its height is set next from the frame, which is already H - 1000.
    setTwipsSize(web, twips(m_command1).x() + twips(m_command1).width() - 100, twips(web).height());
    setTwipsSize(web, twips(web).width(), twips(m_frame1).height() - 550);
}

void MailFrm::JJmoshi_Click()
{
    QAction *compact = action(QStringLiteral("jjmoshi"));
    QWidget *web = m_web->widget();
    // The check mark still shows the mode being left. Unchecked means that compact mode begins
    // now, and the mark is changed only at the end of each branch.
    if (!compact->isChecked()) {
        const QSize outer = outerTwips();
        setTwipsTop(web, 10);
        setTwipsLeft(web, -25);
        setTwipsSize(web, outer.width() - 100, outer.height() - 760);
        m_picture1->hide();
        m_command1->hide();
        m_frame1->hide();
        compact->setChecked(true);
    } else {
        setTwipsTop(web, 600);
        setTwipsLeft(web, 120);
        // The window may have been resized in compact mode, when the hidden controls were not laid
        // out, so they are all placed anew before being shown.
        applyNormalLayout();
        m_picture1->show();
        m_command1->show();
        m_frame1->show();
        compact->setChecked(false);
    }
}

// --- settings ---------------------------------------------------------------

QString MailFrm::readIniKey(const QString &key)
{
    return ReadIniKey(m_ctx.settingsPath(), key, [this] {
        ShowMessage(this, SettingsMissingMessage(m_ctx.programFolder), QStringLiteral(u"错误"), MsgCritical);
    });
}

// --- playback ---------------------------------------------------------------

bool MailFrm::CheckHash(const QString &text) const
{
    return tarnview::CheckHash(text);
}

QString MailFrm::ReadCookie(const QString &cookies, const QString &cookieName) const
{
    return tarnview::ReadCookie(cookies, cookieName);
}

void MailFrm::navigatePlayer(const QString &address)
{
    m_web->navigate(address);
    // Starts captureTick, which watches the page until its title shows that something is playing.
    m_timer2->start();
}

void MailFrm::loadTick()
{
    // While either page is still loading the tick does nothing; the next tick or documentChanged
    // tries again.
    if (m_web->busy() || m_tnweb->busy())
        return;
    const QString cookies = m_web->cookie();
    if (cookies.contains(u"DOZUZE")) {
        // This ends start-up: the code goes into every player address built later, the controls
        // become usable and the poll stops.
        m_pidCode = ReadCookie(cookies, QStringLiteral("DOZUZE"));
        m_command1->setEnabled(true);
        m_text1->setEnabled(true);
        m_list1->setEnabled(true);
        setWindowTitle(QStringLiteral("Tarnview ") + m_ctx.appVersion);
        m_load->stop();
        return;
    }
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // A value of -1 means no reload yet, so the first idle tick reloads at once. After a reload at
    // 5000 ms, ticks up to 5999 ms leave the page alone and the one at 6000 ms reloads it.
    if (m_lastStartPageReload < 0 || now - m_lastStartPageReload >= kStartPageReloadMs) {
        m_lastStartPageReload = now;
        m_web->refresh();
    }
}

void MailFrm::playCommand()
{
    const PlayRequest request = ClassifyInput(m_text1->text());
    const QString prefix = PlayerUrlPrefix(m_ctx.serviceBase, m_pidCode);
    switch (request.kind) {
    case PlayRequest::Hash:
        PlayerBT(request.value);
        return;
    case PlayRequest::WebLink: {
        const QString link = request.value;
        // The conversion page answers later, when the window may already be gone; the guarded
        // pointer turns null in that case. The link and prefix are captured by value for the same
        // reason.
        QPointer<MailFrm> self(this);
        m_tnweb->fillClickRead(QStringLiteral("text1"), link, QStringLiteral("OkCmd"), QStringLiteral("text2"),
                               [self, link, prefix](std::optional<QString> converted) {
                                   if (!self)
                                       return;
                                   // Without the conversion page the link still plays, escaped.
                                   self->navigatePlayer(prefix + (converted ? *converted : UrlEscape(link)));
                               });
        return;
    }
    case PlayRequest::PrivateLink:
    case PlayRequest::Other:
        navigatePlayer(prefix + request.value);
        return;
    }
}

QString MailFrm::fetchListing(const QString &url)
{
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // The window keeps repainting during the download, but the call returns only when the answer
    // is there. The address is copied into the closure for the worker thread.
    const QString body = runKeepingWindowAlive([url] { return HttpGetText(url); });
    QApplication::restoreOverrideCursor();
    return body;
}

void MailFrm::PlayerBT(const QString &hash)
{
    // fetchListing and the message boxes run their own event loops, from which a timer or a queued
    // torrent link can call this again. Such a call is dropped while the first one is in progress.
    if (m_inPlayerBT)
        return;
    m_inPlayerBT = true;
    // The same upper-case text is used for the listing request and for the player address.
    const QString H = hash.toUpper();
    const QString response = fetchListing(ListingUrl(m_ctx.listingHost, H));
    const ListingAnswer answer = ParseListing(response);
    if (answer.multiFile) {
        ShowMessage(this,
                    QStringLiteral(u"您所播放的资源当中包含多个视频文件，点击视频窗口右侧滑动菜单上的列表按钮，即可显示出视频列表。"),
                    QStringLiteral(u"提示"), MsgCancelTryContinue);
    }
    // Tested apart from multiFile, since the notice about several files is only information and
    // playback goes on after it. Without a match the player stays on its present page.
    if (answer.found) {
        navigatePlayer(PlayerUrlPrefix(m_ctx.serviceBase, m_pidCode) + BtPlayerValue(H, answer.firstIndex));
    } else {
        ShowMessage(this, QStringLiteral(u"获取相关信息失败"), QStringLiteral(u"错误"), MsgCritical);
    }
    m_inPlayerBT = false;
}

void MailFrm::playerBtHashTick()
{
    // Waits for both pages and for the code, without which the player address would be incomplete.
    // It also waits for a running PlayerBT, which would drop the call after this timer had been
    // stopped.
    if (m_web->busy() || m_tnweb->busy() || m_pidCode.isEmpty() || m_inPlayerBT)
        return;
    // Off first: the notice inside PlayerBT is modal and the timer would
    // keep ticking behind it.
    m_playerBtHash->stop();
    PlayerBT(m_text1->text());
    m_timer1->start();
}

void MailFrm::captureTick()
{
    // While the page loads, the client cookie is put back whenever it is missing; the title is not
    // looked at until loading has ended.
    if (m_web->busy()) {
        if (!m_web->cookie().contains(kClientCookie))
            m_web->setCookie(kClientCookie);
        return;
    }
    // Without the marker the timer keeps running and looks again at the next tick, so a title set
    // late by the page is still caught.
    const QString title = m_web->title();
    if (!title.contains(kPlayingMarker))
        return;
    QString caption = title;
    // Leaves just the name: the prefix followed by "Film.mkv" becomes "Film.mkv", which then
    // serves as both the window caption and the history entry.
    caption.remove(kTitlePrefix);
    setWindowTitle(caption);
    // The history is written only if the setting is exactly "1", and the page's notice that no
    // information is available is not stored as a name.
    if (readIniKey(QStringLiteral("Recently played")) == u"1" && windowTitle() != kNoInformation)
        SaveDB(windowTitle(), m_web->location());
    m_timer2->stop();
}

void MailFrm::hintTick()
{
    // An empty box that has the focus is left alone, so the hint does not appear while the user is
    // about to type.
    if (m_text1->text().isEmpty() && focusWidget() != m_text1)
        m_text1->setText(QString::fromUtf16(kInputHint));
}

// --- torrent inputs ---------------------------------------------------------

void MailFrm::readTorrentIntoInputBox(const QString &path)
{
    // The result goes into the input box through its window handle. Callers read the box right
    // afterwards, so the hash must be there when this returns.
    m_seedhash->readBTHash(m_text1Handle, path);
}

void MailFrm::openTorrentCommand()
{
    const QString filter = dialogFilter(m_openDialogFilter);
    const QString file = m_options.openFileDialog
        ? m_options.openFileDialog(this, filter)
        : QFileDialog::getOpenFileName(this, QString(), QString(), filter);
    // An empty name means the dialog was cancelled; the input box and the player stay as they are.
    if (file.isEmpty())
        return;
    readTorrentIntoInputBox(file);
    PlayerBT(m_text1->text());
}

void MailFrm::filesDropped(const QList<QUrl> &files)
{
    if (files.isEmpty())
        return;
    // Only the first dropped item counts. A web link has no local path and is ignored without a
    // message, as are folders and files that are not torrents.
    const QString first = files.first().toLocalFile();
    if (first.isEmpty() || QFileInfo(first).isDir() || !IsTorrentPath(first))
        return;
    readTorrentIntoInputBox(first);
    PlayerBT(m_text1->text());
}

bool MailFrm::beforeNavigate(const QUrl &address, bool)
{
    const QString text = address.toString(QUrl::FullyEncoded);
    // The frame argument is unused, so a torrent link inside a sub-frame is caught as well.
    if (!IsTorrentPath(text))
        return true;
    // Play the torrent instead of downloading it; leave the player blank.
    QTimer::singleShot(0, this, [this, text] {
        m_web->stop();
        m_web->navigate(QStringLiteral("about:blank"));
        readTorrentIntoInputBox(text);
        PlayerBT(m_text1->text());
    });
    // Refuses the navigation. The work above is put off until control is back in the event loop,
    // so the browser is not stopped and redirected from inside its own callback.
    return false;
}

// --- history ----------------------------------------------------------------

void MailFrm::SaveDB(const QString &name, const QString &url)
{
    // The visible list is rebuilt only when the store reports success.
    if (m_history->SaveDB(name, url))
        SXList();
}

void MailFrm::SXList()
{
    FillHistoryList(m_list1, m_frame1, *m_history);
}

QString MailFrm::ReadDB(int position, const QString &column)
{
    return m_history->ReadDB(position, column, m_pidCode);
}

// --- window modes, tray and closing -----------------------------------------

void MailFrm::applyAlwaysOnTop(bool on)
{
    // Read before the flag changes, because afterwards the window counts as hidden. A window not
    // shown yet, as during runLoadStep, stays unshown.
    const bool visible = isVisible();
    setWindowFlag(Qt::WindowStaysOnTopHint, on);
    if (visible)
        show(); // changing the flags hides a shown window
}

void MailFrm::toggleAlwaysOnTop()
{
    QAction *onTop = action(QStringLiteral("zongzai"));
    // The menu has already flipped the check mark; the state before the click decides.
    const bool wasOn = !onTop->isChecked();
    applyAlwaysOnTop(!wasOn);
    onTop->setChecked(!wasOn);
    WriteIniKey(m_ctx.settingsPath(), QStringLiteral("Always Top"),
                onTop->isChecked() ? QStringLiteral("True") : QStringLiteral("False"));
}

void MailFrm::hideShowCommand()
{
    QAction *item = action(QStringLiteral("Xianshizhuchuangti"));
    // The caption tells the state: with the hide caption the window goes away, with the show
    // caption it comes back, and the text is swapped each time.
    if (item->text() == kCaptionHide) {
        if (m_tray->available())
            hide();
        else
            showMinimized(); // without a tray icon a hidden window could not come back
        item->setText(kCaptionShow);
    } else {
        showNormal();
        raise();
        activateWindow();
        item->setText(kCaptionHide);
    }
}

void MailFrm::showFromTray()
{
    show();
    raise();
    activateWindow();
    // Coming back through the icon bypasses hideShowCommand, so the caption is reset here;
    // otherwise the next menu click would try to show a visible window.
    action(QStringLiteral("Xianshizhuchuangti"))->setText(kCaptionHide);
}

void MailFrm::closeEvent(QCloseEvent *event)
{
    bool isNumber = false;
    // A missing or non-numeric setting counts as a real close. With the value 1 the close request
    // is ignored and handed to hideShowCommand, so the program keeps running.
    const int fromCancel = readIniKey(QStringLiteral("From Cancel")).toInt(&isNumber);
    if (isNumber && fromCancel == 1) {
        hideShowCommand();
        event->ignore();
        return;
    }
    m_tray->RemoveTrayIcon();
    event->accept();
}

void MailFrm::exitCommand()
{
    // exit() sends no close event, so closeEvent does not run and the "From Cancel" setting cannot
    // hold the program back. The icon is therefore removed here too.
    m_tray->RemoveTrayIcon();
    if (m_options.endProgram)
        m_options.endProgram();
    else
        QCoreApplication::exit(0);
}

void MailFrm::updateCommand()
{
    const QString url = CheckForUpdate(this, m_ctx.serviceBase, m_ctx.appVersion);
    // An empty address means there is nothing to download.
    if (url.isEmpty()) {
        ShowMessage(this, QStringLiteral(u"程序当前为最新版本"), QStringLiteral(u"提示"), MsgCancelTryContinue);
        return;
    }
    // Created without a parent so that it does not go down with this window; WA_DeleteOnClose
    // makes it free itself when the user closes it.
    auto *updater = new UpdateFrm(m_ctx);
    updater->setAttribute(Qt::WA_DeleteOnClose);
    updater->show();
    updater->StartDown(url);
    close();
}

void MailFrm::openSettingsDialog()
{
    SetFrmConfig config;
    config.settingsPath = m_ctx.settingsPath();
    // The dialog gets the same notice for a missing settings file that readIniKey shows. Capturing
    // this is fine because exec() returns before the function ends.
    config.onSettingsMissing = [this] {
        ShowMessage(this, SettingsMissingMessage(m_ctx.programFolder), QStringLiteral(u"错误"), MsgCritical);
    };
    SetFrm dialog(config, this);
    dialog.exec();
}

void MailFrm::openAboutBox()
{
    AboutFrm dialog(this);
    dialog.exec();
}

} // namespace tarnview
