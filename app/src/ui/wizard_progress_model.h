#pragma once

#include "ui/row_list_model.h"
#include "ui/wizard_progress.h"

#include <QtQml/qqmlregistration.h>
#include <functional>

namespace kestrova {

// The progress pills as QML lists them: one row per step, updated in place, and what choosing one
// does.
class WizardProgressModel : public RowListModel<StepPill>
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The home page's state owns the progress pills")

public:
    enum Role { StepRole = Qt::UserRole + 1, CaptionRole, CompletedRole, ActiveRole, TappableRole, ObjectNameRole };

    // `onChosen` is the home controller's navigation to a reached step.
    explicit WizardProgressModel(std::function<void(WizardStep)> onChosen, QObject *parent = nullptr)
        : RowListModel(parent), m_onChosen(std::move(onChosen))
    {
    }
    QHash<int, QByteArray> roleNames() const override;

    // A pill was chosen: its step, as the pill's `step` role gives it.
    Q_INVOKABLE void chooseStep(kestrova::WizardSteps::WizardStep step) const;

protected:
    QVariant roleValue(const StepPill &pill, int role) const override;

private:
    std::function<void(WizardStep)> m_onChosen;
};

} // namespace kestrova
