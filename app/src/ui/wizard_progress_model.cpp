#include "ui/wizard_progress_model.h"

#include <QMetaEnum>
#include <algorithm>

namespace kestrova {

QHash<int, QByteArray> WizardProgressModel::roleNames() const
{
    return {{StepRole, "step"},         {CaptionRole, "caption"},   {CompletedRole, "completed"},
            {ActiveRole, "active"},     {TappableRole, "tappable"}, {ObjectNameRole, "pillName"}};
}

void WizardProgressModel::chooseStep(WizardStep step) const
{
    // QML hands the step over as a number: one that names no step chooses nothing.
    if (std::find(std::begin(WizardSteps::all), std::end(WizardSteps::all), step) != std::end(WizardSteps::all)
        && m_onChosen)
        m_onChosen(step);
}

QVariant WizardProgressModel::roleValue(const StepPill &pill, int role) const
{
    switch (role) {
    case StepRole:
        return QVariant::fromValue(pill.step);
    case CaptionRole:
        return pill.caption;
    case CompletedRole:
        return pill.completed;
    case ActiveRole:
        return pill.active;
    case TappableRole:
        return pill.tappable;
    case ObjectNameRole: {
        // "welcomePill", "scanPill", ...: what tests and accessibility tools find the pill by.
        QString name = QString::fromLatin1(QMetaEnum::fromType<WizardStep>().valueToKey(int(pill.step)));
        name[0] = name[0].toLower();
        return name + QStringLiteral("Pill");
    }
    }
    return {};
}

} // namespace kestrova
