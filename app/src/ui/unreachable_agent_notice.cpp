/*
 * Builds the notice window from QML source held in the program, loading it into the caller's
 * engine and handing back its root window. The engine owns that window, so the returned pointer is
 * good only for as long as the engine lives.
 */
#include "ui/unreachable_agent_notice.h"

#include <QQmlApplicationEngine>
#include <QQuickWindow>

namespace kestrova {

namespace {

// Apart from the app's page and its module on purpose: nothing of the agent runs in this process.
constexpr char noticeQml[] = R"(
import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts

ApplicationWindow {
    title: "Kestrova Agent"
    width: 480
    height: 200
    visible: true

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 24
        spacing: 16

        Label {
            objectName: "unreachableAgentText"
            Layout.fillWidth: true
            Layout.fillHeight: true
            wrapMode: Text.Wrap
            text: "Kestrova Agent is already running, but it does not answer.\n\n"
                  + "Use its window if it is open. Otherwise end the running Kestrova Agent "
                  + "(for example in your system monitor) and start it again."
            Accessible.name: text
        }
        Button {
            objectName: "unreachableAgentCloseButton"
            Layout.alignment: Qt.AlignRight
            text: "Close"
            focus: true
            onClicked: Qt.quit()
        }
    }
}
)";

} // namespace

QQuickWindow *showUnreachableAgentNotice(QQmlApplicationEngine &engine)
{
    engine.loadData(QByteArray(noticeQml));
    // A QML error leaves the list of roots empty, which gives null. The first root is taken, so a
    // window loaded earlier into the same engine would be returned instead.
    return engine.rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow *>(engine.rootObjects().constFirst());
}

} // namespace kestrova
