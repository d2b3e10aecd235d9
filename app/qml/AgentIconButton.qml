import QtQuick
import QtQuick.Controls.Material
import Kestrova.Agent

// An icon-only button: its tooltip is its accessible name, shown on hover and on keyboard focus.
ToolButton {
    id: control

    required property string tip
    property string iconName

    Accessible.name: tip
    ToolTip.text: tip
    ToolTip.visible: tip.length > 0 && (hovered || visualFocus)
    // A disabled control gets no hover, so the reason it is disabled shows while focus is near.
    hoverEnabled: true

    contentItem: Item {
        implicitWidth: AgentType.icon
        implicitHeight: AgentType.icon
        AgentIcon {
            anchors.centerIn: parent
            iconName: control.iconName
            color: control.enabled ? AgentColours.textOnSurfaceVariant : control.Material.hintTextColor
        }
    }

    FocusRing { shown: control.visualFocus }
    Keys.onReturnPressed: control.clicked()
    Keys.onEnterPressed: control.clicked()
}
