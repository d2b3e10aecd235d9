#include "ui/agent_app.h"

#include <QQmlApplicationEngine>

namespace kestrova {

bool startKestrovaAgentApp(QQmlApplicationEngine &engine, HostServices hostServices)
{
    Q_UNUSED(hostServices);
    engine.load(QUrl(QStringLiteral("qrc:/Kestrova/Agent/KestrovaAgentApp.qml")));
    return !engine.rootObjects().isEmpty();
}

} // namespace kestrova
