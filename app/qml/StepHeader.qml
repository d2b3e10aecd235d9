import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kestrova.Agent

// The top card of a step: its large icon beside the title and what the step does.
Panel {
    id: header

    required property string iconName
    required property string title
    required property string description

    RowLayout {
        width: header.availableWidth
        spacing: AgentType.sectionSpacing

        // Narrow, the text needs the icon's width more than the step needs its icon.
        AgentIcon {
            visible: header.availableWidth >= 400
            Layout.alignment: Qt.AlignTop
            width: AgentType.iconLarge
            height: AgentType.iconLarge
            iconName: header.iconName
            color: AgentColours.primary
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: AgentType.itemSpacing
            Label {
                objectName: "stepTitle"
                Layout.fillWidth: true
                text: header.title
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: AgentType.headlineSmall
                font.weight: AgentType.titleWeight
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            Label {
                Layout.fillWidth: true
                Layout.maximumWidth: AgentType.lineWidth
                text: header.description
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                Accessible.name: text
            }
        }
    }
}
