import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts

// The buttons of a dialog, at its trailing edge.
Pane {
    default property alias buttons: row.data

    padding: 8
    rightPadding: 16
    background: null

    RowLayout {
        id: row
        anchors.right: parent.right
        spacing: 8
    }
}
