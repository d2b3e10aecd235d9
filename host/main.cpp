#include "core/process_setup.h"
#include "desktop_host_services.h"
#include "ui/agent_app.h"
#include "ui/single_instance.h"

#include <QCommandLineParser>
#include <QGuiApplication>
#include <QIcon>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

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

// The command line holds only --help and --version; the agent takes no settings from it.
void describeCommandLine(QCommandLineParser &parser)
{
    parser.setApplicationDescription(QStringLiteral(
        "Lets a Kestrova support engineer reach the GivEnergy inverters of this home network,\n"
        "read-only or with the write access that you grant. Start it without options to open its window."));
    parser.addHelpOption();
    parser.addVersionOption();
}

// --help and --version answer here, before any window system is needed (also with no display).
void answerInformationOptions(int &argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    describeCommandLine(parser);
    // Qt's own window options (-platform, -style ...) are not known yet: the strict parse follows
    // once the window system has taken them.
    parser.parse(QCoreApplication::arguments());
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp();
    if (parser.isSet(QStringLiteral("version")))
        parser.showVersion();
}

// Whatever is left once Qt has taken its own options is refused.
void refuseUnknownArguments()
{
    QCommandLineParser parser;
    describeCommandLine(parser);
    parser.process(QCoreApplication::arguments());
    if (!parser.positionalArguments().isEmpty()) {
        std::fprintf(stderr, "Unexpected argument: %s\n", qPrintable(parser.positionalArguments().constFirst()));
        std::exit(1);
    }
}

} // namespace

int main(int argc, char *argv[])
{
    const kestrova::ProcessSetUp processSetUp = kestrova::setUpProcess();
    QCoreApplication::setApplicationName(QStringLiteral("Kestrova Agent"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KESTROVA_VERSION));
    answerInformationOptions(argc, argv);
    QGuiApplication app(argc, argv);
    processSetUp.applicationCreated();
    refuseUnknownArguments();
    QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/Kestrova/Agent/assets/app_icon.png")));
    // Wayland names the window after its desktop entry, which gives it the installed icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("kestrova-agent"));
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
    if (qEnvironmentVariableIsSet("KESTROVA_EXIT_AT_FIRST_FRAME"))
        quitAtFirstFrame(qobject_cast<QQuickWindow *>(engine.rootObjects().constFirst()));
    return app.exec();
}
