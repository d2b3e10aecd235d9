import QtQuick
import QtQuick.Layouts
import Kestrova.Agent

// The connection failed before an access code came: why, and the way back.
ColumnLayout {
    id: view
    objectName: "connectionFailedView"

    required property RemoteAccessState access
    required property StepMoves moves

    spacing: AgentType.sectionSpacing
    // Opens on the way back, which changes no access.
    Component.onCompleted: backToSetupCodeButton.forceActiveFocus()
    ErrorText {
        objectName: "connectionErrorText"
        Layout.fillWidth: true
        Layout.maximumWidth: AgentType.lineWidth
        text: view.access.errorText
    }
    // Nothing retries by itself: the customer chooses to try once more, with the same code.
    Flow {
        Layout.fillWidth: true
        spacing: 12
        AgentButton {
            id: backToSetupCodeButton
            objectName: "backToSetupCodeButton"
            text: "Back to setup code"
            iconName: "back"
            outlined: true
            onClicked: view.moves.back()
        }
        AgentButton {
            objectName: "tryAgainButton"
            text: "Try again"
            iconName: "refresh"
            highlighted: true
            onClicked: view.moves.forward()
        }
    }
}
