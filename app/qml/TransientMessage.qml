import QtQuick
import QtQuick.Controls.Material
import Kestrova.Agent

// A short message at the bottom of the window for four seconds.
Popup {
    id: message
    objectName: "transientMessage"

    property alias text: messageText.text

    function show(text: string) {
        message.text = text
        open()
        hideTimer.restart()
    }

    // Centred at the bottom of the window it is made in.
    x: (parent.width - width) / 2
    y: parent.height - height - 24
    closePolicy: Popup.NoAutoClose
    padding: 12
    background: Rectangle { radius: AgentType.fieldRadius; color: AgentColours.inverseSurface }

    Label {
        id: messageText
        objectName: "transientMessageText"
        textFormat: Text.PlainText
        color: AgentColours.textOnInverseSurface
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text
    }
    Timer {
        id: hideTimer
        interval: 4000
        onTriggered: message.close()
    }
}
