import QtQuick
import QtQuick.Controls.impl
import Kestrova.Agent

// One icon of the app's set (assets/icons, named by what it means), drawn in `color` at its size
// in device pixels, so that it stays sharp at any scale. Decoration: screen readers skip it.
// Loaded off the UI thread: the first frame does not wait for the SVG reader to load (the icons
// follow within a frame or two).
IconImage {
    property string iconName

    width: AgentType.icon
    height: AgentType.icon
    sourceSize.width: width
    sourceSize.height: height
    source: iconName.length > 0 ? "assets/icons/" + iconName + ".svg" : ""
    color: AgentColours.textOnSurfaceVariant
    asynchronous: true
    Accessible.ignored: true
}
