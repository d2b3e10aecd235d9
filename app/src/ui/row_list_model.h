#pragma once

#include <QAbstractListModel>
#include <QList>
#include <algorithm>

namespace kestrova {

// A list model over value rows that changes only the rows that changed, so that the delegates of
// the others survive a rebuild with their animations, hover and focus. Rows that appear at the
// front (newest-first lists) are inserted there; anything else is updated row by row (naming the
// roles that changed), with rows added or removed at the end.
template<typename Row>
class RowListModel : public QAbstractListModel
{
public:
    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex &parent = {}) const override { return parent.isValid() ? 0 : int(m_rows.size()); }
    const QList<Row> &rows() const { return m_rows; }

    QVariant data(const QModelIndex &index, int role) const override
    {
        if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
            return {};
        return roleValue(m_rows.at(index.row()), role);
    }

    void setRows(const QList<Row> &rows)
    {
        insertAtFront(rows.first(rowsAddedAtFront(rows)));
        for (qsizetype i = 0; i < std::min(m_rows.size(), rows.size()); ++i)
            setRow(i, rows.at(i));
        if (rows.size() < m_rows.size()) {
            beginRemoveRows({}, int(rows.size()), int(m_rows.size()) - 1);
            m_rows.resize(rows.size());
            endRemoveRows();
        } else if (rows.size() > m_rows.size()) {
            beginInsertRows({}, int(m_rows.size()), int(rows.size()) - 1);
            m_rows.append(rows.sliced(m_rows.size()));
            endInsertRows();
        }
    }

    // For models that know what changed, so that a long list is not compared whole: rows put in
    // front of the others, and one row replaced.
    void insertAtFront(const QList<Row> &rows)
    {
        if (rows.isEmpty())
            return;
        beginInsertRows({}, 0, int(rows.size()) - 1);
        m_rows = rows + m_rows;
        endInsertRows();
    }

    void setRow(qsizetype at, const Row &row)
    {
        if (m_rows.at(at) == row)
            return;
        const QList<int> roles = changedRoles(m_rows.at(at), row);
        m_rows[at] = row;
        emit dataChanged(index(int(at)), index(int(at)), roles);
    }

protected:
    virtual QVariant roleValue(const Row &row, int role) const = 0;

private:
    // The roles whose values differ between two versions of a row: only their bindings in the
    // delegate re-evaluate.
    QList<int> changedRoles(const Row &before, const Row &after) const
    {
        QList<int> roles;
        const QHash<int, QByteArray> names = roleNames();
        for (auto role = names.keyBegin(); role != names.keyEnd(); ++role) {
            if (roleValue(before, *role) != roleValue(after, *role))
                roles.append(*role);
        }
        return roles;
    }

    // How many rows `rows` has before the current first row, when the current rows follow them
    // unchanged (up to where either list ends); 0 when they do not.
    qsizetype rowsAddedAtFront(const QList<Row> &rows) const
    {
        if (m_rows.isEmpty())
            return 0;
        for (qsizetype front = 1; front < rows.size(); ++front) {
            const qsizetype overlap = std::min(m_rows.size(), rows.size() - front);
            if (std::equal(m_rows.begin(), m_rows.begin() + overlap, rows.begin() + front))
                return front;
        }
        return 0;
    }

    QList<Row> m_rows;
};

} // namespace kestrova
