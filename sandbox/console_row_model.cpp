/*
 * Gives QML the label and value of a ConsoleRow by role name; an unknown role yields an invalid
 * QVariant.
 */
#include "console_row_model.h"

namespace kestrova {

QHash<int, QByteArray> ConsoleRowModel::roleNames() const
{
    return {{LabelRole, "label"}, {ValueRole, "value"}};
}

QVariant ConsoleRowModel::roleValue(const ConsoleRow &row, int role) const
{
    switch (role) {
    case LabelRole:
        return row.label;
    case ValueRole:
        return row.value;
    default:
        return {};
    }
}

} // namespace kestrova
