// SPDX-License-Identifier: GPL-3.0-or-later
#include "history/historylistmodel.h"
#include "history/historystore.h"
#include "history/ui/historyui.h"
#include "history/historywriter.h"
#include "shell/ui/messagebox.h"

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

using namespace tarnview;

namespace {

// Checks the history part of the main window with real widgets and a real history file: the
// questions and errors around opening or creating the file, the list, its pop-up menu commands and
// the rename dialog. MessageLog stands in for the message boxes, and HistoryFixture wires window,
// list, store, writer and commands together. A command test typically selects a line, triggers an
// action by its object name, calls settle() and then compares the store and the list with what the
// data row expects. A MessageLog has to exist before a command that asks a question is triggered,
// and settle() has to come before the results of a delete, clear or rename are read.
const QString kBase = QStringLiteral("http://127.0.0.1:47613/Nubix_V2");

// The address is recorded with the player code OLD, while the play tests expect the code the
// fixture hands out. So played("link0") is stored with PidCode=OLD&url=link0, and playing it must
// give PidCode=PID9&url=link0.
QString played(const QString &link)
{
    return kBase + QStringLiteral(u"/Player.Asp?PidCode=OLD&url=") + link;
}

// Records every box asked and answers with the next queued answer (OK when
// none is queued).
struct MessageLog {
    QList<MessageRequest> asked;
    // Taken from the front, one for each box. A test that queues a single answer and then gets an
    // error box as well has that second box answered with OK.
    QList<int> answers;
    std::function<void()> whileAsked; // what happens while a box is open

    // The handler captures this, so the log must stay where it was built until its destructor
    // takes the handler away. The destructor installs an empty handler and does not bring back an
    // earlier one, so two logs must not overlap.
    MessageLog()
    {
        SetMessageHandler([this](const MessageRequest &request) {
            asked.append(request);
            if (whileAsked)
                whileAsked();
            // Looked up after whileAsked has run, so anything that callback changes is in place
            // before the command gets its answer.
            return answers.isEmpty() ? int(MsgOk) : answers.takeFirst();
        });
    }
    ~MessageLog() { SetMessageHandler({}); }
};

// The main window's part of the history: list, frame, store, its writer
// (which writes the file on its own thread) and the commands.
struct HistoryFixture {
    // Members are destroyed in reverse order: the commands go first, then the writer, the store
    // and the folder, and the window last. The window owns the frame and through it the list, so
    // those two pointers are not deleted here.
    QWidget window;
    QGroupBox *frame = new QGroupBox(QStringLiteral(u"历史播放列表(0)"), &window);
    HistoryListView *list = new HistoryListView(frame);
    // Declared before the store, so the folder is removed after the store that has its file in
    // there is gone.
    QTemporaryDir dir;
    HistoryStore store{kBase};
    // Built from the store, so it must stay declared after it.
    HistoryWriter writer{store};
    QStringList playedAddresses;
    // Counts the refreshes the commands ask for through their callback. A test that calls
    // refresh() directly does not change it.
    int refreshes = 0;
    std::unique_ptr<HistoryCommands> commands;

    // Names are given oldest first and the list shows the newest first. With "a", "b", "c" the
    // record "a" gets id 1 and link0 and stands in row 2, while "c" gets id 3 and link2 and stands
    // in row 0. The expected rows, ids and links in the tests follow from this.
    explicit HistoryFixture(const QStringList &names)
    {
        list->setGeometry(10, 20, 300, 200);
        window.resize(340, 260);
        // A failed QVERIFY would merely return from this constructor and let the test run on with
        // half a fixture; qFatal ends the program.
        if (store.create(dir.filePath(QStringLiteral("Database.TN"))) != HistoryStore::CreateResult::Created)
            qFatal("history file not created");
        for (int i = 0; i < names.size(); ++i)
            store.SaveDB(names[i], played(QStringLiteral("link%1").arg(i)));
        refresh();
        refreshes = 0;
        // Created last, when the list is filled and everything passed in exists. The three
        // callbacks supply the player code, take the address to play, and count and carry out a
        // refresh.
        commands = std::make_unique<HistoryCommands>(
            &window, list, store, writer, [] { return QStringLiteral("PID9"); },
            [this](const QString &address) { playedAddresses.append(address); },
            [this] {
                ++refreshes;
                refresh();
            });
    }
    void refresh() { FillHistoryList(list, frame, store); }
    // Every write asked for is on disk and the list has heard of it.
    void settle()
    {
        // The order matters: finish() waits for the writer's work first, and processEvents() then
        // delivers what the writer has posted to this thread. The other way round, the refresh
        // after a write could still be waiting when the test looks at the list.
        writer.finish();
        QCoreApplication::processEvents();
    }
    QModelIndex line(int row) const { return list->model()->index(row, 0); }
    int count() const { return list->model()->rowCount(); }
    // Asking for the text also makes the model read these lines, as painting them would.
    // commandsActOnTheLineShown depends on that.
    QStringList lines() const
    {
        QStringList out;
        for (int i = 0; i < count(); ++i)
            out << line(i).data().toString();
        return out;
    }
    // Selects a line the way a program does, without making it current.
    void select(int row) const { list->selectionModel()->select(line(row), QItemSelectionModel::ClearAndSelect); }
    bool isSelected(int row) const { return list->selectionModel()->isSelected(line(row)); }
    // Gives -1 when no line is current, which is a state of its own: select() can leave a line
    // selected while this still returns -1.
    int currentRow() const { return list->currentIndex().isValid() ? list->currentIndex().row() : -1; }
    // The point is in viewport coordinates, so clicks on it must be sent to the list's viewport
    // and not to the list itself.
    QPoint centreOf(int row) const { return list->visualRect(line(row)).center(); }
};

} // namespace

// Qt Test runs the private slots as tests and calls a slot ending in _data first, to fill the
// table for the slot of the same name without that ending. The class has no fields, so each test
// or data row builds its own store and files and cannot disturb the next.
class TestHistoryUi : public QObject
{
    Q_OBJECT
private slots:
    void openDbMessages_data();
    void openDbMessages();
    void createDb_data();
    void createDb();
    void fillList();
    void refillFollowsChanges_data();
    void refillFollowsChanges();
    void menuEntries();
    void rightPressKeepsSelection();
    void keyboard();
    void playSelected();
    void enterAndDoubleClickPlay_data();
    void enterAndDoubleClickPlay();
    void deleteCommand_data();
    void deleteCommand();
    void clearCommand_data();
    void clearCommand();
    void renameDialogForm();
    void renameThroughDialog_data();
    void renameThroughDialog();
    void renameWithoutSelection();
    void commandsActOnTheLineShown_data();
    void commandsActOnTheLineShown();
};

// An empty text means that opening must succeed without a box. Where the text holds %1, the test
// puts in the path of its own temporary folder, which is not known yet here.
void TestHistoryUi::openDbMessages_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("text");
    QTest::newRow("no file") << QStringLiteral("none") << QStringLiteral(u"连接数据库出错，请检查“%1”文件是否存在！");
    QTest::newRow("folder") << QStringLiteral("folder") << QStringLiteral(u"连接数据库出错，请检查“%1”文件是否存在！");
    QTest::newRow("empty file") << QStringLiteral("empty") << QStringLiteral(u"数据库打开失败！");
    QTest::newRow("history file") << QStringLiteral("good") << QString();
}

void TestHistoryUi::openDbMessages()
{
    QFETCH(QString, setup);
    QFETCH(QString, text);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Database.TN"));
    // The setup "none" matches no branch, so nothing exists at the path.
    if (setup == u"folder") {
        QVERIFY(QDir().mkdir(path));
    } else if (setup == u"empty") {
        // Opening for writing is enough to create a file of zero bytes. It is closed at the end of
        // this block, before OpenDB looks at it.
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
    } else if (setup == u"good") {
        // A separate store makes the file and goes out of scope, so the store under test has to
        // open it by itself.
        HistoryStore maker(kBase);
        QCOMPARE(maker.create(path), HistoryStore::CreateResult::Created);
    }
    MessageLog log;
    HistoryStore store(kBase);
    OpenDB(nullptr, store, path);
    if (text.isEmpty()) {
        QCOMPARE(log.asked.size(), 0);
        QVERIFY(store.isOpen());
        return;
    }
    QCOMPARE(log.asked.size(), 1);
    // The path is filled in only where there is a place for it, because QString::arg prints a
    // warning when the text has no marker.
    QCOMPARE(log.asked[0].text, text.contains(u"%1") ? text.arg(path) : text);
    QCOMPARE(log.asked[0].title, QStringLiteral(u"错误"));
    QCOMPARE(log.asked[0].style, 16);
    QVERIFY(!store.isOpen());
}

void TestHistoryUi::createDb_data()
{
    QTest::addColumn<QString>("setup");
    // The column is an int, so the rows cast the answers: QFETCH needs the exact type the column
    // was declared with.
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("opened");
    // Empty when the question must be the only box; otherwise the text of the error box expected
    // after it.
    QTest::addColumn<QString>("failure");
    QTest::newRow("yes") << QString() << int(MsgYes) << true << QString();
    QTest::newRow("no") << QString() << int(MsgNo) << false << QString();
    QTest::newRow("folder of that name") << QStringLiteral("folder") << int(MsgYes) << false << QStringLiteral(u"创建失败！");
    QTest::newRow("folder missing") << QStringLiteral("missing") << int(MsgYes) << false << QStringLiteral(u"创建失败！");
    QTest::newRow("under a regular file") << QStringLiteral("underfile") << int(MsgYes) << false
                                          << QStringLiteral(u"创建失败！");
}

void TestHistoryUi::createDb()
{
    QFETCH(QString, setup);
    QFETCH(int, answer);
    QFETCH(bool, opened);
    QFETCH(QString, failure);

    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("Database.TN"));
    if (setup == u"folder") {
        QVERIFY(QDir().mkdir(path));
    } else if (setup == u"missing") {
        // The folder "gone" is not created, so this row also settles that CreateDB reports a
        // missing folder and does not make it.
        path = dir.filePath(QStringLiteral("gone/Database.TN"));
    } else if (setup == u"underfile") {
        QFile f(dir.filePath(QStringLiteral("plain")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        // A regular file stands where the path needs a folder, so no file can be created below it.
        path = dir.filePath(QStringLiteral("plain/Database.TN"));
    }

    MessageLog log;
    log.answers = {answer};
    HistoryStore store(kBase);
    CreateDB(nullptr, store, path);

    // Checked before asked[0] is read, since indexing an empty list is not allowed.
    QVERIFY(!log.asked.isEmpty());
    QCOMPARE(log.asked[0].text, QStringLiteral(u"播放系统文件丢失：无法保存与读取历史播放数据，是否立即创建？"));
    QCOMPARE(log.asked[0].title, QStringLiteral(u"提示"));
    QCOMPARE(log.asked[0].style, 52);
    QCOMPARE(store.isOpen(), opened);
    if (failure.isEmpty()) {
        QCOMPARE(log.asked.size(), 1);
    } else {
        QCOMPARE(log.asked.size(), 2);
        QCOMPARE(log.asked[1].text, failure);
        QCOMPARE(log.asked[1].title, QStringLiteral(u"错误"));
        QCOMPARE(log.asked[1].style, 16);
    }
    // Declining must leave the disk as it was. The row with this answer starts without a file, so
    // one found here could only come from CreateDB.
    if (answer == MsgNo)
        QVERIFY(!QFileInfo::exists(path));
    if (opened) {
        QVERIFY(QFileInfo(path).isFile());
        QCOMPARE(store.Names(), QStringList());
    }
}

// A record with an empty name still gets its own line, so rows and records stay in step.
void TestHistoryUi::fillList()
{
    HistoryFixture f({QStringLiteral("first"), QString(), QStringLiteral(u"第三")});
    QCOMPARE(f.lines(), (QStringList{QStringLiteral(u"第三"), QString(), QStringLiteral("first")}));
    QCOMPARE(f.frame->title(), QStringLiteral(u"历史播放列表(3)"));

    // Filling replaces what was there.
    f.refresh();
    QCOMPARE(f.count(), 3);

    // A refill shows the top of the list, the newest record.
    for (int i = 0; i < 50; ++i)
        f.store.SaveDB(QStringLiteral("more %1").arg(i), played(QStringLiteral("more%1").arg(i)));
    // This refill makes the list long: 3 + 50 = 53 lines, more than a list 200 pixels high can
    // show, so that there is something to scroll.
    f.refresh();
    f.list->scrollToBottom();
    // Without this check the comparison with 0 below would also pass on a list that had not
    // scrolled at all.
    QVERIFY(f.list->verticalScrollBar()->value() > 0);
    f.refresh();
    QCOMPARE(f.list->verticalScrollBar()->value(), 0);
    QCOMPARE(f.frame->title(), QStringLiteral(u"历史播放列表(53)"));

    // A store that was not opened gives an empty list, and the lines and the count of the earlier
    // store must both go.
    HistoryStore absent(kBase);
    FillHistoryList(f.list, f.frame, absent);
    QCOMPARE(f.count(), 0);
    QCOMPARE(f.frame->title(), QStringLiteral(u"历史播放列表(0)"));
}

// The number after "delete" or "rename" is a record id. Five records are made, so id 5 is the
// newest and id 1 the oldest.
void TestHistoryUi::refillFollowsChanges_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("new record") << QStringLiteral("save");
    QTest::newRow("newest deleted") << QStringLiteral("delete 5");
    QTest::newRow("middle deleted") << QStringLiteral("delete 3");
    QTest::newRow("oldest deleted") << QStringLiteral("delete 1");
    QTest::newRow("middle renamed") << QStringLiteral("rename 2");
    QTest::newRow("renamed to a neighbour's name") << QStringLiteral("rename same");
    QTest::newRow("cleared") << QStringLiteral("clear");
    QTest::newRow("cleared, then one new") << QStringLiteral("clear save");
    QTest::newRow("nothing") << QString();
}

void TestHistoryUi::refillFollowsChanges()
{
    QFETCH(QString, change);
    // Two records share a name, so lines cannot be told apart by text.
    HistoryFixture f({QStringLiteral("a"), QStringLiteral("dup"), QStringLiteral("dup"), QStringLiteral("d"),
                      QStringLiteral("e")});
    // Gives the refill a current line to drop; otherwise the checks at the end would hold even if
    // it kept the old state.
    f.list->setCurrentIndex(f.line(2));

    // Empty parts are skipped, so the empty change of the row "nothing" gives no words and the
    // loop does not run.
    const QStringList words = change.split(u' ', Qt::SkipEmptyParts);
    // Words are carried out from left to right, so "clear save" clears and then records. "rename
    // same" gives record 4, "d", the name "dup" that its neighbour, record 3, already has.
    for (int i = 0; i < words.size(); ++i) {
        const QString &w = words[i];
        if (w == u"save")
            QVERIFY(f.store.SaveDB(QStringLiteral("new"), played(QStringLiteral("new"))));
        else if (w == u"delete")
            QVERIFY(f.store.Delete(words[i + 1].toLongLong()));
        else if (w == u"rename")
            QVERIFY(words[i + 1] == u"same" ? f.store.Rename(4, QStringLiteral("dup"))
                                            : f.store.Rename(words[i + 1].toLongLong(), QStringLiteral("renamed")));
        else if (w == u"clear")
            QVERIFY(f.store.Clear() > 0);
        // These two words have used the next word as their argument, so it is stepped over. With
        // "delete 3", i goes from 0 to 1 here and the loop's own step then ends it.
        if (w == u"delete" || w == u"rename")
            ++i;
    }
    f.refresh();
    QCOMPARE(f.lines(), f.store.Names());
    QCOMPARE(f.frame->title(), QStringLiteral(u"历史播放列表(%1)").arg(f.store.Count()));
    // Like a list refilled from nothing: no line selected or current.
    QVERIFY(!f.list->selectionModel()->hasSelection());
    QCOMPARE(f.currentRow(), -1);
}

// The object names are checked along with the texts because the other tests, through action(),
// reach the commands by those names.
void TestHistoryUi::menuEntries()
{
    HistoryFixture f({});
    QMenu *mu = f.commands->menu();
    QCOMPARE(mu->objectName(), QStringLiteral("mu"));
    QCOMPARE(f.window.findChild<QMenu *>(QStringLiteral("mu")), mu);

    QStringList seen;
    for (QAction *a : mu->actions()) {
        seen << a->objectName() + u'=' + (a->isSeparator() ? QStringLiteral("-") : a->text());
        QVERIFY(a->shortcut().isEmpty());
        QCOMPARE(f.commands->action(a->objectName()), a);
    }
    QCOMPARE(seen, (QStringList{QStringLiteral(u"BOFANG=播放"), QStringLiteral("llls=-"), QStringLiteral(u"SHUAXIN=刷新列表"),
                                QStringLiteral("lllll=-"), QStringLiteral(u"EDIT=修改名称"), QStringLiteral(u"DEL=删除数据"),
                                QStringLiteral("lll=-"), QStringLiteral(u"qingkongliebiao=清空列表")}));

    // Refresh refills the list through the main window's callback.
    f.store.SaveDB(QStringLiteral("late"), played(QStringLiteral("late")));
    // The record went straight into the store, so the list does not show it until this command
    // runs the refresh callback.
    f.commands->action(QStringLiteral("SHUAXIN"))->trigger();
    QCOMPARE(f.refreshes, 1);
    QCOMPARE(f.lines(), QStringList{QStringLiteral("late")});
}

void TestHistoryUi::rightPressKeepsSelection()
{
    HistoryFixture f({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
    f.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f.window));
    QWidget *viewport = f.list->viewport();

    QTest::mouseClick(viewport, Qt::LeftButton, {}, f.centreOf(0));
    QCOMPARE(f.currentRow(), 0);
    QVERIFY(f.isSelected(0));

    QTest::mouseClick(viewport, Qt::RightButton, {}, f.centreOf(2));
    // The click has already returned while the menu is still open, so the menu must be shown
    // without waiting for a choice.
    QVERIFY(f.commands->menu()->isVisible());
    QVERIFY(f.isSelected(0));
    QVERIFY(!f.isSelected(2));
    QCOMPARE(f.currentRow(), 0);
    // The menu opens where the mouse is.
    const QPoint at = viewport->mapToGlobal(f.centreOf(2));
    // Qt moves a menu that would not fit on the screen, so it is enough that the menu starts
    // within a few pixels of the mouse or covers that point.
    QVERIFY((f.commands->menu()->pos() - at).manhattanLength() < 5
            || f.commands->menu()->geometry().contains(at));
    f.commands->menu()->hide();

    QTest::mouseDClick(viewport, Qt::RightButton, {}, f.centreOf(1));
    QVERIFY(f.isSelected(0));
    QVERIFY(!f.isSelected(1));
    f.commands->menu()->hide();

    // The left button still selects.
    QTest::mouseClick(viewport, Qt::LeftButton, {}, f.centreOf(2));
    QVERIFY(f.isSelected(2));
    QVERIFY(!f.isSelected(0));
}

void TestHistoryUi::keyboard()
{
    HistoryFixture f({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d")});
    f.window.show();
    f.list->setFocus();
    QVERIFY(QTest::qWaitForWindowExposed(&f.window));

    // The arrow keys, Home and End move the one selected line.
    const QList<QPair<Qt::Key, int>> steps{{Qt::Key_Down, 0}, {Qt::Key_Down, 1}, {Qt::Key_End, 3},
                                           {Qt::Key_Up, 2},   {Qt::Key_Home, 0}, {Qt::Key_Down, 1}};
    // The list starts without a current line, so the first Down must land on row 0. The steps end
    // on row 1, which the menu and play checks below rely on.
    for (const auto &[key, row] : steps) {
        QTest::keyClick(f.list, key);
        QCOMPARE(f.currentRow(), row);
        QVERIFY(f.isSelected(row));
        QCOMPARE(f.list->selectionModel()->selectedIndexes().size(), 1);
    }

    // The context-menu key opens the menu below the selected line, which
    // stays selected; the commands then act on it.
    QContextMenuEvent menuKey(QContextMenuEvent::Keyboard, QPoint(1, 1), f.list->mapToGlobal(QPoint(1, 1)));
    QApplication::sendEvent(f.list, &menuKey);
    QMenu *mu = f.commands->menu();
    QVERIFY(mu->isVisible());
    const QRect line = f.list->visualRect(f.line(1));
    // The position must come from the selected line and not from the point (1, 1) that the event
    // carries.
    QCOMPARE(mu->pos(), f.list->viewport()->mapToGlobal(line.bottomLeft()));
    QVERIFY(f.isSelected(1));
    mu->hide();
    f.commands->action(QStringLiteral("BOFANG"))->trigger();
    // Four records were made, so row 1 is "c", the third one recorded, with link2.
    QCOMPARE(f.playedAddresses, QStringList{kBase + QStringLiteral(u"/Player.Asp?PidCode=PID9&url=link2")});

    // A context-menu event from the mouse is the right press's business.
    QContextMenuEvent mouseMenu(QContextMenuEvent::Mouse, QPoint(1, 1), f.list->mapToGlobal(QPoint(1, 1)));
    QApplication::sendEvent(f.list, &mouseMenu);
    QVERIFY(!mu->isVisible());
}

void TestHistoryUi::playSelected()
{
    HistoryFixture f({QStringLiteral("old"), QStringLiteral("new")});
    f.commands->action(QStringLiteral("BOFANG"))->trigger();
    QCOMPARE(f.playedAddresses, QStringList()); // nothing selected

    // select() does not make the line current, so the command has to go by the selection to find
    // it.
    f.select(1); // "old", recorded first
    f.commands->action(QStringLiteral("BOFANG"))->trigger();
    QCOMPARE(f.playedAddresses, QStringList{kBase + QStringLiteral(u"/Player.Asp?PidCode=PID9&url=link0")});
    // Playing adds nothing by itself.
    QCOMPARE(f.store.Count(), 2);
}

// How a line is chosen for playing; "disabled" rows do it on a list that is
// still disabled (no player code yet), which must not answer at all.
void TestHistoryUi::enterAndDoubleClickPlay_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("enabled");
    // Kept apart from menuOpens because a right double click on an enabled list must open the menu
    // and play nothing.
    QTest::addColumn<bool>("plays");
    QTest::addColumn<bool>("menuOpens");
    QTest::newRow("Enter") << u"enter"_qs << true << true << false;
    QTest::newRow("keypad Enter") << u"keypad"_qs << true << true << false;
    QTest::newRow("left double click") << u"double"_qs << true << true << false;
    QTest::newRow("right double click") << u"right double"_qs << true << false << true;
    QTest::newRow("single click") << u"click"_qs << true << false << false;
    QTest::newRow("disabled: right click") << u"right"_qs << false << false << false;
    QTest::newRow("disabled: right double click") << u"right double"_qs << false << false << false;
    QTest::newRow("disabled: left double click") << u"double"_qs << false << false << false;
    QTest::newRow("disabled: context-menu key") << u"menu key"_qs << false << false << false;
    QTest::newRow("disabled: Enter") << u"enter"_qs << false << false << false;
}

void TestHistoryUi::enterAndDoubleClickPlay()
{
    QFETCH(QString, how);
    QFETCH(bool, enabled);
    QFETCH(bool, plays);
    QFETCH(bool, menuOpens);
    HistoryFixture f({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
    f.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f.window));
    QWidget *viewport = f.list->viewport();
    // Line 1 ("b", recorded second) is the one chosen.
    f.list->setFocus();
    f.list->setCurrentIndex(f.line(1));
    // Disabled only after the line was chosen, so there is a selected line that a wrong answer to
    // the key or click would play.
    f.list->setEnabled(enabled);

    if (how == u"enter" || how == u"keypad")
        QTest::keyClick(f.list, how == u"enter" ? Qt::Key_Return : Qt::Key_Enter,
                        how == u"keypad" ? Qt::KeypadModifier : Qt::NoModifier);
    else if (how == u"double" || how == u"right double") {
        // As the window system delivers one: press, release, double click, release.
        const Qt::MouseButton button = how == u"double" ? Qt::LeftButton : Qt::RightButton;
        QTest::mouseClick(viewport, button, {}, f.centreOf(1));
        QTest::mouseDClick(viewport, button, {}, f.centreOf(1));
        QTest::mouseRelease(viewport, button, {}, f.centreOf(1));
    }
    else if (how == u"click")
        QTest::mouseClick(viewport, Qt::LeftButton, {}, f.centreOf(1));
    else if (how == u"right")
        QTest::mouseClick(viewport, Qt::RightButton, {}, f.centreOf(1));
    else if (how == u"menu key") {
        QContextMenuEvent menuKey(QContextMenuEvent::Keyboard, QPoint(1, 1), f.list->mapToGlobal(QPoint(1, 1)));
        QApplication::sendEvent(f.list, &menuKey);
    }

    const QStringList expected = plays ? QStringList{kBase + QStringLiteral(u"/Player.Asp?PidCode=PID9&url=link1")}
                                       : QStringList();
    // The whole list is compared, so a double click that plays its line twice fails as well.
    QCOMPARE(f.playedAddresses, expected);
    QCOMPARE(f.commands->menu()->isVisible(), menuOpens);
    f.commands->menu()->hide();
}

void TestHistoryUi::deleteCommand_data()
{
    // The value -1 means that no line is selected.
    QTest::addColumn<int>("selectedRow");
    QTest::addColumn<int>("answer");
    QTest::addColumn<QStringList>("linesAfter");
    // Expected calls of the refresh callback: one when a record was really deleted, none after
    // "no" or when there was nothing to delete.
    QTest::addColumn<int>("refreshes");
    QTest::newRow("yes") << 1 << int(MsgYes) << QStringList{QStringLiteral("c"), QStringLiteral("a")} << 1;
    QTest::newRow("no") << 1 << int(MsgNo) << QStringList{QStringLiteral("c"), QStringLiteral("b"), QStringLiteral("a")} << 0;
    QTest::newRow("yes, nothing selected") << -1 << int(MsgYes)
                                           << QStringList{QStringLiteral("c"), QStringLiteral("b"), QStringLiteral("a")} << 0;
}

void TestHistoryUi::deleteCommand()
{
    QFETCH(int, selectedRow);
    QFETCH(int, answer);
    QFETCH(QStringList, linesAfter);
    QFETCH(int, refreshes);

    HistoryFixture f({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
    if (selectedRow >= 0)
        f.select(selectedRow);
    MessageLog log;
    log.answers = {answer};
    f.commands->action(QStringLiteral("DEL"))->trigger();
    // The delete goes through the writer, so the store and the list are compared only after this.
    f.settle();

    // The question comes first, selection or not.
    QCOMPARE(log.asked.size(), 1);
    QCOMPARE(log.asked[0].text, QStringLiteral(u"你确定要删除此条历史记录吗？"));
    QCOMPARE(log.asked[0].title, QStringLiteral(u"警告"));
    QCOMPARE(log.asked[0].style, 52);
    QCOMPARE(f.store.Names(), linesAfter);
    QCOMPARE(f.refreshes, refreshes);
    if (refreshes)
        QCOMPARE(f.lines(), linesAfter);
}

void TestHistoryUi::clearCommand_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<int>("answer");
    QTest::addColumn<int>("countAfter");
    QTest::addColumn<int>("refreshes");
    const QStringList three{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")};
    QTest::newRow("yes") << three << int(MsgYes) << 0 << 1;
    QTest::newRow("no") << three << int(MsgNo) << 3 << 0;
    // The question is still asked on an empty table, but a clear that removes nothing must not
    // refresh the list.
    QTest::newRow("yes, empty table") << QStringList() << int(MsgYes) << 0 << 0;
}

void TestHistoryUi::clearCommand()
{
    QFETCH(QStringList, names);
    QFETCH(int, answer);
    QFETCH(int, countAfter);
    QFETCH(int, refreshes);

    HistoryFixture f(names);
    MessageLog log;
    log.answers = {answer};
    f.commands->action(QStringLiteral("qingkongliebiao"))->trigger();
    f.settle();
    QCOMPARE(log.asked.size(), 1);
    QCOMPARE(log.asked[0].text, QStringLiteral(u"你确定要清空历史记录吗？"));
    QCOMPARE(log.asked[0].title, QStringLiteral(u"警告"));
    QCOMPARE(log.asked[0].style, 52);
    QCOMPARE(f.store.Count(), countAfter);
    QCOMPARE(f.refreshes, refreshes);
    // The list shrinks only through a refresh. For "yes" this is 3 - (3 - 0) = 0 lines; for "no"
    // nothing is taken off and 3 remain.
    QCOMPARE(f.count(), names.size() - (refreshes ? names.size() - countAfter : 0));
    QCOMPARE(f.frame->title(), QStringLiteral(u"历史播放列表(%1)").arg(f.count()));
    // The store still records afterwards.
    QVERIFY(f.store.SaveDB(QStringLiteral("next"), played(QStringLiteral("next"))));
}

void TestHistoryUi::renameDialogForm()
{
    HistoryStore store(kBase);
    HistoryWriter writer(store);
    // The store was not opened and the last argument is left at its default, which is enough
    // because only the form is looked at.
    EDITMC dialog(store, writer, {});
    QCOMPARE(dialog.windowTitle(), QStringLiteral(u"修改名称"));
    QVERIFY(dialog.windowFlags() & Qt::WindowStaysOnTopHint);
    // 15 twips to the pixel: 5610 x 1170 client area, controls as designed.
    QCOMPARE(dialog.size(), QSize(374, 78));
    QCOMPARE(dialog.Frame1->geometry(), QRect(8, 8, 361, 57));
    QCOMPARE(dialog.Frame1->title(), QString());
    QCOMPARE(dialog.Text1->parentWidget(), dialog.Frame1);
    QCOMPARE(dialog.Text1->geometry(), QRect(8, 16, 273, 25));
    QCOMPARE(dialog.Command1->parentWidget(), dialog.Frame1);
    QCOMPARE(dialog.Command1->geometry(), QRect(296, 16, 57, 25));
    QCOMPARE(dialog.Command1->text(), QStringLiteral(u"确定"));
    // Tab must lead from the text box straight to the button.
    QCOMPARE(dialog.Text1->nextInFocusChain(), dialog.Command1);
}

void TestHistoryUi::renameThroughDialog_data()
{
    QTest::addColumn<QString>("newText");
    QTest::addColumn<QString>("how"); // "OK" clicked, Enter or Escape in the box, or "closed"
    QTest::addColumn<QStringList>("linesAfter");
    const QStringList unchanged{QStringLiteral("c"), QStringLiteral("b"), QStringLiteral("a")};
    QTest::newRow("new name") << QStringLiteral(u"新的 'name'") << QStringLiteral("OK")
                              << QStringList{QStringLiteral("c"), QStringLiteral(u"新的 'name'"), QStringLiteral("a")};
    QTest::newRow("new name confirmed with Enter") << QStringLiteral("d") << QStringLiteral("Enter")
                                                   << QStringList{QStringLiteral("c"), QStringLiteral("d"), QStringLiteral("a")};
    QTest::newRow("unchanged") << QStringLiteral("b") << QStringLiteral("OK") << unchanged;
    // An empty name is accepted as a new name and is not treated as a cancelled dialog.
    QTest::newRow("empty") << QString() << QStringLiteral("OK")
                           << QStringList{QStringLiteral("c"), QString(), QStringLiteral("a")};
    QTest::newRow("closed without OK") << QStringLiteral("ignored") << QStringLiteral("closed") << unchanged;
    QTest::newRow("Escape") << QStringLiteral("ignored") << QStringLiteral("Escape") << unchanged;
}

void TestHistoryUi::renameThroughDialog()
{
    QFETCH(QString, newText);
    QFETCH(QString, how);
    QFETCH(QStringList, linesAfter);
    // OK and Enter count as confirmed even when the text was left as it was, so the row
    // "unchanged" still expects one refresh.
    const bool confirm = how == u"OK" || how == u"Enter";

    HistoryFixture f({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
    f.select(1);

    QString shownName;
    bool sawDialog = false;
    // Queued before the command is triggered, because the modal dialog holds up trigger() until it
    // closes. The dialog's own event loop then runs this function, which fills in the form and
    // ends it.
    QTimer::singleShot(0, [&] {
        auto *dialog = qobject_cast<EDITMC *>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        sawDialog = true;
        // Read before the text is replaced, to show that the dialog opened with the name of the
        // selected line.
        shownName = dialog->Text1->text();
        QCOMPARE(dialog->parentWidget(), &f.window);
        dialog->Text1->setText(newText);
        if (how == u"OK")
            QTest::mouseClick(dialog->Command1, Qt::LeftButton);
        else if (how == u"Enter")
            QTest::keyClick(dialog->Text1, Qt::Key_Return);
        else if (how == u"Escape")
            QTest::keyClick(dialog->Text1, Qt::Key_Escape);
        else
            dialog->reject();
        if (dialog->isVisible())
            dialog->reject(); // a key the dialog ignored must fail the checks, not hang the test
    });
    f.commands->action(QStringLiteral("EDIT"))->trigger();
    f.settle();

    QVERIFY(sawDialog);
    QCOMPARE(shownName, QStringLiteral("b"));
    QCOMPARE(f.store.Names(), linesAfter);
    QCOMPARE(f.refreshes, confirm ? 1 : 0);
    if (confirm)
        QCOMPARE(f.lines(), linesAfter);
    // The dialog is gone once the command returns.
    QCOMPARE(f.window.findChildren<EDITMC *>().size(), 0);
}

void TestHistoryUi::renameWithoutSelection()
{
    HistoryFixture f({QStringLiteral("a")});
    bool sawDialog = false;
    // Should a dialog open after all, this notes it and closes it, so that the test fails and does
    // not wait for a user.
    QTimer::singleShot(0, [&] {
        if (auto *dialog = QApplication::activeModalWidget()) {
            sawDialog = true;
            dialog->close();
        }
    });
    f.commands->action(QStringLiteral("EDIT"))->trigger();
    // With no dialog there was no inner event loop, so the timer is still pending. It must run
    // here, before the check and while the local variable it refers to still exists.
    QCoreApplication::processEvents();
    QVERIFY(!sawDialog);
    QCOMPARE(f.store.Names(), QStringList{QStringLiteral("a")});
}

// Writes land off the UI thread: a record may be in the table before the list
// has been refreshed to show it. A command acts on the record of the line the
// user chose, not on whatever stands at that position in the table by then.
void TestHistoryUi::commandsActOnTheLineShown_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<bool>("whileAsked"); // the record lands, and the list follows, while the question is open
    QTest::addColumn<QStringList>("namesAfter");
    QTest::newRow("play") << QStringLiteral("BOFANG") << false
                          << QStringList{QStringLiteral("new"), QStringLiteral("c"), QStringLiteral("b"), QStringLiteral("a")};
    QTest::newRow("rename") << QStringLiteral("EDIT") << false
                            << QStringList{QStringLiteral("new"), QStringLiteral("c"), QStringLiteral("renamed"), QStringLiteral("a")};
    QTest::newRow("delete") << QStringLiteral("DEL") << false
                            << QStringList{QStringLiteral("new"), QStringLiteral("c"), QStringLiteral("a")};
    QTest::newRow("delete, the list refreshed while asked") << QStringLiteral("DEL") << true
                                                             << QStringList{QStringLiteral("new"), QStringLiteral("c"), QStringLiteral("a")};
}

// At first the rows are "c", "b", "a" and "b" is chosen in row 1. Once "new" lands, the table
// reads "new", "c", "b", "a" and position 1 belongs to "c", so a command that looked the record up
// by position would play, rename or delete the wrong one.
void TestHistoryUi::commandsActOnTheLineShown()
{
    QFETCH(QString, command);
    QFETCH(bool, whileAsked);
    QFETCH(QStringList, namesAfter);
    HistoryFixture f({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
    // The lines in sight are read (as the list paints them), then a record lands.
    QCOMPARE(f.lines(), (QStringList{QStringLiteral("c"), QStringLiteral("b"), QStringLiteral("a")}));
    f.select(1); // "b"
    const auto land = [&f] { QVERIFY(f.store.SaveDB(QStringLiteral("new"), played(QStringLiteral("link9")))); };

    MessageLog log;
    // Used by the delete rows; play and rename ask nothing and leave it in the queue.
    log.answers = {int(MsgYes)};
    if (whileAsked)
        log.whileAsked = [&] {
            land();
            // The selection is gone before the answer comes back, so the command must have taken
            // note of its record before it asked.
            f.refresh(); // no line selected any more
        };
    else
        land();
    QString shownName;
    // Does its work in the rename row. In the others there is no such dialog when the timer fires,
    // and the cast gives null.
    QTimer::singleShot(0, [&] {
        if (auto *dialog = qobject_cast<EDITMC *>(QApplication::activeModalWidget())) {
            shownName = dialog->Text1->text();
            dialog->Text1->setText(QStringLiteral("renamed"));
            QTest::mouseClick(dialog->Command1, Qt::LeftButton);
        }
    });
    f.commands->action(command)->trigger();
    f.settle();

    if (command == u"BOFANG")
        QCOMPARE(f.playedAddresses, QStringList{kBase + QStringLiteral(u"/Player.Asp?PidCode=PID9&url=link1")});
    if (command == u"EDIT")
        QCOMPARE(shownName, QStringLiteral("b"));
    QCOMPARE(f.store.Names(), namesAfter);
}

// The widgets here need a QApplication, which this macro creates when the widgets module is in
// use.
QTEST_MAIN(TestHistoryUi)
#include "tst_historyui.moc"
