import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kestrova.Agent
import Kestrova.Sandbox

// What the engineer asks for: the customer's access code, who asks, the mode and the device; and
// the session's end, either way, and the agent's removal.
Panel {
    id: panel
    objectName: "sessionPanel"

    required property EngineerConsole engineer

    ColumnLayout {
        width: parent.width
        spacing: 8

        PanelTitle { text: "Session" }
        TextField {
            objectName: "accessCodeField"
            Layout.fillWidth: true
            placeholderText: "Access code from the customer"
            Accessible.name: "Access code"
            text: panel.engineer.accessCode
            onTextEdited: panel.engineer.accessCode = text
        }
        TextField {
            objectName: "engineerNameField"
            Layout.fillWidth: true
            placeholderText: "Engineer name"
            Accessible.name: "Engineer name"
            text: panel.engineer.engineerName
            onTextEdited: panel.engineer.engineerName = text
        }
        TextField {
            objectName: "companyNameField"
            Layout.fillWidth: true
            placeholderText: "Company"
            Accessible.name: "Company"
            text: panel.engineer.companyName
            onTextEdited: panel.engineer.companyName = text
        }
        RowLayout {
            spacing: 8
            RadioButton {
                objectName: "readOnlyModeButton"
                text: "Read-only"
                Accessible.name: text
                checked: !panel.engineer.controlRequested
                onToggled: panel.engineer.controlRequested = false
            }
            RadioButton {
                objectName: "controlModeButton"
                text: "Control (write access)"
                Accessible.name: text
                checked: panel.engineer.controlRequested
                onToggled: panel.engineer.controlRequested = true
            }
        }
        ComboBox {
            objectName: "deviceChoice"
            Layout.fillWidth: true
            Accessible.name: "Device"
            model: panel.engineer.deviceChoices
            currentIndex: panel.engineer.deviceIndex
            onActivated: index => panel.engineer.deviceIndex = index
        }
        AgentButton {
            objectName: "requestSessionButton"
            Layout.fillWidth: true
            highlighted: true
            text: "Request session"
            enabled: panel.engineer.canRequestSession
            onClicked: panel.engineer.requestSession()
        }
        Label {
            objectName: "sessionText"
            Layout.fillWidth: true
            text: panel.engineer.sessionText
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            Accessible.name: text
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            AgentButton {
                objectName: "endSessionButton"
                Layout.fillWidth: true
                outlined: true
                text: "End session"
                enabled: panel.engineer.canEndSession
                onClicked: panel.engineer.endSession()
            }
            AgentButton {
                objectName: "cancelSessionButton"
                Layout.fillWidth: true
                outlined: true
                text: "Cancel session"
                enabled: panel.engineer.canEndSession
                onClicked: panel.engineer.cancelSession()
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            AgentButton {
                objectName: "removeAgentButton"
                Layout.fillWidth: true
                outlined: true
                text: "Remove agent"
                enabled: panel.engineer.canRemoveAgent
                onClicked: panel.engineer.removeAgent(false)
            }
            AgentButton {
                objectName: "removeAgentByCloseButton"
                Layout.fillWidth: true
                outlined: true
                text: "Remove by closing"
                enabled: panel.engineer.canRemoveAgent
                onClicked: panel.engineer.removeAgent(true)
            }
        }
        Label {
            objectName: "statusMessage"
            Layout.fillWidth: true
            text: panel.engineer.statusMessage
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: AgentColours.textOnSurfaceVariant
            Accessible.role: Accessible.StatusBar
            Accessible.name: text
        }
        Item { Layout.fillHeight: true }
    }
}
