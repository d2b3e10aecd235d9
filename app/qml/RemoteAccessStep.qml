import QtQuick
import QtQuick.Controls.Material

// The remote-access step's frame; its connection views take their place in the middle.
Panel {
    id: step
    objectName: "remoteAccessStep"

    required property QtObject homeState

    Column {
        width: step.availableWidth
        spacing: 16

        Label {
            objectName: "remoteAccessTitle"
            Accessible.name: text
            width: parent.width
            wrapMode: Text.Wrap
            font.pixelSize: 22
            text: "Remote access"
        }
        Button {
            objectName: "cancelAccessButton"
            Accessible.name: text
            text: "Cancel"
            font.capitalization: Font.MixedCase
            onClicked: step.homeState.cancelAccess()
        }
    }
}
