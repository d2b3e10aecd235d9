#include "ui/agent_app.h"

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

namespace kestrova {

namespace {

// The app ships one variant of each screen, so the file selector the engine installs would only
// look for alternatives of every URL the window loads (a noticeable part of the start). The engine
// installs it within load(), just before it makes the root's component (its next child): from
// there on, no URL goes through a selector.
class WithoutFileSelector : public QObject
{
public:
    explicit WithoutFileSelector(QQmlEngine &engine)
        : m_engine(engine)
    {
        m_engine.installEventFilter(this);
    }
    ~WithoutFileSelector() override { m_engine.removeEventFilter(this); }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == &m_engine && event->type() == QEvent::ChildAdded)
            for (QQmlAbstractUrlInterceptor *interceptor : m_engine.urlInterceptors())
                m_engine.removeUrlInterceptor(interceptor);
        return false;
    }

private:
    QQmlEngine &m_engine;
};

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
    auto dialogs = std::make_shared<QmlAgentDialogs>();
    auto *home = new AgentHomePageState(std::move(settings), dialogs,
                                        windowFrameScheduler([window] { return window->data(); }),
                                        std::move(factories), std::move(hostServices), &engine);
    QQmlEngine::setObjectOwnership(home, QQmlEngine::CppOwnership);
    QQmlEngine::setObjectOwnership(dialogs.get(), QQmlEngine::CppOwnership);

    // The screens import the app's module (its C++ types) by name from the library's resources.
    engine.addImportPath(QStringLiteral("qrc:/"));
    WithoutFileSelector withoutFileSelector(engine);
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
