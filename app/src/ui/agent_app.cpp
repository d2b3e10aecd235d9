#include "ui/agent_app.h"

#include "ui/agent_colour_scheme.h"
#include "ui/qml_agent_dialogs.h"

#include <QEvent>
#include <QLocale>
#include <QPointer>
#include <QQmlAbstractUrlInterceptor>
#include <QQmlApplicationEngine>
#include <QQuickWindow>

// The module's generated type registration. The app is a static library: the program links in
// only what it references, so the entry below names this to keep the registration.
void qml_register_types_Kestrova_Agent();

// The window's closing signal carries a QQuickCloseEvent, which Qt does not make public; the page
// ignores it, and this lets the signal be connected by its member pointer all the same.
Q_DECLARE_OPAQUE_POINTER(QQuickCloseEvent *)

namespace kestrova {

namespace {

// The app ships one variant of each screen, so the file selector that QQmlApplicationEngine
// installs would only look for alternatives of every URL the window loads (a noticeable part of the
// start). The engine installs it within load(), just before it makes the root's component (its
// next child): from that child on, the interceptors that came with the load are removed, and only
// they; those set before (a caller's own) stay. Should a later Qt install the selector elsewhere in
// load(), the destructor still removes it after the load: the start is then slower, never wrong.
class WithoutFileSelector : public QObject
{
public:
    explicit WithoutFileSelector(QQmlEngine &engine)
        : m_engine(engine)
        , m_before(engine.urlInterceptors())
    {
        m_engine.installEventFilter(this);
    }
    ~WithoutFileSelector() override
    {
        m_engine.removeEventFilter(this);
        removeNewInterceptors();
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == &m_engine && event->type() == QEvent::ChildAdded)
            removeNewInterceptors();
        return false;
    }

private:
    void removeNewInterceptors()
    {
        for (QQmlAbstractUrlInterceptor *interceptor : m_engine.urlInterceptors())
            if (!m_before.contains(interceptor))
                m_engine.removeUrlInterceptor(interceptor);
    }

    QQmlEngine &m_engine;
    const QList<QQmlAbstractUrlInterceptor *> m_before;
};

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

} // namespace

bool startKestrovaAgentApp(QQmlApplicationEngine &engine, HostServices hostServices, AgentSettings settings,
                           AgentHomeServiceFactories factories)
{
    volatile auto keepTypeRegistration = &qml_register_types_Kestrova_Agent;
    Q_UNUSED(keepTypeRegistration);
    // Every text of the app is US English.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    // The window exists only once the root has loaded; jobs scheduled before wait a turn.
    auto window = std::make_shared<QPointer<QQuickWindow>>();
    const std::shared_ptr<ColourSchemeService> colourScheme = hostServices.colourScheme;
    const std::shared_ptr<AttentionService> attention = hostServices.attention;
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
    {
        WithoutFileSelector withoutFileSelector(engine);
        engine.load(QUrl(QStringLiteral("qrc:/Kestrova/Agent/KestrovaAgentApp.qml")));
    }
    if (engine.rootObjects().isEmpty())
        return false;
    *window = qobject_cast<QQuickWindow *>(engine.rootObjects().constFirst());
    if (*window) {
        if (colourScheme)
            followColourSchemeAfterFirstFrame(engine, *window, colourScheme);
        // The page goes with its window: the broker hears the agent leave while the loop runs.
        QObject::connect(*window, &QQuickWindow::closing, home, &AgentHomePageState::dispose);
        if (attention)
            askForAttentionOnRequests(*window, home->remoteAccess(), attention);
    }
    return !window->isNull();
}

} // namespace kestrova
