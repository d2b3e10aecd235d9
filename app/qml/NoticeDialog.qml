import QtQuick
import QtQuick.Controls.Material

// A notice with one "OK" button. However it closes, the page's state hears of it.
Dialog {
    id: dialog
    objectName: "noticeDialog"

    required property QtObject dialogs
    property int dialogId
    property alias text: content.text

    // Opened on the window's content, centred in it.
    anchors.centerIn: parent
    width: Math.min(480, parent.width - 48)
    modal: true

    Label {
        id: content
        objectName: "noticeText"
        Accessible.name: text
        width: parent.width
        wrapMode: Text.Wrap
        // The text may come from the broker: markup in it must neither format nor load anything.
        textFormat: Text.PlainText
    }

    footer: DialogButtonBox {
        Button {
            objectName: "noticeOkButton"
            text: "OK"
            Accessible.name: text
            flat: true
            font.capitalization: Font.MixedCase
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
        }
    }

    onClosed: {
        dialogs.finish(dialogId, true)
        destroy()
    }
}
