import QtQuick
import Kestrova.Agent

// The keyboard focus indicator of a control: a ring around it while it has visual focus. The ring
// is made the first time it shows: most controls never get the keyboard focus, and the first
// screen opens sooner without one ring per control.
Loader {
    required property bool shown
    anchors.fill: parent
    anchors.margins: -3
    active: shown
    sourceComponent: Rectangle {
        objectName: "focusRing"
        radius: AgentType.cardRadius
        color: "transparent"
        border.color: AgentColours.focusRing
        border.width: 2
    }
}
