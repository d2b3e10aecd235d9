/*
 * Pairs each accepted TCP client with a local socket to the given path and copies bytes both ways
 * in signal handlers, so the relay needs a running event loop in its thread.
 * LoopbackPortRelayThread supplies one: it moves the relay to a thread of its own and runs listen
 * and deletion there through blocking calls.
 */
#include "loopback_port_relay.h"

#include <QLocalSocket>
#include <QTcpSocket>

namespace kestrova {

LoopbackPortRelay::LoopbackPortRelay(QString socketPath, QObject *parent)
    : QObject(parent), m_socketPath(std::move(socketPath))
{
    connect(&m_server, &QTcpServer::newConnection, this, &LoopbackPortRelay::accept);
}

bool LoopbackPortRelay::listen(quint16 port)
{
    return m_server.listen(QHostAddress::LocalHost, port);
}

void LoopbackPortRelay::accept()
{
    while (QTcpSocket *client = m_server.nextPendingConnection())
        relay(client);
}

// The inner connection belongs to the outer one; either end closing closes the other, after what
// it still has to write. Bytes that come before the inner connection is up wait in the client.
void LoopbackPortRelay::relay(QTcpSocket *client)
{
    client->setParent(this);
    auto *inner = new QLocalSocket(client);
    const auto toInner = [client, inner] {
        if (inner->state() == QLocalSocket::ConnectedState)
            inner->write(client->readAll());
    };
    connect(client, &QTcpSocket::readyRead, inner, toInner);
    connect(inner, &QLocalSocket::connected, inner, toInner);
    connect(inner, &QLocalSocket::readyRead, client, [client, inner] { client->write(inner->readAll()); });
    connect(inner, &QLocalSocket::disconnected, client, [client] { client->disconnectFromHost(); });
    connect(inner, &QLocalSocket::errorOccurred, client, [client, inner] {
        // A connect that fails brings no disconnected signal, so the client is closed here; on a
        // live connection that signal does it.
        if (inner->state() != QLocalSocket::ConnectedState)
            client->disconnectFromHost();
    });
    connect(client, &QTcpSocket::disconnected, client, [client, inner] {
        inner->disconnectFromServer();
        client->deleteLater();
    });
    inner->connectToServer(m_socketPath);
}

// The folder is declared before the relay, so socketPath() works here. The relay has no parent, as
// moveToThread requires, and takes its child server along.
LoopbackPortRelayThread::LoopbackPortRelayThread() : m_relay(new LoopbackPortRelay(socketPath()))
{
    m_relay->moveToThread(&m_thread);
    m_thread.start();
}

LoopbackPortRelayThread::~LoopbackPortRelayThread()
{
    // Sockets belong to the relay's thread and are deleted there. This comes before quit(),
    // because without a running loop the blocking call would not return.
    QMetaObject::invokeMethod(m_relay, [relay = m_relay] { delete relay; }, Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
}

bool LoopbackPortRelayThread::listen(quint16 port)
{
    bool listening = false;
    QMetaObject::invokeMethod(
        m_relay,
        [&] {
            listening = m_relay->listen(port);
            m_port = m_relay->port();
        },
        Qt::BlockingQueuedConnection);
    return m_folder.isValid() && listening;
}

QString LoopbackPortRelayThread::socketPath() const
{
    return m_folder.filePath(QStringLiteral("tunnel-port"));
}

} // namespace kestrova
