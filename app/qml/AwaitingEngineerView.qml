import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kestrova.Agent

// The access code for the customer to read to the engineer, its countdown, and the way out.
ColumnLayout {
    id: view
    objectName: "awaitingEngineerView"

    required property RemoteAccessState access
    required property StepMoves moves

    spacing: 12
    // Opens on the code the customer reads out, not on the way out.
    Component.onCompleted: accessCodeText.forceActiveFocus()
    Label {
        Layout.alignment: Qt.AlignHCenter
        text: "Access code"
        textFormat: Text.PlainText
        font.pixelSize: AgentType.titleLarge
        font.weight: AgentType.titleWeight
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
    RowLayout {
        Layout.alignment: Qt.AlignHCenter
        spacing: 8
        TextEdit {
            id: accessCodeText
            objectName: "accessCodeText"
            text: view.access.accessCode
            textFormat: TextEdit.PlainText
            readOnly: true
            selectByMouse: true
            font.pixelSize: AgentType.headlineMedium
            font.family: "DejaVu Sans Mono"
            font.letterSpacing: 2
            color: AgentColours.textOnSurface
            // A stop of its own for Tab, read as what it is, then the code spelled out and when it
            // expires: as text, the code would be read as words.
            activeFocusOnTab: true
            Accessible.role: Accessible.StaticText
            Accessible.name: "Access code"
            Accessible.description: view.access.accessCodeDescription
            FocusRing { shown: accessCodeText.activeFocus }
        }
        AgentIconButton {
            objectName: "copyAccessCodeButton"
            tip: "Copy access code"
            iconName: "copy"
            onClicked: view.access.copyAccessCode()
        }
    }
    Label {
        objectName: "expiresText"
        Layout.alignment: Qt.AlignHCenter
        visible: text.length > 0
        text: view.access.expiresLine
        textFormat: Text.PlainText
        Accessible.name: text
    }
    // Moves with the countdown's tick: the window draws once a second while the customer waits.
    WaitingIndicator {
        id: waiting
        objectName: "awaitingEngineerIndicator"
        Layout.alignment: Qt.AlignHCenter
        Connections {
            target: view.access
            function onExpiresLineChanged() { waiting.advance() }
        }
    }
    Label {
        Layout.alignment: Qt.AlignHCenter
        text: "Awaiting engineer connection"
        textFormat: Text.PlainText
        font.pixelSize: AgentType.titleLarge
        font.weight: AgentType.titleWeight
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
    Label {
        Layout.fillWidth: true
        Layout.maximumWidth: AgentType.lineWidth
        Layout.alignment: Qt.AlignHCenter
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: "Keep this app open. You will be asked to grant access before live communications start."
        textFormat: Text.PlainText
        Accessible.name: text
    }
    AgentButton {
        objectName: "cancelRemoteAccessButton"
        Layout.alignment: Qt.AlignHCenter
        text: "Cancel remote access"
        outlined: true
        onClicked: view.moves.cancel()
    }
}
