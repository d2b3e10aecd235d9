import QtQuick

// A small padlock: the broker URL cannot be changed. Decoration only.
Item {
    implicitWidth: 14
    implicitHeight: 18
    Accessible.ignored: true

    Rectangle {
        x: 2.5
        width: 9
        height: 10
        radius: 4.5
        color: "transparent"
        border.color: AgentColours.textOnSurfaceVariant
        border.width: 2
    }
    Rectangle {
        y: 7
        width: 14
        height: 11
        radius: 2
        color: AgentColours.textOnSurfaceVariant
    }
}
