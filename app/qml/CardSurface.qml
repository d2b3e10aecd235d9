import QtQuick
import Kestrova.Agent

// The surface of every card and dialog: a thin border and rounded corners.
Rectangle {
    color: AgentColours.card
    border.color: AgentColours.cardBorder
    border.width: 1
    radius: AgentType.cardRadius
}
