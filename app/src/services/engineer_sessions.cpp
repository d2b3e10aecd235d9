/*
 * Steers an engineer's visit from request to end, with its state held in two optionals: a pending
 * request and an active session. Session and tunnel messages arrive through the handler set on the
 * connection, while the customer's answers come in through approvePending, denyPending,
 * setWriteAccess and endSession. Approval turns the pending request into the active session, which
 * openTunnel and handleTunnelData consult before handing work to the relay. The relay's signals
 * come back to keep the session's device and byte counts current. On ending, the tunnel goes first
 * and the session last, because closing the tunnel still reads the session.
 */
#include "services/engineer_sessions.h"

#include "core/wire_time.h"

#include <QPointer>

namespace kestrova {

namespace Wire = BrokerWireProtocol;

// The connection is held as a plain pointer and used again in the destructor, so it must outlive
// this object. The recorder may be null or be destroyed earlier: m_recorder is a QPointer that
// then reads as null, hence the check before each use.
EngineerSessions::EngineerSessions(BrokerConnection *connection, DevicesProvider devicesProvider,
                                   const AgentSettings &settings, TunnelRelay::DeviceConnector deviceConnector,
                                   SessionRecorder *recorder, QObject *parent)
    : QObject(parent), m_connection(connection), m_devicesProvider(std::move(devicesProvider)), m_recorder(recorder)
{
    m_relay = new TunnelRelay(connection, std::move(deviceConnector), settings.devicePauseLimit, this);
    m_relay->setFrameListener(recorder);
    QObject::connect(m_relay, &TunnelRelay::opened, this, [this](const AgentDevice &device) {
        if (m_activeSession)
            m_activeSession = m_activeSession->copyWith({.connectedDevice = device});
        if (m_recorder)
            m_recorder->deviceConnected(device);
    });
    QObject::connect(m_relay, &TunnelRelay::ended, this, [this](const QString &reason) { closeTunnel(reason); });
    // countTunnelBytes takes the device's count first: 512 bytes relayed from the device arrive as
    // (512, 0), and 512 from the engineer as (0, 512).
    QObject::connect(m_relay, &TunnelRelay::deviceBytesRelayed, this,
                     [this](qint64 count) { countTunnelBytes(count, 0); });
    QObject::connect(m_relay, &TunnelRelay::engineerBytesRelayed, this,
                     [this](qint64 count) { countTunnelBytes(0, count); });
    QObject::connect(m_relay, &TunnelRelay::changed, this, &EngineerSessions::changed);
    QObject::connect(connection, &BrokerConnection::ending, this, &EngineerSessions::endWithConnection);
    connection->setSessionMessageHandler([this](const BrokerMessage &message) { return handleMessage(message); });
}

EngineerSessions::~EngineerSessions()
{
    // The handler captures this object as a bare pointer, so it is taken out before teardown
    // starts; a message arriving later would otherwise call into a destroyed object.
    m_connection->setSessionMessageHandler({});
    // Gone before the rest of this object: its last signals must not reach a half-destroyed one.
    delete m_relay;
}

bool EngineerSessions::hasOpenTunnel() const
{
    return m_relay->isOpen();
}

bool EngineerSessions::handleMessage(const BrokerMessage &message)
{
    switch (message.type()) {
    case BrokerMessageType::accessCode:
        handleAccessCode(message);
        break;
    case BrokerMessageType::sessionRequest:
        return handleSessionRequest(message);
    case BrokerMessageType::sessionFinished:
        // QCoro starts a task at once and lets it run on when the returned object is dropped, so
        // everything up to the disconnect has happened when this call returns. The broker ended
        // the session itself and is not notified.
        finishSession(false, SessionEndReason::endedByBroker);
        break;
    case BrokerMessageType::tunnelOpen:
        openTunnel(message);
        break;
    case BrokerMessageType::tunnelData:
        handleTunnelData(message);
        break;
    case BrokerMessageType::tunnelClose:
        closeTunnel(message.text(QLatin1StringView("reason")).value_or(QStringLiteral("remote_closed")));
        break;
    default:
        break;
    }
    return true;
}

// Nothing of a connection outlives it. The broker hears of an open tunnel only while the socket
// can still carry it.
void EngineerSessions::endWithConnection(bool tellBroker)
{
    // The tunnel closes while the session is still set, because closeTunnel tells the broker only
    // when there is one. The last argument keeps closeTunnel from emitting changed while the state
    // is half cleared.
    closeTunnel(sessionEndReasonText(SessionEndReason::agentDisconnect), tellBroker, false);
    if (m_activeSession && m_recorder)
        m_recorder->sessionEnded(SessionEndReason::agentDisconnect);
    m_accessCode.reset();
    m_accessCodeExpiresAt.reset();
    m_pendingRequest.reset();
    m_activeSession.reset();
}

// ---------------------------------------------------------------------------------------------
// Engineer sessions

void EngineerSessions::handleAccessCode(const BrokerMessage &message)
{
    // A message without a code clears the one held before, and the same goes for the expiry below.
    m_accessCode = message.text(QLatin1StringView("accessCode"));
    // The log shows the code as the customer reads it on screen; the diagnostics hide both forms.
    const std::optional<QString> shownCode = m_accessCode ? std::optional(formatAccessCode(*m_accessCode)) : std::nullopt;
    if (m_accessCode) {
        m_connection->hideInDiagnostics(*m_accessCode);
        m_connection->hideInDiagnostics(*shownCode);
    }
    const std::optional<QString> expiresAt = message.text(QLatin1StringView("expiresAt"));
    m_accessCodeExpiresAt = expiresAt ? parseWireTime(*expiresAt) : std::nullopt;
    m_connection->log(shownCode ? QStringLiteral("Access code issued: ") + *shownCode
                                : QStringLiteral("Access code issued"));
}

bool EngineerSessions::handleSessionRequest(const BrokerMessage &message)
{
    const std::optional<AgentSessionRequest> request = AgentSessionRequest::fromJson(message.fields());
    if (!request)
        return false; // a mode that is not text: dropped without a word
    // A pending request and an active session never exist together: requests are turned away here
    // while a session runs, and approval empties the pending one before it sets the session.
    // Without an agent id the denial is only logged.
    if (m_activeSession) {
        if (const auto id = m_connection->agentId())
            m_connection->send(Wire::sessionDeniedWhileActive(*id, message.echoed(QLatin1StringView("sessionId"))));
        m_connection->log(QStringLiteral("Denied new session because one is already active"));
        return true;
    }
    m_pendingRequest = request;
    ++m_pendingRequestSerial;
    m_connection->log(QStringLiteral("Session requested by ") + request->engineerLabel());
    return true;
}

QStringList EngineerSessions::allowedDeviceIdsFor(const AgentSessionRequest &request) const
{
    // A request that names a device is approved for that one alone. Otherwise the ids are those
    // the provider lists at this moment: with devices a and b present, the approval carries both.
    if (request.deviceId() && !request.deviceId()->isEmpty())
        return {*request.deviceId()};
    QStringList ids;
    for (const AgentDevice &device : m_devicesProvider())
        ids.append(device.id());
    return ids;
}

// The pending request, taken, when it is the one named (or none is named) and an agent id is known.
std::optional<AgentSessionRequest> EngineerSessions::takePending(std::optional<quint64> requestSerial)
{
    // If request A is on screen under serial 1 and B has since arrived as serial 2, an answer
    // carrying 1 finds no match and B stays pending. The agent id is checked here so that
    // approvePending and denyPending can dereference it.
    if (!m_pendingRequest || !m_connection->agentId() || (requestSerial && *requestSerial != m_pendingRequestSerial))
        return std::nullopt;
    return std::exchange(m_pendingRequest, std::nullopt);
}

void EngineerSessions::approvePending(bool grantWriteAccess, std::optional<quint64> requestSerial)
{
    const std::optional<AgentSessionRequest> request = takePending(requestSerial);
    if (!request)
        return;
    const AgentSessionMode mode = grantWriteAccess ? AgentSessionMode::control : AgentSessionMode::readOnly;
    // The session is in place before the approval is sent, since any tunnel the broker then asks
    // for is checked against it.
    m_activeSession = ActiveAgentSession::approve(*request, mode);
    if (m_recorder)
        m_recorder->sessionStarted(*m_activeSession);
    m_connection->send(Wire::sessionApproved(*m_connection->agentId(), request->sessionId(),
                                             agentSessionModeWireName(mode), allowedDeviceIdsFor(*request)));
    m_connection->log(QStringLiteral("Approved ") + request->engineerLabel());
    emit changed();
}

void EngineerSessions::denyPending(std::optional<quint64> requestSerial)
{
    const std::optional<AgentSessionRequest> request = takePending(requestSerial);
    if (!request)
        return;
    m_connection->send(Wire::sessionDenied(*m_connection->agentId(), request->sessionId()));
    m_connection->log(QStringLiteral("Denied ") + request->engineerLabel());
    emit changed();
}

void EngineerSessions::setWriteAccess(bool allow)
{
    const auto id = m_connection->agentId();
    if (!m_activeSession || !id)
        return;
    const AgentSessionMode mode = allow ? AgentSessionMode::control : AgentSessionMode::readOnly;
    // Asking for the mode already in force stops here, so neither the recorder nor the broker
    // hears of a change that did not happen.
    if (mode == m_activeSession->mode())
        return;
    m_activeSession = m_activeSession->copyWith({.mode = mode});
    if (m_recorder)
        m_recorder->modeChanged(mode);
    m_connection->send(Wire::sessionUpdated(*id, m_activeSession->sessionId(), agentSessionModeWireName(mode)));
    m_connection->log(allow ? QStringLiteral("Write access granted") : QStringLiteral("Write access revoked"));
    if (!allow)
        m_relay->restrictToReadOnly();
    emit changed();
}

QCoro::Task<> EngineerSessions::endSession()
{
    if (!m_activeSession || !m_connection->agentId())
        co_return;
    co_await finishSession(true, SessionEndReason::endedByCustomer);
}

QCoro::Task<> EngineerSessions::finishSession(bool notifyBroker, SessionEndReason reason)
{
    // Copied first, because closeTunnel rewrites m_activeSession and emits changed before the
    // copies are used. The broker gets the session's end after the tunnel has been closed.
    const std::optional<ActiveAgentSession> session = m_activeSession;
    const std::optional<QString> id = m_connection->agentId();
    const QString reasonText = sessionEndReasonText(reason);

    closeTunnel(reasonText, notifyBroker);
    if (notifyBroker && session && id)
        m_connection->send(Wire::sessionEnded(*id, session->sessionId(), reasonText));
    if (session)
        m_connection->log(QStringLiteral("Ended session for ") + session->engineerLabel());
    if (session && m_recorder)
        m_recorder->sessionEnded(reason);
    // Cleared before the disconnect: should that raise the connection's ending signal,
    // endWithConnection finds no session and does not record its end a second time.
    m_pendingRequest.reset();
    m_activeSession.reset();
    co_await m_connection->disconnectFromBroker(false, true);
}

// ---------------------------------------------------------------------------------------------
// Tunnels

// Why a tunnel request may not open, checked in this order; none when it may.
std::optional<QString> EngineerSessions::tunnelRefusal(const BrokerMessage &request) const
{
    // The session check comes first because the later ones dereference m_activeSession. A request
    // without a session id passes as meant for the active session. An approval for device a
    // refuses b, while one that names no device leaves the id to the lookup in openTunnel.
    if (!m_activeSession)
        return QStringLiteral("No approved session");
    if (!m_connection->agentId())
        return QStringLiteral("Agent key is not authenticated");
    const std::optional<QString> sessionId = request.text(QLatin1StringView("sessionId"));
    if (sessionId && *sessionId != m_activeSession->sessionId())
        return QStringLiteral("Tunnel session does not match approval");
    const std::optional<QString> deviceId = request.text(QLatin1StringView("deviceId"));
    if (!deviceId || deviceId->isEmpty())
        return QStringLiteral("No device supplied");
    const std::optional<QString> &approved = m_activeSession->deviceId();
    if (approved && !approved->isEmpty() && *approved != *deviceId)
        return QStringLiteral("Device was not approved");
    return std::nullopt;
}

// The message is taken by value because the coroutine may be suspended in the relay's open after
// the caller's message is gone.
QCoro::Task<> EngineerSessions::openTunnel(BrokerMessage request)
{
    if (const std::optional<QString> refusal = tunnelRefusal(request)) {
        m_relay->refuse(request, m_connection->agentId(), *refusal);
        co_return;
    }
    const QString deviceId = *request.text(QLatin1StringView("deviceId"));
    std::optional<AgentDevice> device;
    for (const AgentDevice &candidate : m_devicesProvider()) {
        if (candidate.id() == deviceId) {
            device = candidate;
            break;
        }
    }
    if (!device) {
        m_relay->refuse(request, m_connection->agentId(), QStringLiteral("Unknown device"));
        co_return;
    }

    // Reached only once the request has passed every check, so a refused request leaves the
    // present tunnel as it is.
    closeTunnel(QStringLiteral("replaced"));
    const ActiveAgentSession session = *m_activeSession;
    // An ended or replaced session must not get a tunnel that was still connecting when it went.
    QPointer<EngineerSessions> self(this);
    // Session ids may repeat, so the approval time is compared as well: a second session with the
    // same id does not inherit the first one's tunnel. The QPointer covers this object being
    // destroyed during the wait.
    const auto stillWanted = [self, session] {
        return self && self->m_activeSession && self->m_activeSession->sessionId() == session.sessionId()
               && self->m_activeSession->approvedAt() == session.approvedAt();
    };
    // Built before the wait rather than inside it: GCC 12 mishandles temporaries in a co_await.
    TunnelRelay::Opening opening{*m_connection->agentId(), session.sessionId(),
                                 request.text(QLatin1StringView("tunnelId")).value_or(session.sessionId()), *device,
                                 stillWanted};
    co_await m_relay->open(request, std::move(opening));
}

void EngineerSessions::handleTunnelData(const BrokerMessage &message)
{
    // Having no session counts as read-only, so engineer data is passed on as writable only under
    // a session in control mode.
    const bool readOnly = !m_activeSession || m_activeSession->mode() != AgentSessionMode::control;
    m_relay->relayToDevice(message, m_connection->agentId(), readOnly);
}

void EngineerSessions::countTunnelBytes(qint64 fromDevice, qint64 fromEngineer)
{
    if (!m_activeSession)
        return;
    m_activeSession = m_activeSession->copyWith({.bytesFromEngineer = m_activeSession->bytesFromEngineer() + fromEngineer,
                                                 .bytesFromDevice = m_activeSession->bytesFromDevice() + fromDevice});
}

void EngineerSessions::closeTunnel(const QString &reason, bool notifyBroker, bool notify)
{
    // The relay is asked to close whether or not a tunnel is open. The broker is told only while a
    // session is active, so callers reset m_activeSession after this call.
    m_relay->close(reason, notifyBroker && m_activeSession.has_value());
    if (m_recorder)
        m_recorder->tunnelClosed();
    if (m_activeSession)
        m_activeSession = m_activeSession->copyWith({.clearConnectedDevice = true});
    if (notify)
        emit changed();
}

} // namespace kestrova
