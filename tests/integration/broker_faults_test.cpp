// A broker that fails in every way a network or a broker can, at every stage of a connection: the
// client always ends disconnected and clean, with the device connection released and nothing left
// running.
#include "broker_client_harness.h"
#include "fault_injecting_proxy.h"
#include "inverter_simulator.h"
#include "object_census.h"

using namespace kestrova;

namespace {

// How far the connection has come when the fault strikes.
enum class Stage { handshake, session, tunnel };

enum class Fault {
    vanish,                 // both sides of the link reset at once
    halfOpen,               // the link stays up but nothing more gets through
    close,                  // the broker closes with a code and a reason
    oversizedMessage,       // one message of 9 MiB
    burstThenClose,         // 10,000 messages at once, then a normal close
    invalidUtf8ThenClose,   // a binary frame that is not UTF-8, then a normal close
    networkError,           // a read fails (host unreachable, route gone) without any close
};

// Whether the fault leaves an error for the setup screen: a failed opening, a socket error and a
// close for a broken protocol (1002, 1003, 1007, 1009) do, another close does not; a reset link may
// reach the client as either, depending on what it was doing.
enum class LastError { none, shown, either };

} // namespace

Q_DECLARE_METATYPE(Stage)
Q_DECLARE_METATYPE(Fault)
Q_DECLARE_METATYPE(LastError)

class BrokerFaultsTest : public QObject
{
    Q_OBJECT

private:
    InverterSimulator m_simulator;

    // Connects through `proxy`, and for later stages authenticates, takes a session and opens a
    // tunnel to the simulator.
    bool reach(Stage stage, BrokerClientHarness &harness, FaultInjectingProxy &proxy)
    {
        harness.devices = {sampleInverter(QStringLiteral("127.0.0.1"))};
        harness.devicePort = m_simulator.serverPort();
        harness.client.connectToBroker(proxy.url().toString(), QString());
        if (stage == Stage::handshake)
            return true;
        if (!harness.broker.waitForMessage(QStringLiteral("agent.register")))
            return false;
        harness.broker.sendAccessCode(QStringLiteral("ABCD1234EFGH"));
        if (!harness.waitForClient([&] { return harness.client.accessCode().has_value(); }))
            return false;
        if (!harness.deliver(jsonObject({{"type", "session.request"}, {"sessionId", "s-1"}, {"engineerName", "Ada"}})))
            return false;
        if (stage == Stage::session)
            return true;
        harness.client.approvePending(false);
        harness.broker.send(jsonObject({{"type", "tunnel.open"}, {"tunnelId", "t-1"}, {"deviceId", "127.0.0.1:8899"}}));
        return harness.broker.waitForMessage(QStringLiteral("tunnel.opened"))
               && QTest::qWaitFor([&] { return m_simulator.openConnectionCount() == 1; });
    }

    static void strike(Fault fault, int code, const QString &reason,
                       BrokerClientHarness &harness, FaultInjectingProxy &proxy)
    {
        switch (fault) {
        case Fault::vanish:
            proxy.vanish();
            break;
        case Fault::halfOpen:
            proxy.freeze();
            break;
        case Fault::close:
            harness.broker.closeConnection(code, reason);
            break;
        case Fault::oversizedMessage:
            harness.broker.sendText(QString(9 * 1024 * 1024, u'x'));
            break;
        case Fault::burstThenClose:
            for (int i = 0; i < 10'000; ++i)
                harness.broker.sendAccessCode(QStringLiteral("CODE%1").arg(i, 5, 10, QLatin1Char('0')));
            harness.broker.closeConnection(QWebSocketProtocol::CloseCodeNormal, QString());
            break;
        case Fault::invalidUtf8ThenClose:
            harness.broker.sendBinary(QByteArray("{\"type\":\"broker.error\",\"message\":\"\xc3\x28\"}"));
            harness.broker.sendAccessCode(QStringLiteral("AFTERBADUTF8"));
            harness.broker.closeConnection(QWebSocketProtocol::CloseCodeNormal, QString());
            break;
        case Fault::networkError:
            failBrokerRead(&harness.client);
            break;
        }
    }

private slots:
    void initTestCase()
    {
        QVERIFY(ObjectCensus::install());
        QVERIFY(m_simulator.listen());
    }

    void faults_data()
    {
        QTest::addColumn<Stage>("stage");
        QTest::addColumn<Fault>("fault");
        QTest::addColumn<std::optional<qint64>>("handshakeBytes");
        QTest::addColumn<int>("code"); // any number: a broker may use its own codes
        QTest::addColumn<QString>("reason");
        QTest::addColumn<LastError>("lastError");
        QTest::addColumn<std::optional<QString>>("forcedNotice");

        using Code = QWebSocketProtocol::CloseCode;
        const std::optional<qint64> relayed;
        const std::optional<QString> noNotice;
        const QString removed = QStringLiteral("This agent has been removed by an administrator.");
        auto row = [&](const char *name, Stage stage, Fault fault, std::optional<qint64> handshakeBytes, int code,
                       const char *reason, LastError lastError, std::optional<QString> notice) {
            QTest::newRow(name) << stage << fault << handshakeBytes << code << QString::fromLatin1(reason)
                                << lastError << notice;
        };
        row("gone before the handshake answer", Stage::handshake, Fault::vanish, 0, Code::CloseCodeNormal, "", LastError::shown, noNotice);
        row("gone inside the handshake answer", Stage::handshake, Fault::vanish, 20, Code::CloseCodeNormal, "", LastError::shown, noNotice);
        row("gone mid-session", Stage::session, Fault::vanish, relayed, Code::CloseCodeNormal, "", LastError::either, noNotice);
        row("gone mid-tunnel", Stage::tunnel, Fault::vanish, relayed, Code::CloseCodeNormal, "", LastError::either, noNotice);
        row("half-open mid-session", Stage::session, Fault::halfOpen, relayed, Code::CloseCodeNormal, "", LastError::either, noNotice);
        row("half-open mid-tunnel", Stage::tunnel, Fault::halfOpen, relayed, Code::CloseCodeNormal, "", LastError::either, noNotice);
        row("close 1000", Stage::session, Fault::close, relayed, Code::CloseCodeNormal, "bye", LastError::none, noNotice);
        row("close 1001", Stage::tunnel, Fault::close, relayed, Code::CloseCodeGoingAway, "restart", LastError::none, noNotice);
        row("close 1002", Stage::session, Fault::close, relayed, Code::CloseCodeProtocolError, "bad frame", LastError::shown, noNotice);
        row("close 1008 agent removed", Stage::tunnel, Fault::close, relayed, Code::CloseCodePolicyViolated,
            "Agent Removed", LastError::none, removed);
        row("close 1008 other reason", Stage::session, Fault::close, relayed, Code::CloseCodePolicyViolated,
            "agent removed soon", LastError::none, noNotice);
        row("close 1009", Stage::session, Fault::close, relayed, Code::CloseCodeTooMuchData, "too big", LastError::shown, noNotice);
        row("close 1011", Stage::tunnel, Fault::close, relayed, Code::CloseCodeBadOperation, "oops", LastError::none, noNotice);
        row("close 4000", Stage::session, Fault::close, relayed, 4000, "custom", LastError::none, noNotice);
        row("message of 9 MiB", Stage::tunnel, Fault::oversizedMessage, relayed, Code::CloseCodeNormal, "", LastError::shown, noNotice);
        row("10,000 messages at once", Stage::session, Fault::burstThenClose, relayed, Code::CloseCodeNormal, "", LastError::none, noNotice);
        row("invalid UTF-8", Stage::session, Fault::invalidUtf8ThenClose, relayed, Code::CloseCodeNormal, "", LastError::none, noNotice);
        row("network error mid-session", Stage::session, Fault::networkError, relayed, Code::CloseCodeNormal, "", LastError::shown, noNotice);
        row("network error mid-tunnel", Stage::tunnel, Fault::networkError, relayed, Code::CloseCodeNormal, "", LastError::shown, noNotice);
    }

    void faults()
    {
        QFETCH(Stage, stage);
        QFETCH(Fault, fault);
        QFETCH(std::optional<qint64>, handshakeBytes);
        QFETCH(int, code);
        QFETCH(QString, reason);
        QFETCH(LastError, lastError);
        QFETCH(std::optional<QString>, forcedNotice);

        AgentSettings settings = BrokerClientHarness::fastSettings();
        // A half-open link is found by its missing pong. Elsewhere the ping keeps its usual interval:
        // a sanitized build may take longer than two short intervals to take in 9 MiB, and would
        // then end the link as dead before it closes it as too large.
        if (fault == Fault::halfOpen)
            settings.pingInterval = Milliseconds(200);
        settings.heartbeatInterval = Milliseconds(50);
        BrokerClientHarness harness(settings);
        FaultInjectingProxy proxy;
        QVERIFY(proxy.listen(harness.broker.url().port()));
        proxy.setVanishAfterBrokerBytes(handshakeBytes);
        QVERIFY(reach(stage, harness, proxy));
        const QList<const QObject *> testWorld{&harness.broker, &proxy, &m_simulator};
        if (stage != Stage::handshake)
            QVERIFY(ObjectCensus::socketsOutside(testWorld) > 0); // the census sees the client's sockets

        strike(fault, code, reason, harness, proxy);
        QTRY_COMPARE_WITH_TIMEOUT(harness.client.status(), BrokerConnectionStatus::disconnected, 10'000);

        if (lastError != LastError::either)
            QCOMPARE(harness.client.lastError().has_value(), lastError == LastError::shown);
        if (harness.client.lastError())
            QVERIFY(!harness.client.lastError()->trimmed().isEmpty());
        QCOMPARE(harness.client.forcedDisconnectNotice(), forcedNotice);
        QVERIFY(!harness.client.isAuthenticated());
        QVERIFY(!harness.client.hasOpenTunnel());
        QVERIFY(!harness.client.activeSession().has_value());
        // A dead link keeps nothing that the screens could show as alive.
        QVERIFY(!harness.client.accessCode().has_value());
        QVERIFY(!harness.client.pendingRequest().has_value());
        QTRY_COMPARE(m_simulator.openConnectionCount(), 0);
        if (fault == Fault::burstThenClose)
            QCOMPARE(harness.logMessages().size(), BrokerAgentClient::maxLogEntries);
        if (fault == Fault::invalidUtf8ThenClose)
            QVERIFY(harness.logMessages().filter(QStringLiteral("Ignored invalid broker message")).size() == 1);

        // Nothing of the connection is left: no socket, no running timer.
        QTRY_COMPARE(ObjectCensus::socketsOutside(testWorld), 0);
        QCOMPARE(ObjectCensus::runningTimersOutside(testWorld), 0);
    }
};

QTEST_GUILESS_MAIN(BrokerFaultsTest)
#include "broker_faults_test.moc"
