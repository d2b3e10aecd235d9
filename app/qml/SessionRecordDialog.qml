pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kestrova.Agent

// One session's record: who and which device, the summary, the registers read and its timeline,
// newest first: what the customer agreed to, the tunnels and every write, the changes the device
// took standing out. Made when opened and live while open, like the event log.
Dialog {
    id: dialog
    objectName: "sessionRecordDialog"

    required property SessionRecordModel sessionRecord

    anchors.centerIn: parent
    // As large as the window leaves room for, up to 720 by 480; what does not fit is cut off at
    // the dialog's edge, never drawn over the page.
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

    onOpened: sessionRecord.open()
    onClosed: {
        sessionRecord.close()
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
                text: "Session record"
                textFormat: Text.PlainText
                font.pixelSize: AgentType.titleLarge
                font.weight: AgentType.titleWeight
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
        }
        Label {
            objectName: "recordHeading"
            Layout.fillWidth: true
            text: dialog.sessionRecord.heading
            // The engineer's label comes from the broker.
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.weight: AgentType.titleWeight
            Accessible.name: text
        }
        Label {
            objectName: "recordSessionLine"
            Layout.fillWidth: true
            text: dialog.sessionRecord.sessionLine
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: AgentColours.textOnSurfaceVariant
            Accessible.name: text
        }
        Label {
            objectName: "recordSummary"
            Layout.fillWidth: true
            text: dialog.sessionRecord.summary
            textFormat: Text.PlainText
            Accessible.name: text
        }
        Repeater {
            model: dialog.sessionRecord.readLines
            delegate: Label {
                required property string modelData
                objectName: "recordReadLine"
                Layout.fillWidth: true
                text: modelData
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                Accessible.name: text
            }
        }
        MenuSeparator {
            Layout.fillWidth: true
            padding: 0
        }
        Label {
            objectName: "noWritesText"
            Layout.fillWidth: true
            visible: dialog.sessionRecord.empty
            text: "No writes"
            textFormat: Text.PlainText
            color: AgentColours.textOnSurfaceVariant
            Accessible.name: text
        }
        ListView {
            id: list
            objectName: "recordWriteList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: dialog.sessionRecord
            activeFocusOnTab: true
            ScrollBar.vertical: AgentScrollBar {}

            delegate: ColumnLayout {
                id: line
                required property int index
                required property string time
                required property string target
                required property string outcome
                required property bool blocked
                required property bool accepted
                required property bool event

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
                    Label {
                        Layout.preferredWidth: 68
                        Layout.alignment: Qt.AlignTop
                        text: line.time
                        textFormat: Text.PlainText
                        font.pixelSize: AgentType.caption
                        color: AgentColours.textOnSurfaceVariant
                        Accessible.name: text
                    }
                    Label {
                        objectName: line.event ? "recordEventText" : "recordWriteTarget"
                        Layout.fillWidth: true
                        text: line.target
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        // A change the device took stands out; the consent and tunnel events
                        // frame the writes.
                        font.weight: line.accepted ? Font.DemiBold : Font.Normal
                        color: line.accepted ? AgentColours.primary
                                             : line.event ? AgentColours.textOnSurfaceVariant : AgentColours.textOnSurface
                        Accessible.name: text
                    }
                    Label {
                        objectName: "recordWriteOutcome"
                        visible: !line.event
                        // Room for "rejected by the device (exception 02)" on one line.
                        Layout.preferredWidth: Math.min(implicitWidth, 280)
                        Layout.alignment: Qt.AlignTop
                        text: line.outcome
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        color: line.blocked ? AgentColours.error
                                            : line.accepted ? AgentColours.primary : AgentColours.textOnSurface
                        font.weight: line.accepted ? Font.DemiBold : Font.Normal
                        Accessible.name: text
                    }
                }
            }
        }
    }

    footer: DialogFooter {
        AgentButton {
            objectName: "sessionRecordCloseButton"
            text: "Close"
            flat: true
            onClicked: dialog.reject()
        }
    }
}
