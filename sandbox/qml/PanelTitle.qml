import QtQuick
import QtQuick.Controls.Material
import Kestrova.Agent

// The heading of a console panel.
Label {
    textFormat: Text.PlainText
    font.pixelSize: AgentType.title
    font.bold: true
    color: AgentColours.primary
    Accessible.role: Accessible.Heading
    Accessible.name: text
}
