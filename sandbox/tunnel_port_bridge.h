#pragma once

#include "modbus_tcp_gateway.h"

#include <QByteArray>
#include <QLocalServer>
#include <QObject>
#include <QPointer>
#include <functional>

class QLocalSocket;

namespace kestrova {

// The engineer's Modbus TCP port into the open tunnel, so that a standard Modbus TCP tool (mbpoll,
// libmodbus) can play the engineer's software: its requests reach the device as transparent
// frames and the device's answers come back as Modbus TCP (ModbusTcpGateway). It listens on a Unix
// socket, which a LoopbackPortRelay outside the sandbox's network namespace joins to a TCP port on
// the user's 127.0.0.1. One client at a time, and only while a tunnel is open: a client that comes
// at another time is refused and the refusal logged.
class TunnelPortBridge : public QObject
{
    Q_OBJECT

public:
    // The engineer's end of the tunnel.
    struct Tunnel {
        std::function<bool()> isOpen;
        std::function<void(const QByteArray &)> sendToDevice;
    };

    explicit TunnelPortBridge(Tunnel tunnel, QObject *parent = nullptr);
    ~TunnelPortBridge() override;

    // `tcpPort` is the relay's port on 127.0.0.1 that the log names.
    bool listen(const QString &socketPath, quint16 tcpPort);
    quint16 port() const { return m_tcpPort; }
    bool hasClient() const { return !m_client.isNull(); }

    // The device's bytes, answers for the client when there is one.
    void deliverFromDevice(const QByteArray &bytes);
    // A tunnel.error from the agent: a blocked write is answered with a Modbus exception.
    void tunnelRefused(const QString &message);
    // Drops the client once the tunnel has closed: its requests would have nowhere to go.
    void tunnelChanged();

signals:
    void logged(const QString &line);
    void clientChanged();

private:
    void accept();
    void refuse(QLocalSocket *socket, const QString &reason);
    void forwardFromClient();
    void dropClient(const QString &line);
    QString address() const;

    Tunnel m_tunnel;
    QLocalServer m_server;
    quint16 m_tcpPort = 0;
    QPointer<QLocalSocket> m_client;
    ModbusTcpGateway m_gateway;
};

} // namespace kestrova
