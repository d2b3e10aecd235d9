import QtQuick
import QtQuick.Layouts
import Kestrova.Agent

// The scan step's page: the progress pills, then the step's header, the devices panel taking all
// the height left and never less than all it holds (a short window scrolls the page), Back and
// Continue.
ColumnLayout {
    id: step
    objectName: "scanStep"

    required property ScanStepState scan
    required property WizardProgressModel pills
    required property StepMoves moves

    spacing: AgentType.sectionSpacing

    // The pills and the header keep their full height; the devices panel takes what is left, and
    // never less than its whole content: a list scrolled inside the card would hide the devices.
    WizardProgress {
        Layout.fillWidth: true
        Layout.minimumHeight: implicitHeight
        pills: step.pills
    }
    StepHeader {
        Layout.fillWidth: true
        Layout.minimumHeight: implicitHeight
        iconName: "router"
        title: "Scan the network for your equipment"
        description: "This step will scan for your inverter(s) on the network. By default it scans the same network as your computer is connected to. If your inverter is on a different network/subnet, expand the advanced section and enter the IP address."
    }
    DevicesPanel {
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.minimumHeight: implicitHeight
        scan: step.scan
    }
    WizardActions {
        Layout.fillWidth: true
        backName: "scanBackButton"
        continueName: "scanContinueButton"
        continueLabel: step.scan.continueLabel
        continueEnabled: step.scan.continueEnabled
        onBackClicked: step.moves.back()
        onContinueClicked: step.moves.forward()
    }
}
