pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kestrova.Agent
import Kestrova.Sandbox

// Label and value rows read from the inverter, or a line saying that nothing was read yet.
ColumnLayout {
    id: view

    required property ConsoleRowModel rows
    required property string emptyText

    spacing: 2

    Label {
        visible: repeater.count === 0
        text: view.emptyText
        textFormat: Text.PlainText
        color: AgentColours.textOnSurfaceVariant
        Accessible.name: text
    }
    Repeater {
        id: repeater
        model: view.rows
        delegate: RowLayout {
            id: row
            required property string label
            required property string value

            Layout.fillWidth: true
            spacing: 12
            Label {
                Layout.preferredWidth: 140
                text: row.label
                textFormat: Text.PlainText
                color: AgentColours.textOnSurfaceVariant
                Accessible.ignored: true
            }
            Label {
                Layout.fillWidth: true
                text: row.value
                textFormat: Text.PlainText
                elide: Text.ElideRight
                Accessible.name: row.label + ": " + row.value
            }
        }
    }
}
