import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kestrova.Agent

// The first step: what the wizard is for, and the way in.
Panel {
    id: step
    objectName: "welcomeStep"

    required property AgentHomePageState homeState

    Component.onCompleted: startButton.forceActiveFocus()

    ColumnLayout {
        width: step.availableWidth
        spacing: 16

        Image {
            objectName: "welcomeIcon"
            Layout.alignment: Qt.AlignHCenter
            Accessible.ignored: true
            source: "assets/app_icon.png"
            sourceSize.width: 96
            sourceSize.height: 96
        }
        Label {
            objectName: "welcomeHeadline"
            Layout.fillWidth: true
            Accessible.role: Accessible.Heading
            Accessible.name: text
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            font.pointSize: AgentType.headlineMedium
            text: "Welcome to Kestrova Agent"
        }
        Label {
            objectName: "welcomeText"
            Layout.fillWidth: true
            Accessible.name: text
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            text: "This wizard will guide you through the process of scanning for your inverters and allowing us temporary remote access to them to assist in your support call. You can terminate the connection at any time but we advise you do not do so unless we confirm it is safe to do so. Please follow the steps to grant us access."
        }
        AgentButton {
            id: startButton
            objectName: "startSetupButton"
            Layout.alignment: Qt.AlignHCenter
            text: "Start setup"
            glyph: "\u25B6"
            highlighted: true
            onClicked: step.homeState.startSetup()
        }
    }
}
