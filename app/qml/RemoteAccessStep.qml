import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kestrova.Agent

// The remote-access step: a heading and the one view the broker client's state calls for.
Panel {
    id: step
    objectName: "remoteAccessStep"

    required property RemoteAccessState access
    required property SessionRecordModel sessionRecord
    required property StepMoves moves

    // The file of each view and what it reads and acts on: the one place that maps a view to its
    // screen.
    function viewScreen(view: int): var {
        switch (view) {
        case RemoteAccessState.ConnectionFailed:
            return { source: "ConnectionFailedView.qml", properties: { access: step.access, moves: step.moves } }
        case RemoteAccessState.AccessRequest:
            return { source: "AccessRequestView.qml", properties: { access: step.access } }
        case RemoteAccessState.ActiveSession:
            return { source: "ActiveSessionView.qml",
                     properties: { access: step.access, sessionRecord: step.sessionRecord } }
        case RemoteAccessState.Authenticating:
            return { source: "AuthenticatingView.qml", properties: { moves: step.moves } }
        case RemoteAccessState.AwaitingEngineer:
            return { source: "AwaitingEngineerView.qml", properties: { access: step.access, moves: step.moves } }
        }
        return { source: "", properties: {} }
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
            // Each view gives the focus to its own opening item when it is made: never to a
            // control that grants, widens or ends access.
            screen: step.viewScreen(step.access.view)
        }
    }
}
