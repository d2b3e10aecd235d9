import QtQuick
import QtQuick.Controls.Material

// The first step: what the wizard is for, and the way in.
Panel {
    id: step
    objectName: "welcomeStep"

    required property QtObject homeState

    Column {
        width: step.availableWidth
        spacing: 16

        Image {
            objectName: "welcomeIcon"
            Accessible.name: "Kestrova Agent icon"
            anchors.horizontalCenter: parent.horizontalCenter
            source: "assets/app_icon.png"
            sourceSize.width: 96
            sourceSize.height: 96
        }
        Label {
            objectName: "welcomeHeadline"
            Accessible.name: text
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            font.pixelSize: 28
            text: "Welcome to Kestrova Agent"
        }
        Label {
            objectName: "welcomeText"
            Accessible.name: text
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: "This wizard will guide you through the process of scanning for your inverters and allowing us temporary remote access to them to assist in your support call. You can terminate the connection at any time but we advise you do not do so unless we confirm it is safe to do so. Please follow the steps to grant us access."
        }
        Button {
            objectName: "startSetupButton"
            Accessible.name: text
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Start setup"
            highlighted: true
            font.capitalization: Font.MixedCase
            onClicked: step.homeState.startSetup()
        }
    }
}
