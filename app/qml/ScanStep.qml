import QtQuick
import QtQuick.Controls.Material

// The scan step's frame; the devices panel takes its place in the middle.
Panel {
    id: step
    objectName: "scanStep"

    required property QtObject homeState

    Column {
        width: step.availableWidth
        spacing: 16

        Label {
            objectName: "scanTitle"
            Accessible.name: text
            width: parent.width
            wrapMode: Text.Wrap
            font.pixelSize: 22
            text: "Scan the network for your equipment"
        }
        WizardActions {
            width: parent.width
            backName: "scanBackButton"
            continueName: "scanContinueButton"
            continueLabel: step.homeState.scanContinueLabel
            continueEnabled: step.homeState.scanContinueEnabled
            onBackClicked: step.homeState.scanBack()
            onContinueClicked: step.homeState.scanContinue()
        }
    }
}
