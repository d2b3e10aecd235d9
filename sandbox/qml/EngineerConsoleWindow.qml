import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kestrova.Agent
import Kestrova.Sandbox

// The engineer's window of the sandbox: the session on the left, the tunnel and the inverter's
// registers on the right, the broker's log underneath.
ApplicationWindow {
    id: window
    objectName: "engineerConsoleWindow"

    required property EngineerConsole engineer

    title: "Kestrova engineer console (sandbox)"
    width: 1100
    height: 860
    minimumWidth: 720
    minimumHeight: 560
    visible: true

    Material.theme: Material.Light
    Material.primary: AgentColours.primary
    Material.accent: AgentColours.primary
    Material.background: AgentColours.pageBackground

    header: ToolBar {
        Material.background: AgentColours.primary
        Material.foreground: AgentColours.textOnPrimary
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            Label {
                text: "Engineer console"
                textFormat: Text.PlainText
                font.pixelSize: AgentType.title
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            Label {
                objectName: "agentText"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignRight
                text: window.engineer.agentText
                textFormat: Text.PlainText
                elide: Text.ElideRight
                Accessible.name: text
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 16

        // The panels show all they hold; the log gives up height for them.
        RowLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumHeight: implicitHeight
            spacing: 16

            SessionPanel {
                Layout.fillHeight: true
                Layout.preferredWidth: 1
                Layout.fillWidth: true
                engineer: window.engineer
            }
            TunnelPanel {
                Layout.fillHeight: true
                Layout.preferredWidth: 1
                Layout.fillWidth: true
                engineer: window.engineer
            }
        }
        BrokerLogPanel {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumHeight: 120
            Layout.preferredHeight: 220
            log: window.engineer.brokerLog
        }
    }
}
