import QtQuick
import QtQuick.Controls.Material
import Kestrova.Agent

// The first step: what the wizard is for, and the way in.
Panel {
    id: step
    objectName: "welcomeStep"

    required property StepMoves moves

    Component.onCompleted: startButton.forceActiveFocus()

    // A column rather than a layout: the long text is laid out once for the card's width, not
    // first on one line for a preferred size (this is the first screen the customer waits for).
    Column {
        width: step.availableWidth
        spacing: AgentType.sectionSpacing

        PaintedIcon {
            objectName: "welcomeIcon"
            anchors.horizontalCenter: parent.horizontalCenter
            width: 64
            height: 64
            Accessible.ignored: true
            source: "assets/app_icon.svg"
        }
        Label {
            objectName: "welcomeHeadline"
            width: parent.width
            Accessible.role: Accessible.Heading
            Accessible.name: text
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            font.pixelSize: AgentType.headlineMedium
            font.weight: AgentType.titleWeight
            text: "Welcome to Kestrova Agent"
        }
        Label {
            objectName: "welcomeText"
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(parent.width, AgentType.lineWidth)
            Accessible.name: text
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            text: "This wizard will guide you through the process of scanning for your inverters and allowing us temporary remote access to them to assist in your support call. You can terminate the connection at any time but we advise you do not do so unless we confirm it is safe to do so. Please follow the steps to grant us access."
        }
        AgentButton {
            id: startButton
            objectName: "startSetupButton"
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Start setup"
            iconName: "play"
            highlighted: true
            onClicked: step.moves.forward()
        }
    }
}
