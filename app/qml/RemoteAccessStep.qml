import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kestrova.Agent

// The remote-access step: a heading and the one view the broker client's state calls for.
Panel {
    id: step
    objectName: "remoteAccessStep"

    required property AgentHomePageState homeState
    readonly property RemoteAccessState access: homeState.remoteAccess

    // The file of each view: the one place that maps a view to its screen.
    function viewFile(view: int): string {
        switch (view) {
        case RemoteAccessState.ConnectionFailed:
            return "ConnectionFailedView.qml"
        case RemoteAccessState.AccessRequest:
            return "AccessRequestView.qml"
        case RemoteAccessState.ActiveSession:
            return "ActiveSessionView.qml"
        case RemoteAccessState.Authenticating:
            return "AuthenticatingView.qml"
        case RemoteAccessState.AwaitingEngineer:
            return "AwaitingEngineerView.qml"
        }
        return ""
    }

    ColumnLayout {
        width: step.availableWidth
        spacing: 20

        Flow {
            Layout.fillWidth: !step.access.sessionActive
            Layout.alignment: step.access.sessionActive ? Qt.AlignHCenter : Qt.AlignLeft
            Layout.maximumWidth: step.availableWidth
            // Centred, the heading asks for the width of icon and text on one line: a flow with no
            // width of its own would put the icon alone above the text.
            Layout.preferredWidth: AgentType.iconLarge + spacing + remoteAccessHeading.implicitWidth
            spacing: 12
            AgentIcon {
                width: AgentType.iconLarge
                height: AgentType.iconLarge
                iconName: "shield"
                color: AgentColours.primary
            }
            Label {
                id: remoteAccessHeading
                objectName: "remoteAccessHeading"
                text: step.access.heading
                textFormat: Text.PlainText
                font.pixelSize: AgentType.headlineSmall
                font.weight: AgentType.titleWeight
                // Level with the icon beside it.
                height: AgentType.iconLarge
                verticalAlignment: Text.AlignVCenter
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
        }

        StepLoader {
            objectName: "remoteAccessView"
            Layout.fillWidth: true
            stepSource: step.viewFile(step.access.view)
            properties: ({ homeState: step.homeState })
            // Each view opens with the focus where the state puts it: never on a control that
            // grants, widens or ends access.
            onLoaded: FocusOrder.focusNamed(item, step.access.openingFocus)
        }
    }
}
