#include "tunnel_port_bridge.h"

#include <QTcpSocket>

namespace kestrova {

TunnelPortBridge::TunnelPortBridge(Tunnel tunnel, QObject *parent) : QObject(parent), m_tunnel(std::move(tunnel))
{
    connect(&m_server, &QTcpServer::newConnection, this, &TunnelPortBridge::accept);
}

TunnelPortBridge::~TunnelPortBridge()
{
    if (m_client) {
        m_client->disconnect(this);
        m_client->abort();
    }
}

bool TunnelPortBridge::listen(quint16 port)
{
    return m_server.listen(QHostAddress::LocalHost, port);
}

QString TunnelPortBridge::address() const
{
    return QStringLiteral("127.0.0.1:%1").arg(port());
}

void TunnelPortBridge::accept()
{
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        if (m_client) {
            refuse(socket, QStringLiteral("one client at a time"));
        } else if (!m_tunnel.isOpen()) {
            refuse(socket, QStringLiteral("no tunnel is open"));
        } else {
            m_client = socket;
            connect(socket, &QTcpSocket::readyRead, this, &TunnelPortBridge::forwardFromClient);
            connect(socket, &QTcpSocket::disconnected, this, [this] {
                dropClient(QStringLiteral("The client on %1 disconnected.").arg(address()));
            });
            emit logged(QStringLiteral("A client connected to %1; its bytes go through the tunnel.").arg(address()));
            emit clientChanged();
            // Bytes that came with the connection are waiting already.
            forwardFromClient();
        }
    }
}

void TunnelPortBridge::refuse(QTcpSocket *socket, const QString &reason)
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
    const QByteArray bytes = m_client->readAll();
    if (!bytes.isEmpty())
        m_tunnel.sendToDevice(bytes);
}

void TunnelPortBridge::deliverFromDevice(const QByteArray &bytes)
{
    if (m_client)
        m_client->write(bytes);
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
    QTcpSocket *client = m_client;
    m_client = nullptr;
    client->disconnect(this);
    client->abort();
    client->deleteLater();
    emit logged(line);
    emit clientChanged();
}

} // namespace kestrova
