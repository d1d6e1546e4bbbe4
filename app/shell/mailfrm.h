// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "tnwin.h"
#include "startup/appcontext.h"

#include <QHash>
#include <QLineEdit>
#include <QMainWindow>
#include <QRect>
#include <functional>
#include <memory>

class QAction;
class QFrame;
class QGroupBox;
class QListWidget;
class QMenu;
class QPushButton;
class QTimer;

namespace tarnview {

class Browser;
class HistoryCommands;
class HistoryStore;
class InstanceLock;
class SeedHashLibrary;
class TrayIcon;
class WindowMessageServer;

// The fixed hint of the input box.
inline constexpr char16_t kInputHint[] =
    u"支持普通下载链接、BT种子、电驴、磁力链、哈希码...(BT种子可拖入播放)";

// The input box: a line edit that takes dropped files and tells the window
// about mouse presses and clicks (the hint logic lives in the window).
class InputBox : public QLineEdit {
    Q_OBJECT
public:
    using QLineEdit::QLineEdit;

signals:
    void pressed();
    void clicked();
    void filesDropped(const QList<QUrl> &files);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dropEvent(QDropEvent *event) override;
};

// The two browsers of the main window.
struct BrowserPair {
    Browser *web = nullptr;   // the player
    Browser *tnweb = nullptr; // the hidden conversion page
};
// Creates the browsers as children of `parent`; the default makes WebEngine
// browsers on one persistent profile, tests hand in fakes.
using BrowserFactory = std::function<BrowserPair(QWidget *parent)>;

struct MailFrmOptions {
    BrowserFactory browsers;          // empty: WebEngine browsers
    bool singleInstance = true;       // end the process when another copy runs
    bool trayIcon = true;             // add the notification-area icon
    bool recordWindowHandle = true;   // write "FrmHwnd" to the per-user store
    // Answers the open-torrent dialog (tests); empty: the real file dialog.
    std::function<QString(QWidget *parent, const QString &filter)> openFileDialog;
    // Ends the process for the exit commands; empty: leave the event loop.
    std::function<void()> endProgram;
};

// The main window.
class MailFrm : public QMainWindow {
    Q_OBJECT
public:
    MailFrm(const AppContext &context, MailFrmOptions options = {}, QWidget *parent = nullptr);
    ~MailFrm() override;

    // --- methods other parts of the program call ---
    bool CheckHash(const QString &text) const;
    QString ReadCookie(const QString &cookies, const QString &cookieName) const;
    void PlayerBT(const QString &hash);
    void SaveDB(const QString &name, const QString &url);
    void SXList();
    QString ReadDB(int position, const QString &column);
    void JJmoshi_Click();

    // Torrent path -> info-hash into our own input box, through seedhash.
    void readTorrentIntoInputBox(const QString &path);

    // The history database (Main opens or creates it).
    HistoryStore &history() { return *m_history; }

    // --- controls and state, for start-up and tests ---
    Browser *Web() const { return m_web; }
    Browser *TNweb() const { return m_tnweb; }
    QFrame *Picture1() const { return m_picture1; }
    InputBox *Text1() const { return m_text1; }
    QPushButton *Command1() const { return m_command1; }
    QGroupBox *Frame1() const { return m_frame1; }
    QListWidget *List1() const { return m_list1; }
    QTimer *LoadTimer() const { return m_load; }
    QTimer *PlayerBTHASH() const { return m_playerBtHash; }
    QTimer *Timer1() const { return m_timer1; }
    QTimer *Timer2() const { return m_timer2; }
    QAction *action(const QString &objectName) const;
    QMenu *caidan() const { return m_caidan; }
    HistoryCommands *historyCommands() const { return m_historyCommands.get(); }
    const QString &pidCode() const { return m_pidCode; }
    tnw_handle text1Handle() const { return m_text1Handle; }
    tnw_handle windowHandle32() const { return m_windowHandle; }

    // Design geometry in twips of a control as last laid out.
    QRect twips(const QWidget *control) const { return m_twips.value(control); }
    // Outer size of the window in twips.
    QSize outerTwips() const;

    // The play command (click of the Play button).
    void playCommand();

protected:
    void resizeEvent(QResizeEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void buildControls();
    void buildMenus();
    void runLoadStep();
    void applyResizeStep();
    void applyNormalLayout();
    void setTwips(QWidget *control, int left, int top, int width, int height);
    void setTwipsSize(QWidget *control, int width, int height);
    void setTwipsLeft(QWidget *control, int left);
    void setTwipsTop(QWidget *control, int top);

    QString readIniKey(const QString &key);
    void navigatePlayer(const QString &address);
    QString fetchListing(const QString &url);

    void loadTick();
    void playerBtHashTick();
    void hintTick();
    void captureTick();

    void openTorrentCommand();
    void filesDropped(const QList<QUrl> &files);
    bool beforeNavigate(const QUrl &address, bool mainFrame);
    void toggleAlwaysOnTop();
    void applyAlwaysOnTop(bool on);
    void hideShowCommand();
    void showFromTray();
    void exitCommand();
    void updateCommand();
    void openSettingsDialog();
    void openAboutBox();

    AppContext m_ctx;
    MailFrmOptions m_options;

    Browser *m_web = nullptr;
    Browser *m_tnweb = nullptr;
    QFrame *m_picture1 = nullptr;
    InputBox *m_text1 = nullptr;
    QPushButton *m_command1 = nullptr;
    QGroupBox *m_frame1 = nullptr;
    QListWidget *m_list1 = nullptr;
    QWidget *m_client = nullptr;

    QTimer *m_load = nullptr;
    QTimer *m_playerBtHash = nullptr;
    QTimer *m_timer1 = nullptr;
    QTimer *m_timer2 = nullptr;

    QMenu *m_caidan = nullptr;
    QHash<QString, QAction *> m_actions;
    QHash<const QWidget *, QRect> m_twips;

    std::unique_ptr<HistoryStore> m_history;
    std::unique_ptr<HistoryCommands> m_historyCommands;
    std::unique_ptr<SeedHashLibrary> m_seedhash;
    std::unique_ptr<InstanceLock> m_instanceLock;
    TrayIcon *m_tray = nullptr;
    WindowMessageServer *m_messageServer = nullptr;

    QString m_pidCode;
    QString m_openDialogFilter;
    tnw_handle m_windowHandle = 0;
    tnw_handle m_text1Handle = 0;
    qint64 m_lastStartPageReload = -1;
    bool m_inPlayerBT = false;
    bool m_layingOut = false;
};

} // namespace tarnview
