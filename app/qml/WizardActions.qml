import QtQuick
import QtQuick.Controls.Material

// Back at the start and the step's Continue at the end.
Item {
    id: actions

    property string backName: "backButton"
    property string continueName: "continueButton"
    property alias backEnabled: back.enabled
    property alias continueLabel: forward.text
    property alias continueEnabled: forward.enabled

    signal backClicked()
    signal continueClicked()

    implicitHeight: Math.max(back.implicitHeight, forward.implicitHeight)

    Button {
        id: back
        objectName: actions.backName
        Accessible.name: text
        anchors.left: parent.left
        text: "Back"
        flat: false
        font.capitalization: Font.MixedCase
        onClicked: actions.backClicked()
    }
    Button {
        id: forward
        objectName: actions.continueName
        Accessible.name: text
        anchors.right: parent.right
        highlighted: true
        font.capitalization: Font.MixedCase
        onClicked: actions.continueClicked()
    }
}
