import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kestrova.Agent

// The connection failed before an access code came: why, and the way back.
ColumnLayout {
    id: view
    objectName: "connectionFailedView"

    required property AgentHomePageState homeState
    readonly property RemoteAccessState access: homeState.remoteAccess

    spacing: 16
    Component.onCompleted: FocusOrder.focusNamed(view, view.access.openingFocus)

    Label {
        objectName: "connectionErrorText"
        Layout.fillWidth: true
        text: view.access.errorText
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: AgentColours.error
        Accessible.name: text
    }
    AgentButton {
        objectName: "backToSetupCodeButton"
        text: "Back to setup code"
        glyph: "\u2190"
        outlined: true
        onClicked: view.homeState.backToSetupCode()
    }
}
