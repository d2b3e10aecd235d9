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

enum class WizardStep { Welcome, Scan, Setup, Access };
Q_ENUM_NS(WizardStep)

inline constexpr WizardStep all[] = {WizardStep::Welcome, WizardStep::Scan, WizardStep::Setup, WizardStep::Access};

} // namespace WizardSteps

using WizardStep = WizardSteps::WizardStep;

// The step's name on its progress pill.
QString wizardStepCaption(WizardStep step);

} // namespace kestrova
