import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kestrova.Agent

// "Grant write access" with what it means. The box shows `checked` and never ticks itself: a
// click asks for the other value through `toggled`, and the state it reads answers. It stays
// checkable all the same (its next state is the one it shows): only a checkable box reaches a
// screen reader as a check box, read with its state. `accented` sets it apart with the warning
// colour: what it grants changes the customer's system.
Pane {
    id: box

    property bool checked
    property bool accented: false
    property alias checkName: check.objectName
    signal toggled(bool checked)

    readonly property string description: "This allows the installer to make changes to your system. Without this they can only read data. You can revoke this at any time."

    padding: accented ? 12 : 0
    leftPadding: accented ? 16 : 0
    Material.elevation: 0
    background: Rectangle {
        visible: box.accented
        radius: AgentType.cardRadius
        color: Qt.rgba(AgentColours.warning.r, AgentColours.warning.g, AgentColours.warning.b, 0.08)
        border.color: Qt.rgba(AgentColours.warning.r, AgentColours.warning.g, AgentColours.warning.b, 0.5)
        border.width: 1
        // The accent bar along the leading edge.
        Rectangle {
            width: 4
            height: parent.height
            radius: 2
            color: AgentColours.warning
        }
    }

    ColumnLayout {
        width: parent.width
        spacing: 0

        CheckBox {
            id: check
            text: "Grant write access"
            // The box lines up with the text edge of the lines above it.
            leftPadding: 0
            checked: box.checked
            nextCheckState: () => check.checkState
            font.weight: box.accented ? Font.Medium : Font.Normal
            Accessible.name: text
            Accessible.description: box.description
            Accessible.checkable: true
            Accessible.checked: box.checked
            onClicked: box.toggled(!box.checked)
            Accessible.onToggleAction: box.toggled(!box.checked)
            Keys.onReturnPressed: box.toggled(!box.checked)
            Keys.onEnterPressed: box.toggled(!box.checked)
            FocusRing { shown: check.visualFocus }
        }
        Label {
            Layout.fillWidth: true
            Layout.leftMargin: check.indicator ? check.indicator.width + check.leftPadding + check.spacing : 0
            wrapMode: Text.Wrap
            text: box.description
            textFormat: Text.PlainText
            color: AgentColours.textOnSurfaceVariant
            // The box's description says it already.
            Accessible.ignored: true
        }
    }
}
