import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kestrova.Agent

// The running session: who, since when, write access, the tunnel and its traffic, and what the
// engineer has done.
ColumnLayout {
    id: view
    objectName: "activeSessionView"

    required property AgentHomePageState homeState
    readonly property RemoteAccessState access: homeState.remoteAccess

    spacing: 12
    Component.onCompleted: FocusOrder.focusNamed(view, view.access.openingFocus)

    Label {
        objectName: "engineerLabel"
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: view.access.engineerLabel
        textFormat: Text.PlainText
        font.pixelSize: AgentType.titleLarge
        font.weight: AgentType.titleWeight
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
    Label {
        objectName: "sessionLine"
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: view.access.sessionLine
        textFormat: Text.PlainText
        Accessible.name: text
    }
    WriteAccessBox {
        Layout.alignment: Qt.AlignHCenter
        Layout.maximumWidth: 560
        checkName: "sessionWriteAccessCheck"
        // No state of its own: the session's mode, as the broker client has it.
        checked: view.access.sessionWriteAccess
        onToggled: (allow) => view.access.setSessionWriteAccess(allow)
    }
    RowLayout {
        Layout.alignment: Qt.AlignHCenter
        spacing: 8
        AgentIcon {
            objectName: "tunnelIcon"
            iconName: view.access.tunnelOpen ? "relaying" : "paused"
            color: AgentColours.primary
        }
        Label {
            objectName: "tunnelLine"
            text: view.access.tunnelLine
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            Accessible.name: text
        }
    }
    Label {
        objectName: "countersLine"
        Layout.alignment: Qt.AlignHCenter
        text: view.access.countersLine
        textFormat: Text.PlainText
        font.family: "DejaVu Sans Mono"
        Accessible.name: text
    }
    // What the engineer has done so far, and the way to the full record.
    RowLayout {
        Layout.alignment: Qt.AlignHCenter
        spacing: 12
        visible: view.access.recordLine.length > 0
        Label {
            objectName: "recordLine"
            text: view.access.recordLine
            textFormat: Text.PlainText
            Accessible.name: text
        }
        AgentButton {
            objectName: "sessionRecordButton"
            text: "Details"
            flat: true
            Accessible.description: "Session record"
            onClicked: view.homeState.sessionRecord.showLive()
        }
    }
    AgentButton {
        objectName: "endSessionButton"
        Layout.alignment: Qt.AlignHCenter
        text: "End session"
        highlighted: true
        destructive: true
        onClicked: view.access.endSession()
    }
}
