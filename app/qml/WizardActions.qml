import QtQuick
import QtQuick.Layouts
import Kestrova.Agent

// Back and the step's Continue: one row from 460 pixels, else a column with Continue first, both
// full width.
GridLayout {
    id: actions

    property string backName: "backButton"
    property string continueName: "continueButton"
    property bool backEnabled: true
    property string continueLabel
    property string continueIcon: "forward"
    property bool continueEnabled: true
    readonly property bool narrow: width < 460

    signal backClicked()
    signal continueClicked()

    // Tab follows the order of the children, not the grid's cells: the button drawn first comes
    // first among the children.
    function orderForTab() {
        if (narrow)
            FocusOrder.placeBefore(forward, back)
        else
            FocusOrder.placeBefore(back, forward)
    }
    onNarrowChanged: orderForTab()
    Component.onCompleted: orderForTab()

    // Side by side the two are equally wide, as wide as the wider of them.
    readonly property real pairedWidth: Math.max(back.implicitWidth, forward.implicitWidth)

    columnSpacing: AgentType.itemSpacing
    rowSpacing: AgentType.itemSpacing

    AgentButton {
        id: back
        objectName: actions.backName
        Layout.row: actions.narrow ? 1 : 0
        Layout.column: 0
        Layout.fillWidth: actions.narrow
        Layout.preferredWidth: actions.pairedWidth
        text: "Back"
        iconName: "back"
        outlined: true
        enabled: actions.backEnabled
        onClicked: actions.backClicked()
    }
    Item {
        Layout.row: 0
        Layout.column: 1
        Layout.fillWidth: true
        visible: !actions.narrow
    }
    AgentButton {
        id: forward
        objectName: actions.continueName
        Layout.row: 0
        Layout.column: actions.narrow ? 0 : 2
        Layout.fillWidth: actions.narrow
        Layout.preferredWidth: actions.pairedWidth
        text: actions.continueLabel
        iconName: actions.continueIcon
        highlighted: true
        enabled: actions.continueEnabled
        onClicked: actions.continueClicked()
    }
}
