import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kestrova.Agent

// Where to save a file: the path, ready to edit from the suggested one. Saving answers the path;
// cancelling, or closing the dialog any other way, answers none.
AgentDialog {
    id: dialog
    objectName: "saveFileDialog"

    required property QmlAgentDialogs dialogs
    property int dialogId
    property alias path: pathField.text

    readonly property real chosenWidth: Math.min(560, parent.width - 48)
    width: chosenWidth

    ColumnLayout {
        width: dialog.chosenWidth - dialog.leftPadding - dialog.rightPadding
        spacing: 8
        FieldLabel {
            text: "File"
        }
        AgentTextField {
            id: pathField
            objectName: "saveFilePathField"
            Layout.fillWidth: true
            focus: true
            Accessible.name: "File"
            onAccepted: if (text.length > 0) dialog.accept()
        }
    }

    footer: DialogFooter {
        AgentButton {
            objectName: "saveFileCancelButton"
            text: "Cancel"
            flat: true
            onClicked: dialog.reject()
        }
        AgentButton {
            objectName: "saveFileAcceptButton"
            text: "Save"
            highlighted: true
            enabled: pathField.text.length > 0
            onClicked: dialog.accept()
        }
    }

    onClosed: {
        dialog.dialogs.finishSaveFile(dialogId, dialog.result === Dialog.Accepted ? pathField.text : "")
        destroy()
    }
}
