#include "services/broker_agent_client.h"

#include "core/socket_awaitables.h"
#include "core/wire_time.h"

#include <QHostInfo>
#include <QStringDecoder>
#include <QTcpSocket>
#include <QWebSocket>

namespace kestrova {

namespace {

const QString writeBlockedMessage = QStringLiteral("Write blocked: the customer granted read-only access.");
const QString agentRemovedNotice = QStringLiteral("This agent has been removed by an administrator.");
constexpr Milliseconds closeHandshakeTimeout{3000};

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

// A value copied from a request as it came: the camelCase key, else the snake_case one, else null.
Json valueAsItCame(const Json &request, const char *key, const char *alias)
{
    const Json *value = aliasedValue(request, key, alias);
    return value ? *value : Json();
}

Json message(const char *type)
{
    Json json;
    json["type"] = type;
    return json;
}

// Closes a WebSocket that nobody listens to any more, then frees it.
QCoro::Task<> closeAndRelease(QPointer<QWebSocket> socket)
{
    if (!socket)
        co_return;
    co_await closeWebSocket(socket, closeHandshakeTimeout);
    if (socket)
        socket->deleteLater();
}

// The base64 text of a tunnel.data message. A string is read in place: every engineer message
// passes here, and converting a few kilobytes to QString and back would cost more than decoding them.
QByteArray encodedTunnelData(const Json &json)
{
    const auto field = json.find("data");
    if (field != json.end() && field->is_string()) {
        const std::string &text = field->get_ref<const std::string &>();
        return QByteArray::fromRawData(text.data(), qsizetype(text.size()));
    }
    return textOf(json.value("data", Json())).value_or(QString()).toLatin1();
}

void destroyDeviceSocket(QTcpSocket *socket)
{
    if (!socket)
        return;
    socket->abort();
    socket->deleteLater();
}

} // namespace

BrokerAgentClient::BrokerAgentClient(DevicesProvider devicesProvider, AgentSettings settings, Connector connector,
                                     DeviceConnector deviceConnector,
                                     std::shared_ptr<AgentIdentityService> identityService, QObject *parent)
    : ChangeNotifier(parent), m_devicesProvider(std::move(devicesProvider)), m_settings(std::move(settings)),
      m_connector(std::move(connector)), m_deviceConnector(std::move(deviceConnector)),
      m_identityService(identityService ? std::move(identityService) : std::make_shared<AgentIdentityService>())
{
    if (!m_devicesProvider)
        m_devicesProvider = [] { return AgentDeviceList(); };
    if (!m_connector) {
        const Milliseconds timeout = m_settings.brokerOpenTimeout;
        m_connector = [timeout](QUrl url) { return defaultConnector(std::move(url), timeout); };
    }
    if (!m_deviceConnector) {
        const Milliseconds timeout = m_settings.tunnelConnectTimeout;
        m_deviceConnector = [timeout](QString host, quint16 port) {
            return defaultDeviceConnector(std::move(host), port, timeout);
        };
    }
    // Precise: the coarse default may fire up to 5% early.
    m_heartbeatTimer.setTimerType(Qt::PreciseTimer);
    m_pingTimer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&m_heartbeatTimer, &QTimer::timeout, this, &BrokerAgentClient::sendHeartbeat);
    QObject::connect(&m_pingTimer, &QTimer::timeout, this, &BrokerAgentClient::sendPing);
}

BrokerAgentClient::~BrokerAgentClient()
{
    // Sockets are children and die with us; their last signals must not reach a half-destroyed client.
    delete m_socketSubscription;
    delete m_deviceSubscription;
}

std::optional<QString> BrokerAgentClient::agentFingerprint() const
{
    return m_identity ? std::optional(m_identity->keyFingerprint) : std::nullopt;
}

bool BrokerAgentClient::hasOpenTunnel() const
{
    return m_tunnelId.has_value() && m_deviceSocket;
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

    const Outcome<QWebSocket *> opened = co_await m_connector(url);
    if (!self || attempt != m_connectAttempt) {
        // Cancelled or superseded while the socket was opening: the attempt is dropped quietly.
        if (opened.ok())
            closeAndRelease(opened.value());
        co_return;
    }
    if (!opened.ok()) {
        failConnection(opened.error());
        co_return;
    }

    m_socket = opened.value();
    m_socket->setParent(this);
    subscribeToSocket(m_socket);
    m_status = BrokerConnectionStatus::connected;
    log(QStringLiteral("Broker connected"));
    sendHello();
    notifyListeners();
}

void BrokerAgentClient::failConnection(const QString &error)
{
    m_status = BrokerConnectionStatus::disconnected;
    m_lastError = error;
    log(QStringLiteral("Broker connection failed: ") + error);
    notifyListeners();
}

void BrokerAgentClient::sendHello()
{
    Json hello = message("agent.hello");
    hello["protocolVersion"] = 1;
    hello["agentId"] = toStd(m_identity->agentId);
    hello["agentName"] = toStd(QHostInfo::localHostName());
    hello["platform"] = toStd(m_settings.platform);
    hello["keyAlgorithm"] = "ed25519";
    hello["publicKey"] = toStd(m_identity->publicKey);
    hello["keyFingerprint"] = toStd(m_identity->keyFingerprint);
    if (m_setupCode && !m_setupCode->isEmpty())
        hello["setupCode"] = toStd(*m_setupCode);
    send(hello);
}

QCoro::Task<Outcome<QWebSocket *>> BrokerAgentClient::defaultConnector(QUrl url, Milliseconds openTimeout)
{
    // Certificate checks stay at Qt's defaults: a wss broker must present a valid certificate.
    auto *socket = new QWebSocket();
    const std::optional<QString> error = co_await openWebSocket(socket, std::move(url), openTimeout);
    if (error) {
        socket->deleteLater();
        co_return Outcome<QWebSocket *>::failure(*error);
    }
    co_return socket;
}

void BrokerAgentClient::subscribeToSocket(QWebSocket *socket)
{
    delete m_socketSubscription;
    auto *subscription = new QObject(this);
    m_socketSubscription = subscription;
    QObject::connect(socket, &QWebSocket::textMessageReceived, subscription,
                     [this](const QString &text) { handleTextFrame(text); });
    QObject::connect(socket, &QWebSocket::binaryMessageReceived, subscription,
                     [this](const QByteArray &bytes) { handleBinaryFrame(bytes); });
    QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), subscription,
                     [this](QAbstractSocket::SocketError error) {
                         // A broker that closes the connection reports an error first; its close
                         // (with the close code and reason) is the done case.
                         if (error != QAbstractSocket::RemoteHostClosedError)
                             handleSocketError();
                     });
    QObject::connect(socket, &QWebSocket::disconnected, subscription, [this] { handleSocketDone(); });
    QObject::connect(socket, &QWebSocket::pong, subscription, [this] { m_awaitingPong = false; });
    m_awaitingPong = false;
    m_pingTimer.start(m_settings.pingInterval);
}

void BrokerAgentClient::cancelSocketSubscription()
{
    delete m_socketSubscription;
    m_pingTimer.stop();
}

// A peer that has not answered the previous ping by the next one is gone: the socket is aborted,
// and its close runs the done listener.
void BrokerAgentClient::sendPing()
{
    if (!m_socket)
        return;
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
    m_logs.prepend(AgentLogEntry{QDateTime::currentDateTime(), text});
    if (m_logs.size() > maxLogEntries)
        m_logs.remove(maxLogEntries, m_logs.size() - maxLogEntries);
}

void BrokerAgentClient::send(const Json &json)
{
    sendText(json.dump());
}

void BrokerAgentClient::sendText(const std::string &text)
{
    if (m_socket)
        m_socket->sendTextMessage(QString::fromUtf8(text.data(), qsizetype(text.size())));
}

void BrokerAgentClient::handleTextFrame(const QString &text)
{
    handleFrame(text.toUtf8());
}

void BrokerAgentClient::handleBinaryFrame(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        log(QStringLiteral("Ignored invalid broker message: the binary frame is not valid UTF-8"));
        notifyListeners();
        return;
    }
    handleFrame(bytes);
}

void BrokerAgentClient::handleFrame(const QByteArray &utf8)
{
    QString error;
    const std::optional<Json> parsed = parseJsonObject(utf8, &error);
    if (!parsed) {
        log(QStringLiteral("Ignored invalid broker message: ") + error);
        notifyListeners();
        return;
    }
    const QString type = textOf(parsed->value("type", Json())).value_or(QString());
    if (dispatch(type, *parsed))
        notifyListeners();
}

bool BrokerAgentClient::dispatch(const QString &type, const Json &json)
{
    if (type == QLatin1String("broker.challenge")) {
        handleBrokerChallenge(json);
    } else if (type == QLatin1String("broker.authenticated")) {
        handleAuthenticated();
    } else if (type == QLatin1String("broker.accessCode") || type == QLatin1String("broker.access_code")) {
        handleAccessCode(json);
    } else if (type == QLatin1String("session.request")) {
        return handleSessionRequest(json);
    } else if (type == QLatin1String("session.cancelled") || type == QLatin1String("session.ended")) {
        finishSession(false, QStringLiteral("session_ended_by_broker"));
    } else if (type == QLatin1String("tunnel.open")) {
        openTunnel(json);
    } else if (type == QLatin1String("tunnel.data")) {
        handleTunnelData(json);
    } else if (type == QLatin1String("tunnel.close")) {
        closeTunnel(textOf(json.value("reason", Json())).value_or(QStringLiteral("remote_closed")));
    } else if (type == QLatin1String("broker.error")) {
        handleBrokerError(json);
    } else {
        log(QStringLiteral("Ignored broker message type \"%1\"").arg(type));
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Authentication, heartbeat and inventory

QCoro::Task<> BrokerAgentClient::handleBrokerChallenge(Json json)
{
    if (!m_identity)
        co_return;
    const std::optional<QString> challenge = textOf(json.value("challenge", Json()));
    const std::optional<QString> issuedAt = textOf(json.value("issuedAt", Json()));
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
    Json authenticate = message("agent.authenticate");
    authenticate["protocolVersion"] = 1;
    authenticate["agentId"] = toStd(m_identity->agentId);
    authenticate["keyAlgorithm"] = "ed25519";
    authenticate["publicKey"] = toStd(m_identity->publicKey);
    authenticate["keyFingerprint"] = toStd(m_identity->keyFingerprint);
    authenticate["challenge"] = toStd(*challenge);
    authenticate["issuedAt"] = toStd(*issuedAt);
    authenticate["signature"] = toStd(signature.value());
    send(authenticate);
    log(QStringLiteral("Signed broker challenge"));
    notifyListeners();
}

void BrokerAgentClient::handleAuthenticated()
{
    m_authenticated = true;
    m_setupCode.reset();
    log(QStringLiteral("Broker authenticated agent key"));
    if (const auto id = agentId()) {
        Json registration = message("agent.register");
        registration["protocolVersion"] = 1;
        registration["agentId"] = toStd(*id);
        registration["agentName"] = toStd(QHostInfo::localHostName());
        registration["platform"] = toStd(m_settings.platform);
        registration["devices"] = devicesJson();
        send(registration);
    }
    startHeartbeat();
}

bool BrokerAgentClient::canSendUpdates() const
{
    return m_status == BrokerConnectionStatus::connected && m_authenticated && agentId().has_value();
}

Json BrokerAgentClient::devicesJson() const
{
    Json devices = Json::array();
    for (const AgentDevice &device : m_devicesProvider())
        devices.push_back(device.toJson());
    return devices;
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
    if (!canSendUpdates())
        return;
    Json heartbeat = message("agent.heartbeat");
    heartbeat["agentId"] = toStd(*agentId());
    heartbeat["sentAt"] = toStd(toWireTime(QDateTime::currentDateTimeUtc()));
    send(heartbeat);
}

void BrokerAgentClient::sendInventory()
{
    if (!canSendUpdates())
        return;
    Json inventory = message("agent.inventory");
    inventory["agentId"] = toStd(*agentId());
    inventory["devices"] = devicesJson();
    send(inventory);
}

// ---------------------------------------------------------------------------------------------
// Broker errors and notices

void BrokerAgentClient::handleBrokerError(const Json &json)
{
    const QString text = textOf(json.value("message", Json())).value_or(QStringLiteral("unknown error"));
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
    closeAndRelease(std::exchange(m_socket, nullptr));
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

void BrokerAgentClient::handleSocketError()
{
    const QString error = m_socket ? m_socket->errorString() : QStringLiteral("Broker connection lost");
    // The first error ends the subscription; the socket itself stays until the next connect or
    // disconnect cleans it up.
    cancelSocketSubscription();
    stopHeartbeat();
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
    const auto closeCode = socket ? socket->closeCode() : QWebSocketProtocol::CloseCodeNormal;
    const QString closeReason = socket ? socket->closeReason() : QString();
    if (socket)
        socket->deleteLater();
    clearConnectionState();
    if (closeCode == QWebSocketProtocol::CloseCodePolicyViolated
        && closeReason.toLower() == QLatin1String("agent removed"))
        setForcedDisconnectNotice(agentRemovedNotice);
    log(QStringLiteral("Broker socket closed"));
    closeTunnel(QStringLiteral("agent_disconnect"), false, false);
    notifyListeners();
}

QCoro::Task<> BrokerAgentClient::disconnectFromBroker(bool sendClose, bool notify)
{
    QPointer<BrokerAgentClient> self(this);
    stopHeartbeat();
    ++m_connectAttempt; // a connect still opening its socket gives up
    if (sendClose && m_socket) {
        if (const auto id = agentId()) {
            Json disconnecting = message("agent.disconnecting");
            disconnecting["agentId"] = toStd(*id);
            send(disconnecting);
            // Handed to the network now: at quit the event loop may not turn again to write it.
            m_socket->flush();
        }
    }

    co_await closeTunnel(QStringLiteral("agent_disconnect"), sendClose, notify);
    if (!self)
        co_return;

    cancelSocketSubscription();
    QPointer<QWebSocket> socket = std::exchange(m_socket, nullptr);
    if (socket) {
        co_await closeWebSocket(socket, closeHandshakeTimeout);
        if (!self)
            co_return;
        if (socket)
            socket->deleteLater();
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

void BrokerAgentClient::handleAccessCode(const Json &json)
{
    m_accessCode = aliasedText(json, "accessCode", "access_code");
    const std::optional<QString> expiresAt = aliasedText(json, "expiresAt", "expires_at");
    m_accessCodeExpiresAt = expiresAt ? parseWireTime(*expiresAt) : std::nullopt;
    log(m_accessCode ? QStringLiteral("Access code issued: ") + *m_accessCode : QStringLiteral("Access code issued"));
}

bool BrokerAgentClient::handleSessionRequest(const Json &json)
{
    const std::optional<AgentSessionRequest> request = AgentSessionRequest::fromJson(json);
    if (!request)
        return false; // a mode that is not text: dropped without a word
    if (m_activeSession) {
        if (const auto id = agentId()) {
            Json denied = message("session.denied");
            denied["agentId"] = toStd(*id);
            denied["sessionId"] = valueAsItCame(json, "sessionId", "session_id");
            denied["reason"] = "session_already_active";
            send(denied);
        }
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

    Json approved = message("session.approved");
    approved["agentId"] = toStd(*id);
    approved["sessionId"] = toStd(request.sessionId());
    approved["mode"] = toStd(agentSessionModeWireName(mode));
    approved["allowedDeviceIds"] = Json::array();
    for (const QString &deviceId : allowedDeviceIdsFor(request))
        approved["allowedDeviceIds"].push_back(toStd(deviceId));
    send(approved);
    log(QStringLiteral("Approved ") + request.engineerLabel());
    notifyListeners();
}

void BrokerAgentClient::denyPending()
{
    const auto id = agentId();
    if (!m_pendingRequest || !id)
        return;
    const AgentSessionRequest request = *std::exchange(m_pendingRequest, std::nullopt);
    Json denied = message("session.denied");
    denied["agentId"] = toStd(*id);
    denied["sessionId"] = toStd(request.sessionId());
    send(denied);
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
    Json updated = message("session.updated");
    updated["agentId"] = toStd(*id);
    updated["sessionId"] = toStd(m_activeSession->sessionId());
    updated["mode"] = toStd(agentSessionModeWireName(mode));
    send(updated);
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
    QPointer<BrokerAgentClient> self(this);
    const std::optional<ActiveAgentSession> session = m_activeSession;
    const std::optional<QString> id = agentId();

    co_await closeTunnel(reason, notifyBroker);
    if (!self)
        co_return;
    if (notifyBroker && session && id) {
        Json ended = message("session.ended");
        ended["agentId"] = toStd(*id);
        ended["sessionId"] = toStd(session->sessionId());
        ended["reason"] = toStd(reason);
        send(ended);
    }
    if (session)
        log(QStringLiteral("Ended session for ") + session->engineerLabel());
    m_pendingRequest.reset();
    m_activeSession.reset();
    co_await disconnectFromBroker(false, true);
}

// ---------------------------------------------------------------------------------------------
// Tunnels

void BrokerAgentClient::sendTunnelError(const Json &request, const QString &text)
{
    if (const auto id = agentId()) {
        Json error = message("tunnel.error");
        error["agentId"] = toStd(*id);
        error["sessionId"] = valueAsItCame(request, "sessionId", "session_id");
        error["tunnelId"] = valueAsItCame(request, "tunnelId", "tunnel_id");
        error["message"] = toStd(text);
        send(error);
    }
    log(QStringLiteral("Tunnel error: ") + text);
}

// Whether `session` is still the one that is active: an ended or replaced session must not get a
// tunnel that was still connecting when it went.
bool BrokerAgentClient::isStillActive(const ActiveAgentSession &session) const
{
    return m_activeSession && m_activeSession->sessionId() == session.sessionId()
           && m_activeSession->approvedAt() == session.approvedAt();
}

QCoro::Task<> BrokerAgentClient::openTunnel(Json request)
{
    QPointer<BrokerAgentClient> self(this);
    if (!m_activeSession) {
        sendTunnelError(request, QStringLiteral("No approved session"));
        co_return;
    }
    const auto id = agentId();
    if (!id) {
        sendTunnelError(request, QStringLiteral("Agent key is not authenticated"));
        co_return;
    }
    const ActiveAgentSession session = *m_activeSession;
    const std::optional<QString> requestedSession = aliasedText(request, "sessionId", "session_id");
    if (requestedSession && *requestedSession != session.sessionId()) {
        sendTunnelError(request, QStringLiteral("Tunnel session does not match approval"));
        co_return;
    }
    const std::optional<QString> deviceId = aliasedText(request, "deviceId", "device_id");
    if (!deviceId || deviceId->isEmpty()) {
        sendTunnelError(request, QStringLiteral("No device supplied"));
        co_return;
    }
    if (session.deviceId() && !session.deviceId()->isEmpty() && *session.deviceId() != *deviceId) {
        sendTunnelError(request, QStringLiteral("Device was not approved"));
        co_return;
    }
    std::optional<AgentDevice> device;
    for (const AgentDevice &candidate : m_devicesProvider()) {
        if (candidate.id() == *deviceId) {
            device = candidate;
            break;
        }
    }
    if (!device) {
        sendTunnelError(request, QStringLiteral("Unknown device"));
        co_return;
    }

    // Only the latest request may open its tunnel.
    const quint64 opening = ++m_tunnelOpening;
    if (m_tunnelId || m_deviceSocket) {
        co_await closeTunnel(QStringLiteral("replaced"));
        if (!self)
            co_return;
    }
    const QString tunnelId = aliasedText(request, "tunnelId", "tunnel_id").value_or(session.sessionId());
    const QString endpoint = device->host() + QLatin1Char(':') + QString::number(AgentDevice::inverterPort);

    const Outcome<QTcpSocket *> connected = co_await m_deviceConnector(device->host(), AgentDevice::inverterPort);
    if (!self || opening != m_tunnelOpening || !isStillActive(session)) {
        if (connected.ok())
            destroyDeviceSocket(connected.value());
        co_return;
    }
    if (!connected.ok()) {
        sendTunnelError(request, QStringLiteral("Failed to connect to %1: %2").arg(*deviceId, connected.error()));
        log(QStringLiteral("Tunnel failed for %1: %2").arg(endpoint, connected.error()));
        notifyListeners();
        co_return;
    }

    m_deviceSocket = connected.value();
    m_deviceSocket->setParent(this);
    m_tunnelId = tunnelId;
    m_tunnelSessionId = session.sessionId();
    m_guard.emplace();
    m_activeSession = m_activeSession->copyWith({.connectedDevice = *device});
    subscribeToDevice(m_deviceSocket);

    Json opened = message("tunnel.opened");
    opened["agentId"] = toStd(*id);
    opened["sessionId"] = toStd(session.sessionId());
    opened["tunnelId"] = toStd(tunnelId);
    opened["deviceId"] = toStd(device->id());
    send(opened);
    log(QStringLiteral("Tunnel opened to ") + endpoint);
    notifyListeners();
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

void BrokerAgentClient::subscribeToDevice(QTcpSocket *socket)
{
    delete m_deviceSubscription;
    auto *subscription = new QObject(this);
    m_deviceSubscription = subscription;
    QObject::connect(socket, &QTcpSocket::readyRead, subscription, [this] { handleDeviceData(); });
    QObject::connect(socket, &QTcpSocket::errorOccurred, subscription,
                     [this](QAbstractSocket::SocketError error) {
                         // A peer that closes reports an error first; its close is the done case.
                         if (error != QAbstractSocket::RemoteHostClosedError)
                             handleDeviceError();
                     });
    QObject::connect(socket, &QTcpSocket::disconnected, subscription,
                     [this] { closeTunnel(QStringLiteral("device_socket_closed")); });
}

// What the open tunnel sends on its own carries the ids fixed when it opened.
Json BrokerAgentClient::tunnelMessage(const char *type, const QString &agentId) const
{
    const auto textOrNull = [](const std::optional<QString> &text) { return text ? Json(toStd(*text)) : Json(); };
    Json json = message(type);
    json["agentId"] = toStd(agentId);
    json["sessionId"] = textOrNull(m_tunnelSessionId);
    json["tunnelId"] = textOrNull(m_tunnelId);
    return json;
}

void BrokerAgentClient::handleDeviceData()
{
    if (!m_deviceSocket)
        return;
    const QByteArray chunk = m_deviceSocket->readAll();
    if (chunk.isEmpty())
        return;
    if (m_activeSession)
        m_activeSession = m_activeSession->copyWith({.bytesFromDevice = m_activeSession->bytesFromDevice() + chunk.size()});
    if (const auto id = agentId()) {
        Json data = tunnelMessage("tunnel.data", *id);
        // Base64 never needs JSON escaping: the chunk goes between the quotes of an empty `data`
        // instead of through the writer's character-by-character escaping.
        data["data"] = "";
        std::string text = data.dump();
        const QByteArray encoded = chunk.toBase64();
        text.insert(text.size() - 2, encoded.constData(), size_t(encoded.size()));
        sendText(text);
    }
    notifyListeners();
}

void BrokerAgentClient::handleDeviceError()
{
    const QString error = m_deviceSocket ? m_deviceSocket->errorString() : QStringLiteral("Device connection lost");
    delete m_deviceSubscription; // the first error ends the subscription
    if (const auto id = agentId()) {
        Json failure = tunnelMessage("tunnel.error", *id);
        failure["message"] = toStd(error);
        send(failure);
    }
    closeTunnel(QStringLiteral("device_socket_error"));
}

void BrokerAgentClient::handleTunnelData(const Json &json)
{
    const std::optional<QString> tunnelId = aliasedText(json, "tunnelId", "tunnel_id");
    if (!tunnelId || tunnelId != m_tunnelId || !m_deviceSocket) {
        sendTunnelError(json, QStringLiteral("No matching open tunnel"));
        return;
    }
    const auto decoded = QByteArray::fromBase64Encoding(encodedTunnelData(json), QByteArray::Base64Encoding
                                                                                 | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) {
        sendTunnelError(json, QStringLiteral("Invalid tunnel data: the data is not base64"));
        return;
    }
    const bool readOnly = !m_activeSession || m_activeSession->mode() != AgentSessionMode::control;
    if (!m_guard)
        m_guard.emplace();
    const TunnelFilterResult result = m_guard->filter(*decoded, readOnly);
    if (result.blockedWrite) {
        sendTunnelError(json, writeBlockedMessage);
        log(QStringLiteral("Blocked a write while the session is read-only"));
    }
    if (!result.bytes.isEmpty() && m_deviceSocket->write(result.bytes) < 0) {
        sendTunnelError(json, QStringLiteral("Invalid tunnel data: ") + m_deviceSocket->errorString());
        return;
    }
    if (m_activeSession)
        m_activeSession = m_activeSession->copyWith(
            {.bytesFromEngineer = m_activeSession->bytesFromEngineer() + decoded.decoded.size()});
}

QCoro::Task<> BrokerAgentClient::closeTunnel(QString reason, bool notifyBroker, bool notify)
{
    const std::optional<QString> tunnelId = std::exchange(m_tunnelId, std::nullopt);
    const std::optional<QString> sessionId =
        m_activeSession ? std::optional(m_activeSession->sessionId()) : std::nullopt;
    const std::optional<QString> id = agentId();
    m_tunnelSessionId.reset();
    if (m_guard)
        m_guard->reset();
    m_guard.reset();

    // Cancelling the subscription first keeps the socket's own close from re-entering here.
    delete m_deviceSubscription;
    destroyDeviceSocket(std::exchange(m_deviceSocket, nullptr));

    if (sessionId && tunnelId && notifyBroker && id) {
        Json closed = message("tunnel.closed");
        closed["agentId"] = toStd(*id);
        closed["sessionId"] = toStd(*sessionId);
        closed["tunnelId"] = toStd(*tunnelId);
        closed["reason"] = toStd(reason);
        send(closed);
        log(QStringLiteral("Tunnel closed: ") + reason);
    }
    if (m_activeSession)
        m_activeSession = m_activeSession->copyWith({.clearConnectedDevice = true});
    if (notify)
        notifyListeners();
    co_return;
}

} // namespace kestrova
