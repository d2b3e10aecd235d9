/*
 * Drives a BrokerAgentClient through connecting, signing in, errors and disconnecting, and checks
 * what it sends, logs and reports. The test class has no members, so each test builds the harness
 * or client it needs and starts from nothing. Typically a test signs in, has the broker send a
 * message and then reads the client's state. The log is newest first: first() is the latest line,
 * and expected lists read backwards in time. The URL rules run through a connector that fails on
 * purpose, so they need no broker.
 */
#include "broker_client_harness.h"
#include "scripted_websocket_peer.h"

#include "core/wire_time.h"

#include <QHostInfo>
#include <QTcpServer>
#include <QWebSocket>

using namespace kestrova;

namespace {

// value() with a default keeps a missing key from throwing, so an absent field shows up as a
// failed comparison. The message itself must be a JSON object.
QString text(const Json &message, const char *key)
{
    return textOf(message.value(key, Json())).value_or(QString());
}

// A connector that records the URL it was asked for and fails, so URL rules are tested without a socket.
struct RecordingConnector {
    // Shared because the connector's lambda outlives the call to connector() and writes to the
    // same QUrl that the test reads afterwards.
    std::shared_ptr<QUrl> requested = std::make_shared<QUrl>();
    BrokerAgentClient::Connector connector() const
    {
        auto target = requested;
        // Captures live in the lambda object and not in the coroutine's frame, so target is used
        // before anything could suspend. The returned text comes back as the client's last error.
        return [target](QWebSocket *, QUrl url) -> QCoro::Task<std::optional<QString>> {
            *target = url;
            co_return QStringLiteral("recorded");
        };
    }
};

} // namespace

class BrokerAgentClientTest : public QObject
{
    Q_OBJECT

private slots:
    void happyPathSendsHelloAuthenticateRegisterAndHeartbeat()
    {
        BrokerClientHarness harness;
        harness.devices = {sampleInverter(QStringLiteral("192.168.1.20")), sampleInverter(QStringLiteral("192.168.1.21"))};
        QVERIFY(harness.connectAndAuthenticate(QStringLiteral("  ABCD-1234 ")));
        // The heartbeat is the last of the four messages, so once it is here the other three can
        // be read by index.
        QVERIFY(harness.broker.waitForMessage(QStringLiteral("agent.heartbeat")));

        // The list is compared whole, so the heartbeat interval of the harness has to be longer
        // than the time it takes to get here.
        QCOMPARE(harness.broker.receivedTypes(),
                 (QStringList{"agent.hello", "agent.authenticate", "agent.register", "agent.heartbeat"}));
        // Asked of the service that the client used, after the handshake, so this is the identity
        // behind the messages above.
        const AgentIdentity identity = QCoro::waitFor(harness.identityService->loadOrCreate()).value();

        const Json hello = harness.broker.received().at(0);
        // The order of the keys counts here as well as their names, since lists are compared item
        // by item.
        QCOMPARE(keysOf(hello), (QStringList{"type", "protocolVersion", "agentId", "agentName", "platform",
                                            "keyAlgorithm", "publicKey", "keyFingerprint", "setupCode"}));
        // The dump tells the number 1 from the string "1", which would come out in quotes.
        QCOMPARE(dumped(hello["protocolVersion"]), QStringLiteral("1"));
        QCOMPARE(text(hello, "agentId"), identity.agentId);
        QCOMPARE(text(hello, "agentName"), QHostInfo::localHostName());
        QCOMPARE(text(hello, "platform"), AgentSettings::defaultPlatform());
        QCOMPARE(text(hello, "keyAlgorithm"), QStringLiteral("ed25519"));
        QCOMPARE(text(hello, "publicKey"), identity.publicKey);
        QCOMPARE(text(hello, "keyFingerprint"), identity.keyFingerprint);
        // The spaces around the code are trimmed; its dash stays.
        QCOMPARE(text(hello, "setupCode"), QStringLiteral("ABCD-1234"));

        const Json authenticate = harness.broker.received().at(1);
        QCOMPARE(keysOf(authenticate), (QStringList{"type", "protocolVersion", "agentId", "keyAlgorithm", "publicKey",
                                                   "keyFingerprint", "challenge", "issuedAt", "signature"}));
        // The agent must send back the challenge and its time exactly as the broker issued them,
        // and the broker then checks the signature.
        QCOMPARE(text(authenticate, "challenge"), harness.broker.lastChallenge());
        QCOMPARE(text(authenticate, "issuedAt"), harness.broker.lastIssuedAt());
        QCOMPARE(harness.broker.lastSignatureValid(), std::optional<bool>(true));

        const Json registration = harness.broker.received().at(2);
        QCOMPARE(keysOf(registration), (QStringList{"type", "protocolVersion", "agentId", "agentName", "platform", "devices"}));
        // The devices go out in the order in which the harness holds them.
        QCOMPARE(dumped(registration["devices"]), dumped(Json::array({harness.devices[0].toJson(), harness.devices[1].toJson()})));

        const Json heartbeat = harness.broker.received().at(3);
        QCOMPARE(keysOf(heartbeat), (QStringList{"type", "agentId", "sentAt"}));
        QVERIFY(parseWireTime(text(heartbeat, "sentAt")).has_value());

        QCOMPARE(harness.client.status(), BrokerConnectionStatus::connected);
        QVERIFY(harness.client.isAuthenticated());
        QCOMPARE(harness.client.agentFingerprint(), std::optional(identity.keyFingerprint));
        QCOMPARE(harness.client.brokerUrl(), std::optional(harness.broker.url().toString()));
        QCOMPARE(harness.logMessages(),
                 (QStringList{"Broker authenticated agent key", "Signed broker challenge", "Broker connected",
                              "Connecting to " + harness.broker.url().toString()}));
    }

    void deviceInventoryObjectKeepsItsKeyOrder()
    {
        AgentDevice device(QStringLiteral("192.168.1.20"), QStringLiteral("192.168.1"),
                           QDateTime(QDate(2025, 3, 1), QTime(9, 30, 0, 123), Qt::UTC),
                           AgentDeviceIdentity{QStringLiteral("GivEnergy All-in-one"), QStringLiteral("CH2414G000"),
                                               32769, QStringLiteral("D0.612-A0.612")});
        // Compared as text so that key order counts, along with the three millisecond digits and
        // the Z of the UTC time. The id is host and port joined by a colon, and the label repeats
        // the identity's display name.
        QCOMPARE(QString::fromStdString(device.toJson().dump()),
                 QStringLiteral("{\"id\":\"192.168.1.20:8899\",\"host\":\"192.168.1.20\",\"port\":8899,\"kind\":\"inverter\","
                                "\"label\":\"GivEnergy All-in-one\",\"subnet\":\"192.168.1\",\"lastSeen\":\"2025-03-01T09:30:00.123Z\","
                                "\"identity\":{\"displayName\":\"GivEnergy All-in-one\",\"serial\":\"CH2414G000\","
                                "\"modelCode\":32769,\"firmware\":\"D0.612-A0.612\"},\"online\":true}"));
        QCOMPARE(device.endpoint(), QStringLiteral("192.168.1.20:8899"));
    }

    void blankSetupCodeIsLeftOut()
    {
        BrokerClientHarness harness;
        // Three spaces trim to nothing, and the key is then left out of the hello instead of being
        // sent empty.
        QVERIFY(harness.connectAndAuthenticate(QStringLiteral("   ")));
        QVERIFY(!harness.broker.received().at(0).contains("setupCode"));
    }

    void urlRules_data()
    {
        // An empty expectedUrl marks a URL that is turned down before the connector is asked. The
        // other rows reach the connector, so their error is its "recorded".
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("expectedError");
        QTest::addColumn<QString>("expectedUrl");
        QTest::addColumn<bool>("upgraded");

        QTest::newRow("empty") << "   " << "Enter a broker WebSocket URL" << "" << false;
        QTest::newRow("http") << "http://broker.example/agent" << "Use a ws:// or wss:// broker URL" << "" << false;
        QTest::newRow("no scheme") << "broker.example/agent" << "Use a ws:// or wss:// broker URL" << "" << false;
        // The space makes the host invalid, and the user sees the same error as for a wrong
        // scheme.
        QTest::newRow("unparsable") << "wss://bro ker/agent" << "Use a ws:// or wss:// broker URL" << "" << false;
        QTest::newRow("wss kept") << " wss://broker.example/agent " << "recorded" << "wss://broker.example/agent" << false;
        // Only the scheme changes; port, path and query are kept.
        QTest::newRow("ws upgraded") << "ws://broker.example:9000/agent?x=1" << "recorded"
                                     << "wss://broker.example:9000/agent?x=1" << true;
        QTest::newRow("private host upgraded") << "ws://10.1.2.3/agent" << "recorded" << "wss://10.1.2.3/agent" << true;
        // Capitals in the host or the scheme neither defeat the loopback rule nor survive in the
        // URL.
        QTest::newRow("localhost") << "ws://LocalHost:8080/agent" << "recorded" << "ws://localhost:8080/agent" << false;
        QTest::newRow("127.0.0.1") << "WS://127.0.0.1:8080/agent" << "recorded" << "ws://127.0.0.1:8080/agent" << false;
        QTest::newRow("[::1]") << "ws://[::1]:8080/agent" << "recorded" << "ws://[::1]:8080/agent" << false;
    }

    void urlRules()
    {
        QFETCH(QString, url);
        QFETCH(QString, expectedError);
        QFETCH(QString, expectedUrl);
        QFETCH(bool, upgraded);

        QTemporaryDir directory;
        RecordingConnector recorder;
        BrokerAgentClient client({}, {}, recorder.connector(), {},
                                 std::make_shared<AgentIdentityService>([&] { return directory.path(); }));
        QSignalSpy changed(&client, &ChangeNotifier::changed);
        // The connector fails at once, so the whole attempt is over when this returns.
        QCoro::waitFor(client.connectToBroker(url, QString()));

        QCOMPARE(client.lastError(), std::optional(expectedError));
        QCOMPARE(client.status(), BrokerConnectionStatus::disconnected);
        QVERIFY(changed.count() >= 1);
        // A rejected URL leaves an error but no log line, and the recorder has nothing to compare.
        if (expectedUrl.isEmpty()) {
            QVERIFY(client.logs().isEmpty());
            return;
        }
        QCOMPARE(recorder.requested->toString(), expectedUrl);
        QCOMPARE(client.brokerUrl(), std::optional(expectedUrl));
        QStringList expectedLog{"Broker connection failed: recorded", "Connecting to " + expectedUrl};
        // Appended last because it is the oldest entry: the upgrade is logged before the
        // connection is tried.
        if (upgraded)
            expectedLog.append(QStringLiteral("Upgraded insecure ws:// broker URL to wss://"));
        QStringList log;
        for (const AgentLogEntry &entry : client.logs())
            log.append(entry.message);
        QCOMPARE(log, expectedLog);
    }

    void identityFailureBecomesTheConnectionError()
    {
        BrokerClientHarness harness;
        // An identity file that parses but holds no keys. It has to be in place before the client
        // connects, as the identity is loaded during that attempt.
        QFile file(harness.identityDirectory.path() + QStringLiteral("/agent_identity.json"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("{\"version\": 1, \"algorithm\": \"ed25519\"}");
        file.close();

        QCoro::waitFor(harness.client.connectToBroker(harness.broker.url().toString(), QString()));
        QCOMPARE(harness.client.status(), BrokerConnectionStatus::disconnected);
        QCOMPARE(harness.client.lastError(), std::optional(QStringLiteral("Missing base64url value")));
        QCOMPARE(harness.logMessages().first(), QStringLiteral("Broker connection failed: Missing base64url value"));
        // The identity is needed before the socket is opened, so the broker never sees a
        // connection.
        QCOMPARE(harness.broker.connectionCount(), 0);
    }

    void unreachableBrokerBecomesTheConnectionError()
    {
        const quint16 port = closedLocalPort();

        BrokerClientHarness harness;
        QCoro::waitFor(harness.client.connectToBroker(QStringLiteral("ws://127.0.0.1:%1/agent").arg(port), QString()));
        QCOMPARE(harness.client.status(), BrokerConnectionStatus::disconnected);
        // The wording of a refused connection comes from the socket layer, so only its presence
        // and the log's prefix are checked.
        QVERIFY(harness.client.lastError().has_value());
        QVERIFY(harness.logMessages().first().startsWith(QStringLiteral("Broker connection failed: ")));
    }

    void cancellingWhileConnectingAbandonsTheAttempt()
    {
        BrokerClientHarness harness;
        // Not awaited on purpose: the task runs up to its first suspension and returns, which
        // leaves the client in the middle of connecting for the next line.
        harness.client.connectToBroker(harness.broker.url().toString(), QString());
        QCOMPARE(harness.client.status(), BrokerConnectionStatus::connecting);
        QCoro::waitFor(harness.client.disconnectFromBroker());
        // Runs the event loop long enough for an abandoned attempt that was still alive to connect
        // and send its hello.
        QTest::qWait(300);
        QCOMPARE(harness.client.status(), BrokerConnectionStatus::disconnected);
        QVERIFY(harness.broker.receivedOfType(QStringLiteral("agent.hello")).isEmpty());
    }

    void frameHandling_data()
    {
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<bool>("binary");
        // A prefix of the log line, since the parser's own words may follow it.
        QTest::addColumn<QString>("expectedLog");

        QTest::newRow("array") << QByteArray("[1,2]") << false << "Ignored invalid broker message: ";
        QTest::newRow("broken JSON") << QByteArray("{\"type\":") << false << "Ignored invalid broker message: ";
        // Sent as binary because the text path goes through QString::fromUtf8, which would replace
        // the bad bytes before they reached the client.
        QTest::newRow("invalid UTF-8") << QByteArray("{\"type\":\"\xff\xfe\"}") << true
                                       << "Ignored invalid broker message: ";
        // A binary frame with valid JSON is read just like a text frame.
        QTest::newRow("binary object") << QByteArray("{\"type\":\"x.y\"}") << true << "Ignored broker message type \"x.y\"";
        QTest::newRow("numeric type") << QByteArray("{\"type\":42}") << false << "Ignored broker message type \"42\"";
        QTest::newRow("no type") << QByteArray("{}") << false << "Ignored broker message type \"\"";
    }

    void frameHandling()
    {
        QFETCH(QByteArray, frame);
        QFETCH(bool, binary);
        QFETCH(QString, expectedLog);

        BrokerClientHarness harness;
        QVERIFY(harness.connectAndAuthenticate());
        // Made after signing in, so the signal awaited below belongs to the frame and not to the
        // handshake.
        QSignalSpy changed(&harness.client, &ChangeNotifier::changed);
        binary ? harness.broker.sendBinary(frame) : harness.broker.sendText(QString::fromUtf8(frame));
        QVERIFY(changed.wait(3000));
        QVERIFY2(harness.logMessages().first().startsWith(expectedLog), qPrintable(harness.logMessages().first()));
        // A frame that cannot be used costs a log line, not the connection.
        QCOMPARE(harness.client.status(), BrokerConnectionStatus::connected);
    }

    void invalidChallengeIsIgnored_data()
    {
        QTest::addColumn<QByteArray>("challenge");
        QTest::newRow("no issuedAt") << QByteArray(R"({"type":"broker.challenge","challenge":"abc"})");
        QTest::newRow("empty challenge") << QByteArray(R"({"type":"broker.challenge","challenge":"","issuedAt":"t"})");
        QTest::newRow("no challenge") << QByteArray(R"({"type":"broker.challenge","issuedAt":"t"})");
    }

    void invalidChallengeIsIgnored()
    {
        QFETCH(QByteArray, challenge);
        BrokerClientHarness harness;
        // Otherwise the broker would answer the hello with a valid challenge of its own, and the
        // count at the end would be off.
        harness.broker.setAutoChallenge(false);
        harness.client.connectToBroker(harness.broker.url().toString(), QString());
        QVERIFY(harness.broker.waitForMessage(QStringLiteral("agent.hello")));
        QVERIFY(harness.deliver(Json::parse(challenge.toStdString())));
        QCOMPARE(harness.logMessages().first(), QStringLiteral("Ignored invalid broker challenge"));
        // A valid challenge after it is answered; the invalid one was not.
        harness.broker.send(jsonObject({{"type", "broker.challenge"}, {"challenge", "marker"},
                                        {"issuedAt", toStd(toWireTime(QDateTime::currentDateTimeUtc()))}}));
        QVERIFY(harness.broker.waitForMessage(QStringLiteral("agent.authenticate")));
        // Messages on one socket keep their order, so an answer to the invalid challenge would be
        // first in this list. That makes a timed wait for silence unnecessary.
        const auto answers = harness.broker.receivedOfType(QStringLiteral("agent.authenticate"));
        QCOMPARE(text(answers.first(), "challenge"), QStringLiteral("marker"));
        QCOMPARE(answers.size(), 1);
    }

    void heartbeatKeepsItsRhythmAndRestartsOnReauthentication()
    {
        AgentSettings settings = BrokerClientHarness::fastSettings();
        settings.heartbeatInterval = Milliseconds(150);
        BrokerClientHarness harness(settings);
        QVERIFY(harness.connectAndAuthenticate());
        // Three heartbeats at 150 ms take less than half a second, well inside the limit of 2000
        // ms.
        QVERIFY(harness.broker.waitForMessage(QStringLiteral("agent.heartbeat"), 3, 2000));

        harness.broker.clearReceived();
        // A second sign-in on the same connection. The received list was emptied just before, so
        // it should begin with a new registration, followed by a heartbeat.
        harness.broker.send(jsonObject({{"type", "broker.authenticated"}}));
        QVERIFY(harness.broker.waitForMessage(QStringLiteral("agent.heartbeat")));
        // Only the first two are compared, because more heartbeats may have arrived by now.
        QCOMPARE(harness.broker.receivedTypes().mid(0, 2), (QStringList{"agent.register", "agent.heartbeat"}));

        QCoro::waitFor(harness.client.disconnectFromBroker());
        harness.broker.clearReceived();
        // More than two intervals of 150 ms, so a timer that survived the disconnect would show.
        QTest::qWait(400);
        QVERIFY(harness.broker.receivedOfType(QStringLiteral("agent.heartbeat")).isEmpty());
    }

    void inventoryGoesOnlyWhileAuthenticated()
    {
        BrokerClientHarness harness;
        // The broker checks the signature but does not confirm it, which holds the client in the
        // state between authenticate and authenticated.
        harness.broker.setAuthenticateValidSignatures(false);
        harness.client.connectToBroker(harness.broker.url().toString(), QString());
        QVERIFY(harness.broker.waitForMessage(QStringLiteral("agent.authenticate")));
        // Must send nothing. The proof is the count of 1 at the end of the test.
        harness.client.sendInventory();

        // Changed after the connection was made, so the inventory below shows that the devices are
        // looked up when it is sent.
        harness.devices = {sampleInverter(QStringLiteral("192.168.1.30"))};
        QVERIFY(harness.deliver(jsonObject({{"type", "broker.authenticated"}})));
        harness.client.sendInventory();
        QVERIFY(harness.broker.waitForMessage(QStringLiteral("agent.inventory")));
        const Json inventory = harness.broker.receivedOfType(QStringLiteral("agent.inventory")).first();
        QCOMPARE(keysOf(inventory), (QStringList{"type", "agentId", "devices"}));
        QCOMPARE(dumped(inventory["devices"]), dumped(Json::array({harness.devices[0].toJson()})));

        QCoro::waitFor(harness.client.disconnectFromBroker());
        harness.client.sendInventory();
        QTest::qWait(100);
        // Of the three calls only the middle one, made while signed in, reached the broker.
        QCOMPARE(harness.broker.receivedOfType(QStringLiteral("agent.inventory")).size(), 1);
    }

    void setupCodeNoticesAndSerials()
    {
        BrokerClientHarness harness;
        QVERIFY(harness.connectAndAuthenticate());
        const auto error = [](const char *text) { return jsonObject({{"type", "broker.error"}, {"message", text}}); };

        // The odd capitals check that the words are matched in any case, while the notice keeps
        // the broker's spelling.
        QVERIFY(harness.deliver(error("Setup Code REQUIRED for this agent")));
        QCOMPARE(harness.client.lastError(), std::optional(QStringLiteral("Setup Code REQUIRED for this agent")));
        QCOMPARE(harness.client.setupCodeRejectedNotice(), harness.client.lastError());
        QCOMPARE(harness.client.setupCodeRejectedNoticeSerial(), 1);
        QCOMPARE(harness.logMessages().first(), QStringLiteral("Setup Code REQUIRED for this agent"));

        QVERIFY(harness.deliver(error("Setup Code REQUIRED for this agent")));
        // The same text again is not a new notice, so the serial stays at 1.
        QCOMPARE(harness.client.setupCodeRejectedNoticeSerial(), 1);

        QVERIFY(harness.deliver(error("That setup code was not accepted")));
        // A different text replaces the notice and raises the serial to 2.
        QCOMPARE(harness.client.setupCodeRejectedNoticeSerial(), 2);

        harness.client.clearSetupCodeRejectedNotice();
        QCOMPARE(harness.client.setupCodeRejectedNotice(), std::nullopt);
        // Clearing removes the notice but does not turn the serial back, so a later notice still
        // gets a number not used before.
        QCOMPARE(harness.client.setupCodeRejectedNoticeSerial(), 2);

        // Naming the setup code is not enough: this text neither asks for one nor rejects one, so
        // it is logged as an ordinary error.
        QVERIFY(harness.deliver(error("setup code format changed")));
        QCOMPARE(harness.logMessages().first(), QStringLiteral("Broker error: setup code format changed"));
        QCOMPARE(harness.client.setupCodeRejectedNotice(), std::nullopt);
        QCOMPARE(harness.client.setupCodeRejectedNoticeSerial(), 2);

        QVERIFY(harness.deliver(jsonObject({{"type", "broker.error"}})));
        QCOMPARE(harness.logMessages().first(), QStringLiteral("Broker error: unknown error"));
        // None of the errors above ends the connection.
        QCOMPARE(harness.client.status(), BrokerConnectionStatus::connected);
    }

    void removalErrorDropsTheConnection_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("alsoSetupCode");
        QTest::newRow("removal") << "This agent was REMOVED BY AN ADMINISTRATOR" << false;
        // This text meets both rules, so it must raise both notices, each with its own serial.
        QTest::newRow("setup code and removal") << "Setup code required: agent removed by an administrator" << true;
    }

    void removalErrorDropsTheConnection()
    {
        QFETCH(QString, message);
        QFETCH(bool, alsoSetupCode);
        BrokerClientHarness harness;
        QVERIFY(harness.connectAndAuthenticate());
        // Gives the client an access code, so that its absence after the removal means something.
        harness.broker.sendAccessCode(QStringLiteral("ABCD1234EFGH"));
        QTRY_VERIFY(harness.client.accessCode().has_value());

        QVERIFY(harness.deliver(jsonObject({{"type", "broker.error"}, {"message", toStd(message)}})));
        QCOMPARE(harness.client.status(), BrokerConnectionStatus::disconnected);
        // The notice is the broker's own message, with its capitals kept.
        QCOMPARE(harness.client.forcedDisconnectNotice(), std::optional(message));
        QCOMPARE(harness.client.forcedDisconnectNoticeSerial(), 1);
        QCOMPARE(harness.client.accessCode(), std::nullopt);
        QVERIFY(!harness.client.isAuthenticated());
        QCOMPARE(harness.client.setupCodeRejectedNoticeSerial(), alsoSetupCode ? 1 : 0);
        QVERIFY(harness.broker.waitForAgentDisconnected());
    }

    void closeCodeDecidesTheRemovalNotice_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<bool>("removed");
        // Both the code 1008 and the reason must match; the next rows change the case, the words
        // and the code in turn.
        QTest::newRow("1008 agent removed") << 1008 << "agent removed" << true;
        QTest::newRow("1008 any case") << 1008 << "Agent REMOVED" << true;
        // The words "agent removed" occur in this reason, but the whole reason has to match.
        QTest::newRow("1008 other words") << 1008 << "the agent removed today" << false;
        QTest::newRow("1000 agent removed") << 1000 << "agent removed" << false;
    }

    void closeCodeDecidesTheRemovalNotice()
    {
        QFETCH(int, code);
        QFETCH(QString, reason);
        QFETCH(bool, removed);
        BrokerClientHarness harness;
        QVERIFY(harness.connectAndAuthenticate());
        harness.broker.sendAccessCode(QStringLiteral("ABCD1234EFGH"));
        QTRY_VERIFY(harness.client.accessCode().has_value());

        harness.broker.closeConnection(QWebSocketProtocol::CloseCode(code), reason);
        QTRY_COMPARE(harness.client.status(), BrokerConnectionStatus::disconnected);
        QCOMPARE(harness.logMessages().first(), QStringLiteral("Broker socket closed"));
        QCOMPARE(harness.client.accessCode(), std::nullopt);
        // A close from the broker's side is not recorded as an error.
        QCOMPARE(harness.client.lastError(), std::nullopt);
        QCOMPARE(harness.client.forcedDisconnectNotice().has_value(), removed);
        // The user sees a fixed sentence, not the reason from the close frame.
        if (removed)
            QCOMPARE(*harness.client.forcedDisconnectNotice(),
                     QStringLiteral("This agent has been removed by an administrator."));
    }

    void disconnectWithDefaultsTellsTheBroker()
    {
        BrokerClientHarness harness;
        QVERIFY(harness.connectAndAuthenticate());
        // Leaves an error and a setup code notice behind, so the disconnect has something to
        // clear.
        QVERIFY(harness.deliver(jsonObject({{"type", "broker.error"}, {"message", "setup code required"}})));
        QSignalSpy changed(&harness.client, &ChangeNotifier::changed);
        QCoro::waitFor(harness.client.disconnectFromBroker());

        QVERIFY(harness.broker.waitForMessage(QStringLiteral("agent.disconnecting")));
        const Json disconnecting = harness.broker.receivedOfType(QStringLiteral("agent.disconnecting")).first();
        QCOMPARE(keysOf(disconnecting), (QStringList{"type", "agentId"}));
        QVERIFY(harness.broker.waitForAgentDisconnected());
        QCOMPARE(harness.client.status(), BrokerConnectionStatus::disconnected);
        QCOMPARE(harness.client.lastError(), std::nullopt);
        QCOMPARE(harness.client.setupCodeRejectedNotice(), std::nullopt);
        QCOMPARE(harness.logMessages().first(), QStringLiteral("Broker disconnected"));
        QVERIFY(changed.count() >= 1);
    }

    void disconnectWhileDisconnectedStillClearsAndLogs()
    {
        BrokerClientHarness harness;
        // An empty URL is the shortest way to an error without ever connecting.
        QCoro::waitFor(harness.client.connectToBroker(QString(), QString()));
        QVERIFY(harness.client.lastError().has_value());
        QCoro::waitFor(harness.client.disconnectFromBroker());
        QCOMPARE(harness.client.lastError(), std::nullopt);
        // The rejected URL logged nothing, so this is the entire log.
        QCOMPARE(harness.logMessages(), QStringList{"Broker disconnected"});
    }

    void silentDisconnectKeepsErrorsAndRaisesNothing()
    {
        BrokerClientHarness harness;
        QVERIFY(harness.connectAndAuthenticate());
        QVERIFY(harness.deliver(jsonObject({{"type", "broker.error"}, {"message", "setup code required"}})));
        QSignalSpy changed(&harness.client, &ChangeNotifier::changed);
        // With both arguments false the client closes without a goodbye and without a change
        // signal, and it keeps its last error.
        QCoro::waitFor(harness.client.disconnectFromBroker(false, false));
        // Waiting for the close first matters: a goodbye would have been sent before it, so its
        // absence can now be checked.
        QVERIFY(harness.broker.waitForAgentDisconnected());
        QCOMPARE(changed.count(), 0);
        QVERIFY(harness.broker.receivedOfType(QStringLiteral("agent.disconnecting")).isEmpty());
        QVERIFY(harness.client.lastError().has_value());
        QCOMPARE(harness.client.status(), BrokerConnectionStatus::disconnected);
    }

    void disposeDisconnectsWithoutNotifying()
    {
        BrokerClientHarness harness;
        QVERIFY(harness.connectAndAuthenticate());
        QSignalSpy changed(&harness.client, &ChangeNotifier::changed);
        // Nothing here can be awaited, so the two waits below run the event loop until the goodbye
        // and the close have gone out.
        harness.client.dispose();
        QVERIFY(harness.broker.waitForMessage(QStringLiteral("agent.disconnecting")));
        QVERIFY(harness.broker.waitForAgentDisconnected());
        harness.client.clearForcedDisconnectNotice();
        QCOMPARE(changed.count(), 0);
    }

    void clearingAnAbsentNoticeRaisesNothing()
    {
        BrokerClientHarness harness;
        QSignalSpy changed(&harness.client, &ChangeNotifier::changed);
        // Neither notice is set on a new client, so clearing them changes nothing and no listener
        // should be woken.
        harness.client.clearForcedDisconnectNotice();
        harness.client.clearSetupCodeRejectedNotice();
        QCOMPARE(changed.count(), 0);
    }

    void logKeepsTheNewest200()
    {
        BrokerClientHarness harness;
        QVERIFY(harness.connectAndAuthenticate());
        // Messages 0 to 204 make 205 lines. The newest 200 are 5 to 204, so the first five fall
        // out together with the lines from connecting.
        for (int i = 0; i < 205; ++i)
            harness.broker.send(jsonObject({{"type", toStd(QStringLiteral("noise.%1").arg(i))}}));
        // Waiting for the last message is enough, as they arrive in order.
        QTRY_COMPARE(harness.logMessages().first(), QStringLiteral("Ignored broker message type \"noise.204\""));
        QCOMPARE(harness.client.logs().size(), 200);
        QCOMPARE(harness.logMessages().last(), QStringLiteral("Ignored broker message type \"noise.5\""));
    }

    void peerThatStopsAnsweringPingsIsDropped()
    {
        AgentSettings settings = BrokerClientHarness::fastSettings();
        // Short, so that the missing answer is noticed within the 3000 ms allowed below.
        settings.pingInterval = Milliseconds(100);
        BrokerClientHarness harness(settings);
        ScriptedWebSocketPeer peer; // answers the handshake, then nothing
        harness.client.connectToBroker(peer.url(), QString());
        // The status is connected after the handshake alone; no challenge has been answered at
        // this point.
        QTRY_COMPARE(harness.client.status(), BrokerConnectionStatus::connected);
        QTRY_COMPARE_WITH_TIMEOUT(harness.client.status(), BrokerConnectionStatus::disconnected, 3000);
        QCOMPARE(harness.logMessages().first(), QStringLiteral("Broker socket closed"));
    }

    void reconnectAfterASocketErrorCleansUp()
    {
        BrokerClientHarness harness;
        QVERIFY(harness.connectAndAuthenticate());
        harness.broker.sendAccessCode(QStringLiteral("ABCD1234EFGH"));
        QTRY_VERIFY(harness.client.accessCode().has_value());

        // Connects again while the first connection is still up, so the client has to drop that
        // one itself, and its access code with it.
        QVERIFY(harness.connectAndAuthenticate());
        QCOMPARE(harness.client.accessCode(), std::nullopt);
        QCOMPARE(harness.broker.connectionCount(), 2);
        // The silent disconnect of a new connect does not say goodbye.
        QVERIFY(harness.broker.receivedOfType(QStringLiteral("agent.disconnecting")).isEmpty());
    }
};

// Sockets, timers and coroutines need an event loop but no display, so a core application is
// enough.
QTEST_GUILESS_MAIN(BrokerAgentClientTest)
#include "broker_agent_client_test.moc"
