import QtQuick
import Kestrova.Agent

// A message about what went wrong: the error icon, level with its first line, and the text in the
// error colour. The text may come from outside (the broker, a socket): plain text only.
Text {
    id: message

    visible: text.length > 0
    textFormat: Text.PlainText
    wrapMode: Text.Wrap
    color: AgentColours.error
    leftPadding: AgentType.icon + AgentType.itemSpacing
    font.pixelSize: AgentType.body
    // An alert: screen readers announce it when it appears. (A Text, not a Label: Qt Quick
    // Controls 6.4 keeps a Label's role fixed at static text.)
    Accessible.role: Accessible.AlertMessage
    Accessible.name: text

    AgentIcon {
        y: message.topPadding + Math.round((message.contentHeight / Math.max(1, message.lineCount) - height) / 2)
        iconName: "error"
        color: AgentColours.error
    }
}
