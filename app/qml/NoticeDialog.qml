import QtQuick
import QtQuick.Controls.Material
import Kestrova.Agent

// A notice with one "OK" button. However it closes, the page's state hears of it.
AgentDialog {
    id: dialog
    objectName: "noticeDialog"

    required property QmlAgentDialogs dialogs
    property int dialogId
    property alias text: content.text

    // The text wraps at the width chosen here, not at the dialog's live width: the popup's
    // positioning adjusts that width while the dialog's height (which follows the text) settles.
    readonly property real chosenWidth: Math.min(480, parent.width - 48)
    width: chosenWidth

    Label {
        id: content
        objectName: "noticeText"
        Accessible.name: text
        width: dialog.chosenWidth - dialog.leftPadding - dialog.rightPadding
        wrapMode: Text.Wrap
        // The text may come from the broker: markup in it must neither format nor load anything.
        textFormat: Text.PlainText
    }

    footer: DialogFooter {
        AgentButton {
            objectName: "noticeOkButton"
            text: "OK"
            flat: true
            onClicked: dialog.accept()
        }
    }

    onClosed: {
        dialog.dialogs.finish(dialogId, true)
        destroy()
    }
}
