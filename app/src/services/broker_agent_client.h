#pragma once

#include "core/agent_settings.h"
#include "core/change_notifier.h"
#include "core/outcome.h"
#include "models/agent_device.h"
#include "models/agent_session.h"
#include "services/agent_identity_service.h"
#include "services/broker_connection.h"
#include "services/engineer_sessions.h"
#include "services/session_recorder.h"
#include "services/tunnel_relay.h"

#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

class QTcpSocket;
class QWebSocket;

namespace kestrova {

// The one broker object the screens, the tests and the sandbox see: the agent's connection to the
// broker (BrokerConnection) and the engineer sessions on it (EngineerSessions), with the visible
// state of both and one change notification.
class BrokerAgentClient : public ChangeNotifier
{
    Q_OBJECT
public:
    using DevicesProvider = BrokerConnection::DevicesProvider;
    using Connector = BrokerConnection::Connector;
    using DeviceConnector = TunnelRelay::DeviceConnector;

    static constexpr int maxLogEntries = BrokerConnection::maxLogEntries;
    static constexpr qint64 maxBrokerMessageSize = BrokerConnection::maxBrokerMessageSize;

    explicit BrokerAgentClient(DevicesProvider devicesProvider, AgentSettings settings = {},
                               Connector connector = {}, DeviceConnector deviceConnector = {},
                               std::shared_ptr<AgentIdentityService> identityService = {},
                               std::unique_ptr<SessionRecorder> recorder = {}, QObject *parent = nullptr);
    ~BrokerAgentClient() override;

    // Visible state.
    BrokerConnectionStatus status() const { return m_connection->status(); }
    const std::optional<QString> &brokerUrl() const { return m_connection->brokerUrl(); }
    const std::optional<QString> &accessCode() const { return m_sessions->accessCode(); }
    const std::optional<QDateTime> &accessCodeExpiresAt() const { return m_sessions->accessCodeExpiresAt(); }
    const std::optional<QString> &lastError() const { return m_connection->lastError(); }
    const std::optional<QString> &setupCodeRejectedNotice() const { return m_connection->setupCodeRejectedNotice().text; }
    const std::optional<QString> &forcedDisconnectNotice() const { return m_connection->forcedDisconnectNotice().text; }
    const std::optional<AgentSessionRequest> &pendingRequest() const { return m_sessions->pendingRequest(); }
    quint64 pendingRequestSerial() const { return m_sessions->pendingRequestSerial(); }
    const std::optional<ActiveAgentSession> &activeSession() const { return m_sessions->activeSession(); }
    const QList<AgentLogEntry> &logs() const { return m_connection->logs(); }
    qint64 setupCodeRejectedNoticeSerial() const { return m_connection->setupCodeRejectedNotice().serial; }
    qint64 forcedDisconnectNoticeSerial() const { return m_connection->forcedDisconnectNotice().serial; }
    bool isAuthenticated() const { return m_connection->isAuthenticated(); }
    bool isTlsVerified() const { return m_connection->isTlsVerified(); }
    std::optional<QString> agentFingerprint() const { return m_connection->agentFingerprint(); }
    bool hasOpenTunnel() const { return m_sessions->hasOpenTunnel(); }
    // The record of the live and the past engineer sessions, the one handed in (and kept) at
    // construction; none without one.
    SessionRecorder *sessionRecorder() const { return m_recorder; }

    // Connection. Named apart from QObject::connect/disconnect, which they would otherwise hide.
    QCoro::Task<> connectToBroker(QString brokerUrl, QString setupCode);
    QCoro::Task<> disconnectFromBroker(bool sendClose = true, bool notify = true);
    void sendInventory();
    void clearForcedDisconnectNotice();
    void clearSetupCodeRejectedNotice();
    void dispose();

    // Engineer sessions. A screen answers the request it shows, named by its serial: an answer
    // for a request that has since been replaced does nothing. Without a serial, the request
    // pending now is answered.
    void approvePending(bool grantWriteAccess);
    void approvePending(bool grantWriteAccess, quint64 requestSerial);
    void denyPending();
    void denyPending(quint64 requestSerial);
    void setWriteAccess(bool allow);
    QCoro::Task<> endSession();

    static QCoro::Task<std::optional<QString>> defaultConnector(QWebSocket *socket, QUrl url, Milliseconds openTimeout,
                                                                QList<QSslCertificate> extraAuthorities = {});
    static QCoro::Task<Outcome<QTcpSocket *>> defaultDeviceConnector(QString host, quint16 port,
                                                                     Milliseconds connectTimeout);

private:
    BrokerConnection *m_connection = nullptr;
    EngineerSessions *m_sessions = nullptr;
    SessionRecorder *m_recorder = nullptr;
};

} // namespace kestrova
