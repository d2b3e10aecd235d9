import QtQuick
import QtQuick.Layouts
import Kestrova.Agent

// The scan step's page: the progress pills, then the step's header, the devices panel taking all
// the height left, Back and Continue.
ColumnLayout {
    id: step
    objectName: "scanStep"

    required property AgentHomePageState homeState
    readonly property ScanStepState scan: homeState.scanStep

    spacing: 16

    WizardProgress {
        Layout.fillWidth: true
        homeState: step.homeState
    }
    StepHeader {
        Layout.fillWidth: true
        glyph: "\u2302"
        title: "Scan the network for your equipment"
        description: "This step will scan for your inverter(s) on the network. By default it scans the same network as your computer is connected to. If your inverter is on a different network/subnet, expand the advanced section and enter the IP address."
    }
    DevicesPanel {
        Layout.fillWidth: true
        Layout.fillHeight: true
        scan: step.scan
    }
    WizardActions {
        Layout.fillWidth: true
        backName: "scanBackButton"
        continueName: "scanContinueButton"
        continueLabel: step.scan.continueLabel
        continueEnabled: step.scan.continueEnabled
        onBackClicked: step.homeState.scanBack()
        onContinueClicked: step.homeState.scanContinue()
    }
}
