import QtQuick
import QtQuick.Controls.Material
import QtQuick.Controls.Material.impl

// One pill per wizard step; a pill that can be chosen takes the wizard back (or forward) to it.
Panel {
    id: progress
    objectName: "wizardProgress"

    required property QtObject homeState

    AgentColours { id: colours }

    Flow {
        width: progress.availableWidth
        spacing: 8

        Repeater {
            model: progress.homeState.progressPills

            AbstractButton {
                id: pill
                required property var modelData

                objectName: modelData.objectName
                Accessible.role: Accessible.Button
                Accessible.name: modelData.caption
                enabled: modelData.tappable
                leftPadding: 14
                rightPadding: 16
                topPadding: 8
                bottomPadding: 8

                contentItem: Row {
                    spacing: 8
                    Label {
                        text: pill.modelData.mark
                        color: colours.pillForeground[pill.modelData.tone]
                        Behavior on color { ColorAnimation { duration: 150 } }
                    }
                    Label {
                        text: pill.modelData.caption
                        font.weight: Font.Medium
                        color: colours.pillForeground[pill.modelData.tone]
                        Behavior on color { ColorAnimation { duration: 150 } }
                    }
                }

                background: Rectangle {
                    radius: height / 2
                    color: colours.pillBackground[pill.modelData.tone]
                    Behavior on color { ColorAnimation { duration: 150 } }
                    Ripple {
                        anchors.fill: parent
                        clipRadius: parent.radius
                        pressed: pill.pressed
                        active: pill.down || pill.hovered
                        color: Material.rippleColor
                    }
                }

                HoverHandler {
                    enabled: pill.enabled
                    cursorShape: Qt.PointingHandCursor
                }

                onClicked: progress.homeState.chooseStep(modelData.step)
            }
        }
    }
}
