import QtQuick
import QtQuick.Controls.Material

// A symbol drawn from the font: decoration only, so screen readers skip it.
Label {
    Accessible.ignored: true
    textFormat: Text.PlainText
    verticalAlignment: Text.AlignVCenter
    horizontalAlignment: Text.AlignHCenter
}
