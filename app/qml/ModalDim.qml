import QtQuick

// What lies behind a modal dialog, dimmed with black in either scheme: the style's own dim is
// light in the dark scheme, so the window brightened when a dialog opened.
Rectangle {
    color: Qt.rgba(0, 0, 0, 0.5)
}
