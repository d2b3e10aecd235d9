pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kestrova.Agent

// The finished engineer sessions, newest first: each opens its record, or is saved as a text file.
Dialog {
    id: dialog
    objectName: "pastSessionsDialog"

    required property PastSessionsModel pastSessions
    required property SessionRecordModel sessionRecord

    anchors.centerIn: parent
    readonly property real windowMargin: 24
    contentWidth: Math.max(0, Math.min(720, parent.width - 2 * windowMargin - leftPadding - rightPadding))
    contentHeight: Math.max(0, Math.min(480, parent.height - 2 * windowMargin - topPadding - bottomPadding
                                             - implicitHeaderHeight - implicitFooterHeight - 2 * spacing))
    clip: true
    modal: true
    Component.onCompleted: open()
    focus: true
    padding: 16
    background: CardSurface {}
    Overlay.modal: ModalDim {}

    onOpened: pastSessions.open()
    onClosed: {
        pastSessions.close()
        destroy()
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 8

        RowLayout {
            spacing: 10
            AgentIcon {
                iconName: "past-sessions"
                color: AgentColours.primary
            }
            Label {
                text: "Past sessions"
                textFormat: Text.PlainText
                font.pixelSize: AgentType.titleLarge
                font.weight: AgentType.titleWeight
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
        }
        // The record's file: sessions that are not kept, or lines that were lost. Holds a path.
        ErrorText {
            objectName: "recordNotice"
            Layout.fillWidth: true
            text: dialog.pastSessions.recordNotice
        }
        Label {
            objectName: "saveMessage"
            Layout.fillWidth: true
            visible: text.length > 0
            text: dialog.pastSessions.saveMessage
            // Holds a path and the system's error text.
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }
        Label {
            objectName: "noPastSessionsText"
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: dialog.pastSessions.empty
            text: "No finished sessions yet"
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            Accessible.name: text
        }
        ListView {
            id: list
            objectName: "pastSessionsList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: !dialog.pastSessions.empty
            clip: true
            model: dialog.pastSessions
            activeFocusOnTab: true
            ScrollBar.vertical: AgentScrollBar {}

            delegate: ColumnLayout {
                id: line
                required property int index
                required property var recordId
                required property string date
                required property string engineer
                required property string device
                required property string mode
                required property string writes
                required property string changes
                required property string details
                required property var detailParts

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
                    spacing: 8
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Label {
                            objectName: "pastSessionTitle"
                            Layout.fillWidth: true
                            text: line.engineer + " · " + line.date
                            textFormat: Text.PlainText
                            wrapMode: Text.Wrap
                            font.weight: AgentType.titleWeight
                            Accessible.name: text
                        }
                        // Each part wraps as a whole, so that "Read-only" never breaks at its hyphen.
                        Flow {
                            id: details
                            objectName: "pastSessionDetails"
                            readonly property string text: line.details
                            readonly property int partCount: line.detailParts.length
                            Layout.fillWidth: true
                            spacing: 0
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text

                            Repeater {
                                model: line.detailParts
                                delegate: Label {
                                    required property string modelData
                                    required property int index
                                    width: Math.min(implicitWidth, details.width)
                                    // The separator ends a part, so that no line starts with one.
                                    text: modelData + (index < details.partCount - 1 ? " · " : "")
                                    textFormat: Text.PlainText
                                    wrapMode: Text.Wrap
                                    color: AgentColours.textOnSurfaceVariant
                                    Accessible.ignored: true
                                }
                            }
                        }
                        Label {
                            objectName: "pastSessionChanges"
                            Layout.fillWidth: true
                            visible: text !== ""
                            text: line.changes
                            textFormat: Text.PlainText
                            wrapMode: Text.Wrap
                            font.weight: Font.DemiBold
                            color: AgentColours.primary
                            Accessible.name: "Changes: " + text
                        }
                    }
                    AgentButton {
                        objectName: "pastSessionDetailsButton"
                        text: "Details"
                        flat: true
                        Accessible.description: "Session record of " + line.engineer + ", " + line.date
                        onClicked: dialog.sessionRecord.showPast(line.recordId)
                    }
                    AgentButton {
                        objectName: "pastSessionSaveButton"
                        text: "Save as text"
                        outlined: true
                        Accessible.description: "Session record of " + line.engineer + ", " + line.date
                        onClicked: dialog.pastSessions.saveAsText(line.recordId)
                    }
                }
            }
        }
    }

    footer: DialogFooter {
        AgentButton {
            objectName: "pastSessionsCloseButton"
            text: "Close"
            flat: true
            onClicked: dialog.reject()
        }
    }
}
