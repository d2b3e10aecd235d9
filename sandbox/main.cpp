// kestrova-sandbox: the agent, a local broker, a simulated home network and the engineer console
// in one program, so that the whole remote-support flow runs on one machine. The simulated
// inverters need LAN addresses, so the program runs itself inside a private network namespace and
// never binds or scans a real network.
//
//   kestrova-sandbox [--inverters 192.168.77.20,192.168.77.21] [--bridge-port N] [--native-port N]
//                    [--setup-code CODE] [--scripted <folder>]
//
// The tunnel's ports (Modbus TCP, and the adapter's own framing) are opened by the process outside
// the namespace, on the user's 127.0.0.1, and relayed over Unix sockets to the one inside
// (--bridge-socket and --native-socket, set by the outer process).

#include "core/process_setup.h"
#include "broker_test_authority.h"
#include "desktop_host_services.h"
#include "engineer_console.h"
#include "kestrova_version.h"
#include "local_broker.h"
#include "local_https_server.h"
#include "loopback_port_relay.h"
#include "private_network_namespace.h"
#include "scripted_session.h"
#include "simulated_home.h"
#include "tunnel_port_bridge.h"
#include "ui/agent_app.h"
#include "window_driver.h"

#include <QCommandLineParser>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTimer>
#include <QtQml/QQmlExtensionPlugin>
#include <cstdio>
#include <memory>

// A statically linked QML module has to be imported by name; the console window that loadConsole
// opens belongs to this one.
Q_IMPORT_QML_PLUGIN(Kestrova_SandboxPlugin)

using namespace kestrova;

namespace {

// Returned when no private namespace can be made and when the one around the process is not as
// expected. It differs from 1, a run that failed, and 2, an option value that was refused.
constexpr int unavailableExitCode = 3;

// The namespace's home network, with an address for every simulated inverter asked for beyond
// the two it holds.
QStringList homeNetwork(const QList<QHostAddress> &inverters)
{
    QStringList commands = PrivateNetworkNamespace::homeNetworkSetup();
    for (const QHostAddress &address : inverters) {
        const QString add = QStringLiteral("ip addr add %1/24 dev en0").arg(address.toString());
        // The comparison is by exact text, so the command above must be spelled just as
        // homeNetworkSetup() spells it, or an address it already holds would be added a second
        // time.
        if (!commands.contains(add))
            commands.append(add);
    }
    return commands;
}

// Flushed after each line, because stdout is buffered in blocks when it goes to a pipe or a file,
// and the lines would otherwise show up late. It also serves directly as the slot for the logged
// signals.
void say(const QString &line)
{
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

// One set of options for both runs of the program. The outer run uses the ports for its relays,
// then passes the numbers it really got, with the two socket paths, to the inner run.
struct Options {
    QList<QHostAddress> inverters;
    quint16 bridgePort = 0;
    quint16 nativePort = 0;
    QString setupCode;
    QString scriptedFolder;
    QString bridgeSocket;
    QString nativeSocket;
};

// Gives nothing for text that is not a number or lies above 65535: "65535" passes, "65536" and
// "-1" do not. "0" passes too and stands for any free port.
std::optional<quint16> portNumber(const QString &text)
{
    bool ok = false;
    const uint port = text.toUInt(&ok);
    return ok && port <= 65535 ? std::optional<quint16>(quint16(port)) : std::nullopt;
}

// Only addresses of the simulated home's subnet: the namespace gives the agent 192.168.77.10.
std::optional<Options> parseOptions(const QStringList &arguments, QString *error)
{
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption inverters(QStringLiteral("inverters"), QStringLiteral("Simulated inverter addresses."),
                                       QStringLiteral("a,b"), QStringLiteral("192.168.77.20,192.168.77.21"));
    const QCommandLineOption bridgePort(QStringLiteral("bridge-port"),
                                        QStringLiteral("Port on 127.0.0.1 into the open tunnel (0: any free one)."),
                                        QStringLiteral("port"), QStringLiteral("0"));
    const QCommandLineOption nativePort(
        QStringLiteral("native-port"),
        QStringLiteral("Port on 127.0.0.1 into the open tunnel in the inverters' own framing (0: any free one)."),
        QStringLiteral("port"), QStringLiteral("0"));
    const QCommandLineOption setupCode(QStringLiteral("setup-code"),
                                       QStringLiteral("Setup code the broker requires (none by default)."),
                                       QStringLiteral("code"));
    const QCommandLineOption scripted(QStringLiteral("scripted"),
                                      QStringLiteral("Run the scripted session and save screenshots into the folder."),
                                      QStringLiteral("folder"));
    QCommandLineOption bridgeSocket(QStringLiteral("bridge-socket"),
                                    QStringLiteral("Unix socket of the tunnel port (set by the sandbox itself)."),
                                    QStringLiteral("path"));
    bridgeSocket.setFlags(QCommandLineOption::HiddenFromHelp);
    QCommandLineOption nativeSocket(QStringLiteral("native-socket"),
                                    QStringLiteral("Unix socket of the native port (set by the sandbox itself)."),
                                    QStringLiteral("path"));
    nativeSocket.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOptions({inverters, bridgePort, nativePort, setupCode, scripted, bridgeSocket, nativeSocket});
    // On --help or an unknown option process() prints its text and ends the program itself, so
    // `error` is set only for values that the checks below refuse.
    parser.process(arguments);

    Options options;
    for (const QString &text : parser.value(inverters).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QHostAddress address(text.trimmed());
        const QHostAddress agent(QStringLiteral("192.168.77.10"));
        if (address.protocol() != QAbstractSocket::IPv4Protocol || !address.isInSubnet(agent, 24) || address == agent
            || text.trimmed().endsWith(QLatin1String(".0")) || text.trimmed().endsWith(QLatin1String(".255"))) {
            *error = QStringLiteral("Inverter address %1 is not a host of 192.168.77.0/24 other than the agent's .10.")
                         .arg(text);
            return std::nullopt;
        }
        if (!options.inverters.contains(address))
            options.inverters.append(address);
    }
    // Both ports are read by the same steps, each pair naming an option and the field its number
    // goes to. The first one that is no port number ends the parsing with that option's name in
    // the message.
    for (const auto &[option, port] :
         {std::pair{&bridgePort, &options.bridgePort}, std::pair{&nativePort, &options.nativePort}}) {
        const auto number = portNumber(parser.value(*option));
        if (!number) {
            *error = QStringLiteral("--%1 takes a port number.").arg(option->names().constFirst());
            return std::nullopt;
        }
        *port = *number;
    }
    options.setupCode = parser.value(setupCode);
    options.scriptedFolder = parser.value(scripted);
    options.bridgeSocket = parser.value(bridgeSocket);
    options.nativeSocket = parser.value(nativeSocket);
    return options;
}

// The windows of one step of the scripted session, as <folder>/<NN>-<step>-agent.png and -console.png.
bool saveStep(const QString &folder, int number, const QString &step, QQuickWindow *agent, QQuickWindow *console)
{
    // Stays true only if both pictures were written. The second window is still tried when the
    // first fails, so one bad picture does not cost the other.
    bool saved = true;
    // As the user sees them: no control under the pointer, transitions ended (a spinner never ends).
    for (QQuickWindow *window : {agent, console}) {
        WindowDriver driver(window);
        driver.movePointerAway();
        driver.waitUntilStill(std::chrono::milliseconds(300), std::chrono::milliseconds(1500));
    }
    for (const auto &[window, suffix] : {std::pair{agent, "agent"}, std::pair{console, "console"}}) {
        // The number is padded to two digits so that the files sort in the order of the steps:
        // step 3 gives a name that begins with "03-", ahead of "10-".
        const QString path = QDir(folder).filePath(
            QStringLiteral("%1-%2-%3.png").arg(number, 2, 10, QLatin1Char('0')).arg(step, QLatin1String(suffix)));
        const bool ok = window && window->grabWindow().save(path);
        say(QStringLiteral("%1 %2").arg(ok ? QStringLiteral("Saved") : QStringLiteral("Could not save"), path));
        saved &= ok;
    }
    return saved;
}

// Null when the engine has loaded nothing, or when its first root object is not a window.
// loadConsole uses this as its test for success, since load() itself returns nothing.
QQuickWindow *rootWindow(const QQmlApplicationEngine &engine)
{
    return engine.rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow *>(engine.rootObjects().constFirst());
}


// The sandbox's update manifest: the version the agent already runs, so the check at start stays
// silent and "Check for updates" answers that the agent is up to date.
QByteArray sandboxManifest()
{
    const QString version = QStringLiteral(KESTROVA_VERSION);
    // Both values go in through one arg() call, which fills every %1 and the %2 in a single pass,
    // so the version text is not itself searched for place markers.
    return QStringLiteral(R"({"version": "%1", "publishedAt": "%2", "files": {"linux": {)"
                          R"("url": "https://downloads.kestrova.example/agent/%1/kestrova-agent-%1-linux.tar.gz",)"
                          R"("name": "kestrova-agent-%1-linux.tar.gz"}}})")
        .arg(version, QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs))
        .toUtf8();
}

// Serves the manifest over HTTPS on 127.0.0.1 with a certificate from the test authority. Only this
// process adds that authority to the ones it trusts (before the agent makes its fetcher); the
// agent's own checks are not relaxed.
bool serveManifest(LocalHttpsServer &server)
{
    // The default configuration is taken up by what is created after this call, so serveManifest
    // has to run before startKestrovaAgentApp. The answer is likewise set before listen(), so that
    // the first request already finds it.
    QSslConfiguration::setDefaultConfiguration(LocalHttpsServer::trustingClientConfiguration());
    server.setAnswer(200, sandboxManifest());
    QObject::connect(&server, &LocalHttpsServer::requestReceived, &server,
                     [] { say(QStringLiteral("The agent fetched the update manifest.")); });
    return server.listen();
}

// The functions hold the broker by reference, so it must outlive each bridge built from them;
// runSandbox declares it first for that reason too. Both bridges ask the same broker and therefore
// share its one session and tunnel.
TunnelPortBridge::Tunnel brokerTunnel(LocalBroker &broker)
{
    return {[&broker] { return broker.sessionState() == LocalBroker::SessionState::approved; },
            [&broker] { return broker.isTunnelOpen(); },
            [&broker](const QByteArray &bytes) { broker.sendToDevice(bytes); }};
}

// Carries the direction from the device to the tools, while the opposite one runs through the send
// function of brokerTunnel. Called once for each bridge, so both receive the same device bytes and
// the same state changes, and the log lines of both reach the console and stdout.
void wireBridge(TunnelPortBridge &bridge, LocalBroker &broker, EngineerConsole &console)
{
    QObject::connect(&broker, &LocalBroker::deviceBytes, &bridge, &TunnelPortBridge::deliverFromDevice);
    QObject::connect(&broker, &LocalBroker::changed, &bridge, &TunnelPortBridge::tunnelChanged);
    QObject::connect(&broker, &LocalBroker::tunnelError, &bridge, &TunnelPortBridge::tunnelRefused);
    QObject::connect(&bridge, &TunnelPortBridge::logged, &console, &EngineerConsole::appendLog);
    QObject::connect(&bridge, &TunnelPortBridge::logged, &bridge, say);
}

bool loadConsole(QQmlApplicationEngine &engine, EngineerConsole &console)
{
    engine.addImportPath(QStringLiteral("qrc:/"));
    // Set before load(), so that the window has its `engineer` while it is being created and its
    // first bindings already find the object. The engine does not own the console, which lives in
    // runSandbox.
    engine.setInitialProperties({{QStringLiteral("engineer"), QVariant::fromValue<QObject *>(&console)}});
    engine.load(QUrl(QStringLiteral("qrc:/Kestrova/Sandbox/EngineerConsoleWindow.qml")));
    return rootWindow(engine) != nullptr;
}

// Walks the scripted session with screenshots after each step, then ends the program: 0 when
// every step went as expected.
void runScripted(const Options &options, QQuickWindow *agentWindow, QQuickWindow *consoleWindow,
                 LocalBroker &broker, SimulatedHome &home)
{
    QDir().mkpath(options.scriptedFolder);
    bool shotsFailed = false;
    int number = 0;
    ScriptedSession session({agentWindow, consoleWindow, &broker, &home, options.setupCode}, [&](const QString &step) {
        // A picture that fails does not stop the session, but the flag stays set and turns the
        // exit code into 1 even if every step passes. The number is raised first, so the pictures
        // start at 01.
        shotsFailed |= !saveStep(options.scriptedFolder, ++number, step, agentWindow, consoleWindow);
    });
    const bool passed = session.run();
    say(passed ? QStringLiteral("The scripted session went through every step.")
               : QStringLiteral("The scripted session failed: %1").arg(session.failure()));
    // exit() takes effect only on an event loop that is already running, which is why runSandbox
    // starts this function from a timer.
    QCoreApplication::exit(passed && !shotsFailed ? 0 : 1);
}

// Builds the parts in the order they depend on each other: servers first, then the agent that is
// given their addresses, then the bridges and the console. Locals are destroyed in reverse, so the
// broker outlives those that refer to it. A part that does not start ends the run with 1 before
// the event loop is entered.
int runSandbox(const Options &options)
{
    // The sandbox's agent keeps its identity apart from a real agent's on this computer.
    QTemporaryDir storage;
    // Must come before the agent starts and looks up its configuration folder. The temporary
    // folder is deleted when this function returns, so nothing stored there carries over to the
    // next run.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(storage.path()));

    LocalBroker::Options brokerOptions;
    // The list stays empty when no code was given, because an empty list is what tells the broker
    // to ask for none.
    if (!options.setupCode.isEmpty())
        brokerOptions.setupCodes = {options.setupCode};
    LocalBroker broker(brokerOptions);
    QObject::connect(&broker, &LocalBroker::logged, &broker, say);
    if (!broker.listen()) {
        say(QStringLiteral("The local broker could not listen on 127.0.0.1."));
        return 1;
    }
    SimulatedHome home;
    QString error;
    if (!home.start(options.inverters, &error)) {
        say(QStringLiteral("The simulated home did not start: %1").arg(error));
        return 1;
    }

    LocalHttpsServer manifestServer;
    if (!serveManifest(manifestServer)) {
        say(QStringLiteral("The update manifest could not be served on 127.0.0.1."));
        return 1;
    }

    AgentSettings settings;
    // Read only after listen() has succeeded: the broker listens on port 0, so the system picks
    // the port and the URL has no usable number before that.
    settings.brokerUrl = broker.url().toString();
    // The local broker's certificate comes from the test authority, trusted for that connection only.
    settings.brokerCaCertificates = BrokerTestAuthority::authority();
    settings.updateManifestUrl = manifestServer.url(QStringLiteral("/agent/latest.json")).toString();
    // Declared before the window, so that the window is destroyed first and its QML objects do not
    // outlive their engine.
    QQmlEngine agentEngine;
    const std::unique_ptr<QQuickWindow> agentWindow = startKestrovaAgentApp(agentEngine, makeHostServices(), settings);
    if (!agentWindow) {
        say(QStringLiteral("The agent's window did not load."));
        return 1;
    }

    EngineerConsole console(&broker);
    TunnelPortBridge bridge(brokerTunnel(broker));
    TunnelPortBridge nativeBridge(brokerTunnel(broker), TunnelPortBridge::Framing::native);
    // The same two tunnel ports that the outer process relays to, one for each framing. The
    // numbers were settled outside before this run began, so a port the user left at 0 arrives
    // here as the one the system chose.
    for (const auto &[port, socket, tcpPort] : {std::tuple{&bridge, options.bridgeSocket, options.bridgePort},
                                                std::tuple{&nativeBridge, options.nativeSocket, options.nativePort}}) {
        wireBridge(*port, broker, console);
        if (!port->listen(socket, tcpPort)) {
            say(QStringLiteral("The tunnel port's socket %1 could not be opened.").arg(socket));
            return 1;
        }
    }
    console.setBridgePort(bridge.port());
    QQmlApplicationEngine consoleEngine;
    if (!loadConsole(consoleEngine, console)) {
        say(QStringLiteral("The engineer console did not load."));
        return 1;
    }
    QQuickWindow *consoleWindow = rootWindow(consoleEngine);
    // Puts the console to the right of the agent with a gap of 20: an agent window at x 100 and
    // 400 wide places it at 520.
    consoleWindow->setPosition(agentWindow->x() + agentWindow->width() + 20, agentWindow->y());

    QStringList inverters;
    for (const QHostAddress &address : options.inverters)
        inverters.append(QStringLiteral("%1:%2").arg(address.toString()).arg(SimulatedHome::inverterPort));
    say(QStringLiteral("Local broker: %1").arg(broker.url().toString()));
    say(QStringLiteral("Simulated inverters: %1").arg(inverters.join(QStringLiteral(", "))));
    // One arg() fills both places of %1, so the port shown and the port in the example command are
    // the same.
    say(QStringLiteral("Tunnel port for Modbus TCP tools (in your own shell too): 127.0.0.1:%1, "
                       "for example: mbpoll -m tcp -a 17 -0 -1 -t 3 -r 59 -c 2 -p %1 127.0.0.1")
            .arg(bridge.port()));
    say(QStringLiteral("Tunnel port for GivEnergy tools (the inverters' own framing, as on their port %1): "
                       "127.0.0.1:%2")
            .arg(SimulatedHome::inverterPort)
            .arg(nativeBridge.port()));

    if (!options.scriptedFolder.isEmpty()) {
        // Runs once exec() below has started the event loop. Capturing locals by reference works
        // because exec() keeps this function, and with it every local, in place until the program
        // ends.
        QTimer::singleShot(0, &broker, [&] { runScripted(options, agentWindow.get(), consoleWindow, broker, home); });
    }
    return QGuiApplication::exec();
}

// Outside: the same program again, inside a network namespace holding only the simulated home.
int runInsideNamespace(const Options &options)
{
    // Both relays listen before the inner run starts, since their real port numbers and socket
    // paths are among its arguments. They stay in scope until runInside returns, because their
    // destructors close the ports and remove the folders. A tool that connects before the inner
    // side listens is simply disconnected.
    LoopbackPortRelayThread tunnelPort;
    LoopbackPortRelayThread nativePort;
    for (const auto &[relay, port] :
         {std::pair{&tunnelPort, options.bridgePort}, std::pair{&nativePort, options.nativePort}}) {
        if (!relay->listen(port)) {
            say(QStringLiteral("The tunnel port could not listen on 127.0.0.1:%1.").arg(port));
            return 1;
        }
    }
    // The user's own arguments come first and these last, because the parser takes the last value
    // of an option given twice. With "--bridge-port 0" from the user and the relay on 40123, the
    // inner run reads 40123.
    const QStringList arguments = QCoreApplication::arguments().mid(1)
                                  + QStringList{QStringLiteral("--bridge-port"), QString::number(tunnelPort.port()),
                                                QStringLiteral("--bridge-socket"), tunnelPort.socketPath(),
                                                QStringLiteral("--native-port"), QString::number(nativePort.port()),
                                                QStringLiteral("--native-socket"), nativePort.socketPath()};
    const auto outcome = PrivateNetworkNamespace::runInside(homeNetwork(options.inverters), arguments, -1);
    using Kind = PrivateNetworkNamespace::Outcome::Kind;
    if (outcome.kind == Kind::unavailable) {
        say(QStringLiteral("The sandbox needs a private network namespace and none can be made here: %1. "
                           "It does not run against a real network.")
                .arg(outcome.detail));
        return unavailableExitCode;
    }
    if (outcome.kind == Kind::failed)
        say(QStringLiteral("The sandbox failed: %1").arg(outcome.detail));
    // Only a passed run gives 0. The inner process's own exit code is not handed on: any result
    // other than passed or unavailable becomes 1.
    return outcome.kind == Kind::passed ? 0 : 1;
}

} // namespace

// Entered twice in a normal start: the outer run parses the options, opens the relays and waits in
// runInsideNamespace, and the inner run parses the extended arguments and goes on to runSandbox.
// Wrong values are thus reported before a namespace is made.
int main(int argc, char *argv[])
{
    // Only the run inside the namespace opens windows; the one outside waits for it.
    const bool inside = PrivateNetworkNamespace::isInside();
    setUpProcess();
    // The outer run gets an application object without a window system, so it needs no display.
    // The object has to exist before arguments() is read below.
    std::unique_ptr<QCoreApplication> app(inside ? new QGuiApplication(argc, argv) : new QCoreApplication(argc, argv));
    QCoreApplication::setApplicationName(QStringLiteral("Kestrova Sandbox"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KESTROVA_VERSION));

    QString error;
    const std::optional<Options> options = parseOptions(QCoreApplication::arguments(), &error);
    if (!options) {
        say(error);
        return 2;
    }
    if (!inside)
        return runInsideNamespace(*options);
    // isInside() only chooses the branch; this looks at the network itself before anything is
    // started on it. An empty text means it is as expected, any other text is the reason to stop.
    const QString wrong = PrivateNetworkNamespace::checkFresh(PrivateNetworkNamespace::homeNetworkInterfaces());
    if (!wrong.isEmpty()) {
        say(QStringLiteral("The simulated home starts only inside a network namespace of its own: %1.").arg(wrong));
        return unavailableExitCode;
    }
    return runSandbox(*options);
}
