// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "history/historystore.h"

#include <QAbstractListModel>

#include <vector>

namespace tarnview {

// The lines of the history list: the display names of all records, newest
// first (row 0 is the newest record). A refill counts the records; the
// names are read from the store only when a view asks for a line, a page of
// lines at a time, and kept until the next refill. So a long history costs
// its count and the lines in sight, not one item per record.
class HistoryListModel : public QAbstractListModel
{
    Q_OBJECT
public:
    // Lines read from the store at once.
    static constexpr int kPageRows = 256;
    // data() of this role: the id of the line's record (qint64; 0 where the
    // store had no record for the line).
    static constexpr int RecordIdRole = Qt::UserRole;

    using QAbstractListModel::QAbstractListModel;

    // Shows the records `store` holds now (none when it is not open); the
    // model reads their names from `store` later, so `store` must outlive
    // it or the next refill. Views see a reset: no selection and no current
    // line.
    void refill(const HistoryStore &store);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

private:
    struct Page {
        bool read = false;
        qint64 lastId = 0; // id of its last record, 0 when it holds none
        NameList names;
    };
    // The page holding `row`, read from the store when it was not yet.
    const Page &pageOf(int row) const;

    const HistoryStore *m_store = nullptr;
    int m_rows = 0;
    mutable std::vector<Page> m_pages;
};

} // namespace tarnview
