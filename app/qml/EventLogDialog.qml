pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kestrova.Agent

// The broker client's event log, newest first. Made when opened and live while open; it stops
// following the log when it closes.
Dialog {
    id: dialog
    objectName: "eventLogDialog"

    required property EventLogModel eventLog

    anchors.centerIn: parent
    // The content area is 680 by 420, or as much of that as the window leaves room for; what does
    // not fit is cut off at the dialog's edge, never drawn over the page.
    readonly property real windowMargin: 24
    contentWidth: Math.max(0, Math.min(680, parent.width - 2 * windowMargin - leftPadding - rightPadding))
    contentHeight: Math.max(0, Math.min(420, parent.height - 2 * windowMargin - topPadding - bottomPadding
                                             - implicitHeaderHeight - implicitFooterHeight - 2 * spacing))
    clip: true
    modal: true
    // Made when asked for and shown at once, named for screen readers (the panel draws its own
    // title row).
    Component.onCompleted: {
        contentItem.parent.Accessible.name = "Event log"
        open()
    }
    focus: true
    padding: 16
    background: CardSurface {}
    Overlay.modal: ModalDim {}

    onOpened: eventLog.open()
    onClosed: {
        eventLog.close()
        destroy()
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 8

        RowLayout {
            spacing: 10
            AgentIcon {
                iconName: "event-log"
                color: AgentColours.primary
            }
            Label {
                text: "Event log"
                textFormat: Text.PlainText
                font.pixelSize: AgentType.titleLarge
                font.weight: AgentType.titleWeight
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            Label {
                objectName: "eventLogCopyMessage"
                visible: text.length > 0
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignRight
                elide: Text.ElideRight
                text: dialog.eventLog.copyMessage
                textFormat: Text.PlainText
                color: AgentColours.textOnSurfaceVariant
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
        }

        Label {
            objectName: "noEventsText"
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: dialog.eventLog.empty
            text: "No broker events yet"
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            Accessible.name: text
        }
        ListView {
            id: list
            objectName: "eventLogList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: !dialog.eventLog.empty
            clip: true
            model: dialog.eventLog
            activeFocusOnTab: true
            ScrollBar.vertical: AgentScrollBar {}

            delegate: ColumnLayout {
                id: line
                required property int index
                required property string time
                required property string message

                width: list.width - 16
                spacing: 0

                MenuSeparator {
                    Layout.fillWidth: true
                    visible: line.index > 0
                    padding: 0
                }
                RowLayout {
                    Layout.fillWidth: true
                    Layout.topMargin: 4
                    Layout.bottomMargin: 4
                    spacing: 0
                    Label {
                        Layout.preferredWidth: 76
                        Layout.alignment: Qt.AlignTop
                        text: line.time
                        textFormat: Text.PlainText
                        font.pixelSize: AgentType.caption
                        color: AgentColours.textOnSurfaceVariant
                        Accessible.name: text
                    }
                    Label {
                        objectName: "eventLogMessage"
                        Layout.fillWidth: true
                        text: line.message
                        // Log lines carry broker and engineer texts.
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        Accessible.name: text
                    }
                }
            }
        }
    }

    footer: DialogFooter {
        AgentButton {
            objectName: "eventLogCopyButton"
            text: "Copy all"
            iconName: "copy"
            flat: true
            enabled: !dialog.eventLog.empty
            onClicked: dialog.eventLog.copyAll()
        }
        AgentButton {
            objectName: "eventLogCloseButton"
            text: "Close"
            flat: true
            onClicked: dialog.reject()
        }
    }
}
