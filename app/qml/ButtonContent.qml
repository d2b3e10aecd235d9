import QtQuick
import QtQuick.Controls.Material
import Kestrova.Agent

// A button's optional icon and its text, centred, the text elided when the button is narrower
// than both. Placed by hand rather than by a layout: every screen has buttons, and the first one
// should not wait for the layout module to load.
Item {
    id: content

    property string iconName
    property string text
    property font font
    property color color
    // Zero for a button whose text lines up with the text above and below it.
    property real margin: 8

    readonly property real iconGap: 8
    readonly property real iconSpace: icon.visible ? icon.width + iconGap : 0
    readonly property real startX: Math.max(margin, (width - iconSpace - textLabel.width) / 2)

    implicitWidth: 2 * margin + iconSpace + textLabel.implicitWidth
    implicitHeight: Math.max(icon.height, textLabel.implicitHeight)

    AgentIcon {
        id: icon
        x: content.startX
        anchors.verticalCenter: parent.verticalCenter
        visible: content.iconName.length > 0
        iconName: content.iconName
        color: content.color
    }
    Label {
        id: textLabel
        x: content.startX + content.iconSpace
        width: Math.max(0, Math.min(implicitWidth, content.width - 2 * content.margin - content.iconSpace))
        anchors.verticalCenter: parent.verticalCenter
        text: content.text
        textFormat: Text.PlainText
        font: content.font
        color: content.color
        elide: Text.ElideRight
        Accessible.ignored: true
    }
}
