import QtQuick
import QtQuick.Controls.Material
import Kestrova.Agent

// One progress pill: a check mark or an empty circle and the step's caption, coloured by its
// state. Only a pill with an action is a button, to the pointer, the keyboard and screen readers.
// The pills are on the first screen, so each is kept to few items: one text for mark and caption,
// and the hover and press shades mixed into the background's colour.
AbstractButton {
    id: pill

    // A WizardSteps.WizardStep, as the pills' model gives it (QML holds enumerations as numbers).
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
    // Where the step stands, which the colours and the mark show.
    Accessible.description: active ? "Current step"
                          : !tappable ? (completed ? "Done, locked" : "Locked")
                          : completed ? "Done" : "Available"
    Accessible.selected: active
    leftPadding: 14
    rightPadding: 16
    topPadding: 8
    bottomPadding: 8

    readonly property color foregroundColour: active ? AgentColours.textOnPrimary : AgentColours.textOnSurface
    readonly property color fillColour: active ? AgentColours.primary
                                      : completed ? AgentColours.primaryContainer
                                      : AgentColours.surfaceContainerHighest
    readonly property real shade: pressed ? 0.16 : hovered ? 0.08 : 0
    // The caption's colour, eased between states; the check mark follows it.
    property color captionColour: foregroundColour
    Behavior on captionColour { ColorAnimation { duration: 200 } }
    readonly property int markSize: 16

    // The mark (a check, or an empty circle) and the caption.
    contentItem: Label {
        leftPadding: pill.markSize + AgentType.itemSpacing
        text: pill.caption
        textFormat: Text.PlainText
        font.weight: Font.Medium
        color: pill.captionColour
        verticalAlignment: Text.AlignVCenter
        Accessible.ignored: true

        AgentIcon {
            anchors.verticalCenter: parent.verticalCenter
            width: pill.markSize
            height: pill.markSize
            // No file is read for the pills that show no check.
            visible: pill.completed
            iconName: pill.completed ? "check" : ""
            color: pill.captionColour
        }
        Rectangle {
            anchors.verticalCenter: parent.verticalCenter
            x: 2
            width: pill.markSize - 4
            height: width
            radius: width / 2
            visible: !pill.completed
            color: "transparent"
            border.width: 1.5
            border.color: parent.color
        }
    }

    background: Rectangle {
        radius: height / 2
        color: Qt.tint(pill.fillColour, Qt.rgba(AgentColours.textOnSurface.r, AgentColours.textOnSurface.g,
                                                AgentColours.textOnSurface.b, pill.shade))
        Behavior on color { ColorAnimation { duration: 150 } }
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
