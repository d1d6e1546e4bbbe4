// SPDX-License-Identifier: GPL-3.0-or-later
#include "shell/ui/mailfrm.h"

#include "base/logging.h"
#include "base/offthread.h"
#include "base/windowrecord.h"
#include "base/workqueue.h"
#include "history/historystore.h"
#include "history/ui/historyui.h"
#include "history/historywriter.h"
#include "net/updatecheck.h"
#include "net/ui/updatefrm.h"
#include "playback/linkplay.h"
#include "playback/listingfetcher.h"
#include "playback/ui/seedhashloader.h"
#include "settings/inifile.h"
#include "settings/ui/setfrm.h"
#include "base/browser.h"
#include "shell/ui/aboutfrm.h"
#include "shell/ui/controlhandles.h"
#include "shell/ui/inputbox.h"
#include "shell/ui/inputhint.h"
#include "shell/ui/messagebox.h"
#include "shell/ui/trayicon.h"
#include "shell/ui/webenginebrowsers.h"
#include "base/commandline.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QGroupBox>
#include <QKeyEvent>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QResizeEvent>
#include <QScreen>
#include <QTimer>

namespace tarnview {
namespace {

const QString kCaptionHide = QStringLiteral(u"隐藏窗体");
const QString kCaptionShow = QStringLiteral(u"显示窗体");

// "种子文件(*.torrent)|*.torrent" -> the file dialog's own filter form.
QString dialogFilter(const QString &filter)
{
    const QStringList parts = filter.split(u'|');
    QStringList filters;
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QString description = parts.at(i);
        const QString pattern = parts.at(i + 1);
        if (!description.contains(u'(' + pattern + u')'))
            description += QStringLiteral(" (") + pattern + u')';
        filters.append(description);
    }
    return filters.join(QStringLiteral(";;"));
}

} // namespace

MailFrm::MailFrm(const AppContext &context, MailFrmOptions options, QWidget *parent)
    : QMainWindow(parent), m_ctx(context), m_options(std::move(options))
{
    setObjectName(QStringLiteral("MailFrm"));
    setWindowTitle(QStringLiteral(u"系统初始化..."));
    // The program's icon: the application's when the program has set it (a
    // window shows that one unless it has its own), read here otherwise.
    if (QApplication::windowIcon().isNull())
        setWindowIcon(QIcon(QStringLiteral(":/tarnview/tarnview.png")));
    openPages();
    m_history = std::make_unique<HistoryStore>(m_ctx.serviceBase);
    m_historyWriter = std::make_unique<HistoryWriter>(*m_history);
    // A full disk or a history file that cannot be written is said once; the
    // records wait in the writer and the list shows them once they are in.
    connect(m_historyWriter.get(), &HistoryWriter::writeFailed, this, [this](const QString &reason) {
        ShowMessage(this, reason, QStringLiteral(u"错误"), MsgExclamation);
    });
    connect(m_historyWriter.get(), &HistoryWriter::keptWritesLanded, this, [this] { SXList(); });
    m_seedhash = std::make_shared<SeedHashLibrary>(m_ctx.executableFolder, this);
    m_desktopWork = std::make_unique<WorkQueue>();

    buildControls();
    registerHandles();
    buildMenus();

    m_historyCommands = std::make_unique<HistoryCommands>(
        this, m_list1, *m_history, *m_historyWriter, [this] { return m_flow->pidCode(); },
        [this](const QString &address) {
            m_flow->navigatePlayer(address);
            focusPlayer();
        },
        [this] { SXList(); });
    // Keys for the player while no control has the focus, and Esc in full
    // screen whatever has it.
    qApp->installEventFilter(this);

    placeOnScreen();

    runLoadStep();
}

MailFrm::~MailFrm()
{
    // Pages go before the profile they were made on.
    delete m_web;
    delete m_tnweb;
    if (m_tray)
        m_tray->RemoveTrayIcon();
}

// --- controls and menus -----------------------------------------------------

// The browsers and the play flow, and at once the load step's navigations:
// the pages load while the rest of the window is built.
void MailFrm::openPages()
{
    m_client = new QWidget(this);
    m_client->setObjectName(QStringLiteral("client"));
    setCentralWidget(m_client);

    const ShownBrowsers shown = m_options.browsers ? m_options.browsers(m_client)
                                                   : WebEngineBrowsers().handTo(m_client);
    m_web = shown.browsers.web;
    m_tnweb = shown.browsers.tnweb;
    m_webView = shown.webView;
    m_tnwebView = shown.tnwebView;
    m_web->setObjectName(QStringLiteral("Web"));
    m_tnweb->setObjectName(QStringLiteral("TNweb"));
    m_webView->setObjectName(QStringLiteral("Web"));
    m_tnwebView->setObjectName(QStringLiteral("TNweb"));
    m_webView->setParent(m_client);
    m_tnwebView->setParent(m_client);
    // Out of sight until the play flow has the code (see showPlayer).
    m_webView->hide();
    connect(m_web, &Browser::fullScreenRequested, this, &MailFrm::setPlayerFullScreen);

    m_listing = new HttpListingFetcher(this);
    m_flow = new PlayFlow(m_ctx, *m_web, *m_tnweb, *m_listing, *this, this);
    // The service's start page and conversion page.
    m_flow->start();
}

void MailFrm::buildControls()
{
    m_picture1 = new QFrame(m_client);
    m_picture1->setObjectName(QStringLiteral("Picture1"));
    m_picture1->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);

    m_text1 = new InputBox(m_picture1);
    m_text1->setObjectName(QStringLiteral("Text1"));
    m_text1->setFrame(false);
    m_text1->setAcceptDrops(true);
    m_text1->setStyleSheet(QStringLiteral("QLineEdit { background: #F4F4F4; color: #A3A3A3; }"));
    m_text1->setText(QString::fromUtf16(kInputHint));
    m_text1->setCursorPosition(0);
    m_text1->setEnabled(false);

    m_command1 = new QPushButton(QStringLiteral(u"播放"), m_client);
    m_command1->setObjectName(QStringLiteral("Command1"));
    m_command1->setEnabled(false);

    m_frame1 = new QGroupBox(QStringLiteral(u"历史播放列表(0)"), m_client);
    m_frame1->setObjectName(QStringLiteral("Frame1"));

    m_list1 = new HistoryListView(m_frame1);
    m_list1->setObjectName(QStringLiteral("List1"));
    m_list1->setStyleSheet(QStringLiteral("QListView { background: #101010; color: #A3A3A3; }"));
    m_list1->setEnabled(false);
    applyLayout();

    m_timer1 = new InputHint(m_text1, this, this);
    m_timer1->setEnabled(true);

    connect(m_command1, &QPushButton::clicked, this, [this] {
        m_flow->playCommand();
        focusPlayer();
    });
    // Enter plays, in the box and on the focused button alike (click() does
    // nothing while the button is disabled).
    m_command1->setAutoDefault(true);
    connect(m_text1, &QLineEdit::returnPressed, m_command1, &QPushButton::click);
    connect(m_text1, &InputBox::pressed, this, [this] {
        if (m_text1->text() == QString::fromUtf16(kInputHint))
            m_text1->setText(QString());
    });
    connect(m_text1, &InputBox::clicked, this, [this] { m_text1->setSelection(0, int(m_text1->text().size())); });
    connect(m_text1, &InputBox::filesDropped, this, &MailFrm::Text1_OLEDragDrop);
}

void MailFrm::registerHandles()
{
    // The main window, its one button, its one picture box, and the one text
    // box inside that: a second start finds them by class.
    m_windowHandle = RegisterMainWindow(this);
    RegisterButton(m_command1, m_windowHandle);
    const tnw_handle pictureHandle = RegisterContainer(m_picture1, m_windowHandle);
    m_text1Handle = RegisterLineEdit(m_text1, pictureHandle);
}

void MailFrm::buildMenus()
{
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
    connect(addAction(m_caidan, QStringLiteral("Xianshizhuchuangti"), kCaptionHide), &QAction::triggered,
            this, &MailFrm::Xianshizhuchuangti_Click);
    addSeparator(m_caidan, QStringLiteral("lili"));
    connect(addAction(m_caidan, QStringLiteral("tuichuchengxu"), QStringLiteral(u"退出程序")),
            &QAction::triggered, this, &MailFrm::exitCommand);

    QMenu *menu = menuBar()->addMenu(QStringLiteral(u"菜单"));
    menu->setObjectName(QStringLiteral("menu"));
    QAction *open = addAction(menu, QStringLiteral("BofangZhongZi"), QStringLiteral(u"打开种子文件"));
    open->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    connect(open, &QAction::triggered, this, &MailFrm::BofangZhongZi_Click);
    addSeparator(menu, QStringLiteral("l"));
    connect(addAction(menu, QStringLiteral("Exit"), QStringLiteral(u"退出程序")), &QAction::triggered, this,
            &MailFrm::exitCommand);

    QMenu *system = menuBar()->addMenu(QStringLiteral(u"系统设置"));
    system->setObjectName(QStringLiteral("XiTong"));
    QAction *onTop = addAction(system, QStringLiteral("zongzai"), QStringLiteral(u"窗体置顶"));
    onTop->setCheckable(true);
    onTop->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_T));
    connect(onTop, &QAction::triggered, this, &MailFrm::zongzai_Click);
    QAction *compact = addAction(system, QStringLiteral("jjmoshi"), QStringLiteral(u"精简模式"));
    compact->setCheckable(true);
    compact->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_M));
    connect(compact, &QAction::triggered, this, [this, compact] {
        // The check mark is the mode flag, and JJmoshi_Click flips it itself.
        compact->setChecked(!compact->isChecked());
        JJmoshi_Click();
    });
    connect(addAction(system, QStringLiteral("BoFangPeiZhi"), QStringLiteral(u"播放配置")), &QAction::triggered,
            this, &MailFrm::BoFangPeiZhi_Click);

    QMenu *info = menuBar()->addMenu(QStringLiteral(u"软件信息"));
    info->setObjectName(QStringLiteral("RuanJianXX"));
    connect(addAction(info, QStringLiteral("Update"), QStringLiteral(u"更新升级")), &QAction::triggered, this,
            &MailFrm::Update_Click);
    connect(addAction(info, QStringLiteral("GuanYu"), QStringLiteral(u"关于软件")), &QAction::triggered, this,
            &MailFrm::GuanYu_Click);
}

QAction *MailFrm::action(const QString &objectName) const
{
    return m_actions.value(objectName);
}

void MailFrm::runLoadStep()
{
    // The skin: a style sheet beside the program.
    QFile skin(m_ctx.programFile(QStringLiteral("Skin.she")));
    if (skin.open(QIODevice::ReadOnly))
        qApp->setStyleSheet(QString::fromUtf8(skin.readAll()));

    // (The start page and the conversion page are loading since openPages.)

    // The open-torrent dialog's filter.
    m_openDialogFilter = QStringLiteral(u"种子文件(*.torrent)|*.torrent");

    // The notification-area icon.
    m_tray = new TrayIcon(this);
    if (m_options.trayIcon)
        m_tray->AddTrayIcon(this, QStringLiteral("TarnviewV2"));
    connect(m_tray, &TrayIcon::leftPressed, this, &MailFrm::showFromTray);
    connect(m_tray, &TrayIcon::contextRequested, this, [this](const QPoint &at) { m_caidan->popup(at); });

    // Where a second start finds this window, and a word when it cannot.
    // The record is written off the UI thread: saving it waits for the disk
    // twice, and a second start meanwhile waits for this copy anyway.
    if (m_options.recordWindowHandle) {
        RunOffThread<bool>(
            this,
            [handle = m_windowHandle](const std::atomic<bool> &) {
                WriteFrmHwnd(handle);
                return true;
            },
            [](bool) {});
    }
    if (const QString problem = MessageLayerProblem(); !problem.isEmpty())
        ShowMessage(this, problem, QStringLiteral(u"错误"), MsgCritical);

    // Always on top, as the settings file remembers it.
    QAction *onTop = action(QStringLiteral("zongzai"));
    const QString alwaysTop = readIniKey(QStringLiteral("Always Top"));
    if (!alwaysTop.isEmpty()) {
        bool isNumber = false;
        const double number = alwaysTop.toDouble(&isNumber);
        onTop->setChecked(isNumber ? number != 0 : alwaysTop == u"true");
    }
    applyAlwaysOnTop(onTop->isChecked());
}

void MailFrm::enterStartFromOutside()
{
    m_timer1->setEnabled(false);
    JJmoshi_Click();
}

void MailFrm::prepareTorrentStart(const QString &path)
{
    enterStartFromOutside();
    m_flow->playTorrentWhenReady(path);
}

void MailFrm::prepareMagnetStart(const QString &link)
{
    enterStartFromOutside();
    m_text1->setText(link);
    m_flow->playInputWhenReady();
}

// --- layout -----------------------------------------------------------------

void MailFrm::applyLayout()
{
    const std::pair<Control, QWidget *> controls[] = {
        {Control::TNweb, m_tnwebView}, {Control::Web, m_webView}, {Control::Picture1, m_picture1},
        {Control::Text1, m_text1},           {Control::Command1, m_command1}, {Control::Frame1, m_frame1},
        {Control::List1, m_list1},
    };
    // In full screen the player has all of it; the layout in twips stays
    // what it is for the window, ready for the way back. The player is not
    // put at its place in the window on the way: each layout pass (the frame
    // watch runs one every 50 ms for a while after full screen) would resize
    // it twice, and the engine, flooded with sizes, may leave the page at one
    // of the passing ones.
    for (const auto &[control, widget] : controls)
        if (!m_fullScreen || widget != m_webView)
            widget->setGeometry(TwipsToPixels(m_layout.rect(control)));
    if (m_fullScreen)
        m_webView->setGeometry(m_client->rect());
}

QSize MailFrm::outerTwips() const
{
    const QSize outer = frameGeometry().size();
    return {outer.width() * kTwipsPerPixel, outer.height() * kTwipsPerPixel};
}

QSize MailFrm::frameExtent() const
{
    return frameGeometry().size() - size();
}

QRect MailFrm::availableArea() const
{
    const QScreen *where = screen() ? screen() : QGuiApplication::primaryScreen();
    return where ? where->availableGeometry() : QRect();
}

void MailFrm::placeOnScreen()
{
    // Client area 13080 x 9510 twips below the menu bar, centred on the
    // screen; on a screen too small for that, as large as it can show. The
    // frame is not known yet (a window manager adds it once the window is
    // shown), followGeometry() fits the window again then.
    const QSize client(TwipsToPixels(kFirstClientWidth), TwipsToPixels(kFirstClientHeight));
    QRect outer(QPoint(), client + QSize(0, menuBar()->sizeHint().height()) + frameExtent());
    const QRect area = availableArea();
    if (!area.isEmpty()) {
        outer.moveCenter(area.center());
        outer = FitInto(outer, area);
    }
    resize(outer.size() - frameExtent());
    move(outer.topLeft());
}

void MailFrm::followGeometry(bool resized)
{
    const QSize frame = frameExtent();
    if (!frame.isNull() && !m_fittedWithFrame) {
        m_fittedWithFrame = true;
        const QRect outer = frameGeometry();
        const QRect fitted = FitInto(outer, availableArea());
        if (!availableArea().isEmpty() && fitted != outer && !isMaximized() && !isFullScreen()) {
            resize(size() - (outer.size() - fitted.size()));
            move(fitted.topLeft());
        }
    }
    // The frame counts in the outer size: its arrival changes the layout,
    // although the window itself kept its size.
    if (resized || frame != m_laidOutFrame)
        applyResizeStep();
}

void MailFrm::resizeEvent(QResizeEvent *event)
{
    QMainWindow::resizeEvent(event);
    followGeometry(true);
}

void MailFrm::moveEvent(QMoveEvent *event)
{
    QMainWindow::moveEvent(event);
    followGeometry(false);
}

void MailFrm::changeEvent(QEvent *event)
{
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange && !isMinimized()) {
        setProperty(kMinimisedForHidden, false);
        applyResizeStep();
        watchFrame();
    }
}

void MailFrm::applyResizeStep()
{
    if (m_layingOut || isMinimized())
        return; // nothing can be laid out while minimised; the restore does it
    if (m_fullScreen || isFullScreen()) {
        applyLayout(); // the screen's size, which no minimum may change
        return;
    }
    m_layingOut = true;
    const QSize margins = frameExtent();
    const QSize area = availableArea().size();
    const QSize minimum = area.isEmpty() ? QSize(kMinOuterWidth, kMinOuterHeight)
                                         : MinimumOuterTwips(area * kTwipsPerPixel);
    const auto pixelsAtLeast = [](int twips) { return (twips + kTwipsPerPixel - 1) / kTwipsPerPixel; };
    if (outerTwips().width() < minimum.width())
        resize(pixelsAtLeast(minimum.width()) - margins.width(), height());
    if (outerTwips().height() < minimum.height())
        resize(width(), pixelsAtLeast(minimum.height()) - margins.height());
    m_layingOut = false;
    m_laidOutFrame = margins;

    m_layout.resize(outerTwips(), action(QStringLiteral("jjmoshi"))->isChecked());
    applyLayout();
}

void MailFrm::JJmoshi_Click()
{
    QAction *compact = action(QStringLiteral("jjmoshi"));
    const bool on = !compact->isChecked();
    if (on)
        m_layout.enterCompact(outerTwips());
    else
        m_layout.leaveCompact(outerTwips());
    applyLayout();
    compact->setChecked(on);
    updateControlsShown();
    if (on)
        focusPlayer();
}

void MailFrm::updateControlsShown()
{
    const bool playerOnly = m_fullScreen || action(QStringLiteral("jjmoshi"))->isChecked();
    for (QWidget *control : {static_cast<QWidget *>(m_picture1), static_cast<QWidget *>(m_command1),
                             static_cast<QWidget *>(m_frame1)})
        control->setVisible(!playerOnly);
    menuBar()->setVisible(!m_fullScreen);
}

void MailFrm::setPlayerFullScreen(bool on)
{
    qCDebug(lcShell) << "the page" << (on ? "enters" : "leaves") << "full screen; the window is" << windowState()
                     << geometry();
    if (on == m_fullScreen)
        return;
    if (on) {
        m_stateBeforeFullScreen = windowState() & ~Qt::WindowFullScreen;
        m_geometryBeforeFullScreen = geometry();
        m_fullScreen = true;
        updateControlsShown();
        showFullScreen();
        applyLayout();
        focusPlayer();
        return;
    }
    m_fullScreen = false;
    updateControlsShown();
    if (m_stateBeforeFullScreen & Qt::WindowMaximized) {
        showMaximized();
    } else if (m_stateBeforeFullScreen & Qt::WindowMinimized) {
        showMinimized();
    } else {
        showNormal();
        setGeometry(m_geometryBeforeFullScreen);
    }
    applyResizeStep();
    watchFrame();
}

void MailFrm::watchFrame()
{
    // The window manager gives the frame its new size a moment after a
    // change of state (back from full screen, maximised, restored), with no
    // move or resize of the window: the layout counts it once it is there.
    if (!m_frameWatch) {
        m_frameWatch = new QTimer(this);
        m_frameWatch->setInterval(50);
        connect(m_frameWatch, &QTimer::timeout, this, [this] {
            if (--m_frameChecks <= 0)
                m_frameWatch->stop();
            followGeometry(false);
        });
    }
    m_frameChecks = 200; // ten seconds: a busy window manager may take that long
    m_frameWatch->start();
}

void MailFrm::focusPlayer()
{
    if (m_webView->isVisible() || m_playerShown)
        m_webView->setFocus(Qt::OtherFocusReason);
}

bool MailFrm::forwardKeyToPlayer(QKeyEvent *event)
{
    // Only a key that nothing had the focus for: one the player's view did
    // not want comes back to its parents, and must not go round again.
    QWidget *focus = QApplication::focusWidget();
    if (m_forwardingKey || (focus && focus != this) || !m_playerShown || !m_webView->isVisible())
        return false;
    const QScopedValueRollback<bool> forwarding(m_forwardingKey, true);
    QWidget *player = m_webView;
    player->setFocus(Qt::OtherFocusReason);
    QWidget *target = player->focusProxy() ? player->focusProxy() : player;
    QKeyEvent copy(event->type(), event->key(), event->modifiers(), event->nativeScanCode(),
                   event->nativeVirtualKey(), event->nativeModifiers(), event->text(), event->isAutoRepeat(),
                   ushort(event->count()));
    QCoreApplication::sendEvent(target, &copy);
    return true;
}

bool MailFrm::eventFilter(QObject *watched, QEvent *event)
{
    // In full screen the player fills the client area, which the window's
    // own layout sizes anew when the menu bar goes, after the window's resize.
    if (watched == m_client && event->type() == QEvent::Resize && m_fullScreen) {
        m_webView->setGeometry(QRect(QPoint(), static_cast<QResizeEvent *>(event)->size()));
        qCDebug(lcShell) << "full screen: the player fills" << m_webView->geometry();
    }
    if (event->type() != QEvent::KeyPress || !watched->isWidgetType())
        return QMainWindow::eventFilter(watched, event);
    auto *widget = static_cast<QWidget *>(watched);
    if (widget->window() != this)
        return QMainWindow::eventFilter(watched, event);
    auto *key = static_cast<QKeyEvent *>(event);
    if (m_fullScreen && key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier) {
        // The window leaves, and tells the page. Only here: told while it
        // leaves by itself, the engine would take the page out of its next
        // full screen too.
        setPlayerFullScreen(false);
        m_web->exitFullScreen();
        return true;
    }
    // Nothing of the window has the focus (the key came to the window
    // itself): the key is the player's.
    if ((widget == this || widget == m_client) && !key->modifiers().testAnyFlags(Qt::ControlModifier | Qt::AltModifier)
        && forwardKeyToPlayer(key))
        return true;
    return QMainWindow::eventFilter(watched, event);
}

// --- what the play flow asks of the window -------------------------------------

QString MailFrm::inputText() const
{
    return m_text1->text();
}

PlayView::HashReadFn MailFrm::hashReader()
{
    // Loaded here, on the UI thread, so that a failure is told from here.
    if (!m_seedhash->load())
        return {};
    // The reader, not the window: the window may be gone by the time a slow
    // read ends.
    return [reader = m_seedhash](const QString &path, const std::atomic<bool> &stop) {
        return reader->readTorrent(path, stop);
    };
}

void MailFrm::putHashInBox(const QString &hash)
{
    // As ReadBTHash writes it; our own box, so handled right here.
    const QByteArray utf8 = hash.toUtf8();
    tnw_send(m_text1Handle, TNW_SETSEL, 0, -1, nullptr, 0);
    tnw_send(m_text1Handle, TNW_REPLACESEL, 1, 0, utf8.constData(), 0);
}

void MailFrm::enableInput()
{
    m_command1->setEnabled(true);
    m_text1->setEnabled(true);
    m_list1->setEnabled(true);
}

void MailFrm::showPlayer()
{
    if (m_playerShown)
        return;
    m_playerShown = true;
    // On the next turn of the event loop, so that the caption and the
    // enabled controls reach the screen before the player's first frame.
    QMetaObject::invokeMethod(this, [this] { m_webView->show(); }, Qt::QueuedConnection);
}

void MailFrm::setCaption(const QString &caption)
{
    setWindowTitle(caption);
}

QString MailFrm::caption() const
{
    return windowTitle();
}

int MailFrm::showMessage(const QString &text, const QString &title, int style)
{
    return ShowMessage(this, text, title, style);
}

void MailFrm::startInputHint()
{
    m_timer1->setEnabled(true);
}

QString MailFrm::readIniKey(const QString &key)
{
    return ReadIniKey(m_ctx.settingsPath(), key, [this] { tellSettingsMissing(); });
}

void MailFrm::tellSettingsMissing()
{
    ShowMessage(this, SettingsMissingMessage(m_ctx.programFolder), QStringLiteral(u"错误"), MsgCritical);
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

void MailFrm::PlayerBT(const QString &hash)
{
    m_flow->PlayerBT(hash);
}

void MailFrm::BofangZhongZi_Click()
{
    const QString filter = dialogFilter(m_openDialogFilter);
    const QString file = m_options.openFileDialog
        ? m_options.openFileDialog(this, filter)
        : QFileDialog::getOpenFileName(this, QString(), QString(), filter);
    if (file.isEmpty())
        return;
    m_flow->playTorrent(file);
    focusPlayer();
}

void MailFrm::Text1_OLEDragDrop(const QList<QUrl> &files)
{
    if (files.isEmpty())
        return;
    const QString first = files.first().toLocalFile();
    if (first.isEmpty() || QFileInfo(first).isDir() || !IsTorrentPath(first))
        return;
    m_flow->playTorrent(first);
    focusPlayer();
}

// --- history ----------------------------------------------------------------

void MailFrm::SaveDB(const QString &name, const QString &url)
{
    // Written off the UI thread; the list shows the new record once it is stored.
    m_historyWriter->SaveDB(name, url, [this](bool added) {
        if (added)
            SXList();
    });
}

void MailFrm::SXList()
{
    FillHistoryList(m_list1, m_frame1, *m_history);
}

QString MailFrm::ReadDB(int position, const QString &column)
{
    return m_history->ReadDB(position, column, m_flow->pidCode());
}

// --- window modes, tray and closing -----------------------------------------

void MailFrm::applyAlwaysOnTop(bool on)
{
    const bool visible = isVisible();
    setWindowFlag(Qt::WindowStaysOnTopHint, on);
    if (visible)
        show(); // changing the flags hides a shown window
}

void MailFrm::zongzai_Click()
{
    QAction *onTop = action(QStringLiteral("zongzai"));
    // The menu has already flipped the check mark; the state before the click decides.
    const bool wasOn = !onTop->isChecked();
    applyAlwaysOnTop(!wasOn);
    onTop->setChecked(!wasOn);
    WriteIniKey(m_ctx.settingsPath(), QStringLiteral("Always Top"),
                onTop->isChecked() ? QStringLiteral("True") : QStringLiteral("False"));
}

void MailFrm::Xianshizhuchuangti_Click()
{
    QAction *item = action(QStringLiteral("Xianshizhuchuangti"));
    if (item->text() == kCaptionHide) {
        if (m_tray->available()) {
            hide();
        } else {
            // Without a tray icon a hidden window could not come back; a second
            // start brings the minimised one back as it would a hidden one.
            setProperty(kMinimisedForHidden, true);
            showMinimized();
        }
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
    action(QStringLiteral("Xianshizhuchuangti"))->setText(kCaptionHide);
}

void MailFrm::closeEvent(QCloseEvent *event)
{
    bool isNumber = false;
    const int fromCancel = readIniKey(QStringLiteral("From Cancel")).toInt(&isNumber);
    if (isNumber && fromCancel == 1) {
        Xianshizhuchuangti_Click();
        event->ignore();
        return;
    }
    m_tray->RemoveTrayIcon();
    // The window goes for good (the program may end at once).
    finishDiskWork();
    event->accept();
}

void MailFrm::finishDiskWork()
{
    m_historyWriter->finish();
    m_desktopWork->finish();
}

void MailFrm::exitCommand()
{
    m_tray->RemoveTrayIcon();
    if (m_options.endProgram)
        m_options.endProgram();
    else
        QCoreApplication::exit(0);
}

void MailFrm::Update_Click()
{
    // The check runs off the UI thread; a second click meanwhile is ignored.
    if (m_updateCheckRunning)
        return;
    m_updateCheckRunning = true;
    CheckForUpdateAsync(this, m_ctx.serviceBase, m_ctx.appVersion, [this](Result<UpdateOffer> check) {
        m_updateCheckRunning = false;
        if (!check)
            ReportFailedUpdateCheck(this);
        const QString url = check.valueOr({}).url;
        if (url.isEmpty()) {
            ShowMessage(this, QStringLiteral(u"程序当前为最新版本"), QStringLiteral(u"提示"), MsgCancelTryContinue);
            return;
        }
        auto *updater = new UpdateFrm(m_ctx);
        updater->setAttribute(Qt::WA_DeleteOnClose);
        // The updater ends the process at once, after the history's last writes.
        updater->setEndProgram([window = QPointer<MailFrm>(this)] {
            if (window)
                window->finishDiskWork();
            EndProcessNow();
        });
        updater->show();
        updater->StartDown(url);
        close();
    });
}

void MailFrm::BoFangPeiZhi_Click()
{
    SetFrmConfig config;
    config.settingsPath = m_ctx.settingsPath();
    config.onSettingsMissing = [this] { tellSettingsMissing(); };
    config.desktopWork = m_desktopWork.get();
    SetFrm dialog(config, this);
    dialog.exec();
}

void MailFrm::GuanYu_Click()
{
    AboutFrm dialog(this);
    dialog.exec();
}

} // namespace tarnview
