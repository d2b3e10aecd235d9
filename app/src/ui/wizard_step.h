#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace kestrova {

// The steps of the wizard, which QML reads by name. Steps compare as earlier or later by this
// order.
namespace WizardSteps {
Q_NAMESPACE
QML_ELEMENT

enum class WizardStep { welcome, scan, setup, access };
Q_ENUM_NS(WizardStep)

inline constexpr WizardStep all[] = {WizardStep::welcome, WizardStep::scan, WizardStep::setup, WizardStep::access};

} // namespace WizardSteps

using WizardStep = WizardSteps::WizardStep;

// The step's name on its progress pill.
QString wizardStepCaption(WizardStep step);

} // namespace kestrova
