#include "ui/wizard_step.h"

namespace kestrova {

QString wizardStepCaption(WizardStep step)
{
    switch (step) {
    case WizardStep::welcome:
        return QStringLiteral("Welcome");
    case WizardStep::scan:
        return QStringLiteral("Scan");
    case WizardStep::setup:
        return QStringLiteral("Setup code");
    case WizardStep::access:
        return QStringLiteral("Remote access");
    }
    return {};
}

} // namespace kestrova
