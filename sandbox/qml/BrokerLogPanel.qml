pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kestrova.Agent
import Kestrova.Sandbox

// Every message the broker sent or received, newest first.
Panel {
    id: panel
    objectName: "brokerLogPanel"

    required property ConsoleRowModel log

    padding: 12

    ColumnLayout {
        anchors.fill: parent
        spacing: 4

        PanelTitle { text: "Broker log" }
        ListView {
            id: list
            objectName: "brokerLogList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: panel.log
            activeFocusOnTab: true
            Accessible.name: "Broker log"
            // Its thumb shows while there is more: an idle bar that fades out hides that lines are cut.
            ScrollBar.vertical: AgentScrollBar {}

            delegate: RowLayout {
                id: line
                required property string label
                required property string value

                width: list.width - 16
                spacing: 12
                Label {
                    text: line.label
                    textFormat: Text.PlainText
                    font.family: "monospace"
                    color: AgentColours.textOnSurfaceVariant
                    Accessible.ignored: true
                }
                Label {
                    objectName: "brokerLogLine"
                    Layout.fillWidth: true
                    text: line.value
                    textFormat: Text.PlainText
                    font.family: "monospace"
                    elide: Text.ElideRight
                    Accessible.name: line.label + " " + line.value
                }
            }
        }
    }
}
