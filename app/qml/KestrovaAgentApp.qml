pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls.Material
import Kestrova.Agent

// The app root: one window with the agent's only page, its dialogs and its transient messages.
ApplicationWindow {
    id: window
    objectName: "kestrovaAgentApp"

    required property AgentHomePageState homeState
    required property QmlAgentDialogs dialogs

    title: "Kestrova Agent"
    width: 1100
    height: 800
    minimumWidth: 360
    minimumHeight: 480
    visible: true

    // Light, or dark while the desktop prefers it.
    Material.theme: AgentColours.dark ? Material.Dark : Material.Light
    Material.primary: AgentColours.primary
    Material.accent: AgentColours.primary
    Material.background: AgentColours.pageBackground
    // Body text for every control; the other sizes of the scale are set where they are used.
    font.pixelSize: AgentType.body

    AgentHomePage {
        anchors.fill: parent
        homeState: window.homeState
        onEventLogRequested: window.openDialog("EventLogDialog.qml", { eventLog: window.homeState.eventLog })
        onPastSessionsRequested: window.openDialog("PastSessionsDialog.qml", {
            pastSessions: window.homeState.pastSessions, sessionRecord: window.homeState.sessionRecord
        })
    }

    Connections {
        target: window.dialogs
        function onNoticeRequested(dialogId: int, title: string, text: string) {
            window.openDialog("NoticeDialog.qml", {
                dialogs: window.dialogs, dialogId: dialogId, title: title, text: text
            })
        }
        function onConfirmRequested(dialogId: int, title: string, text: string, cancelLabel: string,
                                    acceptLabel: string) {
            window.openDialog("ConfirmDialog.qml", {
                dialogs: window.dialogs, dialogId: dialogId, title: title, text: text,
                cancelLabel: cancelLabel, acceptLabel: acceptLabel, destructive: true
            })
        }
        function onSaveFileRequested(dialogId: int, title: string, suggestedPath: string) {
            window.openDialog("SaveFileDialog.qml", {
                dialogs: window.dialogs, dialogId: dialogId, title: title, path: suggestedPath
            })
        }
        function onDownloadOfferRequested(dialogId: int, title: string, text: string, laterLabel: string,
                                          downloadLabel: string) {
            window.openDialog("ConfirmDialog.qml", {
                objectName: "updateDialog", dialogs: window.dialogs, dialogId: dialogId, title: title, text: text,
                cancelLabel: laterLabel, acceptLabel: downloadLabel, acceptIcon: "open-external"
            })
        }
    }

    Connections {
        target: window.homeState.remoteAccess
        function onTransientMessage(text: string) {
            window.showTransientMessage(text)
        }
    }
    Connections {
        target: window.homeState
        function onSessionRecordRequested() {
            window.openDialog("SessionRecordDialog.qml", { sessionRecord: window.homeState.sessionRecord })
        }
    }
    Connections {
        target: window.homeState.updatePrompt
        function onTransientMessage(text: string) {
            window.showTransientMessage(text)
        }
        function onLinkNotOpened(text: string) {
            window.showTransientMessage(text, "Copy link")
        }
    }

    // A short message at the bottom of the window for four seconds. Like the dialogs, its file is
    // read and the message made when the first one shows: most sessions never need it.
    property var transientMessage: null

    // The one message with an action is the download the desktop could not open: its link is copied.
    function showTransientMessage(message: string, actionLabel: string) {
        if (!transientMessage) {
            transientMessage = window.openDialog("TransientMessage.qml", {})
            if (transientMessage)
                transientMessage.actionTriggered.connect(() => window.homeState.updatePrompt.copyUnopenedLink())
        }
        if (transientMessage)
            transientMessage.show(message, actionLabel ?? "")
    }

    // The dialogs are compiled the first time one is asked for, not while the window opens: the
    // customer sees the window sooner.
    function openDialog(fileName: string, properties: var): var {
        const component = Qt.createComponent(fileName)
        if (component.status !== Component.Ready) {
            console.warn(component.errorString())
            return null
        }
        return component.createObject(window.contentItem, properties)
    }
}
