import QtQuick
import Kestrova.Agent

// One icon of the app's set (assets/icons, named by what it means), drawn in `color` at its size
// in device pixels, so that it stays sharp at any scale. Decoration: screen readers skip it.
PaintedIcon {
    property string iconName

    width: AgentType.icon
    height: AgentType.icon
    source: iconName.length > 0 ? "assets/icons/" + iconName + ".svg" : ""
    color: AgentColours.textOnSurfaceVariant
    Accessible.ignored: true
}
