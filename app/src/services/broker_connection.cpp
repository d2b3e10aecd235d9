#include "services/broker_connection.h"

#include "core/logging_categories.h"
#include "core/socket_awaitables.h"

#include <QHostInfo>
#include <QSslSocket>
#include <limits>
#include <QWebSocket>

namespace kestrova {

namespace Wire = BrokerWireProtocol;

namespace {

// The kernel's receive buffer for the broker connection.
constexpr int brokerReceiveBuffer = 512 * 1024;

bool isLoopbackHost(const QString &host)
{
    static const QStringList loopback{QStringLiteral("localhost"), QStringLiteral("127.0.0.1"),
                                      QStringLiteral("::1"), QStringLiteral("[::1]")};
    return loopback.contains(host.toLower());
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

// Drops a WebSocket whose connection has already failed or closed; one found dead by a ping may
// still hold its descriptor.
void abortAndRelease(QWebSocket *socket)
{
    if (!socket)
        return;
    socket->abort();
    socket->deleteLater();
}

} // namespace

BrokerConnection::BrokerConnection(DevicesProvider devicesProvider, AgentSettings settings, Connector connector,
                                   std::shared_ptr<AgentIdentityService> identityService, QObject *parent)
    : QObject(parent), m_devicesProvider(std::move(devicesProvider)), m_settings(std::move(settings)),
      m_connector(std::move(connector)), m_identityService(std::move(identityService))
{
    // Precise: the coarse default may fire up to 5% early.
    m_heartbeatTimer.setTimerType(Qt::PreciseTimer);
    m_pingTimer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&m_heartbeatTimer, &QTimer::timeout, this, &BrokerConnection::sendHeartbeat);
    QObject::connect(&m_pingTimer, &QTimer::timeout, this, &BrokerConnection::sendPing);
}

BrokerConnection::~BrokerConnection()
{
    // Sockets are children and die with us; their last signals must not reach a half-destroyed connection.
    for (QWebSocket *socket : findChildren<QWebSocket *>(Qt::FindDirectChildrenOnly))
        QObject::disconnect(socket, nullptr, this, nullptr);
}

std::optional<QString> BrokerConnection::agentFingerprint() const
{
    return m_identity ? std::optional(m_identity->keyFingerprint) : std::nullopt;
}

std::optional<QString> BrokerConnection::agentId() const
{
    return m_identity ? std::optional(m_identity->agentId) : std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Connecting

QCoro::Task<> BrokerConnection::connectToBroker(QString brokerUrl, QString setupCode)
{
    QPointer<BrokerConnection> self(this);
    const QString trimmedUrl = brokerUrl.trimmed();
    if (trimmedUrl.isEmpty()) {
        m_lastError = QStringLiteral("Enter a broker WebSocket URL");
        emit changed();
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
        emit changed();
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
    m_setupCodeRejectedNotice.text.reset();
    m_forcedDisconnectNotice.text.reset();
    log(QStringLiteral("Connecting to ") + *m_brokerUrl);
    emit changed();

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

// Certificate errors are never ignored here, so a handshake that finished with a peer
// certificate, under a mode that checks it, is one that verified it.
bool BrokerConnection::isTlsVerified() const
{
    if (!m_socket || m_status != BrokerConnectionStatus::connected)
        return false;
#if QT_CONFIG(ssl)
    const QSslConfiguration tls = m_socket->sslConfiguration();
    return m_socket->requestUrl().scheme() == u"wss" && !tls.peerCertificate().isNull()
           && tls.peerVerifyMode() != QSslSocket::VerifyNone;
#else
    return false;
#endif
}

QWebSocket *BrokerConnection::newBrokerSocket()
{
    auto *socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    socket->setMaxAllowedIncomingMessageSize(maxBrokerMessageSize);
    socket->setMaxAllowedIncomingFrameSize(maxBrokerMessageSize);
    m_openingSocket = socket;
    m_earlyMessages.clear();
    subscribeToSocket(socket);
    return socket;
}

void BrokerConnection::takeOpenedSocket(QWebSocket *socket)
{
    // The socket reads all the kernel holds at once, and the kernel would grow its buffer to
    // megabytes: a fixed one keeps what arrives after a pause for the device to a little.
    // Connected after the WebSocket's own handler, so that it runs once all messages of a read
    // have been relayed: the device gets them together and without waiting for the loop's next
    // turn. Without the inner socket Qt still writes them then.
    if (auto *tcp = socket->findChild<QAbstractSocket *>(QString(), Qt::FindDirectChildrenOnly)) {
        tcp->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, brokerReceiveBuffer);
        QObject::connect(tcp, &QIODevice::readyRead, this, [this, socket] {
            if (m_socket == socket && m_tunnelListener)
                m_tunnelListener->transportReadHandled();
        });
    }
    m_socket = socket;
    m_unsentBytes = 0;
    m_awaitingPong = false;
    m_pingTimer.start(m_settings.pingInterval);
    m_status = BrokerConnectionStatus::connected;
    log(QStringLiteral("Broker connected"));
    send(Wire::hello(*m_identity, QHostInfo::localHostName(), m_settings.platform, m_setupCode));
    emit changed();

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

void BrokerConnection::failConnection(const QString &error)
{
    m_status = BrokerConnectionStatus::disconnected;
    m_lastError = error;
    log(QStringLiteral("Broker connection failed: ") + error);
    emit changed();
}

// Every handler first asks whether the socket is still the one it listens for: a socket being
// released may still report its last events.
void BrokerConnection::subscribeToSocket(QWebSocket *socket)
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
        if (m_tunnelListener)
            m_tunnelListener->transportDrained();
    });
}

// A read buffer of one byte stops the socket taking more from the network: what it already holds
// is still handled, and no unread frame is lost. Without a limit it reads whatever arrives.
void BrokerConnection::pauseReading(bool paused)
{
    if (m_socket)
        m_socket->setReadBufferSize(paused ? 1 : 0);
}

void BrokerConnection::receive(QWebSocket *socket, const Outcome<BrokerMessage> &message)
{
    if (socket == m_socket)
        handleMessage(message);
    else if (socket == m_openingSocket)
        m_earlyMessages.append(message);
}

// A peer that has not answered the previous ping by the next one is gone, and so is a socket that
// is no longer connected: either ends the connection.
void BrokerConnection::sendPing()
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

void BrokerConnection::log(const QString &text)
{
    // The event log shows the codes to the customer; the diagnostic copy never holds them.
    qCInfo(lcBroker).noquote() << withSecretsHidden(text, m_diagnosticSecrets);
    // A flood of one line (a device sending noise) keeps its count, not the other lines' places.
    if (!m_logs.isEmpty() && m_logs.first().message == text) {
        AgentLogEntry &last = m_logs.first();
        last.timestamp = QDateTime::currentDateTime();
        last.repeats = last.repeats < std::numeric_limits<int>::max() ? last.repeats + 1 : last.repeats;
        return;
    }
    m_logs.prepend(AgentLogEntry{QDateTime::currentDateTime(), text});
    if (m_logs.size() > maxLogEntries)
        m_logs.remove(maxLogEntries, m_logs.size() - maxLogEntries);
}

void BrokerConnection::send(const Json &message)
{
    sendFrame(Wire::encode(message));
}

void BrokerConnection::sendFrame(const QString &frame)
{
    if (m_socket)
        m_unsentBytes += m_socket->sendTextMessage(frame);
}

void BrokerConnection::flush()
{
    if (m_socket)
        m_socket->flush();
}

void BrokerConnection::handleMessage(const Outcome<BrokerMessage> &message)
{
    if (!message.ok()) {
        log(QStringLiteral("Ignored invalid broker message: ") + message.error());
        emit changed();
        return;
    }
    if (dispatch(message.value()))
        emit changed();
}

bool BrokerConnection::dispatch(const BrokerMessage &message)
{
    switch (message.type()) {
    case BrokerMessageType::challenge:
        handleBrokerChallenge(message);
        break;
    case BrokerMessageType::authenticated:
        handleAuthenticated();
        break;
    case BrokerMessageType::error:
        handleBrokerError(message);
        break;
    case BrokerMessageType::unknown:
        log(QStringLiteral("Ignored broker message type \"%1\"").arg(message.typeText()));
        break;
    case BrokerMessageType::accessCode:
    case BrokerMessageType::sessionRequest:
    case BrokerMessageType::sessionFinished:
    case BrokerMessageType::tunnelOpen:
    case BrokerMessageType::tunnelData:
    case BrokerMessageType::tunnelClose:
        return !m_sessionMessageHandler || m_sessionMessageHandler(message);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Authentication, heartbeat and inventory

QCoro::Task<> BrokerConnection::handleBrokerChallenge(BrokerMessage message)
{
    if (!m_identity)
        co_return;
    const std::optional<QString> challenge = message.text(QLatin1StringView("challenge"));
    const std::optional<QString> issuedAt = message.text(QLatin1StringView("issuedAt"));
    if (!challenge || challenge->isEmpty() || !issuedAt) {
        log(QStringLiteral("Ignored invalid broker challenge"));
        co_return;
    }

    QPointer<BrokerConnection> self(this);
    const Outcome<QString> signature = co_await m_identityService->signChallenge(*challenge, *issuedAt);
    if (!self)
        co_return;
    if (!signature.ok()) {
        log(QStringLiteral("Failed to sign broker challenge: ") + signature.error());
        emit changed();
        co_return;
    }
    send(Wire::authenticate(*m_identity, *challenge, *issuedAt, signature.value()));
    log(QStringLiteral("Signed broker challenge"));
    emit changed();
}

void BrokerConnection::handleAuthenticated()
{
    m_authenticated = true;
    m_setupCode.reset();
    log(QStringLiteral("Broker authenticated agent key"));
    if (const auto id = agentId())
        send(Wire::registration(*id, QHostInfo::localHostName(), m_settings.platform, m_devicesProvider()));
    startHeartbeat();
}

bool BrokerConnection::canSendUpdates() const
{
    return m_status == BrokerConnectionStatus::connected && m_authenticated && agentId().has_value();
}

void BrokerConnection::startHeartbeat()
{
    m_heartbeatTimer.stop();
    sendHeartbeat();
    m_heartbeatTimer.start(m_settings.heartbeatInterval);
}

void BrokerConnection::stopHeartbeat()
{
    m_heartbeatTimer.stop();
}

void BrokerConnection::sendHeartbeat()
{
    if (canSendUpdates())
        send(Wire::heartbeat(*agentId(), QDateTime::currentDateTimeUtc()));
}

void BrokerConnection::sendInventory()
{
    if (canSendUpdates())
        send(Wire::inventory(*agentId(), m_devicesProvider()));
}

// ---------------------------------------------------------------------------------------------
// Broker errors and notices

void BrokerConnection::handleBrokerError(const BrokerMessage &message)
{
    const QString text = message.text(QLatin1StringView("message")).value_or(QStringLiteral("unknown error"));
    const Wire::BrokerErrorKind kind = Wire::classifyBrokerError(text);
    if (kind.setupCodeRejected) {
        m_lastError = text;
        log(text);
        m_setupCodeRejectedNotice.set(text);
    } else {
        log(QStringLiteral("Broker error: ") + text);
    }
    if (kind.agentRemoved)
        handleForcedDisconnect(text);
}

void BrokerConnection::clearForcedDisconnectNotice()
{
    clearNotice(m_forcedDisconnectNotice);
}

void BrokerConnection::clearSetupCodeRejectedNotice()
{
    clearNotice(m_setupCodeRejectedNotice);
}

// The text goes, the serial stays.
void BrokerConnection::clearNotice(BrokerNotice &notice)
{
    if (!notice.text)
        return;
    notice.text.reset();
    emit changed();
}

// The change notification comes from the dispatch.
void BrokerConnection::handleForcedDisconnect(const QString &text)
{
    m_forcedDisconnectNotice.set(text);
    closeAndRelease(tearDown(false), m_settings.brokerCloseTimeout);
}

// ---------------------------------------------------------------------------------------------
// The end of a connection

// Every way a connection ends comes through here (an error, a close, the agent's removal,
// disconnecting, disposal), so that none leaves anything of it behind: the timers stop, the
// sessions let go of the access code, the request, the session and the tunnel, and the socket is
// no longer listened to. Answers the socket for the caller to close. The error text, the notices,
// the log, the identity and the broker URL stay.
QPointer<QWebSocket> BrokerConnection::tearDown(bool tellBroker)
{
    stopHeartbeat();
    m_pingTimer.stop();
    emit ending(tellBroker);
    QPointer<QWebSocket> socket = std::exchange(m_socket, nullptr);
    if (socket)
        QObject::disconnect(socket, nullptr, this, nullptr);
    m_status = BrokerConnectionStatus::disconnected;
    m_authenticated = false;
    m_unsentBytes = 0;
    m_awaitingPong = false;
    return socket;
}

void BrokerConnection::handleSocketError()
{
    const QString error = m_socket ? m_socket->errorString() : QStringLiteral("Broker connection lost");
    abortAndRelease(tearDown(false));
    m_lastError = error;
    log(QStringLiteral("Broker socket error: ") + error);
    emit changed();
}

void BrokerConnection::handleSocketDone()
{
    const int closeCode = m_socket ? int(m_socket->closeCode()) : int(QWebSocketProtocol::CloseCodeNormal);
    const QString closeReason = m_socket ? m_socket->closeReason() : QString();
    abortAndRelease(tearDown(false));
    const Wire::BrokerErrorKind kind = Wire::classifyBrokerClose(closeCode, closeReason);
    if (kind.agentRemoved)
        m_forcedDisconnectNotice.set(Wire::agentRemovedNotice);
    if (kind.protocolFailure)
        m_lastError = QStringLiteral("Broker connection closed: ")
                      + (closeReason.isEmpty() ? QStringLiteral("code %1").arg(closeCode) : closeReason);
    log(QStringLiteral("Broker socket closed"));
    emit changed();
}

QCoro::Task<> BrokerConnection::disconnectFromBroker(bool sendClose, bool notify)
{
    QPointer<BrokerConnection> self(this);
    const quint64 attempt = ++m_connectAttempt; // a connect still opening its socket gives up
    if (sendClose && m_socket) {
        if (const auto id = agentId()) {
            send(Wire::disconnecting(*id));
            // Handed to the network now: at quit the event loop may not turn again to write it.
            m_socket->flush();
        }
    }

    QPointer<QWebSocket> socket = tearDown(sendClose);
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

    if (sendClose) {
        m_lastError.reset();
        m_setupCodeRejectedNotice.text.reset();
        log(QStringLiteral("Broker disconnected"));
    }
    if (notify)
        emit changed();
}

void BrokerConnection::dispose()
{
    stopHeartbeat();
    disconnectFromBroker(true, false);
}

} // namespace kestrova
