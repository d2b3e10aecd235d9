#include "ui/wizard_progress.h"

#include <QMetaEnum>
#include <QVariantMap>

namespace kestrova {

QList<StepPill> wizardProgressPills(WizardStep current, WizardStep furthestReached, bool locked)
{
    QList<StepPill> pills;
    for (const WizardStep step : WizardSteps::all) {
        const bool isCurrent = step == current;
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

QVariantList wizardProgressModel(const QList<StepPill> &pills)
{
    QVariantList model;
    for (const StepPill &pill : pills) {
        const QString tone = pill.active ? QStringLiteral("active")
                             : pill.completed ? QStringLiteral("completed")
                                              : QStringLiteral("plain");
        model.append(QVariantMap{
            {QStringLiteral("step"), static_cast<int>(pill.step)},
            {QStringLiteral("objectName"),
             QString::fromLatin1(QMetaEnum::fromType<WizardStep>().valueToKey(int(pill.step))) + QStringLiteral("Pill")},
            {QStringLiteral("caption"), pill.caption},
            {QStringLiteral("completed"), pill.completed},
            {QStringLiteral("active"), pill.active},
            {QStringLiteral("tappable"), pill.tappable},
            {QStringLiteral("tone"), tone},
            // A check mark or an empty circle.
            {QStringLiteral("mark"), pill.completed ? QStringLiteral("\u2713") : QStringLiteral("\u25CB")},
        });
    }
    return model;
}

} // namespace kestrova
