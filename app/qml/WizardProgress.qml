pragma ComponentBehavior: Bound
import QtQuick
import Kestrova.Agent

// One pill per wizard step, wrapping onto more rows when narrow. The pills are rows of a model
// that changes them in place, so their colour animations run and hover and focus survive.
Panel {
    id: progress
    objectName: "wizardProgress"

    required property WizardProgressModel pills

    Flow {
        width: progress.availableWidth
        spacing: 8

        Repeater {
            model: progress.pills

            StepPill {
                onChosen: (step) => progress.pills.chooseStep(step)
            }
        }
    }
}
