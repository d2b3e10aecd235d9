import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Kestrova.Agent

// A modal dialog drawn like the cards: surface colour, thin border, rounded corners; the title in
// the one title style. Opened on the window's content, centred in it, and shown when made.
Dialog {
    id: dialog

    anchors.centerIn: parent
    modal: true
    focus: true
    Component.onCompleted: open()

    background: CardSurface {}
    Overlay.modal: ModalDim {}
    header: Label {
        visible: dialog.title.length > 0
        text: dialog.title
        textFormat: Text.PlainText
        elide: Text.ElideRight
        padding: 24
        bottomPadding: 0
        font.pixelSize: AgentType.titleLarge
        font.weight: AgentType.titleWeight
        color: AgentColours.textOnSurface
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
}
