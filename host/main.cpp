#include "core/process_setup.h"
#include "desktop_host_services.h"
#include "kestrova_version.h"
#include "services/agent_identity_service.h"
#include "single_instance.h"
#include "ui/agent_app.h"
#include "ui/agent_command_line.h"
#include "ui/unreachable_agent_notice.h"

#include <QGuiApplication>
#include <QIcon>
#include <QQmlApplicationEngine>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTimer>
#include <memory>
#include <optional>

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

// For the installed package's check (scripts/package-check.sh): the agent starts as a user starts
// it and quits once its window has shown its first frame.
void quitAtFirstFrame(QQuickWindow *window)
{
    QObject::connect(window, &QQuickWindow::frameSwapped, window, [] { QCoreApplication::quit(); },
                     Qt::SingleShotConnection);
}

// The agent's window or, when another agent holds the lock but does not answer, a notice of
// that, each with its engine (which outlives the window).
struct ShownWindow {
    std::optional<QQmlApplicationEngine> noticeEngine;
    QQmlEngine agentEngine;
    std::unique_ptr<QQuickWindow> agentWindow;
    QQuickWindow *window = nullptr;
};

void showWindow(ShownWindow &shown, kestrova::SingleInstance &instance, kestrova::SingleInstance::Claim claim)
{
    if (claim != kestrova::SingleInstance::Claim::thisAgent) {
        shown.window = kestrova::showUnreachableAgentNotice(shown.noticeEngine.emplace());
        return;
    }
    shown.agentWindow = kestrova::startKestrovaAgentApp(shown.agentEngine, kestrova::makeHostServices());
    shown.window = shown.agentWindow.get();
    if (shown.window)
        instance.raiseOnActivation(shown.window);
}

} // namespace

int main(int argc, char *argv[])
{
    const kestrova::ProcessSetUp processSetUp = kestrova::setUpProcess();
    QCoreApplication::setApplicationName(QStringLiteral("Kestrova Agent"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KESTROVA_VERSION));
    kestrova::answerInformationOptions(argc, argv);
    QGuiApplication app(argc, argv);
    processSetUp.applicationCreated();
    kestrova::refuseUnknownArguments();
    QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/Kestrova/Agent/assets/app_icon.png")));
    // Wayland names the window after its desktop entry, which gives it the installed icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("kestrova-agent"));
    // Closing the agent's one window quits.
    QGuiApplication::setQuitOnLastWindowClosed(true);

    // One identity, one agent: the lock is kept in the identity's folder.
    kestrova::SingleInstance instance(kestrova::AgentIdentityService::defaultStorageDirectory());
    const kestrova::SingleInstance::Claim claim = instance.claim();
    if (claim == kestrova::SingleInstance::Claim::runningAgentRaised)
        return 0; // the running agent comes to the front instead
    ShownWindow shown;
    showWindow(shown, instance, claim);
    QQuickWindow *window = shown.window;
    if (!window)
        return 1;

    if (const QString screenshot = qEnvironmentVariable("KESTROVA_SCREENSHOT"); !screenshot.isEmpty())
        saveScreenshotThenQuit(window, screenshot);
    if (qEnvironmentVariableIsSet("KESTROVA_EXIT_AT_FIRST_FRAME"))
        quitAtFirstFrame(window);
    const int status = app.exec();
    // A start that only said another agent does not answer has not run the agent.
    return claim == kestrova::SingleInstance::Claim::thisAgent ? status : 1;
}
