import QtQuick
import QtQuick.Controls.Material
import Kestrova.Agent

// The label above a field. The field carries the same text as its accessible name, so screen
// readers skip this one.
Label {
    textFormat: Text.PlainText
    font.pixelSize: AgentType.caption
    font.weight: Font.Medium
    color: AgentColours.textOnSurfaceVariant
    Accessible.ignored: true
}
