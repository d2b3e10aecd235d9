#include "tunnel_port_bridge.h"

#include <QLocalSocket>

namespace kestrova {

namespace {

const QString blockedWrite = QStringLiteral("Write blocked: the customer granted read-only access.");

} // namespace

TunnelPortBridge::TunnelPortBridge(Tunnel tunnel, QObject *parent) : QObject(parent), m_tunnel(std::move(tunnel))
{
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&m_server, &QLocalServer::newConnection, this, &TunnelPortBridge::accept);
}

TunnelPortBridge::~TunnelPortBridge()
{
    if (m_client) {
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
        if (m_client) {
            refuse(socket, QStringLiteral("one client at a time"));
        } else if (!m_tunnel.isOpen()) {
            refuse(socket, QStringLiteral("no tunnel is open"));
        } else {
            m_client = socket;
            m_gateway = ModbusTcpGateway();
            connect(socket, &QLocalSocket::readyRead, this, &TunnelPortBridge::forwardFromClient);
            connect(socket, &QLocalSocket::disconnected, this, [this] {
                dropClient(QStringLiteral("The client on %1 disconnected.").arg(address()));
            });
            emit logged(QStringLiteral("A Modbus TCP client connected to %1; its requests go through the tunnel.")
                            .arg(address()));
            emit clientChanged();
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
    if (!m_tunnel.isOpen()) {
        dropClient(QStringLiteral("The tunnel is closed; the client on %1 was disconnected.").arg(address()));
        return;
    }
    const auto translation = m_gateway.fromClient(m_client->readAll());
    if (!translation) {
        dropClient(QStringLiteral("The client on %1 does not speak Modbus TCP; it was disconnected.").arg(address()));
        return;
    }
    if (!translation->toClient.isEmpty())
        m_client->write(translation->toClient);
    if (!translation->toDevice.isEmpty())
        m_tunnel.sendToDevice(translation->toDevice);
}

void TunnelPortBridge::deliverFromDevice(const QByteArray &bytes)
{
    if (!m_client)
        return;
    if (const QByteArray answers = m_gateway.fromDevice(bytes); !answers.isEmpty())
        m_client->write(answers);
}

void TunnelPortBridge::tunnelRefused(const QString &message)
{
    if (!m_client || message != blockedWrite)
        return;
    if (const QByteArray answer = m_gateway.writeBlocked(); !answer.isEmpty()) {
        m_client->write(answer);
        emit logged(QStringLiteral("A write was blocked: the client on %1 got Modbus exception 01 (illegal function).")
                        .arg(address()));
    }
}

void TunnelPortBridge::tunnelChanged()
{
    if (m_client && !m_tunnel.isOpen())
        dropClient(QStringLiteral("The tunnel closed; the client on %1 was disconnected.").arg(address()));
}

void TunnelPortBridge::dropClient(const QString &line)
{
    if (!m_client)
        return;
    QLocalSocket *client = m_client;
    m_client = nullptr;
    client->disconnect(this);
    client->abort();
    client->deleteLater();
    emit logged(line);
    emit clientChanged();
}

} // namespace kestrova
