pragma Singleton
import QtQuick

// The colours of the app's light theme, derived from the seed #006C67.
QtObject {
    readonly property color primary: "#006C67"
    readonly property color textOnPrimary: "#FFFFFF"
    readonly property color primaryContainer: "#9EF2EB"
    readonly property color textOnPrimaryContainer: "#00201E"
    readonly property color surfaceContainerHighest: "#E0E3E1"
    readonly property color textOnSurface: "#191C1B"
    readonly property color textOnSurfaceVariant: "#3F4947"
    readonly property color pageBackground: "#F7F8F6"
    readonly property color card: "#FFFFFF"
    readonly property color cardBorder: "#DDE3DF"
    readonly property color error: "#BA1A1A"
    readonly property color focusRing: "#004F4B"
}
