// SPDX-License-Identifier: GPL-3.0-or-later
#include "history/historylistmodel.h"

#include <algorithm>

namespace tarnview {

void HistoryListModel::refill(const HistoryStore &store)
{
    beginResetModel();
    m_store = &store;
    m_rows = store.Count();
    m_pages.clear();
    m_pages.resize(size_t((m_rows + kPageRows - 1) / kPageRows));
    endResetModel();
}

int HistoryListModel::rowCount(const QModelIndex &parent) const
{
    // A list has no children below its lines.
    return parent.isValid() ? 0 : m_rows;
}

QVariant HistoryListModel::data(const QModelIndex &index, int role) const
{
    if ((role != Qt::DisplayRole && role != RecordIdRole)
        || !checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return QVariant();
    const NameList &names = pageOf(index.row()).names;
    const int line = index.row() % kPageRows;
    // A page read short: the table changed behind the store's back.
    const bool held = line < names.size();
    if (role == RecordIdRole)
        return held ? names.idAt(line) : qint64(0);
    return held ? names.at(line) : QString();
}

const HistoryListModel::Page &HistoryListModel::pageOf(int row) const
{
    const size_t number = size_t(row / kPageRows);
    Page &page = m_pages[number];
    if (!page.read) {
        const qsizetype first = qsizetype(number) * kPageRows;
        const qsizetype rows = std::min<qsizetype>(kPageRows, m_rows - first);
        const Page *before = number > 0 ? &m_pages[number - 1] : nullptr;
        if (before && before->read && before->lastId != 0) {
            // The page before tells where this one starts.
            page.lastId = m_store->readNames(first, before->lastId, rows, page.names);
        } else if (first > m_rows / 2) {
            // Nearer the oldest record: count from that end. (Views ask for
            // the last line early on, to size the lines.)
            m_store->readOldestNames(m_rows - first - rows, rows, page.names);
        } else {
            page.lastId = m_store->readNames(first, 0, rows, page.names);
        }
        page.read = true;
    }
    return page;
}

} // namespace tarnview
