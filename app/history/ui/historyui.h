// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDialog>
#include <QListView>
#include <QObject>
#include <QString>
#include <functional>

class QAction;
class QAbstractItemView;
class QGroupBox;
class QLineEdit;
class QMenu;
class QPushButton;

namespace tarnview {

class HistoryListModel;
class HistoryStore;
class HistoryWriter;

// Opens the history file at `path` into `store`; a missing file or a failed
// open is reported to the user here (modal box owned by `parent`).
void OpenDB(QWidget *parent, HistoryStore &store, const QString &path);

// Offers to create the missing history file at `dbPath` and, when the user
// agrees, creates and opens it. Failures are reported here. The list is not
// refreshed: a new history holds no records.
void CreateDB(QWidget *parent, HistoryStore &store, const QString &dbPath);

// The history list: one line per record, newest first, one selected line at
// most. Its lines come from its own HistoryListModel, which makes a line's
// text only when the line is shown.
class HistoryListView : public QListView
{
    Q_OBJECT
public:
    explicit HistoryListView(QWidget *parent = nullptr);

    HistoryListModel *historyModel() const { return m_model; }

private:
    HistoryListModel *m_model;
};

// Refills `list` with the names of all records, newest first, and sets the
// caption of `frame` to "历史播放列表(<count>)". Afterwards no line is
// selected or current and the list shows its top.
void FillHistoryList(HistoryListView *list, QGroupBox *frame, const HistoryStore &store);

// The rename dialog: one line for the name and an OK button. OK stores the
// text as the record's new name (through `writer`) and calls `refresh` once
// it is stored; any other way of closing changes nothing. Stays above other
// windows.
class EDITMC : public QDialog
{
    Q_OBJECT
public:
    EDITMC(const HistoryStore &store, HistoryWriter &writer, std::function<void()> refresh, QWidget *parent = nullptr);

    // Keeps `id` and shows that record's name for editing.
    void read(qint64 id);
    qint64 recordId() const { return m_id; }

    QGroupBox *Frame1 = nullptr;
    QLineEdit *Text1 = nullptr;
    QPushButton *Command1 = nullptr;

private:
    void Command1_Click();

    const HistoryStore &m_store;
    HistoryWriter &m_writer;
    std::function<void()> m_refresh;
    qint64 m_id = 0;
};

// The pop-up menu of the history list and its commands. A right-button press
// on the list opens the menu at the mouse without touching the selection;
// the commands act on the line last selected with the left button. The
// context-menu key opens the menu at the selected line; Enter and a double
// click with the left button play, as the menu's first entry does. While the
// list is disabled none of this answers.
class HistoryCommands : public QObject
{
    Q_OBJECT
public:
    using PidCodeFn = std::function<QString()>;
    using PlayFn = std::function<void(const QString &address)>;
    using RefreshFn = std::function<void()>;

    // `owner` owns the menu and the dialogs (the main window). The commands
    // read `store` and change it through `writer`. `pidCode` gives the
    // current player code; `play` navigates the player to an address and
    // starts the now-playing capture; `refresh` refills the list (after a
    // change, once it is stored).
    HistoryCommands(QWidget *owner, QAbstractItemView *list, const HistoryStore &store, HistoryWriter &writer,
                    PidCodeFn pidCode, PlayFn play, RefreshFn refresh);

    QMenu *menu() const { return m_menu; }
    // An entry of the menu by its object name ("BOFANG", "llls", ...).
    QAction *action(const QString &objectName) const;

    // The commands of the menu entries.
    void play();
    void refreshList();
    void rename();
    void deleteSelected();
    void clearAll();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // The selected list positions in ascending order (one at most).
    QList<int> selectedPositions() const;
    // The last selected list position, or -1.
    int selectedPosition() const;
    // Where the context-menu key opens the menu: below the selected line
    // when it is in sight, else at the list's top left; global position.
    QPoint keyboardMenuPosition() const;
    // The record id behind the selected line, or 0 when nothing is selected.
    qint64 selectedId() const;
    // The record id behind the line at `position`; 0 for none.
    qint64 idOfLine(int position) const;

    QWidget *m_owner;
    QAbstractItemView *m_list;
    const HistoryStore &m_store;
    HistoryWriter &m_writer;
    PidCodeFn m_pidCode;
    PlayFn m_play;
    RefreshFn m_refresh;
    QMenu *m_menu;
};

} // namespace tarnview
