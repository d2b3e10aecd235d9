import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kestrova.Agent

// The top card of a step: its large icon beside the title and what the step does.
Panel {
    id: header

    required property string glyph
    required property string title
    required property string description

    RowLayout {
        width: header.availableWidth
        spacing: 16

        Glyph {
            Layout.alignment: Qt.AlignTop
            text: header.glyph
            font.pointSize: AgentType.icon
            color: AgentColours.primary
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 6
            Label {
                objectName: "stepTitle"
                Layout.fillWidth: true
                text: header.title
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pointSize: AgentType.headlineSmall
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            Label {
                Layout.fillWidth: true
                text: header.description
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                Accessible.name: text
            }
        }
    }
}
