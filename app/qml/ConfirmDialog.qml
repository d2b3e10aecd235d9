import QtQuick
import QtQuick.Controls.Material
import Kestrova.Agent

// A question: the text button answers no, the filled button yes; closing it otherwise answers no.
AgentDialog {
    id: dialog
    objectName: "confirmDialog"

    required property QmlAgentDialogs dialogs
    property int dialogId
    property alias text: content.text
    property string cancelLabel
    property string acceptLabel
    // An icon before the accept label, such as the mark of a download that leads out of the app.
    property string acceptIcon
    // Yes ends or takes away something (such as the connection): its button is in the error colour.
    property bool destructive: false

    // The text wraps at the width chosen here, not at the dialog's live width: the popup's
    // positioning adjusts that width while the dialog's height (which follows the text) settles.
    readonly property real chosenWidth: Math.min(480, parent.width - 48)
    width: chosenWidth

    Label {
        id: content
        objectName: "confirmText"
        Accessible.name: text
        width: dialog.chosenWidth - dialog.leftPadding - dialog.rightPadding
        wrapMode: Text.Wrap
        // The text may come from the broker: markup in it must neither format nor load anything.
        textFormat: Text.PlainText
    }

    footer: DialogFooter {
        AgentButton {
            objectName: "confirmCancelButton"
            text: dialog.cancelLabel
            flat: true
            onClicked: dialog.reject()
        }
        AgentButton {
            objectName: "confirmAcceptButton"
            text: dialog.acceptLabel
            iconName: dialog.acceptIcon
            highlighted: true
            destructive: dialog.destructive
            onClicked: dialog.accept()
        }
    }

    onClosed: {
        dialog.dialogs.finish(dialogId, dialog.result === Dialog.Accepted)
        destroy()
    }
}
