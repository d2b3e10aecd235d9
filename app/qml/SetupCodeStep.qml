import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kestrova.Agent

// Connecting to the portal, with an optional setup code.
ColumnLayout {
    id: step
    objectName: "setupCodeStep"

    required property AgentHomePageState homeState
    readonly property SetupStepState setup: homeState.setupStep

    spacing: 16

    Component.onCompleted: {
        if (setupCodeField.enabled)
            setupCodeField.forceActiveFocus()
        else
            brokerUrlField.forceActiveFocus()
    }

    StepHeader {
        Layout.fillWidth: true
        glyph: "\u26B7"
        title: "Connect to our portal"
        description: "Enter a setup code if you have one, or connect without one for manual approval by one of our engineers."
    }
    Panel {
        Layout.fillWidth: true

        ColumnLayout {
            width: parent.width
            spacing: 12

            Label {
                text: "Broker URL"
                font.pointSize: AgentType.small
                color: AgentColours.textOnSurfaceVariant
                Accessible.ignored: true
            }
            TextField {
                id: brokerUrlField
                objectName: "brokerUrlField"
                Layout.fillWidth: true
                Accessible.name: "Broker URL"
                readOnly: true
                selectByMouse: true
                rightPadding: 40
                text: step.setup.brokerUrlController.text

                Padlock {
                    anchors.right: parent.right
                    anchors.rightMargin: 14
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
            Label {
                text: "Setup code (optional)"
                font.pointSize: AgentType.small
                color: AgentColours.textOnSurfaceVariant
                Accessible.ignored: true
            }
            TextField {
                id: setupCodeField
                objectName: "setupCodeField"
                Layout.fillWidth: true
                Accessible.name: "Setup code (optional)"
                placeholderText: "XXXX-XXXX-XXXX"
                inputMethodHints: Qt.ImhPreferUppercase
                enabled: step.setup.setupCodeEditable
                text: step.setup.setupCodeController.text
                onTextEdited: step.setup.setupCodeController.text = text
                onAccepted: step.homeState.connectToPortal()
            }
            Label {
                objectName: "setupErrorText"
                Layout.fillWidth: true
                visible: text.length > 0
                text: step.setup.errorText
                // Broker and socket texts: shown as they came, never as markup.
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: AgentColours.error
                Accessible.name: text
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
                font.pointSize: AgentType.small
                color: AgentColours.textOnSurfaceVariant
                Accessible.name: text
            }
        }
    }
    WizardActions {
        Layout.fillWidth: true
        backName: "setupBackButton"
        continueName: "connectButton"
        backEnabled: step.setup.backEnabled
        continueLabel: step.setup.connectLabel
        continueGlyph: "\u21C4"
        continueEnabled: step.setup.connectEnabled
        onBackClicked: step.homeState.setupBack()
        onContinueClicked: step.homeState.connectToPortal()
    }
}
