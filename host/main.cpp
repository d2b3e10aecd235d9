#include "ui/agent_app.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    QQmlApplicationEngine engine;
    if (!kestrova::startKestrovaAgentApp(engine, {}))
        return 1;
    return app.exec();
}
