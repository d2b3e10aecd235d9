#pragma once

#include "console_modbus.h"
#include "ui/row_list_model.h"

#include <QtQml/qqmlregistration.h>

namespace kestrova {

// Label and value rows of the engineer console: the identity block, the live values and the
// broker's log. Only rows that changed are touched, so the list keeps its scroll position.
class ConsoleRowModel : public RowListModel<ConsoleRow>
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The engineer console owns its lists")

public:
    enum Role { LabelRole = Qt::UserRole + 1, ValueRole };

    using RowListModel::RowListModel;
    QHash<int, QByteArray> roleNames() const override;

protected:
    QVariant roleValue(const ConsoleRow &row, int role) const override;
};

} // namespace kestrova
