import QtQuick
import QtQuick.Controls.Material

// The app root: one window with the agent's only page, and the dialogs the page's state opens.
ApplicationWindow {
    id: window
    objectName: "kestrovaAgentApp"

    required property QtObject homeState
    required property QtObject dialogs

    title: "Kestrova Agent"
    width: 1100
    height: 800
    visible: true
    locale: Qt.locale("en_US")

    Material.theme: Material.Light
    Material.primary: colours.primary
    Material.accent: colours.primary
    Material.background: colours.pageBackground

    AgentColours { id: colours }

    AgentHomePage {
        anchors.fill: parent
        homeState: window.homeState
    }

    Connections {
        target: window.dialogs
        function onNoticeRequested(dialogId, title, text) {
            noticeDialog.createObject(window.contentItem, { dialogId: dialogId, title: title, text: text }).open()
        }
        function onConfirmRequested(dialogId, title, text, cancelLabel, acceptLabel) {
            confirmDialog.createObject(window.contentItem, {
                dialogId: dialogId, title: title, text: text, cancelLabel: cancelLabel, acceptLabel: acceptLabel
            }).open()
        }
    }

    Component {
        id: noticeDialog
        NoticeDialog { dialogs: window.dialogs }
    }

    Component {
        id: confirmDialog
        ConfirmDialog { dialogs: window.dialogs }
    }
}
