#pragma once

#include "ui/row_list_model.h"
#include "ui/wizard_progress.h"

#include <QtQml/qqmlregistration.h>

namespace kestrova {

// The progress pills as QML lists them: one row per step, updated in place.
class WizardProgressModel : public RowListModel<StepPill>
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The home page's state owns the progress pills")

public:
    enum Role { StepRole = Qt::UserRole + 1, CaptionRole, CompletedRole, ActiveRole, TappableRole, ObjectNameRole };

    using RowListModel::RowListModel;
    QHash<int, QByteArray> roleNames() const override;

protected:
    QVariant roleValue(const StepPill &pill, int role) const override;
};

} // namespace kestrova
