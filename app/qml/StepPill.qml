import QtQuick
import QtQuick.Controls.Material

// One progress pill: a check mark or an empty circle and the step's caption, coloured by its
// state. Only a pill with an action is a button, to the pointer, the keyboard and screen readers.
AbstractButton {
    id: pill

    required property int step
    required property string pillName
    required property string caption
    required property bool completed
    required property bool active
    required property bool tappable

    signal chosen(int step)

    objectName: pillName
    text: caption
    enabled: tappable
    focusPolicy: tappable ? Qt.StrongFocus : Qt.NoFocus
    hoverEnabled: tappable
    Accessible.role: tappable ? Accessible.Button : Accessible.StaticText
    Accessible.name: caption
    leftPadding: 14
    rightPadding: 16
    topPadding: 8
    bottomPadding: 8

    readonly property color foregroundColour: active ? AgentColours.textOnPrimary : AgentColours.textOnSurface

    contentItem: Row {
        spacing: 8
        Glyph {
            text: pill.completed ? "\u2713" : "\u25CB"
            color: pill.foregroundColour
            Behavior on color { ColorAnimation { duration: 200 } }
        }
        Label {
            text: pill.caption
            textFormat: Text.PlainText
            font.weight: Font.Medium
            color: pill.foregroundColour
            Accessible.ignored: true
            Behavior on color { ColorAnimation { duration: 200 } }
        }
    }

    background: Rectangle {
        radius: height / 2
        color: pill.active ? AgentColours.primary
             : pill.completed ? AgentColours.primaryContainer
             : AgentColours.surfaceContainerHighest
        Behavior on color { ColorAnimation { duration: 200 } }

        // Hover and press shade the pill (in place of the style's private ripple).
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: AgentColours.textOnSurface
            opacity: pill.pressed ? 0.16 : pill.hovered ? 0.08 : 0
            Behavior on opacity { NumberAnimation { duration: 120 } }
        }
        FocusRing { shown: pill.visualFocus }
    }

    HoverHandler {
        enabled: pill.tappable
        cursorShape: Qt.PointingHandCursor
    }

    onClicked: chosen(step)
    Keys.onReturnPressed: if (tappable) chosen(step)
    Keys.onEnterPressed: if (tappable) chosen(step)
}
