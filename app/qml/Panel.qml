import QtQuick
import QtQuick.Controls.Material
import Kestrova.Agent

// A flat card with a thin border and rounded corners around its content.
Pane {
    padding: 20
    Material.elevation: 0

    background: CardSurface {}
}
