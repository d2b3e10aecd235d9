#pragma once

#include "core/agent_settings.h"
#include "core/json_text.h"
#include "core/outcome.h"
#include "models/agent_device.h"
#include "services/agent_identity_service.h"
#include "services/broker_wire_protocol.h"
#include "services/tunnel_transport.h"

#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

class QWebSocket;

namespace kestrova {

enum class BrokerConnectionStatus { disconnected, connecting, connected };

// A line said several times back to back is one entry: its last time and how often it came.
struct AgentLogEntry {
    QDateTime timestamp;
    QString message;
    int repeats = 1;
};

// A notice for the screens, with the serial that lets a screen show each one once: it rises each
// time the notice takes a text other than the one it holds, and is never reset.
struct BrokerNotice {
    std::optional<QString> text;
    qint64 serial = 0;

    void set(const QString &value)
    {
        if (text == value)
            return;
        text = value;
        ++serial;
    }
};

// The agent's one WebSocket to the broker: the URL rules and connect attempts, the socket, the
// broker's challenge and the agent's answer, registration, heartbeat and inventory, the broker's
// errors, and the one teardown that every end of a connection goes through. It keeps the event
// log and carries the messages of the engineer sessions, which it hands to their handler, and the
// bytes of their tunnel.
class BrokerConnection : public QObject, public TunnelTransport
{
    Q_OBJECT
public:
    using DevicesProvider = std::function<AgentDeviceList()>;
    // Opens the given broker WebSocket: answers none once it is open, or the failure's text.
    using Connector = std::function<QCoro::Task<std::optional<QString>>(QWebSocket *socket, QUrl url)>;
    // Handles a message for the engineer sessions; answers whether it calls for a change notification.
    using SessionMessageHandler = std::function<bool(const BrokerMessage &message)>;

    static constexpr int maxLogEntries = 200;
    // Larger broker messages end the connection; tunnel data comes in pieces far smaller.
    static constexpr qint64 maxBrokerMessageSize = 8 * 1024 * 1024;

    BrokerConnection(DevicesProvider devicesProvider, AgentSettings settings, Connector connector,
                     std::shared_ptr<AgentIdentityService> identityService, QObject *parent = nullptr);
    ~BrokerConnection() override;

    void setSessionMessageHandler(SessionMessageHandler handler) { m_sessionMessageHandler = std::move(handler); }

    // Visible state.
    BrokerConnectionStatus status() const { return m_status; }
    const std::optional<QString> &brokerUrl() const { return m_brokerUrl; }
    const std::optional<QString> &lastError() const { return m_lastError; }
    const BrokerNotice &setupCodeRejectedNotice() const { return m_setupCodeRejectedNotice; }
    const BrokerNotice &forcedDisconnectNotice() const { return m_forcedDisconnectNotice; }
    const QList<AgentLogEntry> &logs() const { return m_logs; }
    bool isAuthenticated() const { return m_authenticated; }
    // The open connection runs over TLS whose handshake verified the broker's certificate.
    bool isTlsVerified() const;
    std::optional<QString> agentFingerprint() const;
    std::optional<QString> agentId() const;

    QCoro::Task<> connectToBroker(QString brokerUrl, QString setupCode);
    QCoro::Task<> disconnectFromBroker(bool sendClose = true, bool notify = true);
    void sendInventory();
    void clearForcedDisconnectNotice();
    void clearSetupCodeRejectedNotice();
    // Disconnects, telling the broker, without waiting and without a change notification.
    void dispose();

    // The envelope, for the sessions and their tunnel. Without a socket a message is dropped.
    void log(const QString &text) override;
    // A code of this connection that diagnostic copies of the log hide from now on.
    void hideInDiagnostics(const QString &secret) { m_diagnosticSecrets.append(secret); }
    void send(const Json &message);
    void sendFrame(const QString &frame) override;
    qint64 unsentBytes() const override { return m_unsentBytes; }
    void flush() override;
    void pauseReading(bool paused) override;
    void setListener(Listener *listener) override { m_tunnelListener = listener; }

signals:
    void changed();
    // The connection is ending, whichever way it ends: the sessions let go of everything they hold
    // of it now. `tellBroker`: the socket still carries a last word (a tunnel's close).
    void ending(bool tellBroker);

private:
    QWebSocket *newBrokerSocket();
    void failConnection(const QString &error);
    void takeOpenedSocket(QWebSocket *socket);
    void subscribeToSocket(QWebSocket *socket);
    void receive(QWebSocket *socket, const Outcome<BrokerMessage> &message);
    void sendPing();
    void handleMessage(const Outcome<BrokerMessage> &message);
    // Answers whether the message calls for a change notification.
    bool dispatch(const BrokerMessage &message);

    // Authentication, heartbeat and inventory.
    QCoro::Task<> handleBrokerChallenge(BrokerMessage message);
    void handleAuthenticated();
    bool canSendUpdates() const;
    void startHeartbeat();
    void stopHeartbeat();
    void sendHeartbeat();

    // Broker errors and the end of a connection.
    void handleBrokerError(const BrokerMessage &message);
    void clearNotice(BrokerNotice &notice);
    void handleForcedDisconnect(const QString &text);
    QPointer<QWebSocket> tearDown(bool tellBroker);
    void handleSocketError();
    void handleSocketDone();

    DevicesProvider m_devicesProvider;
    AgentSettings m_settings;
    Connector m_connector;
    std::shared_ptr<AgentIdentityService> m_identityService;
    SessionMessageHandler m_sessionMessageHandler;
    Listener *m_tunnelListener = nullptr;

    QPointer<QWebSocket> m_socket;
    // The socket still opening, and the frames it delivered before it was ours.
    QPointer<QWebSocket> m_openingSocket;
    QList<Outcome<BrokerMessage>> m_earlyMessages;
    qint64 m_unsentBytes = 0;
    QTimer m_heartbeatTimer;
    QTimer m_pingTimer;
    bool m_awaitingPong = false;
    std::optional<AgentIdentity> m_identity;
    std::optional<QString> m_setupCode;
    // The codes of this connection, kept after their use: a broker text may still quote them, and
    // the diagnostic copy of the log hides them.
    QStringList m_diagnosticSecrets;
    bool m_authenticated = false;
    // Raised by every connect and disconnect: one that finds it changed after a wait leaves the
    // connection to the newer one.
    quint64 m_connectAttempt = 0;

    BrokerConnectionStatus m_status = BrokerConnectionStatus::disconnected;
    std::optional<QString> m_brokerUrl;
    std::optional<QString> m_lastError;
    BrokerNotice m_setupCodeRejectedNotice;
    BrokerNotice m_forcedDisconnectNotice;
    QList<AgentLogEntry> m_logs;
};

} // namespace kestrova
