import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kestrova.Agent

// An engineer asks for a session: who, what and when, and the customer's answer.
ColumnLayout {
    id: view
    objectName: "accessRequestView"

    required property AgentHomePageState homeState
    readonly property RemoteAccessState access: homeState.remoteAccess

    spacing: 12
    Component.onCompleted: FocusOrder.focusNamed(view, view.access.openingFocus)

    Label {
        objectName: "engineerLabel"
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        // The engineer's name and company come from the broker.
        text: view.access.engineerLabel
        textFormat: Text.PlainText
        font.pixelSize: AgentType.titleLarge
        font.weight: AgentType.titleWeight
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
    Label {
        objectName: "requestLine"
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        text: view.access.requestLine
        textFormat: Text.PlainText
        Accessible.name: text
    }
    Label {
        objectName: "requestedDeviceLine"
        Layout.fillWidth: true
        visible: text.length > 0
        wrapMode: Text.Wrap
        text: view.access.requestedDeviceLine
        textFormat: Text.PlainText
        Accessible.name: text
    }
    WriteAccessBox {
        Layout.fillWidth: true
        checkName: "grantWriteAccessCheck"
        checked: view.access.grantWriteAccess
        onToggled: (grant) => view.access.grantWriteAccess = grant
    }
    RowLayout {
        Layout.fillWidth: true
        spacing: 12
        AgentButton {
            objectName: "grantAccessButton"
            Layout.fillWidth: true
            Layout.preferredWidth: 1
            text: "Grant access"
            highlighted: true
            onClicked: view.access.grantAccess()
        }
        AgentButton {
            objectName: "denyButton"
            Layout.fillWidth: true
            Layout.preferredWidth: 1
            text: "Deny"
            outlined: true
            onClicked: view.access.deny()
        }
    }
}
