pragma ComponentBehavior: Bound
import QtQuick
import Kestrova.Agent

// Says that the agent waits for someone else, without an animation of its own: a spinner would
// redraw the window at every frame for the minutes a wait can last. Three dots, all lit alike
// while still; `advance()` moves the lit dot on, for a wait that already redraws on a tick (a
// countdown), so that it moves only when the window draws anyway. Decoration: screen readers skip
// it (the text beside it says what is awaited).
Row {
    id: indicator

    // Which dot is lit; -1: all of them, still.
    property int step: -1
    readonly property int dots: 3

    function advance() {
        step = (step + 1) % dots
    }

    spacing: 10
    topPadding: 8
    bottomPadding: 8
    Accessible.ignored: true

    Repeater {
        model: indicator.dots
        Rectangle {
            required property int index
            width: 10
            height: 10
            radius: 5
            color: indicator.step < 0 || indicator.step === index ? AgentColours.primary : AgentColours.primaryContainer
        }
    }
}
