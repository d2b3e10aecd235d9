// The sandbox's ports into the engineer's tunnel: a TCP port on 127.0.0.1 relayed over a Unix
// socket to the bridge, which turns Modbus TCP into the adapter's transparent frames and back, or
// carries the adapter's own frames unchanged. Against a fake tunnel, and with the real mbpoll or
// the engineer-side Modbus code through the sandbox's broker, a real broker client and the
// inverter simulator.

#include "broker_client_harness.h"
#include "broker_test_authority.h"
#include "condition_wait.h"
#include "engineer_modbus.h"
#include "inverter_simulator.h"
#include "local_broker.h"
#include "loopback_port_relay.h"
#include "private_network_namespace.h"
#include "tunnel_port_bridge.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

using namespace kestrova;

namespace {

const QString blockedWrite = QStringLiteral("Write blocked: the customer granted read-only access.");

// The engineer's end of a tunnel: open or not, and what was sent to the device.
class FakeTunnel : public QObject
{
    Q_OBJECT
public:
    TunnelPortBridge::Tunnel ends()
    {
        return {[this] { return approved; }, [this] { return open; }, [this](const QByteArray &bytes) {
                    sent += bytes;
                    emit sentToDevice();
                }};
    }
    bool approved = true;
    bool open = true;
    QByteArray sent;
signals:
    void sentToDevice();
};

// A Modbus TCP request: transaction id, protocol 0, length, unit id, then the PDU.
QByteArray mbap(quint16 transaction, quint8 unit, const QByteArray &pdu)
{
    QByteArray bytes;
    for (const int word : {int(transaction), 0, int(pdu.size()) + 1})
        bytes.append(char(word >> 8)).append(char(word & 0xFF));
    return bytes + char(unit) + pdu;
}

// The bridge behind its relay, as a tool in the user's shell finds it.
struct Port {
    explicit Port(TunnelPortBridge::Tunnel tunnel, TunnelPortBridge::Framing framing)
        : relay(folder.filePath(QStringLiteral("tunnel-port"))), bridge(std::move(tunnel), framing),
          log(&bridge, &TunnelPortBridge::logged)
    {
    }
    bool listen() { return relay.listen() && bridge.listen(folder.filePath(QStringLiteral("tunnel-port")), relay.port()); }

    std::unique_ptr<QTcpSocket> connectClient()
    {
        auto client = std::make_unique<QTcpSocket>();
        client->connectToHost(QHostAddress::LocalHost, relay.port());
        client->waitForConnected(3000);
        return client;
    }
    bool waitForLog(const QString &start)
    {
        ConditionWait wait;
        wait.wakeOn(&bridge, &TunnelPortBridge::logged);
        return wait.until([&] { return !log.isEmpty() && log.last().first().toString().startsWith(start); }, 3000);
    }

    QTemporaryDir folder;
    LoopbackPortRelay relay;
    TunnelPortBridge bridge;
    QSignalSpy log;
};

struct Fixture {
    explicit Fixture(TunnelPortBridge::Framing framing = TunnelPortBridge::Framing::modbusTcp)
        : port(tunnel.ends(), framing)
    {
    }
    bool waitForSent(const QByteArray &bytes)
    {
        ConditionWait sent;
        sent.wakeOn(&tunnel, &FakeTunnel::sentToDevice);
        return sent.until([&] { return tunnel.sent == bytes; }, 3000);
    }
    FakeTunnel tunnel;
    Port port;
};

// A read-only session of the sandbox's broker with a real broker client, its tunnel open to the
// inverter simulator, and the bridge into it listening on `socketPath`.
struct OpenTunnel {
    explicit OpenTunnel(TunnelPortBridge::Framing framing = TunnelPortBridge::Framing::modbusTcp)
        : bridge({[this] { return broker.sessionState() == LocalBroker::SessionState::approved; },
                  [this] { return broker.isTunnelOpen(); },
                  [this](const QByteArray &bytes) { broker.sendToDevice(bytes); }},
                 framing)
    {
    }
    bool start(const QString &socketPath, quint16 shownPort)
    {
        agent.devices = {sampleInverter(QStringLiteral("127.0.0.1"))};
        QObject::connect(&broker, &LocalBroker::deviceBytes, &bridge, &TunnelPortBridge::deliverFromDevice);
        QObject::connect(&broker, &LocalBroker::tunnelError, &bridge, &TunnelPortBridge::tunnelRefused);
        QObject::connect(&broker, &LocalBroker::changed, &bridge, &TunnelPortBridge::tunnelChanged);
        if (!inverter.listen() || !broker.listen() || !bridge.listen(socketPath, shownPort))
            return false;
        agent.devicePort = inverter.serverPort();
        agent.client.connectToBroker(broker.url().toString(), QString());
        QString error;
        if (!waitForBroker([&] { return !broker.accessCode().isEmpty(); })
            || !broker.requestSession(broker.accessCode(), QStringLiteral("Ada"), {}, QStringLiteral("control"), {},
                                      &error)
            || !agent.waitForClient([&] { return agent.client.pendingRequest().has_value(); }))
            return false;
        agent.client.approvePending(false);
        return waitForBroker([&] { return broker.sessionState() == LocalBroker::SessionState::approved; })
               && broker.openTunnel(QStringLiteral("127.0.0.1:8899"), &error)
               && waitForBroker([&] { return broker.isTunnelOpen(); });
    }
    bool grantWriteAccess()
    {
        agent.client.setWriteAccess(true);
        return waitForBroker([&] { return broker.sessionMode() == QLatin1String("control"); });
    }
    bool waitForBroker(const std::function<bool()> &done)
    {
        ConditionWait wait;
        wait.wakeOn(&broker, &LocalBroker::changed);
        return wait.until(done, 5000);
    }
    static AgentSettings settings()
    {
        AgentSettings settings = BrokerClientHarness::fastSettings();
        settings.brokerCaCertificates = BrokerTestAuthority::authority();
        return settings;
    }

    InverterSimulator inverter;
    LocalBroker broker{{}};
    BrokerClientHarness agent{settings()};
    TunnelPortBridge bridge;
};

// mbpoll's arguments for unit 17 (the inverter), 0-based registers, one poll.
QStringList mbpollArguments(quint16 port, const QStringList &request)
{
    return QStringList{QStringLiteral("-m"), QStringLiteral("tcp"), QStringLiteral("-a"), QStringLiteral("17"),
                       QStringLiteral("-0"), QStringLiteral("-1"), QStringLiteral("-o"), QStringLiteral("3"),
                       QStringLiteral("-p"), QString::number(port)}
           + request;
}
const QStringList readTwoInputs{QStringLiteral("-t3"), QStringLiteral("-r"), QStringLiteral("59"), QStringLiteral("-c"),
                                QStringLiteral("2"), QStringLiteral("127.0.0.1")};
const QStringList writeRegister35{QStringLiteral("-t4"), QStringLiteral("-r"), QStringLiteral("35"),
                                  QStringLiteral("127.0.0.1"), QStringLiteral("23")};

// What mbpoll printed for a read of input registers 59 and 60.
bool showsInputs(const QString &output, const InverterSimulator &inverter)
{
    return output.contains(QStringLiteral("[59]: \t%1").arg(qint16(inverter.inputRegister(59))))
           && output.contains(QStringLiteral("[60]: \t%1").arg(qint16(inverter.inputRegister(60))));
}

bool receive(QTcpSocket &client, const QByteArray &expected)
{
    QByteArray received;
    ConditionWait arrived;
    arrived.wakeOn(&client, &QTcpSocket::readyRead);
    const bool ok = arrived.until([&] { return (received += client.readAll()).size() >= expected.size(); }, 3000);
    if (received != expected)
        qWarning("received %s, expected %s", received.toHex(' ').constData(), expected.toHex(' ').constData());
    return ok && received == expected;
}

// The next answer that reaches an engineer's tool in the adapter's framing, with the bytes it came in.
std::optional<EngineerModbus::Answer> takeAnswer(QTcpSocket &client, EngineerModbus &engineer, QByteArray *bytes)
{
    std::optional<EngineerModbus::Answer> answer;
    ConditionWait arrived;
    arrived.wakeOn(&client, &QTcpSocket::readyRead);
    arrived.until([&] {
        const QByteArray chunk = client.readAll();
        *bytes += chunk;
        engineer.append(chunk);
        if (!answer)
            answer = engineer.takeAnswer();
        return answer.has_value();
    }, 5000);
    return answer;
}

} // namespace

class TunnelPortBridgeTest : public QObject
{
    Q_OBJECT

private slots:
    void modbusTcpTravelsBothWays()
    {
        Fixture fixture;
        QVERIFY(fixture.port.listen());
        auto client = fixture.port.connectClient();
        QVERIFY(fixture.port.waitForLog(QStringLiteral("A Modbus TCP client connected")));

        // Read input registers 59 to 61 of unit 0x11, in two pieces.
        const QByteArray request = mbap(0x1234, 0x11, QByteArray::fromHex("0400 3b00 03"));
        client->write(request.first(5));
        client->flush();
        client->write(request.sliced(5));
        QVERIFY(fixture.waitForSent(EngineerModbus::request(QByteArray::fromHex("1104003b0003"))));

        // The device's answer, with a heartbeat of the adapter before it, arriving in pieces.
        const QByteArray answer = InverterSimulator::buildReadResponse(QStringLiteral("WF2226G100"), 0x11, 4,
                                                                       QStringLiteral("SA2114G047"), 59, {7, 0x1234, 9});
        const QByteArray heartbeat = QByteArray::fromHex("5959000100 0d 0101") + QByteArray(11, '\x30');
        fixture.port.bridge.deliverFromDevice(heartbeat + answer.first(30));
        fixture.port.bridge.deliverFromDevice(answer.sliced(30));
        QVERIFY(receive(*client, mbap(0x1234, 0x11, QByteArray::fromHex("0406 0007 1234 0009"))));
    }

    // A write that the tunnel kept from the device, a function the adapter does not carry and a
    // request of the wrong size each get their Modbus exception; bytes that are not Modbus TCP end
    // the client.
    void refusalsAreModbusExceptions()
    {
        Fixture fixture;
        QVERIFY(fixture.port.listen());
        auto client = fixture.port.connectClient();
        QVERIFY(fixture.port.waitForLog(QStringLiteral("A Modbus TCP client connected")));

        client->write(mbap(7, 0x11, QByteArray::fromHex("0600230017")));
        QVERIFY(fixture.waitForSent(EngineerModbus::writeRequest(0x23, 0x17)));
        fixture.port.bridge.tunnelRefused(blockedWrite);
        QVERIFY(receive(*client, mbap(7, 0x11, QByteArray::fromHex("8601"))));

        client->write(mbap(8, 0x11, QByteArray::fromHex("080000ff00")) + mbap(9, 0x11, QByteArray::fromHex("0300")));
        QVERIFY(receive(*client, mbap(8, 0x11, QByteArray::fromHex("8801")) + mbap(9, 0x11, QByteArray::fromHex("8303"))));
        QCOMPARE(fixture.tunnel.sent, EngineerModbus::writeRequest(0x23, 0x17));

        QSignalSpy disconnected(client.get(), &QTcpSocket::disconnected);
        client->write(QByteArray::fromHex("59590001001c0102") + QByteArray(26, '\x11'));
        QVERIFY(fixture.port.waitForLog(QStringLiteral("The client on 127.0.0.1:%1 does not speak Modbus TCP")
                                            .arg(fixture.port.relay.port())));
        QVERIFY(disconnected.wait(3000));
        QCOMPARE(fixture.tunnel.sent, EngineerModbus::writeRequest(0x23, 0x17));
    }

    // A Modbus TCP request that cannot reach the device is answered at once with the gateway
    // exception that says why, and so is one still waiting for the device when its way closes.
    void requestsWithoutAWayToTheDeviceGetGatewayExceptions_data()
    {
        QTest::addColumn<bool>("approved");
        QTest::addColumn<quint8>("exception");
        QTest::newRow("no session approved") << false << ModbusTcpGateway::gatewayPathUnavailable;
        QTest::newRow("no tunnel open") << true << ModbusTcpGateway::gatewayTargetFailedToRespond;
    }
    void requestsWithoutAWayToTheDeviceGetGatewayExceptions()
    {
        QFETCH(bool, approved);
        QFETCH(quint8, exception);
        Fixture fixture;
        fixture.tunnel.approved = approved;
        fixture.tunnel.open = false;
        QVERIFY(fixture.port.listen());
        auto client = fixture.port.connectClient();
        client->write(mbap(1, 0x11, QByteArray::fromHex("0300000001")));
        QVERIFY(receive(*client, mbap(1, 0x11, QByteArray::fromHex("83") + char(exception))));

        fixture.tunnel.approved = fixture.tunnel.open = true;
        client->write(mbap(2, 0x11, QByteArray::fromHex("04003b0002")));
        QVERIFY(fixture.waitForSent(EngineerModbus::readRequest(ModbusPdu::readInputRegisters, 59, 2)));
        fixture.tunnel.approved = approved;
        fixture.tunnel.open = false;
        fixture.port.bridge.tunnelChanged();
        QVERIFY(receive(*client, mbap(2, 0x11, QByteArray::fromHex("84") + char(exception))));
        // The answer the device gives late belongs to nobody.
        fixture.port.bridge.deliverFromDevice(InverterSimulator::buildReadResponse(
            QStringLiteral("WF2226G100"), 0x11, 4, QStringLiteral("SA2114G047"), 59, {7, 8}));
        client->write(mbap(3, 0x11, QByteArray::fromHex("0300000001")));
        QVERIFY(receive(*client, mbap(3, 0x11, QByteArray::fromHex("83") + char(exception))));
    }

    // The port for the adapter's own framing is a device's port: no tunnel, no connection.
    void clientsAreRefusedWithoutATunnelOrBesideAnother()
    {
        Fixture fixture(TunnelPortBridge::Framing::native);
        QVERIFY(fixture.port.listen());
        fixture.tunnel.open = false;
        auto early = fixture.port.connectClient();
        QVERIFY(fixture.port.waitForLog(
            QStringLiteral("Refused a client on 127.0.0.1:%1: no tunnel is open.").arg(fixture.port.relay.port())));
        QVERIFY(early->state() == QAbstractSocket::UnconnectedState
                || QSignalSpy(early.get(), &QTcpSocket::disconnected).wait(3000));
        QVERIFY(!fixture.port.bridge.hasClient());

        fixture.tunnel.open = true;
        auto first = fixture.port.connectClient();
        QVERIFY(fixture.port.waitForLog(QStringLiteral("A GivEnergy client connected")));
        auto second = fixture.port.connectClient();
        QVERIFY(fixture.port.waitForLog(QStringLiteral("Refused a client on 127.0.0.1:%1: one client at a time.")
                                            .arg(fixture.port.relay.port())));
        // The first keeps its way through.
        first->write(EngineerModbus::readRequest(ModbusPdu::readHoldingRegisters, 0, 1));
        QVERIFY(fixture.waitForSent(EngineerModbus::readRequest(ModbusPdu::readHoldingRegisters, 0, 1)));
    }

    void clientIsDroppedWhenTheTunnelCloses()
    {
        Fixture fixture(TunnelPortBridge::Framing::native);
        QVERIFY(fixture.port.listen());
        auto client = fixture.port.connectClient();
        QVERIFY(fixture.port.waitForLog(QStringLiteral("A GivEnergy client connected")));
        QSignalSpy disconnected(client.get(), &QTcpSocket::disconnected);

        fixture.tunnel.open = false;
        fixture.port.bridge.tunnelChanged();
        QVERIFY(fixture.port.waitForLog(QStringLiteral("The tunnel closed")));
        QVERIFY(!fixture.port.bridge.hasClient());
        QVERIFY(disconnected.wait(3000));
        // Device bytes after the close go nowhere, and nothing fails.
        fixture.port.bridge.deliverFromDevice("late");
    }

    // The real tool: mbpoll reads registers through the sandbox's broker and a real broker client,
    // sees its write refused while the customer grants read-only access, and lands it once write
    // access is granted.
    void mbpollReadsAndWritesThroughTheTunnel()
    {
        const QString mbpoll = QStandardPaths::findExecutable(QStringLiteral("mbpoll"));
        if (mbpoll.isEmpty())
            QSKIP("mbpoll is not installed (scripts/deps.sh installs it)");
        QTemporaryDir folder;
        LoopbackPortRelay relay(folder.filePath(QStringLiteral("tunnel-port")));
        QVERIFY(relay.listen());
        OpenTunnel tunnel;
        QVERIFY(tunnel.start(folder.filePath(QStringLiteral("tunnel-port")), relay.port()));

        // mbpoll runs while this loop turns: the relay, the bridge and the broker answer it.
        const auto run = [&](const QStringList &request) {
            QProcess process;
            process.setProcessChannelMode(QProcess::MergedChannels);
            process.start(mbpoll, mbpollArguments(relay.port(), request));
            ConditionWait wait;
            wait.wakeOn(&process, &QProcess::finished);
            wait.until([&] { return process.state() == QProcess::NotRunning; }, 15000);
            return std::pair{process.exitCode(), QString::fromLocal8Bit(process.readAll())};
        };
        const auto [readCode, read] = run(readTwoInputs);
        QVERIFY2(readCode == 0 && showsInputs(read, tunnel.inverter), qPrintable(read));

        const quint16 before = tunnel.inverter.holdingRegister(35);
        const auto [blockedCode, blocked] = run(writeRegister35);
        QVERIFY2(blockedCode != 0 && blocked.contains(QStringLiteral("Illegal function")), qPrintable(blocked));
        QCOMPARE(tunnel.inverter.holdingRegister(35), before);

        QVERIFY(tunnel.grantWriteAccess());
        const auto [writeCode, written] = run(writeRegister35);
        QVERIFY2(writeCode == 0, qPrintable(written));
        QCOMPARE(tunnel.inverter.holdingRegister(35), quint16(23));

        // Without a way to the device mbpoll is told so, instead of waiting on for an answer.
        tunnel.broker.closeTunnel();
        QVERIFY(tunnel.waitForBroker([&] { return !tunnel.broker.isTunnelOpen(); }));
        const auto [closedCode, closed] = run(readTwoInputs);
        QVERIFY2(closedCode != 0 && closed.contains(QStringLiteral("Target device failed to respond")),
                 qPrintable(closed));
        tunnel.broker.endSession();
        QVERIFY(tunnel.waitForBroker(
            [&] { return tunnel.broker.sessionState() != LocalBroker::SessionState::approved; }));
        const auto [endedCode, ended] = run(readTwoInputs);
        QVERIFY2(endedCode != 0 && ended.contains(QStringLiteral("Gateway path unavailable")), qPrintable(ended));
    }

    // An engineer's tool that speaks the adapter's framing reads the identity block through the
    // port, both ways byte for byte as the device and the tool sent them; its write is refused in
    // the device's own way while the customer grants read-only access, and lands once write access
    // is granted.
    void nativeToolReadsTheIdentityAndIsRefusedAWrite()
    {
        QTemporaryDir folder;
        LoopbackPortRelay relay(folder.filePath(QStringLiteral("native-port")));
        QVERIFY(relay.listen());
        OpenTunnel tunnel(TunnelPortBridge::Framing::native);
        QVERIFY(tunnel.start(folder.filePath(QStringLiteral("native-port")), relay.port()));
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, relay.port());
        QVERIFY(client.waitForConnected(3000));
        EngineerModbus engineer;
        QByteArray received;

        const QByteArray identityRead = EngineerModbus::readRequest(ModbusPdu::readHoldingRegisters, 0, 60);
        client.write(identityRead);
        const auto identity = takeAnswer(client, engineer, &received);
        QVERIFY(identity);
        QCOMPARE(identity->registers.size(), 60);
        for (const int index : {0, 19, 21})
            QCOMPARE(identity->registers.at(index), tunnel.inverter.holdingRegister(index));
        QCOMPARE(received, tunnel.inverter.answerTo(identityRead));
        QVERIFY(tunnel.inverter.receivedBytes().endsWith(identityRead));

        const quint16 before = tunnel.inverter.holdingRegister(35);
        client.write(EngineerModbus::writeRequest(35, 23));
        const auto refusal = takeAnswer(client, engineer, &received);
        QVERIFY(refusal);
        QCOMPARE(refusal->function, quint8(ModbusPdu::writeSingleRegister | ModbusPdu::exceptionBit));
        QCOMPARE(refusal->data, QByteArray::fromHex("00230001"));
        QCOMPARE(tunnel.inverter.holdingRegister(35), before);

        QVERIFY(tunnel.grantWriteAccess());
        client.write(EngineerModbus::writeRequest(35, 23));
        const auto written = takeAnswer(client, engineer, &received);
        QVERIFY(written);
        QCOMPARE(written->function, ModbusPdu::writeSingleRegister);
        QCOMPARE(tunnel.inverter.holdingRegister(35), quint16(23));
    }

    // As the sandbox runs: the tunnel inside a network namespace of its own, mbpoll outside it,
    // reaching the tunnel port on this side's 127.0.0.1. The outer half relays and runs mbpoll in
    // steps (files in a shared folder); the inner half serves the tunnel and checks what mbpoll saw.
    void mbpollFromOutsideTheNamespace()
    {
        const QString mbpoll = QStandardPaths::findExecutable(QStringLiteral("mbpoll"));
        if (mbpoll.isEmpty())
            QSKIP("mbpoll is not installed (scripts/deps.sh installs it)");
        if (!PrivateNetworkNamespace::isInside()) {
            LoopbackPortRelayThread relay;
            QVERIFY(relay.listen());
            QTemporaryDir steps;
            qputenv("KESTROVA_TEST_TUNNEL_SOCKET", QFile::encodeName(relay.socketPath()));
            qputenv("KESTROVA_TEST_TUNNEL_PORT", QByteArray::number(relay.port()));
            qputenv("KESTROVA_TEST_STEPS", QFile::encodeName(steps.path()));
            const auto command = [&](const QStringList &request, const char *out) {
                return (QStringList{mbpoll} + mbpollArguments(relay.port(), request)).join(u' ')
                       + QStringLiteral(" >%1 2>&1; echo \"exit $?\" >>%1").arg(QLatin1String(out));
            };
            const QString script =
                QStringLiteral("cd \"$0\" || exit 1\n"
                               "await() { i=0; while [ ! -e \"$1\" ]; do sleep 0.1; i=$((i+1)); [ $i -lt 600 ] || exit 1; done; }\n"
                               "await ready\n%1\n%2\ntouch blocked-done\nawait granted\n%3\ntouch written-done\n")
                    .arg(command(readTwoInputs, "read.txt"), command(writeRegister35, "blocked.txt"),
                         command(writeRegister35, "written.txt"));
            QVERIFY(QProcess::startDetached(QStringLiteral("sh"), {QStringLiteral("-c"), script, steps.path()}));
            const auto outcome = PrivateNetworkNamespace::runInside(PrivateNetworkNamespace::homeNetworkSetup(),
                                                                    {QString::fromLatin1(QTest::currentTestFunction())},
                                                                    120000);
            QFile(steps.filePath(QStringLiteral("granted"))).open(QIODevice::WriteOnly); // lets the script end
            if (outcome.kind == PrivateNetworkNamespace::Outcome::Kind::unavailable)
                QSKIP(qPrintable(outcome.detail));
            QVERIFY2(outcome.kind == PrivateNetworkNamespace::Outcome::Kind::passed, qPrintable(outcome.detail));
            return;
        }
        const QString fresh = PrivateNetworkNamespace::checkFresh(PrivateNetworkNamespace::homeNetworkInterfaces());
        QVERIFY2(fresh.isEmpty(), qPrintable(fresh));
        const QDir steps(qEnvironmentVariable("KESTROVA_TEST_STEPS"));
        const auto reached = [&](const QString &name) {
            return QTest::qWaitFor([&] { return steps.exists(name); }, 30000);
        };
        const auto output = [&](const QString &name) {
            QFile file(steps.filePath(name));
            return file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll()) : QString();
        };
        OpenTunnel tunnel;
        QVERIFY(tunnel.start(qEnvironmentVariable("KESTROVA_TEST_TUNNEL_SOCKET"),
                             quint16(qEnvironmentVariableIntValue("KESTROVA_TEST_TUNNEL_PORT"))));
        const quint16 before = tunnel.inverter.holdingRegister(35);
        QVERIFY(QFile(steps.filePath(QStringLiteral("ready"))).open(QIODevice::WriteOnly));

        QVERIFY(reached(QStringLiteral("blocked-done")));
        const QString read = output(QStringLiteral("read.txt"));
        QVERIFY2(read.endsWith(QLatin1String("exit 0\n")) && showsInputs(read, tunnel.inverter), qPrintable(read));
        const QString blocked = output(QStringLiteral("blocked.txt"));
        QVERIFY2(blocked.contains(QStringLiteral("Illegal function")) && !blocked.endsWith(QLatin1String("exit 0\n")),
                 qPrintable(blocked));
        QCOMPARE(tunnel.inverter.holdingRegister(35), before);

        QVERIFY(tunnel.grantWriteAccess());
        QVERIFY(QFile(steps.filePath(QStringLiteral("granted"))).open(QIODevice::WriteOnly));
        QVERIFY(reached(QStringLiteral("written-done")));
        const QString written = output(QStringLiteral("written.txt"));
        QVERIFY2(written.endsWith(QLatin1String("exit 0\n")), qPrintable(written));
        QCOMPARE(tunnel.inverter.holdingRegister(35), quint16(23));
    }
};

QTEST_GUILESS_MAIN(TunnelPortBridgeTest)
#include "tunnel_port_bridge_test.moc"
