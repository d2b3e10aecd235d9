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

    // The screen of each wizard step: the one place that maps a step to its file and to the states
    // that its screen reads and acts on. Whether it takes the whole height follows
    // `fullHeightStep`. (A step is a WizardSteps.WizardStep; QML holds enumerations as numbers.)
    function stepScreen(step: int): var {
        const home = page.homeState
        switch (step) {
        case WizardSteps.Welcome:
            return { source: "WelcomeStep.qml", properties: { moves: home.welcomeMoves } }
        case WizardSteps.Scan:
            return { source: "ScanStep.qml",
                     properties: { scan: home.scanStep, pills: home.progressPills, moves: home.scanMoves } }
        case WizardSteps.Setup:
            return { source: "SetupCodeStep.qml", properties: { setup: home.setupStep, moves: home.setupMoves } }
        case WizardSteps.Access:
            return { source: "RemoteAccessStep.qml",
                     properties: { access: home.remoteAccess, sessionRecord: home.sessionRecord,
                                   moves: home.accessMoves } }
        }
        return { source: "", properties: {} }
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

    // One scrolling body of pills and step. The scan step brings its own pills and takes at least
    // the window's height; where it needs more, the page scrolls, never a box inside one of its cards.
    ScrollView {
        id: body
        objectName: "wizardBody"
        anchors.fill: parent
        contentWidth: availableWidth
        // The column's drawn height: the scan step's is set by its loader, not implied by it.
        contentHeight: bodyColumn.height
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
            id: bodyColumn
            width: body.availableWidth
            topPadding: 24
            bottomPadding: 24
            spacing: AgentType.sectionSpacing

            WizardProgress {
                anchors.horizontalCenter: parent.horizontalCenter
                width: page.stepWidth
                pills: page.homeState.progressPills
                visible: !page.onScanStep
            }
            // Each step is made anew when it shows, so that it starts as it first appears.
            StepLoader {
                objectName: "wizardStepLoader"
                anchors.horizontalCenter: parent.horizontalCenter
                width: page.stepWidth
                // The scan step at least fills the window; the other steps keep their own height.
                height: page.onScanStep && item
                        ? Math.max((item as Item).implicitHeight, body.availableHeight - bodyColumn.topPadding - bodyColumn.bottomPadding)
                        : undefined
                screen: page.stepScreen(page.homeState.wizardStep)
            }
        }
    }
}
