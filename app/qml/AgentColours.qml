pragma Singleton
import QtQuick
import Kestrova.Agent

// The app's colours, derived from the seed #006C67: the light scheme, or the dark one while the
// desktop prefers dark. Every text colour keeps at least 4.5:1 against the backgrounds it is drawn
// on, in both schemes.
QtObject {
    readonly property bool dark: AgentColourScheme.dark

    readonly property color primary: dark ? "#80D5CE" : "#006C67"
    readonly property color textOnPrimary: dark ? "#003735" : "#FFFFFF"
    readonly property color primaryContainer: dark ? "#00504C" : "#9EF2EB"
    readonly property color textOnPrimaryContainer: dark ? "#9EF2EB" : "#00201E"
    readonly property color surfaceContainerHighest: dark ? "#323534" : "#E0E3E1"
    readonly property color textOnSurface: dark ? "#E0E3E1" : "#191C1B"
    readonly property color textOnSurfaceVariant: dark ? "#BEC9C6" : "#3F4947"
    readonly property color pageBackground: dark ? "#101413" : "#F7F8F6"
    // Cards, dialogs and fields.
    readonly property color card: dark ? "#1B1F1E" : "#FFFFFF"
    readonly property color cardBorder: dark ? "#3F4947" : "#DDE3DF"
    // The border of a field or an outlined button, and the thumb of a scroll bar.
    readonly property color outline: dark ? "#899391" : "#6F7977"
    readonly property color scrollThumb: dark ? "#5A6361" : "#BFC8C5"
    readonly property color error: dark ? "#FFB4AB" : "#BA1A1A"
    readonly property color textOnError: dark ? "#690005" : "#FFFFFF"
    // The accent of what needs care, such as write access.
    readonly property color warning: dark ? "#FFB95C" : "#8B5000"
    readonly property color focusRing: dark ? "#9EF2EB" : "#004F4B"
    // The short message at the bottom of the window.
    readonly property color inverseSurface: dark ? "#E0E3E1" : "#2D3130"
    readonly property color textOnInverseSurface: dark ? "#191C1B" : "#EFF1EF"
    // Actions on the inverse surface (a message's button): the other scheme's primary.
    readonly property color inversePrimary: dark ? "#006C67" : "#80D5CE"
}
