#pragma once

#include "core/agent_settings.h"
#include "core/change_notifier.h"
#include "core/json_text.h"
#include "core/outcome.h"
#include "models/agent_device.h"
#include "models/agent_session.h"
#include "services/agent_identity_service.h"
#include "services/broker_wire_protocol.h"
#include "services/tunnel_relay.h"

#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

class QTcpSocket;
class QWebSocket;

namespace kestrova {

enum class BrokerConnectionStatus { disconnected, connecting, connected };

struct AgentLogEntry {
    QDateTime timestamp;
    QString message;
};

// The agent's one WebSocket connection to the broker: authentication, registration, heartbeat,
// inventory and engineer sessions, and the visible state the screens read. The wire texts live in
// the broker wire protocol and the tunnel's bytes in the tunnel relay.
class BrokerAgentClient : public ChangeNotifier
{
    Q_OBJECT
public:
    using DevicesProvider = std::function<AgentDeviceList()>;
    // Opens the given broker WebSocket: answers none once it is open, or the failure's text.
    using Connector = std::function<QCoro::Task<std::optional<QString>>(QWebSocket *socket, QUrl url)>;
    using DeviceConnector = TunnelRelay::DeviceConnector;

    static constexpr int maxLogEntries = 200;
    // Larger broker messages end the connection; tunnel data comes in pieces far smaller.
    static constexpr qint64 maxBrokerMessageSize = 8 * 1024 * 1024;

    explicit BrokerAgentClient(DevicesProvider devicesProvider, AgentSettings settings = {},
                               Connector connector = {}, DeviceConnector deviceConnector = {},
                               std::shared_ptr<AgentIdentityService> identityService = {},
                               QObject *parent = nullptr);
    ~BrokerAgentClient() override;

    // Visible state.
    BrokerConnectionStatus status() const { return m_status; }
    const std::optional<QString> &brokerUrl() const { return m_brokerUrl; }
    const std::optional<QString> &accessCode() const { return m_accessCode; }
    const std::optional<QDateTime> &accessCodeExpiresAt() const { return m_accessCodeExpiresAt; }
    const std::optional<QString> &lastError() const { return m_lastError; }
    const std::optional<QString> &setupCodeRejectedNotice() const { return m_setupCodeRejectedNotice; }
    const std::optional<QString> &forcedDisconnectNotice() const { return m_forcedDisconnectNotice; }
    const std::optional<AgentSessionRequest> &pendingRequest() const { return m_pendingRequest; }
    const std::optional<ActiveAgentSession> &activeSession() const { return m_activeSession; }
    const QList<AgentLogEntry> &logs() const { return m_logs; }
    qint64 setupCodeRejectedNoticeSerial() const { return m_setupCodeRejectedNoticeSerial; }
    qint64 forcedDisconnectNoticeSerial() const { return m_forcedDisconnectNoticeSerial; }
    bool isAuthenticated() const { return m_authenticated; }
    std::optional<QString> agentFingerprint() const;
    bool hasOpenTunnel() const;

    // Connection. Named apart from QObject::connect/disconnect, which they would otherwise hide.
    QCoro::Task<> connectToBroker(QString brokerUrl, QString setupCode);
    QCoro::Task<> disconnectFromBroker(bool sendClose = true, bool notify = true);
    void sendInventory();
    void clearForcedDisconnectNotice();
    void clearSetupCodeRejectedNotice();
    void dispose();

    // Engineer sessions.
    void approvePending(bool grantWriteAccess);
    void denyPending();
    void setWriteAccess(bool allow);
    QCoro::Task<> endSession();

    static QCoro::Task<std::optional<QString>> defaultConnector(QWebSocket *socket, QUrl url, Milliseconds openTimeout);
    static QCoro::Task<Outcome<QTcpSocket *>> defaultDeviceConnector(QString host, quint16 port,
                                                                     Milliseconds connectTimeout);

private:
    // Connection and envelope.
    std::optional<QString> agentId() const;
    QWebSocket *newBrokerSocket();
    void failConnection(const QString &error);
    void takeOpenedSocket(QWebSocket *socket);
    void subscribeToSocket(QWebSocket *socket);
    void cancelSocketSubscription();
    void receive(QWebSocket *socket, const Outcome<BrokerMessage> &message);
    void pauseBrokerReading(bool paused);
    void sendPing();
    void log(const QString &text);
    void send(const Json &message);
    void sendFrame(const QString &frame);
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
    void setSetupCodeRejectedNotice(const QString &text);
    void setForcedDisconnectNotice(const QString &text);
    void handleForcedDisconnect(const QString &text);
    void clearConnectionState();
    void handleSocketError();
    void handleSocketDone();

    // Sessions.
    void handleAccessCode(const BrokerMessage &message);
    bool handleSessionRequest(const BrokerMessage &message);
    QStringList allowedDeviceIdsFor(const AgentSessionRequest &request) const;
    QCoro::Task<> finishSession(bool notifyBroker, QString reason);

    // Tunnels.
    std::optional<QString> tunnelRefusal(const BrokerMessage &request) const;
    QCoro::Task<> openTunnel(BrokerMessage request);
    void handleTunnelData(const BrokerMessage &message);
    void closeTunnel(const QString &reason, bool notifyBroker = true, bool notify = true);
    void countTunnelBytes(qint64 fromDevice, qint64 fromEngineer);

    DevicesProvider m_devicesProvider;
    AgentSettings m_settings;
    Connector m_connector;
    std::shared_ptr<AgentIdentityService> m_identityService;
    TunnelRelay *m_relay = nullptr;

    QPointer<QWebSocket> m_socket;
    // The socket still opening, and the frames it delivered before it was ours.
    QPointer<QWebSocket> m_openingSocket;
    QList<Outcome<BrokerMessage>> m_earlyMessages;
    // Bytes handed to the socket that the network has not taken yet.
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
    std::optional<QString> m_accessCode;
    std::optional<QDateTime> m_accessCodeExpiresAt;
    std::optional<QString> m_lastError;
    std::optional<QString> m_setupCodeRejectedNotice;
    std::optional<QString> m_forcedDisconnectNotice;
    std::optional<AgentSessionRequest> m_pendingRequest;
    std::optional<ActiveAgentSession> m_activeSession;
    QList<AgentLogEntry> m_logs;
    qint64 m_setupCodeRejectedNoticeSerial = 0;
    qint64 m_forcedDisconnectNoticeSerial = 0;
};

} // namespace kestrova
