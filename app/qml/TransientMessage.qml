import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kestrova.Agent

// A short message at the bottom of the window for four seconds. One with an action (such as
// copying a link the desktop could not open) stays until the customer acts on it or closes it.
Popup {
    id: message
    objectName: "transientMessage"

    property alias text: messageText.text
    property string actionLabel
    // The action's button was pressed.
    signal actionTriggered()

    function show(text: string, actionLabel: string) {
        message.text = text
        message.actionLabel = actionLabel
        open()
        if (actionLabel.length > 0)
            hideTimer.stop()
        else
            hideTimer.restart()
    }

    // Centred at the bottom of the window it is made in, never wider than the window.
    x: (parent.width - width) / 2
    y: parent.height - height - 24
    width: Math.min(implicitWidth, parent.width - 48)
    closePolicy: Popup.NoAutoClose
    padding: 12
    background: Rectangle { radius: AgentType.fieldRadius; color: AgentColours.inverseSurface }

    // A text button in the colour that reads on the message's dark surface.
    component MessageAction: Button {
        id: action
        flat: true
        font.capitalization: Font.MixedCase
        font.weight: Font.Medium
        Accessible.name: text
        contentItem: Label {
            text: action.text
            font: action.font
            color: AgentColours.inversePrimary
        }
        FocusRing { shown: action.visualFocus }
        Keys.onReturnPressed: action.clicked()
        Keys.onEnterPressed: action.clicked()
    }

    RowLayout {
        spacing: 12
        Label {
            id: messageText
            objectName: "transientMessageText"
            Layout.fillWidth: true
            Layout.maximumWidth: message.parent ? message.parent.width - 48 - 2 * message.padding
                                                  - (actionRow.visible ? actionRow.implicitWidth + 12 : 0) : 480
            // Holds a URL from the update manifest.
            textFormat: Text.PlainText
            wrapMode: Text.WrapAnywhere
            color: AgentColours.textOnInverseSurface
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }
        RowLayout {
            id: actionRow
            visible: message.actionLabel.length > 0
            spacing: 4
            MessageAction {
                objectName: "transientActionButton"
                text: message.actionLabel
                onClicked: message.actionTriggered()
            }
            MessageAction {
                objectName: "transientCloseButton"
                text: "Close"
                onClicked: message.close()
            }
        }
    }
    Timer {
        id: hideTimer
        interval: 4000
        onTriggered: message.close()
    }
}
