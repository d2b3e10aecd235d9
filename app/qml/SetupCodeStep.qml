import QtQuick
import QtQuick.Controls.Material

// Connecting to the portal, with an optional setup code.
Panel {
    id: step
    objectName: "setupCodeStep"

    required property QtObject homeState

    Column {
        width: step.availableWidth
        spacing: 16

        Label {
            objectName: "setupTitle"
            Accessible.name: text
            width: parent.width
            wrapMode: Text.Wrap
            font.pixelSize: 22
            text: "Connect to our portal"
        }
        TextField {
            objectName: "brokerUrlField"
            Accessible.name: "Broker URL"
            width: parent.width
            placeholderText: "Broker URL"
            readOnly: true
            selectByMouse: true
            text: step.homeState.brokerUrlController.text
        }
        TextField {
            objectName: "setupCodeField"
            Accessible.name: "Setup code (optional)"
            width: parent.width
            placeholderText: "XXXX-XXXX-XXXX"
            inputMethodHints: Qt.ImhPreferUppercase
            enabled: step.homeState.setupCodeEditable
            text: step.homeState.setupCodeController.text
            onTextEdited: step.homeState.setupCodeController.text = text
            onAccepted: step.homeState.connectToPortal()
        }
        WizardActions {
            width: parent.width
            backName: "setupBackButton"
            continueName: "connectButton"
            backEnabled: step.homeState.setupBackEnabled
            continueLabel: step.homeState.setupConnectLabel
            continueEnabled: step.homeState.setupConnectEnabled
            onBackClicked: step.homeState.setupBack()
            onContinueClicked: step.homeState.connectToPortal()
        }
    }
}
