#include "services/tunnel_relay.h"

#include "core/base64_codec.h"
#include "core/logging_categories.h"

#include <QTcpSocket>

namespace kestrova {

namespace {

const QString writeBlockedMessage = QStringLiteral("Write blocked: the customer granted read-only access.");

void destroyDeviceSocket(QTcpSocket *socket)
{
    if (!socket)
        return;
    socket->abort();
    socket->deleteLater();
}

Json textOrNull(const std::optional<QString> &text)
{
    return text ? Json(toStd(*text)) : Json();
}

QString endpointOf(const AgentDevice &device)
{
    return device.host() + QLatin1Char(':') + QString::number(AgentDevice::inverterPort);
}

} // namespace

TunnelRelay::TunnelRelay(TunnelTransport *transport, DeviceConnector connector, Milliseconds devicePauseLimit,
                         QObject *parent)
    : QObject(parent), m_transport(transport), m_connector(std::move(connector))
{
    m_transport->setListener(this);
    m_devicePause.setSingleShot(true);
    m_devicePause.setTimerType(Qt::PreciseTimer);
    m_devicePause.setInterval(devicePauseLimit);
    QObject::connect(&m_devicePause, &QTimer::timeout, this,
                     [this] { failDevice(QStringLiteral("Device is not accepting data")); });
}

TunnelRelay::~TunnelRelay()
{
    // The device socket is our child; its last signals must not reach a half-destroyed relay, nor
    // the transport's.
    m_deviceSubscription.reset();
    m_transport->setListener(nullptr);
}

bool TunnelRelay::isOpen() const
{
    return m_tunnelId.has_value() && m_device;
}

// ---------------------------------------------------------------------------------------------
// Opening

QCoro::Task<> TunnelRelay::open(BrokerMessage request, Opening opening)
{
    QPointer<TunnelRelay> self(this);
    const quint64 ticket = ++m_ticket;
    const AgentDevice device = opening.device;

    const Outcome<QTcpSocket *> connected = co_await m_connector(device.host(), AgentDevice::inverterPort);
    if (!self || ticket != m_ticket || !opening.stillWanted()) {
        if (connected.ok())
            destroyDeviceSocket(connected.value());
        co_return;
    }
    if (!connected.ok()) {
        refuse(request, opening.agentId,
               QStringLiteral("Failed to connect to %1: %2").arg(device.id(), connected.error()));
        m_transport->log(QStringLiteral("Tunnel failed for %1: %2").arg(endpointOf(device), connected.error()));
        emit changed();
        co_return;
    }

    adopt(connected.value(), opening);
    m_transport->sendFrame(BrokerWireProtocol::encode(
        BrokerWireProtocol::tunnelOpened(opening.agentId, opening.sessionId, opening.tunnelId, device.id())));
    m_transport->log(QStringLiteral("Tunnel opened to ") + endpointOf(device));
    qCInfo(lcTunnel) << "Tunnel" << *m_tunnelId << "opened to" << endpointOf(device);
    emit opened(device);
    emit changed();

    // The device may have spoken, or hung up, while its connection was handed over to us.
    if (m_device && m_device->bytesAvailable() > 0)
        handleDeviceData();
    if (m_device && m_device->state() != QAbstractSocket::ConnectedState)
        handleDeviceEnd();
}

void TunnelRelay::adopt(QTcpSocket *socket, const Opening &opening)
{
    m_device = socket;
    socket->setParent(this);
    // Qt stops taking bytes from the device once a chunk is waiting, so a device that sends
    // faster than the broker takes is held back by TCP itself.
    socket->setReadBufferSize(maxChunkSize);
    m_resetWatch.watch(socket->socketDescriptor());
    m_agentId = opening.agentId;
    m_sessionId = opening.sessionId;
    m_tunnelId = opening.tunnelId;
    m_dataEnvelope = BrokerWireProtocol::tunnelDataEnvelope(opening.agentId, ownSessionId(), ownTunnelId());
    m_guard.reset();
    m_readingPaused = false;
    subscribeToDevice(socket);
}

void TunnelRelay::subscribeToDevice(QTcpSocket *socket)
{
    m_deviceSubscription = std::make_unique<QObject>();
    QObject *subscription = m_deviceSubscription.get();
    QObject::connect(socket, &QTcpSocket::readyRead, subscription, [this] { handleDeviceData(); });
    QObject::connect(socket, &QTcpSocket::errorOccurred, subscription, [this](QAbstractSocket::SocketError error) {
        // A peer that closes reports an error first; its close is the end case.
        if (error != QAbstractSocket::RemoteHostClosedError)
            failDevice(m_device ? m_device->errorString() : QStringLiteral("Device connection lost"));
    });
    QObject::connect(socket, &QTcpSocket::disconnected, subscription, [this] { handleDeviceEnd(); });
    QObject::connect(socket, &QTcpSocket::bytesWritten, subscription, [this] { handleDeviceWritten(); });
}

// ---------------------------------------------------------------------------------------------
// Closing

void TunnelRelay::close(const QString &reason, bool notifyBroker)
{
    ++m_ticket; // a tunnel still connecting will not open
    const std::optional<QString> tunnelId = std::exchange(m_tunnelId, std::nullopt);
    const std::optional<QString> sessionId = std::exchange(m_sessionId, std::nullopt);
    const std::optional<QString> agentId = std::exchange(m_agentId, std::nullopt);
    m_guard.reset();
    m_readingPaused = false;
    resumeBroker();

    // Cancelling the subscription first keeps the socket's own close from re-entering here.
    m_deviceSubscription.reset();
    destroyDeviceSocket(std::exchange(m_device, nullptr));
    m_resetWatch.release();
    if (tunnelId)
        qCInfo(lcTunnel) << "Tunnel" << *tunnelId << "closed:" << reason;

    if (notifyBroker && tunnelId && sessionId && agentId) {
        m_transport->sendFrame(
            BrokerWireProtocol::encode(BrokerWireProtocol::tunnelClosed(*agentId, *sessionId, *tunnelId, reason)));
        m_transport->log(QStringLiteral("Tunnel closed: ") + reason);
    }
}

// An orderly end closes the tunnel; a reset is the device connection failing.
void TunnelRelay::handleDeviceEnd()
{
    if (m_resetWatch.peerReset()) {
        failDevice(QStringLiteral("Connection reset by peer"));
        return;
    }
    m_deviceSubscription.reset();
    emit ended(QStringLiteral("device_socket_closed"));
}

void TunnelRelay::failDevice(const QString &error, const QString &reason)
{
    m_deviceSubscription.reset(); // the first error ends the subscription
    m_devicePause.stop();
    if (m_agentId)
        m_transport->sendFrame(BrokerWireProtocol::encode(
            BrokerWireProtocol::tunnelError(*m_agentId, ownSessionId(), ownTunnelId(), error)));
    emit ended(reason);
}

Json TunnelRelay::ownSessionId() const
{
    return textOrNull(m_sessionId);
}

Json TunnelRelay::ownTunnelId() const
{
    return textOrNull(m_tunnelId);
}

// ---------------------------------------------------------------------------------------------
// Device to engineer

void TunnelRelay::handleDeviceData()
{
    const bool brokerWasIdle = m_transport->unsentBytes() == 0;
    qsizetype lastChunk = maxChunkSize;
    while (m_device && !m_readingPaused) {
        if (m_transport->unsentBytes() > brokerHighWater) {
            m_readingPaused = true;
            break;
        }
        const QByteArray chunk = m_device->read(maxChunkSize);
        if (chunk.isEmpty())
            break;
        lastChunk = chunk.size();
        if (m_frameListener && m_frameListener->awaitsDeviceAnswers())
            m_frameListener->deviceBytes(chunk);
        emit deviceBytesRelayed(chunk.size());
        if (m_agentId) {
            BrokerWireProtocol::writeTunnelData(m_dataFrame, m_dataEnvelope, chunk);
            m_transport->sendFrame(m_dataFrame);
        }
        emit changed();
    }
    // A device's answer is mostly one small message that an engineer is waiting for: on a quiet
    // connection it leaves now instead of a turn of the event loop later. A device that streams
    // fills whole chunks, and Qt gathers its messages better on its own.
    if (brokerWasIdle && lastChunk < maxChunkSize)
        m_transport->flush();
}

void TunnelRelay::transportDrained()
{
    if (m_readingPaused && m_transport->unsentBytes() <= brokerHighWater / 2) {
        m_readingPaused = false;
        handleDeviceData();
    }
}

// ---------------------------------------------------------------------------------------------
// Engineer to device

void TunnelRelay::transportReadHandled()
{
    if (std::exchange(m_deviceFlushDue, false) && m_device)
        m_device->flush();
}

void TunnelRelay::setFrameListener(TunnelFrameListener *listener)
{
    m_frameListener = listener;
    m_guard.setListener(listener);
}

void TunnelRelay::refuse(const BrokerMessage &request, const std::optional<QString> &agentId, const QString &text)
{
    if (agentId)
        m_transport->sendFrame(BrokerWireProtocol::encode(BrokerWireProtocol::tunnelError(
            *agentId, request.echoed(QLatin1StringView("sessionId")), request.echoed(QLatin1StringView("tunnelId")),
            text)));
    m_transport->log(QStringLiteral("Tunnel error: ") + text);
}

void TunnelRelay::relayToDevice(const BrokerMessage &message, const std::optional<QString> &agentId, bool readOnly)
{
    const std::optional<QString> tunnelId = message.text(QLatin1StringView("tunnelId"));
    if (!tunnelId || tunnelId != m_tunnelId || !m_device) {
        refuse(message, agentId, QStringLiteral("No matching open tunnel"));
        return;
    }
    const std::optional<QByteArray> decoded = Base64Codec::decode(message.dataText().value_or(QStringView()));
    if (!decoded) {
        refuse(message, agentId, QStringLiteral("Invalid tunnel data: the data is not base64"));
        return;
    }

    // Flushing, writing and telling the broker can all end the tunnel on the spot (a failed write
    // makes Qt report the error and abort the socket at once, and whoever hears it closes the
    // tunnel): after each, the device must still be this tunnel's.
    const QPointer<TunnelRelay> self(this);
    const QPointer<QTcpSocket> device = m_device;
    const auto tunnelGone = [&] { return !self || !device || m_device != device; };

    // A device that has not taken the last few megabytes has stopped reading: holding more for it
    // would only fill the agent's memory. One message of any size is still taken whole. Qt hands
    // buffered bytes to the network only when the event loop turns, and a burst of broker messages
    // is handled in one turn: the device is given what it takes now before it is judged.
    if (device->bytesToWrite() > deviceBacklogLimit)
        device->flush();
    if (tunnelGone())
        return;
    if (device->bytesToWrite() > deviceBacklogLimit) {
        failDevice(QStringLiteral("Device is not accepting data"));
        return;
    }

    const TunnelFilterResult result = m_guard.filter(*decoded, readOnly);
    if (result.blockedWrite) {
        refuse(message, agentId, writeBlockedMessage);
        m_transport->log(QStringLiteral("Blocked a write while the session is read-only"));
    }
    // Bytes that are no whole frame never reach the device; the engineer is not answered for them.
    if (result.droppedInvalidBytes > 0)
        m_transport->log(QStringLiteral("Dropped %1 bytes that were not a whole frame").arg(result.droppedInvalidBytes));
    if (tunnelGone())
        return;
    // Only the first write to a device with nothing waiting is worth hurrying (see
    // transportReadHandled).
    if (!result.bytes.isEmpty() && device->bytesToWrite() == 0)
        m_deviceFlushDue = true;
    if (!result.bytes.isEmpty() && device->write(result.bytes) < 0) {
        if (!tunnelGone())
            refuse(message, agentId, QStringLiteral("Invalid tunnel data: ") + device->errorString());
        return;
    }
    emit engineerBytesRelayed(decoded->size());
    if (!tunnelGone())
        pauseBrokerWhileBackedUp();
}

void TunnelRelay::restrictToReadOnly()
{
    if (!isOpen())
        return;
    const std::optional<QString> refusal = revocationRefusal();
    if (!refusal)
        return;
    // Dropped before the broker hears of it: nothing sent with write access may follow.
    m_resetWatch.discardUnsentOnClose();
    m_deviceSubscription.reset();
    m_device->abort();
    failDevice(*refusal, QStringLiteral("write_access_revoked"));
}

// Why the tunnel cannot go on read-only: the device is in the middle of a frame, whose rest would
// be the start of whatever the guard lets through next, or engineer bytes sent with write access
// have not reached it yet. None when the guard can take over.
std::optional<QString> TunnelRelay::revocationRefusal() const
{
    if (!m_guard.atFrameEnd())
        return QStringLiteral("Tunnel closed: write access was revoked in the middle of a frame");
    if (m_device->bytesToWrite() > 0 || m_resetWatch.unsentBytes() > 0)
        return QStringLiteral("Tunnel closed: write access was revoked while engineer data still waited for the device");
    return std::nullopt;
}

// Engineer data the device has not taken stays in the agent; rather than hold more of it, the
// broker is made to wait (its connection is not read, so TCP holds the engineer back).
void TunnelRelay::pauseBrokerWhileBackedUp()
{
    if (m_brokerPaused || !m_device || m_device->bytesToWrite() <= deviceHighWater)
        return;
    m_brokerPaused = true;
    m_devicePause.start();
    m_transport->pauseReading(true);
}

void TunnelRelay::handleDeviceWritten()
{
    if (m_brokerPaused && m_device && m_device->bytesToWrite() <= deviceLowWater)
        resumeBroker();
}

void TunnelRelay::resumeBroker()
{
    m_devicePause.stop();
    if (!std::exchange(m_brokerPaused, false))
        return;
    m_transport->pauseReading(false);
}

} // namespace kestrova
