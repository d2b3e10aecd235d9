import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kestrova.Agent

// Connected or connecting, no access code yet.
ColumnLayout {
    id: view
    objectName: "authenticatingView"

    required property StepMoves moves

    spacing: AgentType.sectionSpacing
    // Opens on its one control: no access has been given yet.
    Component.onCompleted: cancelButton.forceActiveFocus()
    // A short wait; the view goes when it ends, and a hidden spinner would still draw frames.
    BusyIndicator {
        Layout.alignment: Qt.AlignHCenter
        running: visible
        Accessible.ignored: true
    }
    Label {
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: "Authenticating with the portal"
        textFormat: Text.PlainText
        font.pixelSize: AgentType.titleLarge
        font.weight: AgentType.titleWeight
        Accessible.name: text
    }
    Label {
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: "Leave this window open while the access code is issued."
        textFormat: Text.PlainText
        Accessible.name: text
    }
    AgentButton {
        id: cancelButton
        objectName: "cancelAuthenticationButton"
        Layout.alignment: Qt.AlignHCenter
        text: "Cancel"
        iconName: "cancel"
        outlined: true
        onClicked: view.moves.cancel()
    }
}
