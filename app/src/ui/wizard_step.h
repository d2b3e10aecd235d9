#pragma once

#include <QObject>
#include <QString>

namespace kestrova {

// The steps of the wizard. Steps compare as earlier or later by this order.
class WizardSteps
{
    Q_GADGET
public:
    enum class WizardStep { welcome, scan, setup, access };
    Q_ENUM(WizardStep)

    static constexpr WizardStep all[] = {WizardStep::welcome, WizardStep::scan, WizardStep::setup,
                                         WizardStep::access};
};

using WizardStep = WizardSteps::WizardStep;

// The step's name on its progress pill.
QString wizardStepCaption(WizardStep step);

} // namespace kestrova
