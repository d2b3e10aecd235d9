/*
 * Maps each wizard step to its fixed caption.
 */
#include "ui/wizard_step.h"

namespace kestrova {

QString wizardStepCaption(WizardStep step)
{
    switch (step) {
    case WizardStep::Welcome:
        return QStringLiteral("Welcome");
    case WizardStep::Scan:
        return QStringLiteral("Scan");
    case WizardStep::Setup:
        return QStringLiteral("Setup code");
    case WizardStep::Access:
        return QStringLiteral("Remote access");
    }
    // Reached only by a value that matches no enumerator, which gets no caption.
    return {};
}

} // namespace kestrova
