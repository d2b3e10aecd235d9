import QtQuick
import QtQuick.Controls.Material

// A question: the text button answers no, the filled button yes; closing it otherwise answers no.
Dialog {
    id: dialog
    objectName: "confirmDialog"

    required property QtObject dialogs
    property int dialogId
    property alias text: content.text
    property string cancelLabel
    property string acceptLabel

    // Opened on the window's content, centred in it.
    anchors.centerIn: parent
    width: Math.min(480, parent.width - 48)
    modal: true

    Label {
        id: content
        objectName: "confirmText"
        Accessible.name: text
        width: parent.width
        wrapMode: Text.Wrap
        // The text may come from the broker: markup in it must neither format nor load anything.
        textFormat: Text.PlainText
    }

    footer: DialogButtonBox {
        Button {
            objectName: "confirmCancelButton"
            text: dialog.cancelLabel
            Accessible.name: text
            flat: true
            font.capitalization: Font.MixedCase
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
        Button {
            objectName: "confirmAcceptButton"
            text: dialog.acceptLabel
            Accessible.name: text
            highlighted: true
            font.capitalization: Font.MixedCase
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
        }
    }

    onClosed: {
        dialogs.finish(dialogId, result === Dialog.Accepted)
        destroy()
    }
}
