import QtQuick
import Kestrova.Agent

// The keyboard focus indicator of a control: a ring around it while it has visual focus.
Rectangle {
    required property bool shown
    objectName: "focusRing"
    anchors.fill: parent
    anchors.margins: -3
    radius: AgentType.cardRadius
    color: "transparent"
    border.color: AgentColours.focusRing
    border.width: 2
    visible: shown
}
