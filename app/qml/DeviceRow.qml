import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kestrova.Agent

// One inverter found: a battery symbol, its name, serial and firmware, and its address. The texts
// come from the device and are shown as plain text.
ColumnLayout {
    id: row

    required property int index
    required property string title
    required property string endpoint

    objectName: "deviceRow" + index
    spacing: 0

    MenuSeparator {
        Layout.fillWidth: true
        visible: row.index > 0
        padding: 0
    }
    RowLayout {
        Layout.fillWidth: true
        Layout.topMargin: 6
        Layout.bottomMargin: 6
        spacing: AgentType.sectionSpacing
        AgentIcon {
            Layout.alignment: Qt.AlignTop
            Layout.topMargin: 2
            width: 24
            height: 24
            iconName: "battery"
            color: AgentColours.primary
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label {
                objectName: "deviceTitle"
                Layout.fillWidth: true
                text: row.title
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: AgentType.title
                font.weight: AgentType.titleWeight
                Accessible.name: text
            }
            Label {
                objectName: "deviceEndpoint"
                Layout.fillWidth: true
                text: row.endpoint
                textFormat: Text.PlainText
                color: AgentColours.textOnSurfaceVariant
                Accessible.name: text
            }
        }
    }
}
