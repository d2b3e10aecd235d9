#pragma once

#include "core/agent_settings.h"
#include "core/change_notifier.h"
#include "core/json_text.h"
#include "core/outcome.h"
#include "models/agent_device.h"
#include "models/agent_session.h"
#include "services/agent_identity_service.h"
#include "services/read_only_tunnel_guard.h"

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
// inventory, engineer sessions and the tunnel relay to one device at a time.
class BrokerAgentClient : public ChangeNotifier
{
    Q_OBJECT
public:
    using DevicesProvider = std::function<AgentDeviceList()>;
    // Opens the broker WebSocket; the client owns the socket it answers.
    using Connector = std::function<QCoro::Task<Outcome<QWebSocket *>>(QUrl url)>;
    // Opens the TCP connection of a tunnel; answers the connected socket (owned by the caller).
    using DeviceConnector = std::function<QCoro::Task<Outcome<QTcpSocket *>>(QString host, quint16 port)>;

    static constexpr int maxLogEntries = 200;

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

    // Connection.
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

    static QCoro::Task<Outcome<QWebSocket *>> defaultConnector(QUrl url, Milliseconds openTimeout);
    static QCoro::Task<Outcome<QTcpSocket *>> defaultDeviceConnector(QString host, quint16 port,
                                                                     Milliseconds connectTimeout);

private:
    // Connection and envelope.
    std::optional<QString> agentId() const;
    void failConnection(const QString &error);
    void sendHello();
    void subscribeToSocket(QWebSocket *socket);
    void cancelSocketSubscription();
    void sendPing();
    void log(const QString &text);
    void send(const Json &message);
    void sendText(const std::string &text);
    void handleTextFrame(const QString &text);
    void handleBinaryFrame(const QByteArray &bytes);
    void handleFrame(const QByteArray &utf8);
    // Answers whether the message calls for a change notification.
    bool dispatch(const QString &type, const Json &message);

    // Authentication, heartbeat and inventory.
    QCoro::Task<> handleBrokerChallenge(Json message);
    void handleAuthenticated();
    bool canSendUpdates() const;
    Json devicesJson() const;
    void startHeartbeat();
    void stopHeartbeat();
    void sendHeartbeat();

    // Broker errors and the end of a connection.
    void handleBrokerError(const Json &message);
    void setSetupCodeRejectedNotice(const QString &text);
    void setForcedDisconnectNotice(const QString &text);
    void handleForcedDisconnect(const QString &text);
    void clearConnectionState();
    void handleSocketError();
    void handleSocketDone();

    // Sessions.
    void handleAccessCode(const Json &message);
    bool handleSessionRequest(const Json &message);
    QStringList allowedDeviceIdsFor(const AgentSessionRequest &request) const;
    QCoro::Task<> finishSession(bool notifyBroker, QString reason);

    // Tunnels.
    void sendTunnelError(const Json &request, const QString &message);
    bool isStillActive(const ActiveAgentSession &session) const;
    QCoro::Task<> openTunnel(Json request);
    void subscribeToDevice(QTcpSocket *socket);
    Json tunnelMessage(const char *type, const QString &agentId) const;
    void handleDeviceData();
    void handleDeviceError();
    void handleTunnelData(const Json &message);
    QCoro::Task<> closeTunnel(QString reason, bool notifyBroker = true, bool notify = true);

    DevicesProvider m_devicesProvider;
    AgentSettings m_settings;
    Connector m_connector;
    DeviceConnector m_deviceConnector;
    std::shared_ptr<AgentIdentityService> m_identityService;

    QPointer<QWebSocket> m_socket;
    QPointer<QObject> m_socketSubscription;
    QPointer<QTcpSocket> m_deviceSocket;
    QPointer<QObject> m_deviceSubscription;
    std::optional<ReadOnlyTunnelGuard> m_guard;
    std::optional<QString> m_tunnelId;
    // The ids under which the open tunnel talks to the broker, fixed when it opened.
    std::optional<QString> m_tunnelSessionId;
    QTimer m_heartbeatTimer;
    QTimer m_pingTimer;
    bool m_awaitingPong = false;
    std::optional<AgentIdentity> m_identity;
    std::optional<QString> m_setupCode;
    bool m_authenticated = false;
    // Raised by every connect and disconnect: a connect that finds it changed after a wait gives up.
    quint64 m_connectAttempt = 0;
    // Raised by every tunnel request that passes its checks: only the latest may open.
    quint64 m_tunnelOpening = 0;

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
