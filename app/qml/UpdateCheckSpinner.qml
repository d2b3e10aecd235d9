import QtQuick
import QtQuick.Controls.Material

// Turns in the update button's place while a check the customer asked for runs.
BusyIndicator {
    objectName: "updateCheckSpinner"
    Accessible.ignored: true
    width: 24
    height: 24
    padding: 0
    // A hidden spinner still drives a frame at every vertical sync.
    running: visible
}
