/*
 * Computes the whole row afresh from its three arguments.
 */
#include "ui/wizard_progress.h"


namespace kestrova {

QList<StepPill> wizardProgressPills(WizardStep current, WizardStep furthestReached, bool locked)
{
    QList<StepPill> pills;
    for (const WizardStep step : WizardSteps::all) {
        const bool isCurrent = step == current;
        // With Scan current, Access furthest and no lock, Welcome and Setup are completed and
        // tappable, while Access is tappable but not completed.
        pills.append(StepPill{
            .step = step,
            .caption = wizardStepCaption(step),
            .completed = step < furthestReached && !isCurrent,
            .active = isCurrent,
            .tappable = !locked && step <= furthestReached && !isCurrent,
        });
    }
    return pills;
}

} // namespace kestrova
