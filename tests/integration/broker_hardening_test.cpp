// The broker connection where it meets a misbehaving or unlucky peer: frames that arrive with the
// handshake, a message too large to hold, a slow close overtaken by a new connection, tunnels that
// must not outlive their connection or their cancellation.

#include "broker_client_harness.h"
#include "inverter_simulator.h"
#include "scripted_websocket_peer.h"
#include "core/wire_time.h"

#include <QCoroTask>
#include <QDeadlineTimer>
#include <QSignalSpy>
#include <QTest>

using namespace kestrova;

namespace {

// Waits, change notification by change notification, until `done` holds.
template<typename Predicate>
bool waitUntil(ChangeNotifier &notifier, Predicate done, int timeoutMs = 5000)
{
    QDeadlineTimer deadline(timeoutMs);
    QSignalSpy changed(&notifier, &ChangeNotifier::changed);
    while (!done()) {
        if (deadline.hasExpired() || !changed.wait(int(deadline.remainingTime())))
            return done();
    }
    return true;
}

bool approveSession(BrokerClientHarness &harness)
{
    if (!harness.deliver(jsonObject({{"type", "session.request"}, {"sessionId", "s-1"}, {"engineerName", "Ada"}})))
        return false;
    harness.client.approvePending(false);
    return harness.broker.waitForMessage(QStringLiteral("session.approved"));
}

Json tunnelOpen()
{
    return jsonObject({{"type", "tunnel.open"}, {"sessionId", "s-1"}, {"tunnelId", "t-1"}, {"deviceId", "127.0.0.1:8899"}});
}

} // namespace

class BrokerHardeningTest : public QObject
{
    Q_OBJECT

private slots:
    // The broker's first frames may share one read with the handshake's answer: they are handled,
    // and a close among them ends the connection instead of leaving it "connected" on a dead socket.
    void framesThatComeWithTheHandshake_data()
    {
        QTest::addColumn<QByteArray>("afterHandshake");
        QTest::addColumn<bool>("staysConnected");
        QTest::addColumn<QString>("logLine");
        QTest::addColumn<std::optional<QString>>("forcedNotice");
        QTest::newRow("an error")
            << ScriptedWebSocketPeer::textFrame(R"({"type":"broker.error","message":"Maintenance tonight"})") << true
            << "Broker error: Maintenance tonight" << std::optional<QString>();
        QTest::newRow("a removal close") << ScriptedWebSocketPeer::closeFrame(1008, "agent removed") << false
                                         << "Broker socket closed"
                                         << std::optional(QStringLiteral("This agent has been removed by an administrator."));
        QTest::newRow("an error, then a close")
            << ScriptedWebSocketPeer::textFrame(R"({"type":"broker.error","message":"Go away"})")
                   + ScriptedWebSocketPeer::closeFrame(1000, "bye")
            << false << "Broker socket closed" << std::optional<QString>();
    }
    void framesThatComeWithTheHandshake()
    {
        QFETCH(QByteArray, afterHandshake);
        QFETCH(bool, staysConnected);
        QFETCH(QString, logLine);
        QFETCH(std::optional<QString>, forcedNotice);

        BrokerClientHarness harness;
        ScriptedWebSocketPeer peer(afterHandshake);
        harness.client.connectToBroker(peer.url(), QString());
        QVERIFY(waitUntil(harness.client, [&] { return harness.logMessages().contains(logLine); }));
        QCOMPARE(harness.client.status(),
                 staysConnected ? BrokerConnectionStatus::connected : BrokerConnectionStatus::disconnected);
        QCOMPARE(harness.client.forcedDisconnectNotice(), forcedNotice);
        // The hello went out before the broker's words were handled: they are answers to a connection.
        QVERIFY(harness.logMessages().indexOf(logLine) < harness.logMessages().indexOf(QStringLiteral("Broker connected")));
    }

    void oversizedMessageEndsTheConnection()
    {
        BrokerClientHarness harness;
        QVERIFY(harness.connectAndAuthenticate());
        const QString huge = QStringLiteral(R"({"type":"tunnel.data","data":"%1"})")
                                 .arg(QString(9 * 1024 * 1024, QLatin1Char('A')));
        harness.broker.sendText(huge);
        QVERIFY(waitUntil(harness.client,
                          [&] { return harness.client.status() == BrokerConnectionStatus::disconnected; }));
        QVERIFY2(harness.client.lastError().value_or(QString()).contains(QLatin1String("too big")),
                 qPrintable(harness.client.lastError().value_or(QStringLiteral("(none)"))));
        QVERIFY(harness.broker.waitForAgentDisconnected());
    }

    // A disconnect still waiting for its connection to close must not undo a connection made
    // meanwhile. The first broker stops reading, so the agent's last megabytes never leave and the
    // close waits for its time-out.
    void slowDisconnectLeavesANewerConnectionAlone()
    {
        AgentSettings settings = BrokerClientHarness::fastSettings();
        settings.brokerCloseTimeout = Milliseconds(1500);
        settings.heartbeatInterval = Milliseconds(100);
        BrokerClientHarness harness(settings);
        ScriptedWebSocketPeer stalledBroker(ScriptedWebSocketPeer::textFrame(R"({"type":"broker.authenticated"})"));
        for (int i = 0; i < 20000; ++i)
            harness.devices.append(sampleInverter(QStringLiteral("192.168.%1.%2").arg(i / 250).arg(i % 250 + 1)));
        harness.client.connectToBroker(stalledBroker.url(), QString());
        QVERIFY(waitUntil(harness.client, [&] { return harness.client.isAuthenticated(); }));
        for (int i = 0; i < 4; ++i)
            harness.client.sendInventory();

        QCoro::Task<> slowDisconnect = harness.client.disconnectFromBroker();
        harness.devices.clear();
        QVERIFY(harness.connectAndAuthenticate());
        QCoro::waitFor(std::move(slowDisconnect));

        QCOMPARE(harness.client.status(), BrokerConnectionStatus::connected);
        QVERIFY(harness.client.isAuthenticated());
        const qsizetype heartbeats = harness.broker.receivedOfType(QStringLiteral("agent.heartbeat")).size();
        QVERIFY(harness.broker.waitForMessage(QStringLiteral("agent.heartbeat"), int(heartbeats) + 2));
    }

    // Qt's default coarse timers may fire up to 5% early on intervals of seconds; a heartbeat never
    // comes before its interval is up.
    void heartbeatNeverComesEarly()
    {
        AgentSettings settings = BrokerClientHarness::fastSettings();
        settings.heartbeatInterval = Milliseconds(2000);
        BrokerClientHarness harness(settings);
        QVERIFY(harness.connectAndAuthenticate());
        QVERIFY(harness.broker.waitForMessage(QStringLiteral("agent.heartbeat"), 2, 4000));
        const QList<Json> heartbeats = harness.broker.receivedOfType(QStringLiteral("agent.heartbeat"));
        const auto sentAt = [&](int index) {
            return parseWireTime(QString::fromStdString(heartbeats.at(index)["sentAt"].get<std::string>()))->toMSecsSinceEpoch();
        };
        QVERIFY2(sentAt(1) - sentAt(0) >= 2000, qPrintable(QString::number(sentAt(1) - sentAt(0))));
    }

    void endOfTheBrokerConnectionReleasesTheDevice()
    {
        InverterSimulator simulator;
        QVERIFY(simulator.listen(QHostAddress::LocalHost));
        BrokerClientHarness harness;
        harness.devices = {sampleInverter(QStringLiteral("127.0.0.1"))};
        harness.devicePort = simulator.serverPort();
        QVERIFY(harness.connectAndAuthenticate());
        QVERIFY(approveSession(harness));
        QSignalSpy deviceGone(&simulator, &InverterSimulator::clientDisconnected);
        harness.broker.send(tunnelOpen());
        QVERIFY(harness.broker.waitForMessage(QStringLiteral("tunnel.opened")));

        harness.broker.closeConnection(QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("restarting"));
        QVERIFY(deviceGone.wait());
        QVERIFY(!harness.client.hasOpenTunnel());
        QCOMPARE(harness.client.status(), BrokerConnectionStatus::disconnected);
    }

    // A close that overtakes a tunnel still connecting cancels it: the connection made afterwards is
    // dropped and the broker hears nothing of it.
    void closeWhileConnectingCancelsTheTunnel()
    {
        InverterSimulator simulator;
        QVERIFY(simulator.listen(QHostAddress::LocalHost));
        BrokerClientHarness harness;
        harness.devices = {sampleInverter(QStringLiteral("127.0.0.1"))};
        harness.devicePort = simulator.serverPort();
        harness.deviceDelay = Milliseconds(200);
        QVERIFY(harness.connectAndAuthenticate());
        QVERIFY(approveSession(harness));
        QSignalSpy deviceGone(&simulator, &InverterSimulator::clientDisconnected);

        harness.broker.send(tunnelOpen());
        harness.broker.send(jsonObject({{"type", "tunnel.close"}, {"tunnelId", "t-1"}}));
        QVERIFY(deviceGone.wait());

        // Marker: data for the tunnel finds none open.
        harness.broker.send(jsonObject({{"type", "tunnel.data"}, {"tunnelId", "t-1"}, {"data", "AAAA"}}));
        QVERIFY(harness.broker.waitForMessage(QStringLiteral("tunnel.error")));
        QCOMPARE(dumped(harness.broker.receivedOfType(QStringLiteral("tunnel.error")).constFirst()["message"]),
                 QStringLiteral("\"No matching open tunnel\""));
        QVERIFY(harness.broker.receivedOfType(QStringLiteral("tunnel.opened")).isEmpty());
        QVERIFY(!harness.client.hasOpenTunnel());
        QCOMPARE(harness.client.activeSession()->connectedDevice(), std::nullopt);
    }
};

QTEST_GUILESS_MAIN(BrokerHardeningTest)
#include "broker_hardening_test.moc"
