import QtQuick
import QtQuick.Controls.Material

// A button's optional symbol and its text, centred, the text elided when the button is narrower
// than both. Placed by hand rather than by a layout: every screen has buttons, and the first one
// should not wait for the layout module to load.
Item {
    id: content

    property string glyph
    property string text
    property font font
    property color color

    readonly property real margin: 8
    readonly property real glyphSpace: glyphLabel.visible ? glyphLabel.implicitWidth + margin : 0
    readonly property real startX: Math.max(margin, (width - glyphSpace - textLabel.width) / 2)

    implicitWidth: 2 * margin + glyphSpace + textLabel.implicitWidth
    implicitHeight: Math.max(glyphLabel.implicitHeight, textLabel.implicitHeight)

    // The symbol is decoration: screen readers skip it.
    Label {
        id: glyphLabel
        x: content.startX
        anchors.verticalCenter: parent.verticalCenter
        Accessible.ignored: true
        textFormat: Text.PlainText
        visible: content.glyph.length > 0
        text: content.glyph
        color: content.color
    }
    Label {
        id: textLabel
        x: content.startX + content.glyphSpace
        width: Math.max(0, Math.min(implicitWidth, content.width - 2 * content.margin - content.glyphSpace))
        anchors.verticalCenter: parent.verticalCenter
        text: content.text
        textFormat: Text.PlainText
        font: content.font
        color: content.color
        elide: Text.ElideRight
        Accessible.ignored: true
    }
}
