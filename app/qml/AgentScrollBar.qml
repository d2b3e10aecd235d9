import QtQuick
import QtQuick.Controls.Material
import Kestrova.Agent

// A slim, light scroll bar whose thumb always shows while there is something to scroll, and which
// takes no room and draws nothing while everything fits. A view that never scrolls sideways takes
// one as its horizontal bar too: the style's own would stay in the screen reader's tree, unnamed.
ScrollBar {
    id: bar

    policy: ScrollBar.AlwaysOn
    Accessible.name: orientation === Qt.Horizontal ? "Horizontal scroll" : "Vertical scroll"
    visible: size < 1.0
    padding: 2

    contentItem: Rectangle {
        implicitWidth: 6
        implicitHeight: 6
        radius: 3
        color: bar.pressed || bar.hovered ? AgentColours.outline : AgentColours.scrollThumb
    }
    background: Item {
        implicitWidth: 10
        implicitHeight: 10
    }
}
