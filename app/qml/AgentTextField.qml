import QtQuick
import QtQuick.Controls.Material
import Kestrova.Agent

// A dense text field with an outlined border, thicker and in the primary colour while it has focus.
// A read-only field is drawn as a tinted box with no border, so that it does not look editable,
// and stays out of the Tab order's way unless clicked (its text can still be selected and copied).
TextField {
    id: field

    leftPadding: 12
    rightPadding: 12
    topPadding: 8
    bottomPadding: 8
    color: enabled ? AgentColours.textOnSurface : Material.hintTextColor
    placeholderTextColor: AgentColours.textOnSurfaceVariant
    selectionColor: AgentColours.primary
    selectedTextColor: AgentColours.textOnPrimary
    verticalAlignment: TextInput.AlignVCenter

    background: Rectangle {
        implicitWidth: 160
        implicitHeight: 40
        radius: AgentType.fieldRadius
        color: field.readOnly ? AgentColours.surfaceContainerHighest : AgentColours.card
        border.width: field.readOnly ? 0 : field.activeFocus ? 2 : 1
        border.color: !field.enabled ? AgentColours.cardBorder
                      : field.activeFocus ? AgentColours.primary
                      : AgentColours.outline
    }
}
