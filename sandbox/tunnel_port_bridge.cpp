/*
 * Carries bytes between one local-socket client and the tunnel, translated by m_gateway or passed
 * through m_native according to the framing chosen at construction. Client bytes enter at
 * forwardFromClient and leave through m_tunnel.sendToDevice; the device's bytes enter at
 * deliverFromDevice and are written to the client. In Modbus TCP framing, followTunnel keeps
 * m_unreachable and the gateway in step with the tunnel. The class subscribes to nothing in the
 * tunnel, so its owner has to call deliverFromDevice, tunnelRefused and tunnelChanged.
 */
#include "tunnel_port_bridge.h"

#include <QLocalSocket>

namespace kestrova {

namespace {

// tunnelRefused compares the whole message with this text, so a blocked write is recognised only
// while it arrives in exactly these words.
const QString blockedWrite = QStringLiteral("Write blocked: the customer granted read-only access.");

} // namespace

TunnelPortBridge::TunnelPortBridge(Tunnel tunnel, Framing framing, QObject *parent)
    : QObject(parent), m_tunnel(std::move(tunnel)), m_framing(framing)
{
    // Limits the socket to the user who runs this process. The option takes effect in listen(), so
    // it has to be set before that.
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&m_server, &QLocalServer::newConnection, this, &TunnelPortBridge::accept);
}

TunnelPortBridge::~TunnelPortBridge()
{
    if (m_client) {
        // abort() can emit disconnected, which would run dropClient and emit signals from an
        // object that is being destroyed.
        m_client->disconnect(this);
        m_client->abort();
    }
}

bool TunnelPortBridge::listen(const QString &socketPath, quint16 tcpPort)
{
    m_tcpPort = tcpPort;
    return m_server.listen(socketPath);
}

QString TunnelPortBridge::address() const
{
    return QStringLiteral("127.0.0.1:%1").arg(m_tcpPort);
}

void TunnelPortBridge::accept()
{
    while (QLocalSocket *socket = m_server.nextPendingConnection()) {
        // A tool that polls once per run leaves just before the next run comes: its close may
        // be waiting unread beside the new connection, and is taken in first.
        if (m_client)
            m_client->waitForReadyRead(0);
        // Tested again because the wait above can deliver the old client's disconnect, and its
        // handler clears m_client.
        if (m_client) {
            refuse(socket, QStringLiteral("one client at a time"));
        } else if (m_framing == Framing::native && !m_tunnel.isOpen()) {
            // A Modbus TCP client is let in without a tunnel, since the gateway can answer it with
            // an exception.
            refuse(socket, QStringLiteral("no tunnel is open"));
        } else {
            m_client = socket;
            // New translators, so nothing kept for the previous client reaches this one.
            // m_unreachable is emptied with them: if it kept the old code, followTunnel would see
            // no change and never tell the new gateway.
            m_gateway = ModbusTcpGateway();
            m_native = NativeFramePassage();
            m_unreachable.reset();
            connect(socket, &QLocalSocket::readyRead, this, &TunnelPortBridge::forwardFromClient);
            connect(socket, &QLocalSocket::disconnected, this, [this] {
                dropClient(QStringLiteral("The client on %1 disconnected.").arg(address()));
            });
            emit logged(m_framing == Framing::native
                            ? QStringLiteral("A GivEnergy client connected to %1; its frames go through the tunnel "
                                             "unchanged.")
                                  .arg(address())
                            : QStringLiteral("A Modbus TCP client connected to %1; its requests go through the tunnel.")
                                  .arg(address()));
            emit clientChanged();
            followTunnel();
            // Bytes that came with the connection are waiting already.
            forwardFromClient();
        }
    }
}

void TunnelPortBridge::refuse(QLocalSocket *socket, const QString &reason)
{
    emit logged(QStringLiteral("Refused a client on %1: %2.").arg(address(), reason));
    socket->abort();
    socket->deleteLater();
}

void TunnelPortBridge::forwardFromClient()
{
    if (!m_client)
        return;
    if (m_framing == Framing::modbusTcp) {
        forwardModbusTcp(m_client->readAll());
    } else if (!m_tunnel.isOpen()) {
        // Whatever the client has sent is left unread and goes with the socket.
        dropClient(QStringLiteral("The tunnel is closed; the client on %1 was disconnected.").arg(address()));
    } else if (const QByteArray bytes = m_client->readAll(); !bytes.isEmpty()) {
        m_tunnel.sendToDevice(m_native.fromClient(bytes));
    }
}

void TunnelPortBridge::forwardModbusTcp(const QByteArray &bytes)
{
    // The tunnel may have changed without a word to this port; what the requests meet is decided now.
    followTunnel();
    const auto translation = m_gateway.fromClient(bytes);
    if (!translation) {
        dropClient(QStringLiteral("The client on %1 does not speak Modbus TCP; it was disconnected.").arg(address()));
        return;
    }
    if (!translation->toClient.isEmpty())
        m_client->write(translation->toClient);
    if (!translation->toDevice.isEmpty())
        m_tunnel.sendToDevice(translation->toDevice);
}

// Which gateway exception a Modbus TCP request meets now, if it cannot reach the device.
std::optional<quint8> TunnelPortBridge::unreachable() const
{
    // Approval is tested first, so with neither a session nor a tunnel the client gets
    // gatewayPathUnavailable.
    if (!m_tunnel.isSessionApproved())
        return ModbusTcpGateway::gatewayPathUnavailable;
    if (!m_tunnel.isOpen())
        return ModbusTcpGateway::gatewayTargetFailedToRespond;
    return std::nullopt;
}

void TunnelPortBridge::followTunnel()
{
    if (!m_client || m_framing != Framing::modbusTcp)
        return;
    const std::optional<quint8> code = unreachable();
    // Without a change there is no second log line. A new client on an open tunnel also ends here,
    // as both values are empty.
    if (code == m_unreachable)
        return;
    m_unreachable = code;
    if (const QByteArray answers = m_gateway.setUnreachable(code); !answers.isEmpty())
        m_client->write(answers);
    // The code is padded to two hexadecimal digits and then put in capitals, so 10 is logged as
    // 0A.
    emit logged(!code ? QStringLiteral("The tunnel is open; requests from the client on %1 reach the device.")
                            .arg(address())
                      : QStringLiteral("%1; requests from the client on %2 are answered with Modbus exception %3.")
                            .arg(*code == ModbusTcpGateway::gatewayPathUnavailable
                                     ? QStringLiteral("No session is approved")
                                     : QStringLiteral("No tunnel is open"),
                                 address(), QStringLiteral("%1").arg(int(*code), 2, 16, QLatin1Char('0')).toUpper()));
}

void TunnelPortBridge::deliverFromDevice(const QByteArray &bytes)
{
    if (!m_client)
        return;
    const QByteArray answers = m_framing == Framing::native ? m_native.fromDevice(bytes) : m_gateway.fromDevice(bytes);
    if (!answers.isEmpty())
        m_client->write(answers);
}

void TunnelPortBridge::tunnelRefused(const QString &message)
{
    // Other tunnel errors get no answer here.
    if (!m_client || message != blockedWrite)
        return;
    if (m_framing == Framing::native) {
        // An empty refusal means there is nothing to answer; then nothing is written or logged.
        if (const QByteArray refusal = m_native.writeBlocked(); !refusal.isEmpty()) {
            m_client->write(refusal);
            emit logged(
                QStringLiteral("A write was blocked: the client on %1 got the device's refusal.").arg(address()));
        }
    } else if (const QByteArray answer = m_gateway.writeBlocked(); !answer.isEmpty()) {
        m_client->write(answer);
        emit logged(QStringLiteral("A write was blocked: the client on %1 got Modbus exception 01 (illegal function).")
                        .arg(address()));
    }
}

void TunnelPortBridge::tunnelChanged()
{
    if (m_framing == Framing::modbusTcp)
        followTunnel();
    else if (m_client && !m_tunnel.isOpen())
        dropClient(QStringLiteral("The tunnel closed; the client on %1 was disconnected.").arg(address()));
}

void TunnelPortBridge::dropClient(const QString &line)
{
    if (!m_client)
        return;
    // m_client is cleared before the signals go out, so their receivers see hasClient() false and
    // a nested call returns at once. Disconnecting before abort() keeps the disconnected handler
    // from logging a second line. deleteLater() is needed because this can run inside one of the
    // socket's own signals.
    QLocalSocket *client = m_client;
    m_client = nullptr;
    client->disconnect(this);
    client->abort();
    client->deleteLater();
    emit logged(line);
    emit clientChanged();
}

} // namespace kestrova
