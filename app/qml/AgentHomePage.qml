import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts

// The agent's one page: the app bar and the wizard. Everything shown comes from `homeState`.
Page {
    id: page
    objectName: "agentHomePage"

    required property QtObject homeState

    AgentColours { id: colours }

    background: Rectangle { color: colours.pageBackground }

    header: ToolBar {
        objectName: "appBar"
        Material.background: colours.pageBackground
        Material.foreground: colours.textOnSurface

        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 8
            spacing: 12

            Image {
                objectName: "appBarIcon"
                Accessible.name: "Kestrova Agent icon"
                source: "assets/app_icon.png"
                sourceSize.width: 32
                sourceSize.height: 32
                Layout.preferredWidth: 32
                Layout.preferredHeight: 32
            }
            Label {
                objectName: "appBarTitle"
                Accessible.name: text
                text: "Kestrova Agent"
                font.pixelSize: 20
                Layout.fillWidth: true
            }
            // The update check and the event log arrive with their own screens; until then
            // these buttons have no action and so are shown disabled.
            ToolButton {
                objectName: "updateCheckButton"
                Accessible.name: "Check for updates"
                text: "\u21BB"
                font.pixelSize: 20
                enabled: false
                ToolTip.text: Accessible.name
                ToolTip.visible: hovered
            }
            ToolButton {
                objectName: "eventLogButton"
                Accessible.name: "Event log"
                text: "\u2630"
                font.pixelSize: 20
                enabled: false
                ToolTip.text: Accessible.name
                ToolTip.visible: hovered
            }
        }
    }

    ScrollView {
        id: body
        objectName: "wizardBody"
        anchors.fill: parent
        // The body takes the page's size; its own size never follows its content's.
        implicitWidth: 480
        implicitHeight: 480
        contentWidth: availableWidth
        ScrollBar.vertical.policy: ScrollBar.AlwaysOn

        Column {
            width: body.availableWidth
            topPadding: 24
            bottomPadding: 24
            spacing: 16

            WizardProgress {
                anchors.horizontalCenter: parent.horizontalCenter
                width: Math.min(parent.width - 32, 980)
                homeState: page.homeState
            }

            Loader {
                objectName: "wizardStepLoader"
                anchors.horizontalCenter: parent.horizontalCenter
                width: Math.min(parent.width - 32, 980)
                sourceComponent: [welcomeStep, scanStep, setupStep, accessStep][page.homeState.wizardStep]
            }
        }
    }

    Component {
        id: welcomeStep
        WelcomeStep { homeState: page.homeState }
    }
    Component {
        id: scanStep
        ScanStep { homeState: page.homeState }
    }
    Component {
        id: setupStep
        SetupCodeStep { homeState: page.homeState }
    }
    Component {
        id: accessStep
        RemoteAccessStep { homeState: page.homeState }
    }
}
