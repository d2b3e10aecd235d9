import QtQuick
import QtQuick.Controls.Material

// A flat card with a thin border and rounded corners around its content.
Pane {
    padding: 20
    Material.elevation: 0

    background: Rectangle {
        color: AgentColours.card
        border.color: AgentColours.cardBorder
        border.width: 1
        radius: 8
    }
}
