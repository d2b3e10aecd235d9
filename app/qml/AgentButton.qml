import QtQuick
import QtQuick.Controls.Material
import Kestrova.Agent

// A button with an optional leading icon, mixed-case text, Enter and Space to press it, and a
// visible focus ring. Filled when `highlighted`, outlined when `outlined`, text-only when `flat`;
// `destructive` draws it in the error colour, for actions that end or take something away.
Button {
    id: control

    property string iconName
    property bool outlined: false
    property bool destructive: false
    // A text-only button whose text lines up with the text edge of the content around it.
    property bool alignedToText: false

    Accessible.name: text
    font.capitalization: Font.MixedCase
    font.pixelSize: AgentType.body
    font.weight: Font.Medium
    // An outlined button is a flat one with a border.
    flat: outlined || alignedToText
    Material.accent: destructive ? AgentColours.error : AgentColours.primary
    leftPadding: alignedToText ? 0 : 8
    rightPadding: leftPadding

    readonly property color accentColour: destructive ? AgentColours.error : AgentColours.primary
    readonly property color foregroundColour: !enabled ? Material.hintTextColor
                                              : highlighted && !flat ? (destructive ? AgentColours.textOnError : AgentColours.textOnPrimary)
                                              : outlined || flat ? accentColour
                                              : AgentColours.textOnSurface

    contentItem: ButtonContent {
        iconName: control.iconName
        text: control.text
        font: control.font
        color: control.foregroundColour
        margin: control.alignedToText ? 0 : 8
    }

    Rectangle {
        visible: control.outlined
        anchors.fill: parent
        anchors.leftMargin: control.leftInset
        anchors.rightMargin: control.rightInset
        anchors.topMargin: control.topInset
        anchors.bottomMargin: control.bottomInset
        radius: AgentType.fieldRadius
        color: "transparent"
        border.color: control.enabled ? (control.destructive ? AgentColours.error : AgentColours.outline) : AgentColours.cardBorder
    }
    FocusRing { shown: control.visualFocus }

    Keys.onReturnPressed: control.clicked()
    Keys.onEnterPressed: control.clicked()
}
