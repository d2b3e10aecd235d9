import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kestrova.Agent

// The running session: a banner that it is live, who, since when, write access, the tunnel and
// its traffic, and what the engineer has done.
ColumnLayout {
    id: view
    objectName: "activeSessionView"

    required property RemoteAccessState access
    required property SessionRecordModel sessionRecord
    readonly property bool writeAccess: view.access.sessionWriteAccess

    // Opens on the engineer's name, its heading: never on what widens or ends the session.
    Component.onCompleted: engineerLabel.forceActiveFocus()

    // One counter: its caption over its figure.
    component CounterFigure: ColumnLayout {
        id: counter
        required property string caption
        required property string figureName
        required property string figure
        spacing: 0
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: counter.caption
            textFormat: Text.PlainText
            font.pixelSize: AgentType.caption
            color: AgentColours.textOnSurfaceVariant
            Accessible.ignored: true
        }
        Label {
            objectName: counter.figureName
            Layout.alignment: Qt.AlignHCenter
            text: counter.figure
            textFormat: Text.PlainText
            font.pixelSize: AgentType.title
            font.weight: Font.Medium
            font.family: "DejaVu Sans Mono"
            Accessible.ignored: true
        }
    }

    spacing: 12
    // Stays while the session runs; its colour says whether the engineer may write.
    Pane {
        id: banner
        objectName: "sessionBanner"
        readonly property string text: bannerText.text + ". " + bannerDetail.text
        Layout.fillWidth: true
        padding: 12
        Material.elevation: 0
        Accessible.role: Accessible.StaticText
        Accessible.name: text
        readonly property bool live: view.access.tunnelOpen
        // Before the tunnel opens nothing is live: a calm surface, not the primary colour.
        readonly property color fill: !live ? AgentColours.surfaceContainerHighest
                                            : view.writeAccess ? AgentColours.warning : AgentColours.primary
        readonly property color ink: live ? AgentColours.pageBackground : AgentColours.textOnSurface
        background: Rectangle {
            radius: AgentType.cardRadius
            color: banner.fill
        }

        RowLayout {
            width: parent.width
            spacing: AgentType.itemSpacing
            AgentIcon {
                visible: banner.live
                iconName: view.writeAccess ? "warning" : "shield"
                color: banner.ink
            }
            // Still, not spinning: the wait may be long, and a moving mark would draw frames all along.
            AgentIcon {
                objectName: "sessionWaitingIcon"
                visible: !banner.live
                iconName: "paused"
                color: banner.ink
            }
            Label {
                id: bannerText
                objectName: "sessionBannerText"
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: view.access.sessionBanner
                textFormat: Text.PlainText
                font.weight: AgentType.titleWeight
                color: banner.ink
                Accessible.ignored: true
            }
            Label {
                id: bannerDetail
                horizontalAlignment: Text.AlignRight
                text: view.writeAccess ? "Write access on" : "Read-only"
                textFormat: Text.PlainText
                color: banner.ink
                Accessible.ignored: true
            }
        }
    }
    Label {
        id: engineerLabel
        objectName: "engineerLabel"
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: view.access.engineerLabel
        textFormat: Text.PlainText
        font.pixelSize: AgentType.titleLarge
        font.weight: AgentType.titleWeight
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
    Label {
        objectName: "sessionLine"
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: view.access.sessionLine
        textFormat: Text.PlainText
        Accessible.name: text
    }
    WriteAccessBox {
        // As wide as the line allows, never wider than the view: its text wraps in a narrow window.
        Layout.alignment: Qt.AlignHCenter
        Layout.fillWidth: true
        Layout.maximumWidth: AgentType.lineWidth
        accented: view.writeAccess
        checkName: "sessionWriteAccessCheck"
        // No state of its own: the session's mode, as the broker client has it.
        checked: view.access.sessionWriteAccess
        onToggled: (allow) => view.access.setSessionWriteAccess(allow)
    }
    RowLayout {
        Layout.alignment: Qt.AlignHCenter
        spacing: 8
        AgentIcon {
            objectName: "tunnelIcon"
            iconName: view.access.tunnelOpen ? "relaying" : "paused"
            color: AgentColours.primary
        }
        Label {
            objectName: "tunnelLine"
            text: view.access.tunnelLine
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            Accessible.name: text
        }
    }
    // The two byte counts as labelled figures, read out as the one counters line.
    RowLayout {
        objectName: "countersLine"
        readonly property string text: view.access.countersLine
        Layout.alignment: Qt.AlignHCenter
        spacing: 32
        Accessible.role: Accessible.StaticText
        Accessible.name: text

        CounterFigure {
            caption: "Engineer"
            figureName: "engineerBytesFigure"
            figure: view.access.engineerBytes
        }
        CounterFigure {
            caption: "Device"
            figureName: "deviceBytesFigure"
            figure: view.access.deviceBytes
        }
    }
    // What the engineer has done so far, and the way to the full record.
    RowLayout {
        Layout.alignment: Qt.AlignHCenter
        spacing: 12
        visible: view.access.recordLine.length > 0
        Label {
            objectName: "recordLine"
            text: view.access.recordLine
            textFormat: Text.PlainText
            Accessible.name: text
        }
        AgentButton {
            objectName: "sessionRecordButton"
            text: "Details"
            flat: true
            Accessible.description: "Session record"
            onClicked: view.sessionRecord.showLive()
        }
    }
    AgentButton {
        objectName: "endSessionButton"
        Layout.alignment: Qt.AlignHCenter
        text: "End session"
        highlighted: true
        destructive: true
        onClicked: view.access.endSession()
    }
}
