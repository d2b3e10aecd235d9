import QtQuick
import QtQuick.Layouts
import Kestrova.Agent

// The connection failed before an access code came: why, and the way back.
ColumnLayout {
    id: view
    objectName: "connectionFailedView"

    required property AgentHomePageState homeState
    readonly property RemoteAccessState access: homeState.remoteAccess

    spacing: AgentType.sectionSpacing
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
            objectName: "backToSetupCodeButton"
            text: "Back to setup code"
            iconName: "back"
            outlined: true
            onClicked: view.homeState.backToSetupCode()
        }
        AgentButton {
            objectName: "tryAgainButton"
            text: "Try again"
            iconName: "refresh"
            highlighted: true
            onClicked: view.homeState.connectToPortal()
        }
    }
}
