#include "core/process_setup.h"
#include "desktop_host_services.h"
#include "ui/agent_app.h"
#include "ui/single_instance.h"

#include <QGuiApplication>
#include <QIcon>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTimer>

namespace {

// For scripts/run.sh under a virtual display: a picture of the window once it has settled.
void saveScreenshotThenQuit(QQuickWindow *window, const QString &path)
{
    QTimer::singleShot(1000, window, [window, path] {
        if (!window->grabWindow().save(path))
            qWarning("Could not save the screenshot to %s", qPrintable(path));
        QCoreApplication::quit();
    });
}

} // namespace

int main(int argc, char *argv[])
{
    const kestrova::ProcessSetUp processSetUp = kestrova::setUpProcess();
    QGuiApplication app(argc, argv);
    processSetUp.applicationCreated();
    QGuiApplication::setApplicationName(QStringLiteral("Kestrova Agent"));
    QGuiApplication::setApplicationVersion(QStringLiteral(KESTROVA_VERSION));
    QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/Kestrova/Agent/assets/app_icon.png")));
    // Closing the agent's one window quits.
    QGuiApplication::setQuitOnLastWindowClosed(true);

    kestrova::SingleInstance instance(kestrova::SingleInstance::defaultStorageDirectory());
    if (!instance.claim())
        return 0; // the running agent comes to the front instead
    QQmlApplicationEngine engine;
    if (!kestrova::startKestrovaAgentApp(engine, kestrova::makeHostServices()))
        return 1;
    instance.raiseOnActivation(qobject_cast<QQuickWindow *>(engine.rootObjects().constFirst()));

    if (const QString screenshot = qEnvironmentVariable("KESTROVA_SCREENSHOT"); !screenshot.isEmpty())
        saveScreenshotThenQuit(qobject_cast<QQuickWindow *>(engine.rootObjects().constFirst()), screenshot);
    return app.exec();
}
