import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kestrova.Agent

// An engineer asks for a session: who, what and when on a card, write access set apart, and the
// customer's answer.
ColumnLayout {
    id: view
    objectName: "accessRequestView"

    required property RemoteAccessState access

    spacing: AgentType.sectionSpacing
    // Opens on the engineer's name, its heading: Enter or Space on a control would answer the
    // request before the customer has read it.
    Component.onCompleted: engineerLabel.forceActiveFocus()
    // The engineer and the request, as one card.
    Pane {
        objectName: "engineerCard"
        Layout.fillWidth: true
        Layout.maximumWidth: AgentType.lineWidth
        padding: AgentType.sectionSpacing
        Material.elevation: 0
        background: CardSurface {}

        ColumnLayout {
            width: parent.width
            spacing: AgentType.itemSpacing

            Label {
                id: engineerLabel
                objectName: "engineerLabel"
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                // The engineer's name and company come from the broker.
                text: view.access.engineerLabel
                textFormat: Text.PlainText
                font.pixelSize: AgentType.titleLarge
                font.weight: AgentType.titleWeight
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            // The mode as a chip, then when: read out as the one line it is.
            Flow {
                objectName: "requestLine"
                readonly property string text: view.access.requestLine
                Layout.fillWidth: true
                spacing: AgentType.itemSpacing
                Accessible.role: Accessible.StaticText
                Accessible.name: text

                Label {
                    objectName: "requestModeChip"
                    text: view.access.requestModeLabel
                    textFormat: Text.PlainText
                    font.weight: Font.Medium
                    // Control asks for the write-access accent; read-only stays calm.
                    color: view.access.requestsControl ? AgentColours.pageBackground : AgentColours.textOnPrimaryContainer
                    leftPadding: 10
                    rightPadding: 10
                    topPadding: 2
                    bottomPadding: 2
                    Accessible.ignored: true
                    background: Rectangle {
                        radius: height / 2
                        color: view.access.requestsControl ? AgentColours.warning : AgentColours.primaryContainer
                    }
                }
                Label {
                    text: view.access.requestedAtText
                    textFormat: Text.PlainText
                    color: AgentColours.textOnSurfaceVariant
                    topPadding: 2
                    Accessible.ignored: true
                }
            }
            Label {
                objectName: "requestedDeviceLine"
                Layout.fillWidth: true
                visible: text.length > 0
                wrapMode: Text.Wrap
                text: view.access.requestedDeviceLine
                textFormat: Text.PlainText
                Accessible.name: text
            }
        }
    }
    // What write access means stands apart, with the warning accent.
    WriteAccessBox {
        Layout.fillWidth: true
        Layout.maximumWidth: AgentType.lineWidth
        accented: true
        checkName: "grantWriteAccessCheck"
        checked: view.access.grantWriteAccess
        onToggled: (grant) => view.access.grantWriteAccess = grant
    }
    // What the answer allows, following the tick.
    Label {
        objectName: "grantSentence"
        Layout.fillWidth: true
        Layout.maximumWidth: AgentType.lineWidth
        wrapMode: Text.Wrap
        // Holds the engineer's name from the broker.
        text: view.access.grantSentence
        textFormat: Text.PlainText
        font.weight: Font.Medium
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    RowLayout {
        Layout.fillWidth: true
        Layout.maximumWidth: AgentType.lineWidth
        spacing: 12
        AgentButton {
            objectName: "grantAccessButton"
            Layout.fillWidth: true
            Layout.preferredWidth: 1
            text: "Grant access"
            highlighted: true
            // Ignored until the request on screen has been there a moment (the state decides).
            onClicked: view.access.grantAccess()
        }
        AgentButton {
            objectName: "denyButton"
            Layout.fillWidth: true
            Layout.preferredWidth: 1
            text: "Deny"
            outlined: true
            onClicked: view.access.deny()
        }
    }
}
