import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kestrova.Agent
import Kestrova.Sandbox

// The tunnel to the inverter and what the engineer reads and writes through it.
Panel {
    id: panel
    objectName: "tunnelPanel"

    required property EngineerConsole engineer

    ColumnLayout {
        width: parent.width
        spacing: 8

        PanelTitle { text: "Tunnel" }
        Label {
            objectName: "tunnelText"
            Layout.fillWidth: true
            text: panel.engineer.tunnelText
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            Accessible.name: text
        }
        Label {
            objectName: "bridgeText"
            Layout.fillWidth: true
            visible: text.length > 0
            text: panel.engineer.bridgeText
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: AgentType.caption
            color: AgentColours.textOnSurfaceVariant
            Accessible.name: text
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            AgentButton {
                objectName: "openTunnelButton"
                Layout.fillWidth: true
                highlighted: true
                text: "Open tunnel"
                enabled: panel.engineer.canOpenTunnel
                onClicked: panel.engineer.openTunnel()
            }
            AgentButton {
                objectName: "closeTunnelButton"
                Layout.fillWidth: true
                outlined: true
                text: "Close tunnel"
                enabled: panel.engineer.canCloseTunnel
                onClicked: panel.engineer.closeTunnel()
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            AgentButton {
                objectName: "readIdentityButton"
                Layout.fillWidth: true
                outlined: true
                text: "Read identity"
                enabled: panel.engineer.canRead
                onClicked: panel.engineer.readIdentity()
            }
            AgentButton {
                objectName: "readLiveValuesButton"
                Layout.fillWidth: true
                outlined: true
                text: "Read live values"
                enabled: panel.engineer.canRead
                onClicked: panel.engineer.readLiveValues()
            }
        }
        RowsView {
            objectName: "identityRows"
            Layout.fillWidth: true
            rows: panel.engineer.identity
            emptyText: "Identity block not read yet."
        }
        RowsView {
            objectName: "liveValueRows"
            Layout.fillWidth: true
            rows: panel.engineer.liveValues
            emptyText: "Live values not read yet."
        }
        PanelTitle { text: "Write a holding register" }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            TextField {
                objectName: "registerField"
                Layout.fillWidth: true
                placeholderText: "Register"
                Accessible.name: "Register"
                inputMethodHints: Qt.ImhDigitsOnly
                text: panel.engineer.registerText
                onTextEdited: panel.engineer.registerText = text
            }
            TextField {
                objectName: "valueField"
                Layout.fillWidth: true
                placeholderText: "Value"
                Accessible.name: "Value"
                inputMethodHints: Qt.ImhDigitsOnly
                text: panel.engineer.valueText
                onTextEdited: panel.engineer.valueText = text
            }
            AgentButton {
                objectName: "writeRegisterButton"
                highlighted: true
                text: "Write"
                enabled: panel.engineer.canWrite
                onClicked: panel.engineer.writeRegister()
            }
        }
        Label {
            objectName: "writeInputError"
            Layout.fillWidth: true
            visible: text.length > 0
            text: panel.engineer.writeInputError
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: AgentColours.error
            Accessible.name: text
        }
        Label {
            objectName: "writeResult"
            Layout.fillWidth: true
            visible: text.length > 0
            text: panel.engineer.writeResult
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.bold: true
            color: panel.engineer.writeBlocked ? AgentColours.error : AgentColours.primary
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }
        Item { Layout.fillHeight: true }
    }
}
