#pragma once

#include "ui/wizard_step.h"

#include <QList>
#include <QString>
#include <QVariantList>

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

// The pills as QML reads them: a list of maps with the fields above, `objectName` ("welcomePill",
// "scanPill", ...), `mark` (the pill's icon glyph) and `tone` ("active", "completed" or "plain",
// which chooses the colours).
QVariantList wizardProgressModel(const QList<StepPill> &pills);

} // namespace kestrova
