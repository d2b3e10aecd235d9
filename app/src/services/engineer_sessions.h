#pragma once

#include "core/agent_settings.h"
#include "models/agent_device.h"
#include "models/agent_session.h"
#include "services/broker_connection.h"
#include "services/session_recorder.h"
#include "services/tunnel_relay.h"

#include <QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <optional>

namespace kestrova {

// The engineer's side of a broker connection: the access code, the engineer's request and the
// customer's answer, the session's mode, and which tunnels a session may open (the relay moves
// their bytes). Everything here belongs to one connection and goes when it ends.
class EngineerSessions : public QObject
{
    Q_OBJECT
public:
    using DevicesProvider = BrokerConnection::DevicesProvider;

    // The sessions take the connection's session messages, and their tunnel relay has the
    // connection for its transport. `recorder`, when given, keeps the record of each session.
    EngineerSessions(BrokerConnection *connection, DevicesProvider devicesProvider, const AgentSettings &settings,
                     TunnelRelay::DeviceConnector deviceConnector, SessionRecorder *recorder = nullptr,
                     QObject *parent = nullptr);
    ~EngineerSessions() override;

    const std::optional<QString> &accessCode() const { return m_accessCode; }
    const std::optional<QDateTime> &accessCodeExpiresAt() const { return m_accessCodeExpiresAt; }
    const std::optional<AgentSessionRequest> &pendingRequest() const { return m_pendingRequest; }
    // Raised by one each time a request becomes the pending one, never reset: a screen names the
    // request it shows by it, since session ids may repeat.
    quint64 pendingRequestSerial() const { return m_pendingRequestSerial; }
    const std::optional<ActiveAgentSession> &activeSession() const { return m_activeSession; }
    bool hasOpenTunnel() const;

    // Handles a message of the sessions or their tunnels; answers whether it calls for a change
    // notification.
    bool handleMessage(const BrokerMessage &message);

    // With a serial, only the request pending under that serial is answered; a request that has
    // replaced it meanwhile is left for the customer to read.
    void approvePending(bool grantWriteAccess, std::optional<quint64> requestSerial = std::nullopt);
    void denyPending(std::optional<quint64> requestSerial = std::nullopt);
    void setWriteAccess(bool allow);
    QCoro::Task<> endSession();

signals:
    void changed();

private:
    std::optional<AgentSessionRequest> takePending(std::optional<quint64> requestSerial);
    void endWithConnection(bool tellBroker);
    void handleAccessCode(const BrokerMessage &message);
    bool handleSessionRequest(const BrokerMessage &message);
    QStringList allowedDeviceIdsFor(const AgentSessionRequest &request) const;
    QCoro::Task<> finishSession(bool notifyBroker, SessionEndReason reason);

    // Tunnels.
    std::optional<QString> tunnelRefusal(const BrokerMessage &request) const;
    QCoro::Task<> openTunnel(BrokerMessage request);
    void handleTunnelData(const BrokerMessage &message);
    void closeTunnel(const QString &reason, bool notifyBroker = true, bool notify = true);
    void countTunnelBytes(qint64 fromDevice, qint64 fromEngineer);

    BrokerConnection *m_connection;
    DevicesProvider m_devicesProvider;
    TunnelRelay *m_relay = nullptr;
    QPointer<SessionRecorder> m_recorder;

    std::optional<QString> m_accessCode;
    std::optional<QDateTime> m_accessCodeExpiresAt;
    std::optional<AgentSessionRequest> m_pendingRequest;
    quint64 m_pendingRequestSerial = 0;
    std::optional<ActiveAgentSession> m_activeSession;
};

} // namespace kestrova
