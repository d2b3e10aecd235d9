import QtQuick
import QtQuick.Controls.Material

// A button with an optional leading symbol, mixed-case text, Enter and Space to press it, and a
// visible focus ring. Filled when `highlighted`, outlined when `outlined`, text-only when `flat`.
Button {
    id: control

    property string glyph
    property bool outlined: false

    Accessible.name: text
    font.capitalization: Font.MixedCase
    // An outlined button is a flat one with a border.
    flat: outlined

    readonly property color foregroundColour: !enabled ? Material.hintTextColor
                                              : highlighted && !flat ? Material.primaryHighlightedTextColor
                                              : outlined || flat ? AgentColours.primary
                                              : Material.foreground

    contentItem: ButtonContent {
        glyph: control.glyph
        text: control.text
        font: control.font
        color: control.foregroundColour
    }

    Rectangle {
        visible: control.outlined
        anchors.fill: parent
        anchors.topMargin: 6
        anchors.bottomMargin: 6
        radius: 4
        color: "transparent"
        border.color: control.enabled ? "#6F7977" : AgentColours.cardBorder
    }
    FocusRing { shown: control.visualFocus }

    Keys.onReturnPressed: control.clicked()
    Keys.onEnterPressed: control.clicked()
}
