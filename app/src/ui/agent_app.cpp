#include "ui/agent_app.h"

#include "ui/qml_agent_dialogs.h"

#include <QLocale>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQuickWindow>

namespace kestrova {

bool startKestrovaAgentApp(QQmlApplicationEngine &engine, HostServices hostServices, AgentSettings settings,
                           AgentHomeServiceFactories factories)
{
    // Every text of the app is US English.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    // The window exists only once the root has loaded; jobs scheduled before wait a turn.
    auto window = std::make_shared<QPointer<QQuickWindow>>();
    auto dialogs = std::make_shared<QmlAgentDialogs>();
    auto *home = new AgentHomePageState(std::move(settings), dialogs,
                                        windowFrameScheduler([window] { return window->data(); }),
                                        std::move(factories), std::move(hostServices), &engine);
    QQmlEngine::setObjectOwnership(home, QQmlEngine::CppOwnership);
    QQmlEngine::setObjectOwnership(dialogs.get(), QQmlEngine::CppOwnership);

    // The screens import the app's module (its C++ types) by name from the library's resources.
    engine.addImportPath(QStringLiteral("qrc:/"));
    engine.setInitialProperties({
        {QStringLiteral("homeState"), QVariant::fromValue<QObject *>(home)},
        {QStringLiteral("dialogs"), QVariant::fromValue<QObject *>(dialogs.get())},
    });
    engine.load(QUrl(QStringLiteral("qrc:/Kestrova/Agent/KestrovaAgentApp.qml")));
    if (engine.rootObjects().isEmpty())
        return false;
    *window = qobject_cast<QQuickWindow *>(engine.rootObjects().constFirst());
    if (*window) {
        // The page goes with its window: the broker hears the agent leave while the loop runs.
        // (QQuickCloseEvent is not public, so the signal is named by its signature.)
        QObject::connect(*window, SIGNAL(closing(QQuickCloseEvent *)), home, SLOT(dispose()));
    }
    return !window->isNull();
}

} // namespace kestrova
