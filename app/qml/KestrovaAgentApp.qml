import QtQuick
import QtQuick.Controls

ApplicationWindow {
    id: window
    objectName: "kestrovaAgentApp"
    title: "Kestrova Agent"
    width: 1100
    height: 800
    visible: true
}
