#pragma once

#include "ui/wizard_step.h"

#include <QList>
#include <QString>

namespace kestrova {

// What one progress pill shows and whether it can be chosen.
struct StepPill {
    WizardStep step;
    QString caption;
    bool completed;
    bool active;
    // Choosing it calls the controller's navigation to `step`; an inert pill has no action.
    bool tappable;

    bool operator==(const StepPill &) const = default;
};

// The row of progress pills, one per step in step order, from the current step, the furthest
// step reached and whether the pills are locked.
QList<StepPill> wizardProgressPills(WizardStep current, WizardStep furthestReached, bool locked);

} // namespace kestrova
