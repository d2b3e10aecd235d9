#include "ui/agent_app.h"

#include "ui/agent_colour_scheme.h"
#include "ui/qml_agent_dialogs.h"

#include <QDebug>
#include <QLocale>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>

// The module's generated type registration. The app is a static library: the program links in
// only what it references, so the entry below names this to keep the registration.
void qml_register_types_Kestrova_Agent();

// The window's closing signal carries a QQuickCloseEvent, which Qt does not make public; the page
// ignores it, and this lets the signal be connected by its member pointer all the same.
Q_DECLARE_OPAQUE_POINTER(QQuickCloseEvent *)

namespace kestrova {

namespace {

// A request that arrives while the customer is in another window, or has this one hidden or
// minimised: the window asks for attention, and the desktop says why. A request redrawn is not
// new, and asks nothing again.
void askForAttentionOnRequests(QQuickWindow *window, RemoteAccessState *access,
                               std::shared_ptr<AttentionService> attention)
{
    QObject::connect(access, &RemoteAccessState::requestArrived, window, [window, attention] {
        // A hidden or minimised window may still be the application's active one (a platform
        // need not move the focus away): only one on screen is seen.
        if (window->isActive() && window->isExposed())
            return;
        attention->alert(window);
        attention->notify(RemoteAccessState::requestNotificationSummary, RemoteAccessState::requestNotificationBody);
    });
}

// The colours follow the desktop's preference once the first frame is out: reaching the session
// bus takes longer than drawing the window, and a dark desktop's answer redraws it within a frame.
// (The module's types exist once the root has imported it.)
void followColourSchemeAfterFirstFrame(QQmlEngine &engine, QQuickWindow *window,
                                       std::shared_ptr<ColourSchemeService> colourScheme)
{
    const int schemeType = qmlTypeId("Kestrova.Agent", 1, 0, "AgentColourScheme");
    auto *scheme = engine.singletonInstance<AgentColourScheme *>(schemeType);
    if (!scheme)
        return;
    // The frame is swapped on the render thread; the scheme hears of it on its own.
    QObject::connect(window, &QQuickWindow::frameSwapped, scheme,
                     [scheme, colourScheme] { scheme->follow(*colourScheme); },
                     static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
}

// Made with a plain engine and component: the app ships one variant of each screen, and the file
// selector that QQmlApplicationEngine installs would look for alternatives of every URL the window
// loads.
std::unique_ptr<QQuickWindow> makeRoot(QQmlEngine &engine, AgentHomePageState *home, QmlAgentDialogs *dialogs)
{
    // The screens import the app's module (its C++ types) by name from the library's resources.
    engine.addImportPath(QStringLiteral("qrc:/"));
    QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/Kestrova/Agent/KestrovaAgentApp.qml")));
    std::unique_ptr<QObject> root(component.createWithInitialProperties({
        {QStringLiteral("homeState"), QVariant::fromValue<QObject *>(home)},
        {QStringLiteral("dialogs"), QVariant::fromValue<QObject *>(dialogs)},
    }));
    for (const QQmlError &error : component.errors())
        qWarning().noquote() << error.toString();
    if (!qobject_cast<QQuickWindow *>(root.get()))
        return {};
    return std::unique_ptr<QQuickWindow>(static_cast<QQuickWindow *>(root.release()));
}

} // namespace

std::unique_ptr<QQuickWindow> startKestrovaAgentApp(QQmlEngine &engine, HostServices hostServices,
                                                    AgentSettings settings, AgentHomeServiceFactories factories)
{
    volatile auto keepTypeRegistration = &qml_register_types_Kestrova_Agent;
    Q_UNUSED(keepTypeRegistration);
    // Every text of the app is US English.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    // The window exists only once the root has been made; jobs scheduled before wait a turn.
    auto window = std::make_shared<QPointer<QQuickWindow>>();
    const std::shared_ptr<ColourSchemeService> colourScheme = hostServices.colourScheme;
    const std::shared_ptr<AttentionService> attention = hostServices.attention;
    auto dialogs = std::make_shared<QmlAgentDialogs>();
    auto *home = new AgentHomePageState(std::move(settings), dialogs,
                                        windowFrameScheduler([window] { return window->data(); }),
                                        std::move(factories), std::move(hostServices), &engine);
    QQmlEngine::setObjectOwnership(home, QQmlEngine::CppOwnership);
    QQmlEngine::setObjectOwnership(dialogs.get(), QQmlEngine::CppOwnership);

    std::unique_ptr<QQuickWindow> root = makeRoot(engine, home, dialogs.get());
    if (!root)
        return {};
    *window = root.get();
    if (colourScheme)
        followColourSchemeAfterFirstFrame(engine, root.get(), colourScheme);
    // The page goes with its window: the broker hears the agent leave while the loop runs.
    QObject::connect(root.get(), &QQuickWindow::closing, home, &AgentHomePageState::dispose);
    if (attention)
        askForAttentionOnRequests(root.get(), home->remoteAccess(), attention);
    return root;
}

} // namespace kestrova
