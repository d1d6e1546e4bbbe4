// SPDX-License-Identifier: GPL-3.0-or-later
#include "history/ui/historyui.h"

#include "history/historylistmodel.h"
#include "history/historystore.h"
#include "history/historywriter.h"
#include "shell/ui/messagebox.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>

#include <algorithm>

namespace tarnview {
namespace {

constexpr int kYesNoExclamation = MsgYesNo + MsgExclamation; // 52, Yes is the default
constexpr int kCriticalOk = MsgOkOnly + MsgCritical;          // 16

QString errorTitle() { return QStringLiteral(u"错误"); }

// Form sizes are given in twips; 15 twips make one pixel.
constexpr int px(int twips) { return twips / 15; }

bool isOrdinaryFile(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() && info.isFile();
}

} // namespace

void OpenDB(QWidget *parent, HistoryStore &store, const QString &path)
{
    switch (store.open(path)) {
    case HistoryStore::OpenResult::Opened:
        return;
    case HistoryStore::OpenResult::NoFile:
        ShowMessage(parent,
                    QStringLiteral(u"连接数据库出错，请检查“") + QDir::toNativeSeparators(path)
                        + QStringLiteral(u"”文件是否存在！"),
                    errorTitle(), kCriticalOk);
        return;
    case HistoryStore::OpenResult::OpenFailed:
        ShowMessage(parent, QStringLiteral(u"数据库打开失败！"), errorTitle(), kCriticalOk);
        return;
    }
}

void CreateDB(QWidget *parent, HistoryStore &store, const QString &dbPath)
{
    const int answer = ShowMessage(parent,
                                   QStringLiteral(u"播放系统文件丢失：无法保存与读取历史播放数据，是否立即创建？"),
                                   QStringLiteral(u"提示"), kYesNoExclamation);
    if (answer != MsgYes)
        return;

    // Something that is not an ordinary file (a folder, say) may stand at the
    // path: creating then fails, since nothing existing is ever replaced.
    if (!isOrdinaryFile(dbPath))
        store.create(dbPath);
    if (!isOrdinaryFile(dbPath)) {
        ShowMessage(parent, QStringLiteral(u"创建失败！"), errorTitle(), kCriticalOk);
        return;
    }
    // A file that appeared meanwhile, or a new one that did not open: open it
    // the usual way, which reports a failure.
    if (!store.isOpen())
        OpenDB(parent, store, dbPath);
}

HistoryListView::HistoryListView(QWidget *parent)
    : QListView(parent)
    , m_model(new HistoryListModel(this))
{
    setModel(m_model);
    setSelectionMode(QAbstractItemView::SingleSelection);
    // Every line is one line of text: the view lays out a long history from
    // the first line's size instead of asking each line for its own.
    setUniformItemSizes(true);
}

void FillHistoryList(HistoryListView *list, QGroupBox *frame, const HistoryStore &store)
{
    list->historyModel()->refill(store);
    list->scrollToTop();
    frame->setTitle(QStringLiteral(u"历史播放列表(") + QString::number(list->historyModel()->rowCount()) + u')');
}

EDITMC::EDITMC(const HistoryStore &store, HistoryWriter &writer, std::function<void()> refresh, QWidget *parent)
    : QDialog(parent)
    , m_store(store)
    , m_writer(writer)
    , m_refresh(std::move(refresh))
{
    setObjectName(QStringLiteral("EDITMC"));
    setWindowTitle(QStringLiteral(u"修改名称"));
    setWindowFlag(Qt::WindowStaysOnTopHint);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    setFixedSize(px(5610), px(1170));

    Frame1 = new QGroupBox(this);
    Frame1->setObjectName(QStringLiteral("Frame1"));
    Frame1->setGeometry(px(120), px(120), px(5415), px(855));

    Text1 = new QLineEdit(Frame1);
    Text1->setObjectName(QStringLiteral("Text1"));
    Text1->setGeometry(px(120), px(240), px(4095), px(375));

    Command1 = new QPushButton(QStringLiteral(u"确定"), Frame1);
    Command1->setObjectName(QStringLiteral("Command1"));
    Command1->setGeometry(px(4440), px(240), px(855), px(375));
    // Enter confirms the new name, Escape closes without storing it.
    Command1->setDefault(true);

    QWidget::setTabOrder(Text1, Command1);
    Text1->setFocus();

    connect(Command1, &QPushButton::clicked, this, &EDITMC::Command1_Click);
}

void EDITMC::read(qint64 id)
{
    m_id = id;
    Text1->setText(m_store.NameOf(id));
}

void EDITMC::Command1_Click()
{
    m_writer.Rename(m_id, Text1->text(), [refresh = m_refresh](bool) {
        if (refresh)
            refresh();
    });
    accept();
}

HistoryCommands::HistoryCommands(QWidget *owner, QAbstractItemView *list, const HistoryStore &store,
                                 HistoryWriter &writer, PidCodeFn pidCode, PlayFn play, RefreshFn refresh)
    : QObject(owner)
    , m_owner(owner)
    , m_list(list)
    , m_store(store)
    , m_writer(writer)
    , m_pidCode(std::move(pidCode))
    , m_play(std::move(play))
    , m_refresh(std::move(refresh))
    , m_menu(new QMenu(owner))
{
    m_menu->setObjectName(QStringLiteral("mu"));
    if (!owner)
        connect(this, &QObject::destroyed, m_menu, &QObject::deleteLater);

    const auto addEntry = [this](const char *name, const char16_t *caption, void (HistoryCommands::*command)()) {
        QAction *entry = m_menu->addAction(QString::fromUtf16(caption));
        entry->setObjectName(QString::fromLatin1(name));
        connect(entry, &QAction::triggered, this, command);
    };
    const auto addSeparator = [this](const char *name) {
        m_menu->addSeparator()->setObjectName(QString::fromLatin1(name));
    };
    addEntry("BOFANG", u"播放", &HistoryCommands::play);
    addSeparator("llls");
    addEntry("SHUAXIN", u"刷新列表", &HistoryCommands::refreshList);
    addSeparator("lllll");
    addEntry("EDIT", u"修改名称", &HistoryCommands::rename);
    addEntry("DEL", u"删除数据", &HistoryCommands::deleteSelected);
    addSeparator("lll");
    addEntry("qingkongliebiao", u"清空列表", &HistoryCommands::clearAll);

    m_list->viewport()->installEventFilter(this);
    m_list->installEventFilter(this);
    // A double click with the left button plays the line it selected.
    connect(m_list, &QAbstractItemView::doubleClicked, this, [this] { HistoryCommands::play(); });
}

QAction *HistoryCommands::action(const QString &objectName) const
{
    const QList<QAction *> entries = m_menu->actions();
    for (QAction *entry : entries) {
        if (entry->objectName() == objectName)
            return entry;
    }
    return nullptr;
}

bool HistoryCommands::eventFilter(QObject *watched, QEvent *event)
{
    // Until the player code is known the list is disabled, and so are its
    // commands: the filter sees the mouse even then, the list does not.
    if (!m_list->isEnabled())
        return QObject::eventFilter(watched, event);
    if (watched == m_list && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent *>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            play();
            return true;
        }
    }
    if (watched == m_list && event->type() == QEvent::ContextMenu
        && static_cast<QContextMenuEvent *>(event)->reason() == QContextMenuEvent::Keyboard) {
        m_menu->popup(keyboardMenuPosition());
        return true;
    }
    if (watched == m_list->viewport()) {
        const QEvent::Type type = event->type();
        if (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick
            || type == QEvent::MouseButtonRelease) {
            auto *mouse = static_cast<QMouseEvent *>(event);
            if (mouse->button() == Qt::RightButton) {
                // The list would select the line under the mouse; the menu
                // acts on the line selected before, so the press stops here.
                if (type != QEvent::MouseButtonRelease)
                    m_menu->popup(mouse->globalPosition().toPoint());
                return true;
            }
        }
    }
    return QObject::eventFilter(watched, event);
}

QList<int> HistoryCommands::selectedPositions() const
{
    QList<int> positions;
    const QModelIndexList selected = m_list->selectionModel()->selectedIndexes();
    for (const QModelIndex &index : selected)
        positions.append(index.row());
    std::sort(positions.begin(), positions.end());
    return positions;
}

int HistoryCommands::selectedPosition() const
{
    const QList<int> positions = selectedPositions();
    return positions.isEmpty() ? -1 : positions.last();
}

QPoint HistoryCommands::keyboardMenuPosition() const
{
    QWidget *viewport = m_list->viewport();
    const int position = selectedPosition();
    if (position >= 0) {
        const QRect line = m_list->visualRect(m_list->model()->index(position, 0));
        if (viewport->rect().intersects(line))
            return viewport->mapToGlobal(line.bottomLeft());
    }
    return viewport->mapToGlobal(QPoint(0, 0));
}

qint64 HistoryCommands::selectedId() const
{
    const int position = selectedPosition();
    return position < 0 ? 0 : idOfLine(position);
}

qint64 HistoryCommands::idOfLine(int position) const
{
    // The record the line shows, as the list read it: writes land off the UI
    // thread, so the table may already hold a record the list shows only
    // once it is refreshed, and a position would then name another record.
    return m_list->model()->index(position, 0).data(HistoryListModel::RecordIdRole).toLongLong();
}

void HistoryCommands::play()
{
    const QList<int> positions = selectedPositions();
    for (const int i : positions) {
        const QString address = m_store.ReplayAddressOf(idOfLine(i), m_pidCode ? m_pidCode() : QString());
        if (!address.isEmpty() && m_play)
            m_play(address);
    }
}

void HistoryCommands::refreshList()
{
    if (m_refresh)
        m_refresh();
}

void HistoryCommands::rename()
{
    const qint64 id = selectedId();
    if (id == 0)
        return;
    EDITMC dialog(m_store, m_writer, m_refresh, m_owner);
    dialog.read(id);
    dialog.exec();
}

void HistoryCommands::deleteSelected()
{
    // The line chosen before the question: while it is open, a write may
    // land and the list be refilled without a selection.
    const qint64 id = selectedId();
    if (ShowMessage(m_owner, QStringLiteral(u"你确定要删除此条历史记录吗？"), QStringLiteral(u"警告"), kYesNoExclamation)
        != MsgYes)
        return;
    if (id == 0)
        return;
    m_writer.Delete(id, [refresh = m_refresh](bool) {
        if (refresh)
            refresh();
    });
}

void HistoryCommands::clearAll()
{
    if (ShowMessage(m_owner, QStringLiteral(u"你确定要清空历史记录吗？"), QStringLiteral(u"警告"), kYesNoExclamation)
        != MsgYes)
        return;
    m_writer.Clear([refresh = m_refresh](int removed) {
        if (removed > 0 && refresh)
            refresh();
    });
}

} // namespace tarnview
