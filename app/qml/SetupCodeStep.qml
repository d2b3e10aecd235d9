import QtQuick
import QtQuick.Layouts
import Kestrova.Agent

// Connecting to the portal, with an optional setup code.
ColumnLayout {
    id: step
    objectName: "setupCodeStep"

    required property AgentHomePageState homeState
    readonly property SetupStepState setup: homeState.setupStep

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
                    anchors.right: parent.right
                    anchors.rightMargin: 12
                    anchors.verticalCenter: parent.verticalCenter
                    iconName: "padlock"
                }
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
                onAccepted: step.homeState.connectToPortal()
            }
            ErrorText {
                objectName: "setupErrorText"
                Layout.fillWidth: true
                Layout.maximumWidth: AgentType.lineWidth
                // Broker and socket texts: shown as they came, never as markup.
                text: step.setup.errorText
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
        onBackClicked: step.homeState.setupBack()
        onContinueClicked: step.homeState.connectToPortal()
    }
}
