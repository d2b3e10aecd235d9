import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kestrova.Agent

// The agent's one page: the app bar and the wizard. Everything shown comes from `homeState`.
Page {
    id: page
    objectName: "agentHomePage"

    required property AgentHomePageState homeState
    readonly property bool onScanStep: homeState.fullHeightStep
    // Pills and steps: centred, at most 980 wide.
    readonly property real stepWidth: Math.min(width - 32, 980)

    signal eventLogRequested()

    background: Rectangle { color: AgentColours.pageBackground }

    header: ToolBar {
        objectName: "appBar"
        Material.background: AgentColours.pageBackground
        Material.foreground: AgentColours.textOnSurface
        Material.elevation: 0

        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 8
            spacing: 12

            Image {
                objectName: "appBarIcon"
                Accessible.ignored: true
                source: "assets/app_icon.png"
                sourceSize.width: 32
                sourceSize.height: 32
                Layout.preferredWidth: 32
                Layout.preferredHeight: 32
            }
            Label {
                objectName: "appBarTitle"
                Accessible.role: Accessible.Heading
                Accessible.name: text
                text: "Kestrova Agent"
                textFormat: Text.PlainText
                font.pointSize: AgentType.titleLarge
                elide: Text.ElideRight
                Layout.fillWidth: true
            }
            // While a manual check runs, a spinner takes the icon's place and the button rests.
            AgentIconButton {
                objectName: "updateCheckButton"
                tip: page.homeState.updatePrompt.buttonTip
                glyph: page.homeState.updatePrompt.checkingForUpdates ? "" : "\u27F3"
                enabled: page.homeState.updatePrompt.buttonEnabled
                onClicked: page.homeState.updatePrompt.checkForUpdates()

                BusyIndicator {
                    objectName: "updateCheckSpinner"
                    Accessible.ignored: true
                    anchors.centerIn: parent
                    width: 24
                    height: 24
                    padding: 0
                    visible: page.homeState.updatePrompt.checkingForUpdates
                    running: visible
                }
            }
            AgentIconButton {
                objectName: "eventLogButton"
                tip: "Event log"
                glyph: "\u2630"
                onClicked: page.eventLogRequested()
            }
        }
    }

    // Every step but the scan step: one scrolling body of pills and step.
    ScrollView {
        id: body
        objectName: "wizardBody"
        anchors.fill: parent
        visible: !page.onScanStep
        contentWidth: availableWidth
        ScrollBar.vertical.policy: ScrollBar.AlwaysOn

        Column {
            width: body.availableWidth
            topPadding: 24
            bottomPadding: 24
            spacing: 16

            WizardProgress {
                anchors.horizontalCenter: parent.horizontalCenter
                width: page.stepWidth
                homeState: page.homeState
                visible: !page.onScanStep
            }
            // Each step is made anew when it shows, so that it starts as it first appears.
            StepLoader {
                objectName: "wizardStepLoader"
                anchors.horizontalCenter: parent.horizontalCenter
                width: page.stepWidth
                stepSource: ["WelcomeStep.qml", "", "SetupCodeStep.qml", "RemoteAccessStep.qml"][page.homeState.wizardStep]
                properties: ({ homeState: page.homeState })
            }
        }
    }

    // The scan step takes the window's height: only its device list scrolls.
    StepLoader {
        objectName: "scanBody"
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.topMargin: 24
        anchors.bottomMargin: 24
        anchors.horizontalCenter: parent.horizontalCenter
        width: page.stepWidth
        stepSource: page.onScanStep ? "ScanStep.qml" : ""
        properties: ({ homeState: page.homeState })
    }
}
