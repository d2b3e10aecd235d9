import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kestrova.Agent

// Connecting to the portal, with an optional setup code.
ColumnLayout {
    id: step
    objectName: "setupCodeStep"

    required property SetupStepState setup
    required property StepMoves moves

    spacing: AgentType.sectionSpacing

    // The code field takes the focus; while it is disabled (connecting), nothing in the card does:
    // the read-only URL is not a place to type.
    Component.onCompleted: {
        if (setupCodeField.enabled)
            setupCodeField.forceActiveFocus()
    }

    StepHeader {
        Layout.fillWidth: true
        iconName: "key"
        title: "Connect to our portal"
        description: "Enter a setup code if you have one, or connect without one for manual approval by one of our engineers."
    }
    Panel {
        Layout.fillWidth: true

        ColumnLayout {
            width: parent.width
            spacing: AgentType.itemSpacing

            FieldLabel {
                text: "Broker URL"
            }
            AgentTextField {
                id: brokerUrlField
                objectName: "brokerUrlField"
                Layout.fillWidth: true
                Accessible.name: "Broker URL"
                Layout.maximumWidth: AgentType.lineWidth
                readOnly: true
                selectByMouse: true
                rightPadding: 12 + AgentType.icon + AgentType.itemSpacing
                text: step.setup.brokerUrlController.text

                AgentIcon {
                    objectName: "brokerUrlPadlock"
                    anchors.right: parent.right
                    anchors.rightMargin: 12
                    anchors.verticalCenter: parent.verticalCenter
                    visible: step.setup.padlockShown
                    iconName: "padlock"
                }
            }
            Label {
                objectName: "secureConnectionText"
                visible: text.length > 0
                text: step.setup.secureConnectionText
                textFormat: Text.PlainText
                font.pixelSize: AgentType.caption
                color: AgentColours.primary
                Accessible.name: text
            }
            FieldLabel {
                Layout.topMargin: AgentType.itemSpacing
                text: "Setup code (optional)"
            }
            AgentTextField {
                id: setupCodeField
                objectName: "setupCodeField"
                Layout.fillWidth: true
                Layout.maximumWidth: AgentType.lineWidth
                Accessible.name: "Setup code (optional)"
                placeholderText: "XXXX-XXXX-XXXX"
                inputMethodHints: Qt.ImhPreferUppercase
                enabled: step.setup.setupCodeEditable
                text: step.setup.setupCodeController.text
                onTextEdited: step.setup.setupCodeController.text = text
                onAccepted: step.moves.forward()
            }
            // The broker's refusal of the code belongs to the code.
            ErrorText {
                objectName: "setupCodeErrorText"
                Layout.fillWidth: true
                Layout.maximumWidth: AgentType.lineWidth
                text: step.setup.setupCodeErrorText
            }
            TextEdit {
                objectName: "agentKeyText"
                Layout.fillWidth: true
                visible: text.length > 0
                text: step.setup.agentKeyLine
                textFormat: TextEdit.PlainText
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.WrapAnywhere
                font.pixelSize: AgentType.caption
                color: AgentColours.textOnSurfaceVariant
                selectionColor: AgentColours.primary
                selectedTextColor: AgentColours.textOnPrimary
                Accessible.name: text
            }
            // Anything else that went wrong with the connection, at the card's foot.
            ErrorText {
                objectName: "setupErrorText"
                Layout.topMargin: AgentType.itemSpacing
                Layout.fillWidth: true
                Layout.maximumWidth: AgentType.lineWidth
                // Broker and socket texts: shown as they came, never as markup.
                text: step.setup.errorText
            }
        }
    }
    WizardActions {
        Layout.fillWidth: true
        backName: "setupBackButton"
        continueName: "connectButton"
        backEnabled: step.setup.backEnabled
        continueLabel: step.setup.connectLabel
        continueIcon: "link"
        continueEnabled: step.setup.connectEnabled
        onBackClicked: step.moves.back()
        onContinueClicked: step.moves.forward()
    }
}
