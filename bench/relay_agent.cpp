// The agent alone, for the relay benchmarks: a broker client in a process of its own, so that the
// benchmark reads this process's CPU time and memory with nothing of the broker, the engineer or
// the device mixed in.
//
//   relay_agent <broker port> <device port> <control|read-only> [heartbeat ms] [no-record]
//
// It connects to ws://127.0.0.1:<broker port>/agent, lists one inverter on 127.0.0.1, approves the
// first session request with the given access, reaches the inverter on 127.0.0.1:<device port>
// and quits when the broker connection ends. With no-record it keeps no session record, to show
// what recording costs.
#include "core/process_setup.h"
#include "services/broker_agent_client.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <cstdio>

using namespace kestrova;

int main(int argc, char *argv[])
{
    setUpProcess(); // as the agent itself runs
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    bool portsOk = args.size() >= 4;
    const quint16 brokerPort = portsOk ? args[1].toUShort(&portsOk) : 0;
    const quint16 devicePort = portsOk ? args[2].toUShort(&portsOk) : 0;
    if (!portsOk || (args[3] != QLatin1String("control") && args[3] != QLatin1String("read-only"))) {
        std::fprintf(stderr,
                     "usage: relay_agent <broker port> <device port> <control|read-only> [heartbeat ms] [no-record]\n");
        return 2;
    }
    const bool control = args[3] == QLatin1String("control");

    AgentSettings settings;
    if (args.size() >= 5)
        settings.heartbeatInterval = Milliseconds(args[4].toInt());
    settings.recordSessions = !args.contains(QStringLiteral("no-record"));
    QTemporaryDir identityDirectory;
    const AgentDevice inverter(QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0"), QDateTime::currentDateTime(),
                               AgentDeviceIdentity{QStringLiteral("GivEnergy Gen 3 Hybrid"),
                                                   QStringLiteral("SA2114G123"), 8193, QStringLiteral("D0.449-A0.449")});
    // Only ever 127.0.0.1, whatever the tunnel asks for.
    const auto connectDevice = [devicePort, settings](QString, quint16) {
        return BrokerAgentClient::defaultDeviceConnector(QStringLiteral("127.0.0.1"), devicePort,
                                                         settings.tunnelConnectTimeout);
    };
    BrokerAgentClient client([&] { return AgentDeviceList{inverter}; }, settings, {}, connectDevice,
                             std::make_shared<AgentIdentityService>([&] { return identityDirectory.path(); }),
                             SessionRecorder::forAgent(settings, identityDirectory.path()));

    bool wasConnected = false;
    QObject::connect(&client, &ChangeNotifier::changed, &app, [&] {
        if (client.pendingRequest())
            client.approvePending(control);
        wasConnected = wasConnected || client.status() == BrokerConnectionStatus::connected;
        if (wasConnected && client.status() == BrokerConnectionStatus::disconnected)
            app.quit();
    });
    client.connectToBroker(QStringLiteral("ws://127.0.0.1:%1/agent").arg(brokerPort), QString());
    return app.exec();
}
