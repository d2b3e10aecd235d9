import QtQuick
import QtQuick.Controls.Material
import Kestrova.Agent

// The buttons of a dialog, at its trailing edge, all as wide as the widest.
Pane {
    id: footer

    default property alias buttons: row.data

    padding: AgentType.itemSpacing
    rightPadding: AgentType.sectionSpacing
    bottomPadding: AgentType.sectionSpacing
    background: null

    Row {
        id: row
        anchors.right: parent.right
        spacing: AgentType.itemSpacing

        readonly property real buttonWidth: {
            let widest = 0
            for (let i = 0; i < children.length; ++i)
                widest = Math.max(widest, children[i].implicitWidth)
            return widest
        }
        Component.onCompleted: {
            for (let i = 0; i < children.length; ++i)
                children[i].width = Qt.binding(() => row.buttonWidth)
        }
    }
}
