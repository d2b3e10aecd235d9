import QtQuick
import QtQuick.Controls.Material
import Kestrova.Agent

// The agent's one page: the app bar and the wizard. Everything shown comes from `homeState`.
Page {
    id: page
    objectName: "agentHomePage"
    Accessible.name: "Kestrova Agent"

    required property AgentHomePageState homeState
    readonly property bool onScanStep: homeState.fullHeightStep
    // Pills and steps: centred, at most 980 wide.
    readonly property real stepWidth: Math.min(width - 32, 980)

    signal eventLogRequested()
    signal pastSessionsRequested()

    // The screen of each wizard step: the one place that maps a step to its file. Where it shows
    // (the scrolling body, or the whole height) follows `fullHeightStep`; the loaders read both
    // from the state itself, which always has them in step with each other.
    function stepFile(step: int): string {
        switch (step) {
        case WizardSteps.Welcome:
            return "WelcomeStep.qml"
        case WizardSteps.Scan:
            return "ScanStep.qml"
        case WizardSteps.Setup:
            return "SetupCodeStep.qml"
        case WizardSteps.Access:
            return "RemoteAccessStep.qml"
        }
        return ""
    }

    background: Rectangle { color: AgentColours.pageBackground }

    header: ToolBar {
        objectName: "appBar"
        Accessible.name: "Kestrova Agent actions"
        Material.background: AgentColours.pageBackground
        Material.foreground: AgentColours.textOnSurface
        Material.elevation: 0

        // Placed by anchors rather than a layout, so that the first screen does not wait for
        // the layout module to load.
        Item {
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 8
            implicitHeight: Math.max(appBarIcon.height, appBarTitle.implicitHeight, appBarActions.implicitHeight)

            PaintedIcon {
                id: appBarIcon
                objectName: "appBarIcon"
                anchors.verticalCenter: parent.verticalCenter
                Accessible.ignored: true
                source: "assets/app_icon.svg"
                width: 32
                height: 32
            }
            Label {
                id: appBarTitle
                objectName: "appBarTitle"
                anchors.left: appBarIcon.right
                anchors.leftMargin: 12
                anchors.right: appBarActions.left
                anchors.rightMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                Accessible.role: Accessible.Heading
                Accessible.name: text
                text: "Kestrova Agent"
                textFormat: Text.PlainText
                font.pixelSize: AgentType.titleLarge
                font.weight: AgentType.titleWeight
                elide: Text.ElideRight
            }
            Row {
                id: appBarActions
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                spacing: 12

                // While a manual check runs, a spinner takes the icon's place and the button rests.
                AgentIconButton {
                    objectName: "updateCheckButton"
                    tip: page.homeState.updatePrompt.buttonTip
                    iconName: page.homeState.updatePrompt.checkingForUpdates ? "" : "update"
                    enabled: page.homeState.updatePrompt.buttonEnabled
                    onClicked: page.homeState.updatePrompt.checkForUpdates()

                    // Read and made only while a check runs: the app bar shows sooner without it.
                    Loader {
                        anchors.centerIn: parent
                        active: page.homeState.updatePrompt.checkingForUpdates
                        source: "UpdateCheckSpinner.qml"
                    }
                }
                AgentIconButton {
                    objectName: "eventLogButton"
                    tip: "Event log"
                    iconName: "event-log"
                    onClicked: page.eventLogRequested()
                }
                AgentIconButton {
                    objectName: "pastSessionsButton"
                    tip: "Past sessions"
                    iconName: "past-sessions"
                    onClicked: page.pastSessionsRequested()
                }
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
        // The keyboard scrolls it, and what has focus in it stays in view.
        readonly property Item focusedItem: Window.activeFocusItem
        onFocusedItemChanged: FocusOrder.reveal(body.contentItem, focusedItem)
        Keys.onPressed: (event) => event.accepted = FocusOrder.scrollByKey(body.contentItem, event.key)
        ScrollBar.vertical: AgentScrollBar {
            parent: body
            x: body.mirrored ? 0 : body.width - width
            y: body.topPadding
            height: body.availableHeight
        }
        ScrollBar.horizontal: AgentScrollBar {}

        Column {
            width: body.availableWidth
            topPadding: 24
            bottomPadding: 24
            spacing: AgentType.sectionSpacing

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
                stepSource: page.homeState.fullHeightStep ? "" : page.stepFile(page.homeState.wizardStep)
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
        stepSource: page.homeState.fullHeightStep ? page.stepFile(page.homeState.wizardStep) : ""
        properties: ({ homeState: page.homeState })
    }
}
