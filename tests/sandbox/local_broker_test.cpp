// The sandbox's broker against the agent's real broker client, all on 127.0.0.1: who it lets in,
// what it refuses, how it hands out and expires access codes, how it removes an agent, and what it
// does with messages that do not fit.

#include "broker_test_authority.h"
#include "condition_wait.h"
#include "engineer_modbus.h"
#include "inverter_simulator.h"
#include "local_broker.h"
#include "services/broker_agent_client.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWebSocket>
#include <QWebSocketServer>

using namespace kestrova;
using namespace std::chrono_literals;

namespace {

// A WebSocket relay between the agent and the broker: it passes everything on, but can change
// what the agent says or slip in words of its own, as an impostor in the middle would.
class AgentSideRelay : public QObject
{
public:
    // Runs on each parsed agent message before it is forwarded; left empty, messages go on with
    // their content unchanged. Injected frames bypass it.
    std::function<void(Json &)> rewrite;
    QStringList signatures; // every signature the agent sent, to look for in the broker's log

    // Call it before handing out url(). The broker is not contacted here: accept() opens that
    // connection once the agent arrives.
    bool listen(const QUrl &brokerUrl)
    {
        m_brokerUrl = brokerUrl;
        m_upstream.setSslConfiguration(BrokerTestAuthority::trustingClientConfiguration());
        connect(&m_server, &QWebSocketServer::newConnection, this, &AgentSideRelay::accept);
        return m_server.listen(QHostAddress::LocalHost);
    }
    // The port is picked by the system in listen(), so before that call this would name port 0.
    QString url() const { return QStringLiteral("ws://127.0.0.1:%1/agent").arg(m_server.serverPort()); }

    // Goes straight to the broker, past fromAgent(), so nothing is recorded or rewritten. The
    // upstream socket must already be connected. Bytes that are not valid UTF-8 would be replaced
    // in the conversion, so such frames need injectBinary().
    void injectText(const QByteArray &text) { m_upstream.sendTextMessage(QString::fromUtf8(text)); }
    void injectBinary(const QByteArray &bytes) { m_upstream.sendBinaryMessage(bytes); }

private:
    // Joins the agent's socket to the upstream one. It is written for one agent connection per
    // relay, as there is a single m_agent and a single m_upstream.
    void accept()
    {
        m_agent = m_server.nextPendingConnection();
        m_agent->setParent(this); // the server hands its connections over unowned
        connect(m_agent, &QWebSocket::textMessageReceived, this, &AgentSideRelay::fromAgent);
        // When the agent leaves, the broker must see its connection end too. m_agent is a child of
        // the relay and is destroyed after the member m_upstream; with m_upstream as the context,
        // this lambda is gone by then.
        connect(m_agent, &QWebSocket::disconnected, &m_upstream, [this] { m_upstream.close(); });
        connect(&m_upstream, &QWebSocket::textMessageReceived, m_agent, &QWebSocket::sendTextMessage);
        // The broker's way of closing reaches the agent unchanged.
        connect(&m_upstream, &QWebSocket::disconnected, m_agent,
                [this] { m_agent->close(m_upstream.closeCode(), m_upstream.closeReason()); });
        // The agent's side is open before the broker's handshake has finished, so its first
        // messages may come too early and wait in m_early. They are sent here in their original
        // order, and std::exchange leaves the list empty so that none is sent twice.
        connect(&m_upstream, &QWebSocket::connected, this, [this] {
            for (const QString &text : std::exchange(m_early, {}))
                m_upstream.sendTextMessage(text);
        });
        // Opened last, when the handlers above are in place to see the connection come up or fail.
        m_upstream.open(m_brokerUrl);
    }

    // Parses the agent's message, notes its signature, applies `rewrite` and serialises the result
    // again, so the broker gets equivalent JSON and not necessarily the agent's exact bytes.
    void fromAgent(const QString &text)
    {
        Json message = Json::parse(text.toStdString());
        if (message.contains("signature"))
            signatures.append(fromStd(message["signature"].get<std::string>()));
        // Comes after the signature is noted: `signatures` holds what the agent really signed,
        // even when the broker is sent an altered one.
        if (rewrite)
            rewrite(message);
        const QString out = fromStd(message.dump());
        if (m_upstream.state() == QAbstractSocket::ConnectedState)
            m_upstream.sendTextMessage(out);
        else
            m_early.append(out);
    }

    // The agent's leg is plain ws; the TLS configuration set in listen() applies to the broker's
    // leg.
    QWebSocketServer m_server{QStringLiteral("relay"), QWebSocketServer::NonSecureMode};
    // Null until accept() has run, then owned by the relay as its child.
    QWebSocket *m_agent = nullptr;
    QWebSocket m_upstream;
    QUrl m_brokerUrl;
    // Agent messages, already rewritten, that wait for the upstream connection.
    QStringList m_early;
};

// The agent's broker client with its identity in a temporary directory, one inverter in its
// device list, and its tunnels reaching `inverter` on 127.0.0.1.
struct Agent {
    // Host and port as they appear in the broker's inventory. The host must match the one in
    // devices(), or the inventory check and the tunnel requests no longer fit.
    static inline const QString inverterId = QStringLiteral("192.168.77.20:8899");

    explicit Agent(quint16 inverterPort)
        : client([] { return devices(); }, settings(), {},
                 [inverterPort](QString, quint16) {
                     return BrokerAgentClient::defaultDeviceConnector(QStringLiteral("127.0.0.1"), inverterPort, 2s);
                 },
                 std::make_shared<AgentIdentityService>([this] { return directory.path(); }),
                 SessionRecorder::forAgent(settings(), directory.path()))
    {
    }
    static AgentSettings settings()
    {
        AgentSettings settings;
        settings.brokerOpenTimeout = 3s;
        // Needed by an agent that connects straight to the broker's own URL, as the second agent
        // does in onlyAnAuthenticatedConnectionReplacesTheAgent().
        settings.brokerCaCertificates = BrokerTestAuthority::authority();
        return settings;
    }
    static AgentDeviceList devices()
    {
        return {AgentDevice(QStringLiteral("192.168.77.20"), QStringLiteral("192.168.77"), QDateTime::currentDateTime(),
                            {QStringLiteral("GivEnergy Hybrid Gen 1"), QStringLiteral("SA2114G047"), 0x2001,
                             QStringLiteral("D0.449-A0.449")})};
    }
    // Gives the messages alone. Callers use QStringList::contains, which compares whole lines, so
    // an expected line must be the complete message.
    QStringList log() const
    {
        QStringList lines;
        for (const AgentLogEntry &entry : client.logs())
            lines.append(entry.message);
        return lines;
    }

    // Must stay declared before `client`: the client's constructor arguments use its path, and the
    // directory has to outlive the client that keeps its identity there.
    QTemporaryDir directory;
    BrokerAgentClient client;
};

// What a row of admitsRefusesExpiresAndRemoves() does once the agent has been let in or shut out.
enum class Then { nothing, requestAfterExpiry, removeByError, removeByClose };

// Expected word for word as the agent's notice after both kinds of removal, so the text has to
// survive as an error message and as a close reason passed on by the relay.
const QString removedNotice = QStringLiteral("This agent has been removed by an administrator.");

} // namespace

// Each test or data row builds its own broker, relay, inverter and agent with start(), and
// cleanup() takes them down again. The tests then act on the broker as the engineer would and on
// the client as the customer would, and use waitFor() to let messages travel between them.
class LocalBrokerTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<LocalBroker> m_broker;
    std::unique_ptr<AgentSideRelay> m_relay;
    std::unique_ptr<InverterSimulator> m_inverter;
    std::unique_ptr<Agent> m_agent;
    // Filled from start() until cleanup(), so a search covers the whole of the current row.
    QStringList m_brokerLog;

    // The order follows the addresses: the relay needs the broker's URL, and the agent needs the
    // inverter's port.
    void start(LocalBroker::Options options)
    {
        m_broker = std::make_unique<LocalBroker>(std::move(options));
        // Connected before listen() so that the log is complete from the first line. It also
        // precedes any connection made in waitFor(), so a new line is already in m_brokerLog when
        // a wait looks for it.
        connect(m_broker.get(), &LocalBroker::logged, this, [this](const QString &line) { m_brokerLog.append(line); });
        QVERIFY(m_broker->listen());
        m_relay = std::make_unique<AgentSideRelay>();
        QVERIFY(m_relay->listen(m_broker->url()));
        m_inverter = std::make_unique<InverterSimulator>();
        QVERIFY(m_inverter->listen());
        m_agent = std::make_unique<Agent>(m_inverter->serverPort());
    }

    // Waits until `done` holds, looking again whenever the agent or the broker changes.
    bool waitFor(const std::function<bool()> &done, int timeoutMs = 5000)
    {
        // The `logged` signal is watched as well because some conditions depend on the broker's
        // log alone, such as an ignored message that changes no state.
        ConditionWait wait;
        wait.wakeOn(&m_agent->client, &ChangeNotifier::changed)
            .wakeOn(m_broker.get(), &LocalBroker::changed)
            .wakeOn(m_broker.get(), &LocalBroker::logged);
        return wait.until(done, timeoutMs);
    }

    // True once the agent holds an access code; an agent that is refused makes this return false
    // after the five-second timeout.
    bool connectAgent(const QString &setupCode = {})
    {
        m_agent->client.connectToBroker(m_relay->url(), setupCode);
        return waitFor([this] { return m_agent->client.accessCode().has_value(); });
    }

    // Matches part of a line, unlike the checks on the agent's log, which need the whole line.
    bool brokerLogMentions(const QString &text) const
    {
        return std::any_of(m_brokerLog.begin(), m_brokerLog.end(), [&](const QString &line) { return line.contains(text); });
    }

private slots:
    // The agent goes first, while its relay, inverter and broker still exist. The log is cleared
    // after the broker is gone, so lines written during the teardown cannot leak into the next
    // row.
    void cleanup()
    {
        m_agent.reset();
        m_relay.reset();
        m_inverter.reset();
        m_broker.reset();
        m_brokerLog.clear();
    }

    // `admitted` is the state once the connection has settled, `authenticated` the state after the
    // row's last act: the two removal rows start as true and end as false.
    void admitsRefusesExpiresAndRemoves_data()
    {
        QTest::addColumn<QStringList>("setupCodes");
        QTest::addColumn<QString>("typedSetupCode");
        QTest::addColumn<bool>("forgeSignature");
        QTest::addColumn<int>("lifetimeMs");
        QTest::addColumn<Then>("then");
        QTest::addColumn<bool>("admitted");
        QTest::addColumn<bool>("authenticated"); // in the end
        QTest::addColumn<QString>("agentLogLine");

        const QStringList codes{QStringLiteral("KESTROVA-7741"), QStringLiteral("KESTROVA-2290")};
        const int tenMinutes = 600000;
        QTest::newRow("signed, no setup code needed")
            << QStringList() << QString() << false << tenMinutes << Then::nothing << true << true
            << "Broker authenticated agent key";
        QTest::newRow("forged signature")
            << QStringList() << QString() << true << tenMinutes << Then::nothing << false << false
            << "Broker error: Agent signature was not accepted";
        // Two blanks count as no code at all, which gives a different message from a wrong code.
        QTest::newRow("setup code missing")
            << codes << "  " << false << tenMinutes << Then::nothing << false << false
            << "A setup code is required to connect this agent";
        QTest::newRow("setup code wrong")
            << codes << "KESTROVA-0000" << false << tenMinutes << Then::nothing << false << false
            << "The setup code was not accepted";
        // Uses the second code of the list, with spaces around it, so the row also covers the
        // trimming and a match beyond the first entry.
        QTest::newRow("setup code right")
            << codes << " KESTROVA-2290 " << false << tenMinutes << Then::nothing << true << true
            << "Broker authenticated agent key";
        // 400 ms lets the first code expire and be replaced well within the five seconds of
        // waitFor().
        QTest::newRow("access code expired and renewed")
            << QStringList() << QString() << false << 400 << Then::requestAfterExpiry << true << true
            << "Session requested by Ada Lovelace (Kestrova Support) via Kestrova";
        QTest::newRow("removed by a broker error")
            << QStringList() << QString() << false << tenMinutes << Then::removeByError << true << false
            << "Broker error: " + removedNotice;
        // A removal by close is not logged as a broker error, so the row looks for the socket's
        // line; the reason itself is checked through forcedDisconnectNotice().
        QTest::newRow("removed by a close")
            << QStringList() << QString() << false << tenMinutes << Then::removeByClose << true << false
            << "Broker socket closed";
    }

    void admitsRefusesExpiresAndRemoves()
    {
        QFETCH(QStringList, setupCodes);
        QFETCH(QString, typedSetupCode);
        QFETCH(bool, forgeSignature);
        QFETCH(int, lifetimeMs);
        QFETCH(Then, then);
        QFETCH(bool, admitted);
        QFETCH(bool, authenticated);
        QFETCH(QString, agentLogLine);

        start({setupCodes, std::chrono::milliseconds(lifetimeMs)});
        if (forgeSignature) {
            // One bit of the signature flipped: still well-formed, no longer the agent's.
            m_relay->rewrite = [](Json &message) {
                // `rewrite` sees every agent message, and those without a signature must pass
                // untouched.
                if (!message.contains("signature"))
                    return;
                std::string signature = message["signature"].get<std::string>();
                // The two-way choice makes sure the character really changes: 'A' becomes 'B',
                // anything else becomes 'A'. Length and alphabet stay the same, so the refusal
                // concerns the signature and not its format.
                signature[10] = signature[10] == 'A' ? 'B' : 'A';
                message["signature"] = signature;
            };
        }
        BrokerAgentClient &client = m_agent->client;
        client.connectToBroker(m_relay->url(), typedSetupCode);
        // Settled: the agent holds an access code, or the broker has shut it out.
        QVERIFY(waitFor([&] {
            return client.accessCode().has_value() || m_agent->log().contains(QStringLiteral("Broker socket closed"));
        }));

        QCOMPARE(client.accessCode().has_value(), admitted);
        if (admitted) {
            QCOMPARE(client.accessCode().value(), m_broker->accessCode());
            QVERIFY(QRegularExpression(QStringLiteral("^[A-Z0-9]{12}$")).match(m_broker->accessCode()).hasMatch());
            // Counting from the expiry to now gives a negative number. With a lifetime of 600000
            // ms and 150 ms passed, msecsTo() gives -599850, and adding the lifetime leaves 150,
            // within the 2000 ms allowed for delays.
            QVERIFY(qAbs(client.accessCodeExpiresAt()->msecsTo(QDateTime::currentDateTimeUtc()) + lifetimeMs) < 2000);
            // The agent's id is "agent_" followed by the first 16 characters of its key
            // fingerprint.
            QCOMPARE(m_broker->agentId(), client.agentFingerprint().value().left(16).prepend(QStringLiteral("agent_")));
            QCOMPARE(m_broker->inventoryDeviceIds(), QStringList{Agent::inverterId});
        } else {
            QVERIFY(!client.isAuthenticated());
            QVERIFY(!m_broker->isAgentAuthenticated());
            QCOMPARE(m_broker->accessCode(), QString());
        }
        // Limited to the setup code rows, where the same text appears as the last error, the
        // notice and the log line. The forged signature row has no setup codes, and its log line
        // carries a "Broker error: " prefix.
        if (setupCodes.size() && !admitted) {
            QCOMPARE(client.lastError().value_or(QString()), agentLogLine);
            QCOMPARE(client.setupCodeRejectedNotice().value_or(QString()), agentLogLine);
        }

        QString error;
        switch (then) {
        case Then::nothing:
            break;
        case Then::requestAfterExpiry: {
            // Kept before the wait, because accessCode() gives the new code after the renewal.
            const QString first = m_broker->accessCode();
            QVERIFY(waitFor([&] { return client.accessCode() && *client.accessCode() != first; }));
            QVERIFY(!m_broker->requestSession(first, QStringLiteral("Ada Lovelace"), QStringLiteral("Kestrova Support"),
                                              QStringLiteral("read_only"), {}, &error));
            QCOMPARE(error, QStringLiteral("Access code expired"));
            // Twelve permitted characters, so this code has the right form and is refused for
            // being unknown. The broker tells it apart from a code that it did issue but that has
            // expired.
            QVERIFY(!m_broker->requestSession(QStringLiteral("ZZZZZZZZZZZZ"), {}, {}, QStringLiteral("read_only"), {},
                                              &error));
            QCOMPARE(error, QStringLiteral("Access code not recognised"));
            // As the agent shows it: in groups of four, in any letter case.
            const QString shown = client.accessCode()->toLower().insert(8, u' ').insert(4, u' ');
            // `shown` looks like "abcd efgh ijkl"; the space at 8 goes in first because one at 4
            // would shift the later position. The spaces around the engineer's name must be gone
            // in the log line this row expects.
            QVERIFY2(m_broker->requestSession(shown, QStringLiteral(" Ada Lovelace "), QStringLiteral("Kestrova Support"),
                                              QStringLiteral("read_only"), {}, &error),
                     qPrintable(error));
            QVERIFY(waitFor([&] { return client.pendingRequest().has_value(); }));
            QCOMPARE(m_broker->sessionState(), LocalBroker::SessionState::requested);
            break;
        }
        case Then::removeByError:
        case Then::removeByClose:
            // Both removals share the checks below: the argument is true for a plain close and
            // false for a broker error.
            m_broker->removeAgent(then == Then::removeByClose);
            QVERIFY(waitFor([&] { return client.status() == BrokerConnectionStatus::disconnected; }));
            QCOMPARE(client.forcedDisconnectNotice().value_or(QString()), removedNotice);
            QVERIFY(!m_broker->isAgentAuthenticated());
            // Whatever code is offered, the missing agent is the reason given.
            QVERIFY(!m_broker->requestSession(client.accessCode().value_or(QString()), {}, {},
                                              QStringLiteral("read_only"), {}, &error));
            QCOMPARE(error, QStringLiteral("No agent is connected"));
            break;
        }
        QCOMPARE(m_broker->isAgentAuthenticated(), authenticated);
        QVERIFY2(m_agent->log().contains(agentLogLine), qPrintable(m_agent->log().join(u'\n')));

        // Secrets never reach the broker's log.
        QVERIFY(!m_relay->signatures.isEmpty());
        // The check above that the list is not empty keeps this loop from passing without having
        // compared anything.
        for (const QString &signature : m_relay->signatures)
            QVERIFY(!brokerLogMentions(signature));
        // A blank code has to be skipped: every line contains the empty string, so the check would
        // fail.
        if (!typedSetupCode.trimmed().isEmpty())
            QVERIFY(!brokerLogMentions(typedSetupCode.trimmed()));
    }

    // A quoted "@" stands for the connected agent's id, which is known only at run time and filled
    // in by the test. `note` is a part of the line the broker is expected to log.
    void ignoresWhatDoesNotFit_data()
    {
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<bool>("binary");
        QTest::addColumn<QString>("note");

        QTest::newRow("not JSON") << QByteArray("{\"type\": \"agent.heartbeat\",") << false << "not a JSON object";
        QTest::newRow("a JSON array") << QByteArray("[{\"type\": \"agent.heartbeat\"}]") << false << "not a JSON object";
        // Sent as binary because the conversion to a QString in injectText() would replace the two
        // invalid bytes.
        QTest::newRow("binary, not UTF-8") << QByteArray("{\"type\": \"\xff\xfe\"}") << true << "not UTF-8";
        QTest::newRow("unknown type") << QByteArray(R"({"type":"agent.dance","agentId":"@"})") << false
                                      << "unknown message type \"agent.dance\"";
        // A type that is not a string is reported as an empty name.
        QTest::newRow("type that is not text") << QByteArray(R"({"type":42,"agentId":"@"})") << false
                                               << "unknown message type \"\"";
        // Carries a fixed id instead of "@", so it stays foreign to the connected agent.
        QTest::newRow("another agent's heartbeat")
            << QByteArray(R"({"type":"agent.heartbeat","agentId":"agent_AAAAAAAAAAAAAAAA"})") << false
            << "\"agent.heartbeat\" for another agent id";
        QTest::newRow("an approval nobody asked for")
            << QByteArray(R"({"type":"session.approved","agentId":"@","sessionId":"session-99","mode":"control",)"
                          R"("allowedDeviceIds":["192.168.77.20:8899"]})")
            << false << "not the engineer's";
        QTest::newRow("data for a tunnel never opened")
            << QByteArray(R"({"type":"tunnel.data","agentId":"@","sessionId":"session-1","tunnelId":"tunnel-2","data":"AAAA"})")
            << false << "tunnel that is not open";
        QTest::newRow("a second hello")
            << QByteArray(R"({"type":"agent.hello","protocolVersion":1,"agentId":"agent_AAAAAAAAAAAAAAAA"})") << false
            << "second agent.hello";
        QTest::newRow("an answer to no challenge")
            << QByteArray(R"({"type":"agent.authenticate","agentId":"@","signature":"AAAA"})") << false
            << "without an open challenge";
        // Refused before it is parsed: writing it to the log would recurse 500,000 times.
        const QByteArray deep = QByteArray(500000, '[') + QByteArray(500000, ']');
        // The brackets balance and the id is right, so the depth is the one reason to refuse this
        // heartbeat.
        QTest::newRow("nested 500,000 deep")
            << QByteArray(R"({"type":"agent.heartbeat","agentId":"@","x":)" + deep + "}") << false
            << "nested deeper than 32 levels";
        // A bare array would otherwise be reported as not a JSON object; expecting the depth note
        // shows that depth is checked first, for binary frames too.
        QTest::newRow("nested 500,000 deep, binary") << deep << true << "nested deeper than 32 levels";
    }

    void ignoresWhatDoesNotFit()
    {
        QFETCH(QByteArray, frame);
        QFETCH(bool, binary);
        QFETCH(QString, note);

        start({});
        QVERIFY(connectAgent());
        const int heartbeats = m_broker->heartbeatCount();
        // The quotes are part of the pattern, so only a complete "@" value is replaced and frames
        // without one stay as they are.
        frame.replace("\"@\"", "\"" + m_broker->agentId().toUtf8() + "\"");
        binary ? m_relay->injectBinary(frame) : m_relay->injectText(frame);

        // Waits for any ignored message before looking for the particular note, so a message
        // ignored for another reason fails at once with the whole log printed, not by a timeout.
        QVERIFY(waitFor([&] { return brokerLogMentions(QStringLiteral("-- Ignored")); }));
        QVERIFY2(brokerLogMentions(note), qPrintable(m_brokerLog.join(u'\n')));
        // Nothing changed: the agent is still in, with no session and no extra heartbeat.
        QVERIFY(m_broker->isAgentAuthenticated());
        // Relies on none of the agent's regular heartbeats arriving since the count was taken.
        QCOMPARE(m_broker->heartbeatCount(), heartbeats);
        QCOMPARE(m_broker->sessionState(), LocalBroker::SessionState::none);
        QVERIFY(!m_broker->isTunnelOpen());
        QCOMPARE(m_agent->client.status(), BrokerConnectionStatus::connected);
    }

    // A connection that has not proved its key takes nothing from the agent that has: only a
    // second agent that authenticates takes its place.
    void onlyAnAuthenticatedConnectionReplacesTheAgent()
    {
        start({});
        QVERIFY(connectAgent());
        const QString agentId = m_broker->agentId();

        QWebSocket intruder;
        intruder.setSslConfiguration(BrokerTestAuthority::trustingClientConfiguration());
        // Created before open() so that the signal cannot be missed.
        QSignalSpy intruderIn(&intruder, &QWebSocket::connected);
        intruder.open(m_broker->url());
        QVERIFY(intruderIn.wait());
        // Uses the served agent's real id without ever having sent a hello or a signature: knowing
        // the id must not be enough.
        intruder.sendTextMessage(QStringLiteral(R"({"type":"agent.heartbeat","agentId":"%1"})").arg(agentId));
        QVERIFY(waitFor([&] { return brokerLogMentions(QStringLiteral("from an agent that is not authenticated")); }));

        QVERIFY(m_broker->isAgentAuthenticated());
        QCOMPARE(m_broker->agentId(), agentId);
        QCOMPARE(m_agent->client.status(), BrokerConnectionStatus::connected);
        QString error;
        // The request arriving at the first agent proves that the broker still routes to it,
        // beyond merely reporting it as present.
        QVERIFY2(m_broker->requestSession(m_broker->accessCode(), QStringLiteral("Ada Lovelace"), {},
                                          QStringLiteral("read_only"), {}, &error),
                 qPrintable(error));
        QVERIFY(waitFor([&] { return m_agent->client.pendingRequest().has_value(); }));

        // Another agent, straight to the broker: once authenticated, it is the one the broker serves.
        Agent second(m_inverter->serverPort());
        // This agent has its own storage directory and therefore its own key, which is why the
        // broker's agent id must differ afterwards.
        second.client.connectToBroker(m_broker->url().toString(), QString());
        QVERIFY(waitFor([&] { return second.client.isAuthenticated(); }));
        QVERIFY(m_broker->agentId() != agentId);
        QCOMPARE(m_broker->agentId(), second.client.agentFingerprint().value().left(16).prepend(QStringLiteral("agent_")));
        QVERIFY(waitFor([&] { return m_agent->client.status() == BrokerConnectionStatus::disconnected; }));
        // True again although the first agent is out: it now speaks of the second one, so the
        // first connection's end must not clear the new agent's state.
        QVERIFY(m_broker->isAgentAuthenticated());
    }

    // The engineer's side from request to end: the agent sees the engineer's fields, the approval
    // limits the tunnel, device answers come back, a write is blocked until write access is given.
    void carriesAnEngineerSessionAndItsTunnel()
    {
        start({});
        QVERIFY(connectAgent());
        BrokerAgentClient &client = m_agent->client;
        QString error;
        // Without an approved session no tunnel may open, even to a device in the inventory.
        QVERIFY(!m_broker->openTunnel(Agent::inverterId, &error));
        QCOMPARE(error, QStringLiteral("No approved session"));
        QVERIFY(!m_broker->requestSession(m_broker->accessCode(), {}, {}, QStringLiteral("read_only"),
                                          QStringLiteral("192.168.77.99:8899"), &error));
        QVERIFY(error.contains(u"not in the agent's inventory"));
        QVERIFY2(m_broker->requestSession(m_broker->accessCode(), QStringLiteral("Ada Lovelace"),
                                          QStringLiteral("Kestrova Support"), QStringLiteral("control"),
                                          Agent::inverterId, &error),
                 qPrintable(error));
        QVERIFY(waitFor([&] { return client.pendingRequest().has_value(); }));
        QCOMPARE(client.pendingRequest()->engineerLabel(), QStringLiteral("Ada Lovelace (Kestrova Support) via Kestrova"));
        QCOMPARE(client.pendingRequest()->deviceId().value_or(QString()), Agent::inverterId);
        QVERIFY(client.pendingRequest()->mode() == AgentSessionMode::control);

        // The engineer asked for control, and the customer approves with read-only access; what
        // was granted decides the session's mode, not what was requested.
        client.approvePending(false);
        QVERIFY(waitFor([&] { return m_broker->sessionState() == LocalBroker::SessionState::approved; }));
        QCOMPARE(m_broker->sessionMode(), QStringLiteral("read_only"));
        QCOMPARE(m_broker->allowedDeviceIds(), QStringList{Agent::inverterId});
        // The approval covers the requested device alone, so a neighbouring address is refused on
        // the spot.
        QVERIFY(!m_broker->openTunnel(QStringLiteral("192.168.77.21:8899"), &error));
        // Success here means that the request went out; the tunnel counts as open only after the
        // agent has answered, hence the wait.
        QVERIFY(m_broker->openTunnel(Agent::inverterId, &error));
        QVERIFY(waitFor([&] { return m_broker->isTunnelOpen(); }));

        EngineerModbus answers;
        // Collects the bytes as they come, since an answer may arrive in several pieces. Being
        // connected before the wait in nextAnswer(), it has stored new bytes by the time the
        // condition is looked at.
        connect(m_broker.get(), &LocalBroker::deviceBytes, this, [&](const QByteArray &bytes) { answers.append(bytes); });
        const auto nextAnswer = [&] {
            std::optional<EngineerModbus::Answer> answer;
            ConditionWait wait;
            wait.wakeOn(m_broker.get(), &LocalBroker::deviceBytes);
            // An answer already taken ends the check early; otherwise a repeated look could
            // overwrite it with an empty one. On a timeout the result stays empty, and the
            // caller's QVERIFY fails.
            wait.until([&] { return answer || (answer = answers.takeAnswer()); }, 5000);
            return answer;
        };
        m_broker->sendToDevice(EngineerModbus::readRequest(ModbusPdu::readInputRegisters, 0, 60));
        const auto live = nextAnswer();
        QVERIFY(live);
        QCOMPARE(live->function, ModbusPdu::readInputRegisters);
        // The request asks for 60 registers from 0, so index 59 is the last one and matching it
        // shows that the answer is complete to its end.
        QCOMPARE(live->registers.value(59), m_inverter->inputRegister(59));

        QSignalSpy tunnelErrors(m_broker.get(), &LocalBroker::tunnelError);
        m_broker->sendToDevice(EngineerModbus::writeRequest(35, 23));
        QVERIFY(tunnelErrors.wait());
        QCOMPARE(tunnelErrors.takeFirst().at(0).toString(),
                 QStringLiteral("Write blocked: the customer granted read-only access."));
        // A blocked write is reported as an error but does not close the tunnel, so the same
        // tunnel serves the granted write below.
        QVERIFY(m_broker->isTunnelOpen());

        client.setWriteAccess(true);
        // The broker has to learn of the new mode before the write is repeated.
        QVERIFY(waitFor([&] { return m_broker->sessionMode() == QLatin1String("control"); }));
        m_broker->sendToDevice(EngineerModbus::writeRequest(35, 23));
        const auto written = nextAnswer();
        QVERIFY(written);
        QCOMPARE(written->function, ModbusPdu::writeSingleRegister);
        QCOMPARE(m_inverter->holdingRegister(35), quint16(23));
        // The blocked write never reached the device: only the granted one did.
        QCOMPARE(m_inverter->receivedBytes().count(EngineerModbus::writeRequest(35, 23)), qsizetype(1));

        m_broker->closeTunnel();
        // Both ends must agree that the tunnel is closed before the session is ended.
        QVERIFY(waitFor([&] { return !m_broker->isTunnelOpen() && !client.hasOpenTunnel(); }));
        m_broker->endSession();
        // The broker's own state changes at once, so no wait is needed here; the agent's
        // disconnection follows over the network and is waited for.
        QCOMPARE(m_broker->sessionState(), LocalBroker::SessionState::ended);
        QVERIFY(waitFor([&] { return client.status() == BrokerConnectionStatus::disconnected && !m_broker->isAgentConnected(); }));
        QVERIFY(!client.activeSession());
    }
};

// Provides an event loop, which the sockets and timed waits depend on, without needing a display.
QTEST_GUILESS_MAIN(LocalBrokerTest)
#include "local_broker_test.moc"
