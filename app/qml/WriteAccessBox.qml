import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts

// "Grant write access" with what it means. The box shows `checked` and never ticks itself: a
// click asks for the other value through `toggled`, and the state it reads answers.
ColumnLayout {
    id: box

    property bool checked
    property alias checkName: check.objectName
    signal toggled(bool checked)

    spacing: 0

    CheckBox {
        id: check
        text: "Grant write access"
        // The box lines up with the text edge of the lines above it.
        leftPadding: 0
        checkable: false
        checked: box.checked
        Accessible.name: text
        Accessible.checkable: true
        Accessible.checked: box.checked
        onClicked: box.toggled(!box.checked)
        Keys.onReturnPressed: box.toggled(!box.checked)
        Keys.onEnterPressed: box.toggled(!box.checked)
        FocusRing { shown: check.visualFocus }
    }
    Label {
        Layout.fillWidth: true
        Layout.leftMargin: check.indicator ? check.indicator.width + check.leftPadding + check.spacing : 0
        wrapMode: Text.Wrap
        text: "This allows the installer to make changes to your system. Without this they can only read data. You can revoke this at any time."
        textFormat: Text.PlainText
        color: AgentColours.textOnSurfaceVariant
        Accessible.name: text
    }
}
