#include "services/broker_agent_client.h"

#include "core/logging_categories.h"
#include "core/socket_awaitables.h"
#include "core/wire_time.h"

#include <QHostInfo>
#include <QTcpSocket>
#include <QWebSocket>

namespace kestrova {

namespace Wire = BrokerWireProtocol;

namespace {

const QString agentRemovedNotice = QStringLiteral("This agent has been removed by an administrator.");

// The kernel's receive buffer for the broker connection.
constexpr int brokerReceiveBuffer = 512 * 1024;

bool isLoopbackHost(const QString &host)
{
    static const QStringList loopback{QStringLiteral("localhost"), QStringLiteral("127.0.0.1"),
                                      QStringLiteral("::1"), QStringLiteral("[::1]")};
    return loopback.contains(host.toLower());
}

bool namesRejectedSetupCode(const QString &text)
{
    const QString lower = text.toLower();
    return lower.contains(QLatin1String("setup code"))
           && (lower.contains(QLatin1String("required")) || lower.contains(QLatin1String("not accepted")));
}

bool namesRemoval(const QString &text)
{
    return text.toLower().contains(QLatin1String("removed by an administrator"));
}

// Close codes with which the WebSocket itself ends a connection whose peer broke the protocol
// (a message too large, text that is not UTF-8): the customer is told why.
// The code is an int: a broker may close with any number (4000 and up are its own), which is not a
// value of Qt's enum.
bool isProtocolFailure(int code)
{
    return code == QWebSocketProtocol::CloseCodeProtocolError || code == QWebSocketProtocol::CloseCodeDatatypeNotSupported
           || code == QWebSocketProtocol::CloseCodeWrongDatatype || code == QWebSocketProtocol::CloseCodeTooMuchData;
}

// Closes a WebSocket that nobody listens to any more, then frees it.
QCoro::Task<> closeAndRelease(QPointer<QWebSocket> socket, Milliseconds timeout)
{
    if (!socket)
        co_return;
    co_await closeWebSocket(socket, timeout);
    if (socket)
        socket->deleteLater();
}

} // namespace

BrokerAgentClient::BrokerAgentClient(DevicesProvider devicesProvider, AgentSettings settings, Connector connector,
                                     DeviceConnector deviceConnector,
                                     std::shared_ptr<AgentIdentityService> identityService, QObject *parent)
    : ChangeNotifier(parent), m_devicesProvider(std::move(devicesProvider)), m_settings(std::move(settings)),
      m_connector(std::move(connector)),
      m_identityService(identityService ? std::move(identityService) : std::make_shared<AgentIdentityService>())
{
    if (!m_devicesProvider)
        m_devicesProvider = [] { return AgentDeviceList(); };
    if (!m_connector) {
        const Milliseconds timeout = m_settings.brokerOpenTimeout;
        m_connector = [timeout](QWebSocket *socket, QUrl url) { return defaultConnector(socket, std::move(url), timeout); };
    }
    if (!deviceConnector) {
        const Milliseconds timeout = m_settings.tunnelConnectTimeout;
        deviceConnector = [timeout](QString host, quint16 port) {
            return defaultDeviceConnector(std::move(host), port, timeout);
        };
    }
    m_relay = new TunnelRelay({[this](const QString &frame) { sendFrame(frame); }, [this] { return m_unsentBytes; },
                               [this](const QString &line) { log(line); },
                               [this] {
                                   if (m_socket)
                                       m_socket->flush();
                               }},
                              std::move(deviceConnector), m_settings.devicePauseLimit, this);
    QObject::connect(m_relay, &TunnelRelay::opened, this, [this](const AgentDevice &device) {
        if (m_activeSession)
            m_activeSession = m_activeSession->copyWith({.connectedDevice = device});
    });
    QObject::connect(m_relay, &TunnelRelay::ended, this, [this](const QString &reason) { closeTunnel(reason); });
    QObject::connect(m_relay, &TunnelRelay::deviceBytesRelayed, this,
                     [this](qint64 count) { countTunnelBytes(count, 0); });
    QObject::connect(m_relay, &TunnelRelay::engineerBytesRelayed, this,
                     [this](qint64 count) { countTunnelBytes(0, count); });
    QObject::connect(m_relay, &TunnelRelay::changed, this, &BrokerAgentClient::notifyListeners);
    QObject::connect(m_relay, &TunnelRelay::brokerReadingPaused, this, &BrokerAgentClient::pauseBrokerReading);

    // Precise: the coarse default may fire up to 5% early.
    m_heartbeatTimer.setTimerType(Qt::PreciseTimer);
    m_pingTimer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&m_heartbeatTimer, &QTimer::timeout, this, &BrokerAgentClient::sendHeartbeat);
    QObject::connect(&m_pingTimer, &QTimer::timeout, this, &BrokerAgentClient::sendPing);
}

BrokerAgentClient::~BrokerAgentClient()
{
    // Sockets are children and die with us; their last signals must not reach a half-destroyed client.
    for (QWebSocket *socket : findChildren<QWebSocket *>(Qt::FindDirectChildrenOnly))
        QObject::disconnect(socket, nullptr, this, nullptr);
    delete m_relay;
}

std::optional<QString> BrokerAgentClient::agentFingerprint() const
{
    return m_identity ? std::optional(m_identity->keyFingerprint) : std::nullopt;
}

bool BrokerAgentClient::hasOpenTunnel() const
{
    return m_relay->isOpen();
}

std::optional<QString> BrokerAgentClient::agentId() const
{
    return m_identity ? std::optional(m_identity->agentId) : std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Connecting

QCoro::Task<> BrokerAgentClient::connectToBroker(QString brokerUrl, QString setupCode)
{
    QPointer<BrokerAgentClient> self(this);
    const QString trimmedUrl = brokerUrl.trimmed();
    if (trimmedUrl.isEmpty()) {
        m_lastError = QStringLiteral("Enter a broker WebSocket URL");
        notifyListeners();
        co_return;
    }

    co_await disconnectFromBroker(false, false);
    if (!self)
        co_return;
    const quint64 attempt = ++m_connectAttempt;

    QUrl url(trimmedUrl, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() || (scheme != QLatin1String("ws") && scheme != QLatin1String("wss"))) {
        m_lastError = QStringLiteral("Use a ws:// or wss:// broker URL");
        notifyListeners();
        co_return;
    }
    if (scheme == QLatin1String("ws") && !isLoopbackHost(url.host())) {
        url.setScheme(QStringLiteral("wss"));
        log(QStringLiteral("Upgraded insecure ws:// broker URL to wss://"));
    }

    m_brokerUrl = url.toString();
    m_setupCode = setupCode.trimmed();
    m_diagnosticSecrets = {*m_setupCode};
    m_status = BrokerConnectionStatus::connecting;
    m_lastError.reset();
    m_setupCodeRejectedNotice.reset();
    m_forcedDisconnectNotice.reset();
    log(QStringLiteral("Connecting to ") + *m_brokerUrl);
    notifyListeners();

    const Outcome<AgentIdentity> identity = co_await m_identityService->loadOrCreate();
    if (!self || attempt != m_connectAttempt)
        co_return;
    if (!identity.ok()) {
        failConnection(identity.error());
        co_return;
    }
    m_identity = identity.value();

    // Listening starts before the socket opens: the broker's first frames, even its close, may
    // arrive in the same read as the handshake's answer, before this coroutine resumes.
    QPointer<QWebSocket> socket = newBrokerSocket();
    const std::optional<QString> error = co_await m_connector(socket, url);
    if (!self)
        co_return;
    if (attempt != m_connectAttempt) {
        // Cancelled or superseded while the socket was opening: the attempt is dropped quietly.
        if (socket)
            QObject::disconnect(socket, nullptr, this, nullptr);
        closeAndRelease(socket, m_settings.brokerCloseTimeout);
        co_return;
    }
    m_openingSocket.clear();
    if (error || !socket) {
        m_earlyMessages.clear();
        if (socket) {
            QObject::disconnect(socket, nullptr, this, nullptr);
            socket->deleteLater();
        }
        failConnection(error.value_or(QStringLiteral("Connection abandoned")));
        co_return;
    }
    takeOpenedSocket(socket);
}

QWebSocket *BrokerAgentClient::newBrokerSocket()
{
    auto *socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    socket->setMaxAllowedIncomingMessageSize(maxBrokerMessageSize);
    socket->setMaxAllowedIncomingFrameSize(maxBrokerMessageSize);
    m_openingSocket = socket;
    m_earlyMessages.clear();
    subscribeToSocket(socket);
    return socket;
}

void BrokerAgentClient::takeOpenedSocket(QWebSocket *socket)
{
    // The socket reads all the kernel holds at once, and the kernel would grow its buffer to
    // megabytes: a fixed one keeps what arrives after a pause for the device to a little.
    // Connected after the WebSocket's own handler, so that it runs once all messages of a read
    // have been relayed: the device gets them together and without waiting for the loop's next
    // turn. Without the inner socket Qt still writes them then.
    if (auto *tcp = socket->findChild<QAbstractSocket *>(QString(), Qt::FindDirectChildrenOnly)) {
        tcp->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, brokerReceiveBuffer);
        QObject::connect(tcp, &QIODevice::readyRead, this, [this, socket] {
            if (m_socket == socket)
                m_relay->flushDevice();
        });
    }
    m_socket = socket;
    m_unsentBytes = 0;
    m_awaitingPong = false;
    m_pingTimer.start(m_settings.pingInterval);
    m_status = BrokerConnectionStatus::connected;
    log(QStringLiteral("Broker connected"));
    send(Wire::hello(*m_identity, QHostInfo::localHostName(), m_settings.platform, m_setupCode));
    notifyListeners();

    // What arrived with the handshake is handled now, in order; a close among it ends the
    // connection here rather than leaving it "connected" on a dead socket.
    const QList<Outcome<BrokerMessage>> early = std::exchange(m_earlyMessages, {});
    for (const Outcome<BrokerMessage> &message : early) {
        if (m_socket != socket)
            return;
        handleMessage(message);
    }
    if (m_socket == socket && socket->state() != QAbstractSocket::ConnectedState)
        handleSocketDone();
}

void BrokerAgentClient::failConnection(const QString &error)
{
    m_status = BrokerConnectionStatus::disconnected;
    m_lastError = error;
    log(QStringLiteral("Broker connection failed: ") + error);
    notifyListeners();
}

QCoro::Task<std::optional<QString>> BrokerAgentClient::defaultConnector(QWebSocket *socket, QUrl url,
                                                                        Milliseconds openTimeout)
{
    // Certificate checks stay at Qt's defaults: a wss broker must present a valid certificate.
    co_return co_await openWebSocket(socket, std::move(url), openTimeout);
}

// Every handler first asks whether the socket is still the one it listens for: a socket being
// released may still report its last events.
void BrokerAgentClient::subscribeToSocket(QWebSocket *socket)
{
    QObject::connect(socket, &QWebSocket::textMessageReceived, this, [this, socket](const QString &text) {
        receive(socket, Wire::parseText(text));
    });
    QObject::connect(socket, &QWebSocket::binaryMessageReceived, this, [this, socket](const QByteArray &bytes) {
        receive(socket, Wire::parseBinary(bytes));
    });
    QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
                     [this, socket](QAbstractSocket::SocketError error) {
                         // A broker that closes the connection reports an error first; its close
                         // (with the close code and reason) is the done case.
                         if (socket == m_socket && error != QAbstractSocket::RemoteHostClosedError)
                             handleSocketError();
                     });
    QObject::connect(socket, &QWebSocket::disconnected, this, [this, socket] {
        if (socket == m_socket)
            handleSocketDone();
    });
    QObject::connect(socket, &QWebSocket::pong, this, [this, socket] {
        if (socket == m_socket)
            m_awaitingPong = false;
    });
    QObject::connect(socket, &QWebSocket::bytesWritten, this, [this, socket](qint64 written) {
        if (socket != m_socket)
            return;
        m_unsentBytes = std::max<qint64>(0, m_unsentBytes - written);
        m_relay->brokerDrained();
    });
}

// A read buffer of one byte stops the socket taking more from the network: what it already holds
// is still handled, and no unread frame is lost. Without a limit it reads whatever arrives.
void BrokerAgentClient::pauseBrokerReading(bool paused)
{
    if (m_socket)
        m_socket->setReadBufferSize(paused ? 1 : 0);
}

void BrokerAgentClient::receive(QWebSocket *socket, const Outcome<BrokerMessage> &message)
{
    if (socket == m_socket)
        handleMessage(message);
    else if (socket == m_openingSocket)
        m_earlyMessages.append(message);
}

void BrokerAgentClient::cancelSocketSubscription()
{
    if (m_socket)
        QObject::disconnect(m_socket, nullptr, this, nullptr);
    m_pingTimer.stop();
}

// A peer that has not answered the previous ping by the next one is gone, and so is a socket that
// is no longer connected: either ends the connection.
void BrokerAgentClient::sendPing()
{
    if (!m_socket)
        return;
    if (m_socket->state() != QAbstractSocket::ConnectedState) {
        handleSocketDone();
        return;
    }
    if (m_awaitingPong) {
        m_socket->abort();
        return;
    }
    m_awaitingPong = true;
    m_socket->ping();
}

// ---------------------------------------------------------------------------------------------
// The envelope

void BrokerAgentClient::log(const QString &text)
{
    // The event log shows the codes to the customer; the diagnostic copy never holds them.
    qCInfo(lcBroker).noquote() << withSecretsHidden(text, m_diagnosticSecrets);
    m_logs.prepend(AgentLogEntry{QDateTime::currentDateTime(), text});
    if (m_logs.size() > maxLogEntries)
        m_logs.remove(maxLogEntries, m_logs.size() - maxLogEntries);
}

void BrokerAgentClient::send(const Json &message)
{
    sendFrame(Wire::encode(message));
}

void BrokerAgentClient::sendFrame(const QString &frame)
{
    if (m_socket)
        m_unsentBytes += m_socket->sendTextMessage(frame);
}

void BrokerAgentClient::handleMessage(const Outcome<BrokerMessage> &message)
{
    if (!message.ok()) {
        log(QStringLiteral("Ignored invalid broker message: ") + message.error());
        notifyListeners();
        return;
    }
    if (dispatch(message.value()))
        notifyListeners();
}

bool BrokerAgentClient::dispatch(const BrokerMessage &message)
{
    switch (message.type()) {
    case BrokerMessageType::challenge:
        handleBrokerChallenge(message);
        break;
    case BrokerMessageType::authenticated:
        handleAuthenticated();
        break;
    case BrokerMessageType::accessCode:
        handleAccessCode(message);
        break;
    case BrokerMessageType::sessionRequest:
        return handleSessionRequest(message);
    case BrokerMessageType::sessionFinished:
        finishSession(false, QStringLiteral("session_ended_by_broker"));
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
    case BrokerMessageType::error:
        handleBrokerError(message);
        break;
    case BrokerMessageType::unknown:
        log(QStringLiteral("Ignored broker message type \"%1\"").arg(message.typeText()));
        break;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Authentication, heartbeat and inventory

QCoro::Task<> BrokerAgentClient::handleBrokerChallenge(BrokerMessage message)
{
    if (!m_identity)
        co_return;
    const std::optional<QString> challenge = message.text(QLatin1StringView("challenge"));
    const std::optional<QString> issuedAt = message.text(QLatin1StringView("issuedAt"));
    if (!challenge || challenge->isEmpty() || !issuedAt) {
        log(QStringLiteral("Ignored invalid broker challenge"));
        co_return;
    }

    QPointer<BrokerAgentClient> self(this);
    const Outcome<QString> signature = co_await m_identityService->signChallenge(*challenge, *issuedAt);
    if (!self)
        co_return;
    if (!signature.ok()) {
        log(QStringLiteral("Failed to sign broker challenge: ") + signature.error());
        notifyListeners();
        co_return;
    }
    send(Wire::authenticate(*m_identity, *challenge, *issuedAt, signature.value()));
    log(QStringLiteral("Signed broker challenge"));
    notifyListeners();
}

void BrokerAgentClient::handleAuthenticated()
{
    m_authenticated = true;
    m_setupCode.reset();
    log(QStringLiteral("Broker authenticated agent key"));
    if (const auto id = agentId())
        send(Wire::registration(*id, QHostInfo::localHostName(), m_settings.platform, m_devicesProvider()));
    startHeartbeat();
}

bool BrokerAgentClient::canSendUpdates() const
{
    return m_status == BrokerConnectionStatus::connected && m_authenticated && agentId().has_value();
}

void BrokerAgentClient::startHeartbeat()
{
    m_heartbeatTimer.stop();
    sendHeartbeat();
    m_heartbeatTimer.start(m_settings.heartbeatInterval);
}

void BrokerAgentClient::stopHeartbeat()
{
    m_heartbeatTimer.stop();
}

void BrokerAgentClient::sendHeartbeat()
{
    if (canSendUpdates())
        send(Wire::heartbeat(*agentId(), QDateTime::currentDateTimeUtc()));
}

void BrokerAgentClient::sendInventory()
{
    if (canSendUpdates())
        send(Wire::inventory(*agentId(), m_devicesProvider()));
}

// ---------------------------------------------------------------------------------------------
// Broker errors and notices

void BrokerAgentClient::handleBrokerError(const BrokerMessage &message)
{
    const QString text = message.text(QLatin1StringView("message")).value_or(QStringLiteral("unknown error"));
    if (namesRejectedSetupCode(text)) {
        m_lastError = text;
        log(text);
        setSetupCodeRejectedNotice(text);
    } else {
        log(QStringLiteral("Broker error: ") + text);
    }
    if (namesRemoval(text))
        handleForcedDisconnect(text);
}

void BrokerAgentClient::setSetupCodeRejectedNotice(const QString &text)
{
    if (m_setupCodeRejectedNotice == text)
        return;
    m_setupCodeRejectedNotice = text;
    ++m_setupCodeRejectedNoticeSerial;
}

void BrokerAgentClient::setForcedDisconnectNotice(const QString &text)
{
    if (m_forcedDisconnectNotice == text)
        return;
    m_forcedDisconnectNotice = text;
    ++m_forcedDisconnectNoticeSerial;
}

void BrokerAgentClient::clearForcedDisconnectNotice()
{
    if (!m_forcedDisconnectNotice)
        return;
    m_forcedDisconnectNotice.reset();
    notifyListeners();
}

void BrokerAgentClient::clearSetupCodeRejectedNotice()
{
    if (!m_setupCodeRejectedNotice)
        return;
    m_setupCodeRejectedNotice.reset();
    notifyListeners();
}

void BrokerAgentClient::handleForcedDisconnect(const QString &text)
{
    stopHeartbeat();
    setForcedDisconnectNotice(text);
    clearConnectionState();
    cancelSocketSubscription();
    closeAndRelease(std::exchange(m_socket, nullptr), m_settings.brokerCloseTimeout);
    closeTunnel(QStringLiteral("agent_disconnect"), false, false);
}

// ---------------------------------------------------------------------------------------------
// The end of a connection

void BrokerAgentClient::clearConnectionState()
{
    m_status = BrokerConnectionStatus::disconnected;
    m_accessCode.reset();
    m_accessCodeExpiresAt.reset();
    m_pendingRequest.reset();
    m_activeSession.reset();
    m_authenticated = false;
}

// The socket stays until the next connect or disconnect cleans it up, but its tunnel does not:
// nothing may be relayed into a connection that has failed.
void BrokerAgentClient::handleSocketError()
{
    const QString error = m_socket ? m_socket->errorString() : QStringLiteral("Broker connection lost");
    cancelSocketSubscription(); // the first error ends the subscription
    stopHeartbeat();
    closeTunnel(QStringLiteral("agent_disconnect"), false, false);
    m_status = BrokerConnectionStatus::disconnected;
    m_lastError = error;
    log(QStringLiteral("Broker socket error: ") + error);
    notifyListeners();
}

void BrokerAgentClient::handleSocketDone()
{
    stopHeartbeat();
    cancelSocketSubscription();
    QWebSocket *socket = std::exchange(m_socket, nullptr);
    const int closeCode = socket ? int(socket->closeCode()) : int(QWebSocketProtocol::CloseCodeNormal);
    const QString closeReason = socket ? socket->closeReason() : QString();
    if (socket) {
        socket->abort(); // a socket found dead by a ping may still hold its descriptor
        socket->deleteLater();
    }
    clearConnectionState();
    if (closeCode == QWebSocketProtocol::CloseCodePolicyViolated
        && closeReason.toLower() == QLatin1String("agent removed"))
        setForcedDisconnectNotice(agentRemovedNotice);
    if (isProtocolFailure(closeCode))
        m_lastError = QStringLiteral("Broker connection closed: ")
                      + (closeReason.isEmpty() ? QStringLiteral("code %1").arg(closeCode) : closeReason);
    log(QStringLiteral("Broker socket closed"));
    closeTunnel(QStringLiteral("agent_disconnect"), false, false);
    notifyListeners();
}

QCoro::Task<> BrokerAgentClient::disconnectFromBroker(bool sendClose, bool notify)
{
    QPointer<BrokerAgentClient> self(this);
    stopHeartbeat();
    const quint64 attempt = ++m_connectAttempt; // a connect still opening its socket gives up
    if (sendClose && m_socket) {
        if (const auto id = agentId()) {
            send(Wire::disconnecting(*id));
            // Handed to the network now: at quit the event loop may not turn again to write it.
            m_socket->flush();
        }
    }

    closeTunnel(QStringLiteral("agent_disconnect"), sendClose, notify);

    cancelSocketSubscription();
    QPointer<QWebSocket> socket = std::exchange(m_socket, nullptr);
    if (socket) {
        co_await closeWebSocket(socket, m_settings.brokerCloseTimeout);
        if (!self)
            co_return;
        if (socket)
            socket->deleteLater();
        // A connect made while the close handshake ran owns the state now.
        if (attempt != m_connectAttempt)
            co_return;
    }

    clearConnectionState();
    if (sendClose) {
        m_lastError.reset();
        m_setupCodeRejectedNotice.reset();
        log(QStringLiteral("Broker disconnected"));
    }
    if (notify)
        notifyListeners();
}

void BrokerAgentClient::dispose()
{
    markDisposed();
    stopHeartbeat();
    disconnectFromBroker(true, false);
}

// ---------------------------------------------------------------------------------------------
// Engineer sessions

void BrokerAgentClient::handleAccessCode(const BrokerMessage &message)
{
    m_accessCode = message.text(QLatin1StringView("accessCode"));
    if (m_accessCode)
        m_diagnosticSecrets.append(*m_accessCode);
    const std::optional<QString> expiresAt = message.text(QLatin1StringView("expiresAt"));
    m_accessCodeExpiresAt = expiresAt ? parseWireTime(*expiresAt) : std::nullopt;
    log(m_accessCode ? QStringLiteral("Access code issued: ") + *m_accessCode : QStringLiteral("Access code issued"));
}

bool BrokerAgentClient::handleSessionRequest(const BrokerMessage &message)
{
    const std::optional<AgentSessionRequest> request = AgentSessionRequest::fromJson(message.fields());
    if (!request)
        return false; // a mode that is not text: dropped without a word
    if (m_activeSession) {
        if (const auto id = agentId())
            send(Wire::sessionDeniedWhileActive(*id, message.echoed(QLatin1StringView("sessionId"))));
        log(QStringLiteral("Denied new session because one is already active"));
        return true;
    }
    m_pendingRequest = request;
    log(QStringLiteral("Session requested by ") + request->engineerLabel());
    return true;
}

QStringList BrokerAgentClient::allowedDeviceIdsFor(const AgentSessionRequest &request) const
{
    if (request.deviceId() && !request.deviceId()->isEmpty())
        return {*request.deviceId()};
    QStringList ids;
    for (const AgentDevice &device : m_devicesProvider())
        ids.append(device.id());
    return ids;
}

void BrokerAgentClient::approvePending(bool grantWriteAccess)
{
    const auto id = agentId();
    if (!m_pendingRequest || !id)
        return;
    const AgentSessionRequest request = *std::exchange(m_pendingRequest, std::nullopt);
    const AgentSessionMode mode = grantWriteAccess ? AgentSessionMode::control : AgentSessionMode::readOnly;
    m_activeSession = ActiveAgentSession::approve(request, mode);
    send(Wire::sessionApproved(*id, request.sessionId(), agentSessionModeWireName(mode), allowedDeviceIdsFor(request)));
    log(QStringLiteral("Approved ") + request.engineerLabel());
    notifyListeners();
}

void BrokerAgentClient::denyPending()
{
    const auto id = agentId();
    if (!m_pendingRequest || !id)
        return;
    const AgentSessionRequest request = *std::exchange(m_pendingRequest, std::nullopt);
    send(Wire::sessionDenied(*id, request.sessionId()));
    log(QStringLiteral("Denied ") + request.engineerLabel());
    notifyListeners();
}

void BrokerAgentClient::setWriteAccess(bool allow)
{
    const auto id = agentId();
    if (!m_activeSession || !id)
        return;
    const AgentSessionMode mode = allow ? AgentSessionMode::control : AgentSessionMode::readOnly;
    if (mode == m_activeSession->mode())
        return;
    m_activeSession = m_activeSession->copyWith({.mode = mode});
    send(Wire::sessionUpdated(*id, m_activeSession->sessionId(), agentSessionModeWireName(mode)));
    log(allow ? QStringLiteral("Write access granted") : QStringLiteral("Write access revoked"));
    notifyListeners();
}

QCoro::Task<> BrokerAgentClient::endSession()
{
    if (!m_activeSession || !agentId())
        co_return;
    co_await finishSession(true, QStringLiteral("ended_by_customer"));
}

QCoro::Task<> BrokerAgentClient::finishSession(bool notifyBroker, QString reason)
{
    const std::optional<ActiveAgentSession> session = m_activeSession;
    const std::optional<QString> id = agentId();

    closeTunnel(reason, notifyBroker);
    if (notifyBroker && session && id)
        send(Wire::sessionEnded(*id, session->sessionId(), reason));
    if (session)
        log(QStringLiteral("Ended session for ") + session->engineerLabel());
    m_pendingRequest.reset();
    m_activeSession.reset();
    co_await disconnectFromBroker(false, true);
}

// ---------------------------------------------------------------------------------------------
// Tunnels

// Why a tunnel request may not open, checked in this order; none when it may.
std::optional<QString> BrokerAgentClient::tunnelRefusal(const BrokerMessage &request) const
{
    if (!m_activeSession)
        return QStringLiteral("No approved session");
    if (!agentId())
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

QCoro::Task<> BrokerAgentClient::openTunnel(BrokerMessage request)
{
    if (const std::optional<QString> refusal = tunnelRefusal(request)) {
        m_relay->refuse(request, agentId(), *refusal);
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
        m_relay->refuse(request, agentId(), QStringLiteral("Unknown device"));
        co_return;
    }

    closeTunnel(QStringLiteral("replaced"));
    const ActiveAgentSession session = *m_activeSession;
    // An ended or replaced session must not get a tunnel that was still connecting when it went.
    QPointer<BrokerAgentClient> self(this);
    const auto stillWanted = [self, session] {
        return self && self->m_activeSession && self->m_activeSession->sessionId() == session.sessionId()
               && self->m_activeSession->approvedAt() == session.approvedAt();
    };
    // Built before the wait rather than inside it: GCC 12 mishandles temporaries in a co_await.
    TunnelRelay::Opening opening{*agentId(), session.sessionId(),
                                 request.text(QLatin1StringView("tunnelId")).value_or(session.sessionId()), *device,
                                 stillWanted};
    co_await m_relay->open(request, std::move(opening));
}

QCoro::Task<Outcome<QTcpSocket *>> BrokerAgentClient::defaultDeviceConnector(QString host, quint16 port,
                                                                            Milliseconds connectTimeout)
{
    auto *socket = new QTcpSocket();
    const std::optional<QString> error = co_await connectSocket(socket, std::move(host), port, connectTimeout);
    if (error) {
        socket->deleteLater();
        co_return Outcome<QTcpSocket *>::failure(*error);
    }
    // Modbus exchanges are small request/response pairs: send each at once.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    co_return socket;
}

void BrokerAgentClient::handleTunnelData(const BrokerMessage &message)
{
    const bool readOnly = !m_activeSession || m_activeSession->mode() != AgentSessionMode::control;
    m_relay->relayToDevice(message, agentId(), readOnly);
}

void BrokerAgentClient::countTunnelBytes(qint64 fromDevice, qint64 fromEngineer)
{
    if (!m_activeSession)
        return;
    m_activeSession = m_activeSession->copyWith({.bytesFromEngineer = m_activeSession->bytesFromEngineer() + fromEngineer,
                                                 .bytesFromDevice = m_activeSession->bytesFromDevice() + fromDevice});
}

void BrokerAgentClient::closeTunnel(const QString &reason, bool notifyBroker, bool notify)
{
    m_relay->close(reason, notifyBroker && m_activeSession.has_value());
    if (m_activeSession)
        m_activeSession = m_activeSession->copyWith({.clearConnectedDevice = true});
    if (notify)
        notifyListeners();
}

} // namespace kestrova
