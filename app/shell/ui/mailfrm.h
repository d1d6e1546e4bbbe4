// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "base/appcontext.h"
#include "playback/playflow.h"
#include "base/browser.h"
#include "shell/ui/webenginebrowsers.h"
#include "shell/twipslayout.h"
#include "tnwin.h"

#include <QHash>
#include <QMainWindow>
#include <functional>
#include <memory>

class QAction;
class QFrame;
class QGroupBox;
class QKeyEvent;
class QMenu;
class QPushButton;
class QTimer;

namespace tarnview {

class HistoryCommands;
class HistoryListView;
class HistoryStore;
class HistoryWriter;
class HttpListingFetcher;
class InputBox;
class InputHint;
class SeedHashLibrary;
class TrayIcon;
class WorkQueue;

// Creates the browsers as children of `parent`; the default makes WebEngine
// browsers on one persistent profile (WebEngineBrowsers), tests hand in fakes.
using BrowserFactory = std::function<ShownBrowsers(QWidget *parent)>;

struct MailFrmOptions {
    BrowserFactory browsers;          // empty: WebEngine browsers
    bool trayIcon = true;             // add the notification-area icon
    bool recordWindowHandle = true;   // write "FrmHwnd" to the per-user store
    // Answers the open-torrent dialog (tests); empty: the real file dialog.
    std::function<QString(QWidget *parent, const QString &filter)> openFileDialog;
    // Ends the process for the exit commands; empty: leave the event loop.
    std::function<void()> endProgram;
};

// The main window: its controls, menus, layout, window modes, tray icon and
// dialogs. What is played and how lives in its PlayFlow; the window's
// controls and menu commands hand over to it. The controls carry their
// names as object names ("Text1", "Command1", "List1", ...).
class MailFrm : public QMainWindow, private PlayView {
    Q_OBJECT
public:
    MailFrm(const AppContext &context, MailFrmOptions options = {}, QWidget *parent = nullptr);
    ~MailFrm() override;

    // --- methods other parts of the program call ---
    bool CheckHash(const QString &text) const;
    QString ReadCookie(const QString &cookies, const QString &cookieName) const;
    void PlayerBT(const QString &hash);
    void SaveDB(const QString &name, const QString &url) override;
    void SXList();
    QString ReadDB(int position, const QString &column);
    void JJmoshi_Click();

    // A start with a torrent: the hint off, compact mode, the torrent's hash
    // in the input box, played once the program is ready.
    void prepareTorrentStart(const QString &path);
    // A start with a magnet link: the same, with the link itself in the
    // input box, played as if pasted once the program is ready.
    void prepareMagnetStart(const QString &link);

    // The history database (Main opens or creates it), and its writes.
    HistoryStore &history() { return *m_history; }
    HistoryWriter &historyWriter() { return *m_historyWriter; }
    InputHint &inputHint() { return *m_timer1; }
    PlayFlow &flow() { return *m_flow; }

    // Returns once what the history and the desktop still write is on disk
    // (before the program ends at once).
    void finishDiskWork();

    QAction *action(const QString &objectName) const;
    // The window's handle, recorded for a second start.
    tnw_handle windowHandle32() const { return m_windowHandle; }

    // True while the player page fills the screen (its full-screen state).
    bool playerFullScreen() const { return m_fullScreen; }

    // Geometry in twips of a control as last laid out, and the window's
    // outer size in twips.
    QRect twips(Control control) const { return m_layout.rect(control); }
    QSize outerTwips() const;

protected:
    void resizeEvent(QResizeEvent *event) override;
    void moveEvent(QMoveEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void changeEvent(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // PlayView
    QString inputText() const override;
    HashReadFn hashReader() override;
    void putHashInBox(const QString &hash) override;
    void enableInput() override;
    void showPlayer() override;
    void setCaption(const QString &caption) override;
    QString caption() const override;
    int showMessage(const QString &text, const QString &title, int style) override;
    void startInputHint() override;
    QString readIniKey(const QString &key) override;
    void tellSettingsMissing();

    void openPages();
    void buildControls();
    void registerHandles();
    void buildMenus();
    void runLoadStep();
    void enterStartFromOutside();
    void applyResizeStep();
    QSize frameExtent() const;
    QRect availableArea() const;
    void placeOnScreen();
    void followGeometry(bool resized);
    void applyLayout();

    // The page's full-screen state: the window shows the player alone on its
    // whole screen, and afterwards exactly as it was (normal or maximised,
    // compact or not, on top or not).
    void setPlayerFullScreen(bool on);
    // Lays the window out again while its frame may still change (see there).
    void watchFrame();
    void updateControlsShown();
    // Key presses go to the player from now on (after a play, in compact
    // mode and in full screen), so its keys work without a click first.
    void focusPlayer();
    // A key press the window itself got, no control having the focus: the
    // player's if it is shown.
    bool forwardKeyToPlayer(QKeyEvent *event);

    void BofangZhongZi_Click();
    void Text1_OLEDragDrop(const QList<QUrl> &files);
    void zongzai_Click();
    void applyAlwaysOnTop(bool on);
    void Xianshizhuchuangti_Click();
    void showFromTray();
    void exitCommand();
    void Update_Click();
    void BoFangPeiZhi_Click();
    void GuanYu_Click();

    AppContext m_ctx;
    MailFrmOptions m_options;

    Browser *m_web = nullptr;
    Browser *m_tnweb = nullptr;
    QWidget *m_webView = nullptr;   // shows m_web
    QWidget *m_tnwebView = nullptr; // stands in m_tnweb's place
    QFrame *m_picture1 = nullptr;
    InputBox *m_text1 = nullptr;
    QPushButton *m_command1 = nullptr;
    QGroupBox *m_frame1 = nullptr;
    HistoryListView *m_list1 = nullptr;
    QWidget *m_client = nullptr;
    InputHint *m_timer1 = nullptr;

    QMenu *m_caidan = nullptr;
    QHash<QString, QAction *> m_actions;
    TwipsLayout m_layout;

    std::unique_ptr<HistoryStore> m_history; // read on the UI thread
    std::unique_ptr<HistoryWriter> m_historyWriter;
    std::unique_ptr<HistoryCommands> m_historyCommands;
    std::shared_ptr<SeedHashLibrary> m_seedhash;
    // The settings dialog's desktop work (the .torrent association).
    std::unique_ptr<WorkQueue> m_desktopWork;
    HttpListingFetcher *m_listing = nullptr;
    PlayFlow *m_flow = nullptr;
    TrayIcon *m_tray = nullptr;

    QString m_openDialogFilter;
    tnw_handle m_windowHandle = 0;
    tnw_handle m_text1Handle = 0;
    bool m_layingOut = false;
    QSize m_laidOutFrame;          // the frame's size when the layout was last made
    bool m_fittedWithFrame = false; // fitted to the screen once the frame was known
    bool m_updateCheckRunning = false;
    bool m_playerShown = false;
    bool m_fullScreen = false;
    bool m_forwardingKey = false;
    QTimer *m_frameWatch = nullptr; // looks for the frame after full screen
    int m_frameChecks = 0;
    // The window as it was before the player filled the screen.
    Qt::WindowStates m_stateBeforeFullScreen;
    QRect m_geometryBeforeFullScreen;
};

} // namespace tarnview
