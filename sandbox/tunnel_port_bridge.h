#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <functional>

class QTcpSocket;

namespace kestrova {

// A TCP port on 127.0.0.1 whose bytes travel through the engineer's open tunnel, both ways, so
// that any Modbus-over-TCP tool can play the engineer's software. One client at a time, and only
// while a tunnel is open: a client that comes at another time is refused and the refusal logged.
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

    // On 127.0.0.1 only; 0 picks a free port.
    bool listen(quint16 port = 0);
    quint16 port() const { return m_server.serverPort(); }
    bool hasClient() const { return !m_client.isNull(); }

    // The device's bytes, for the client when there is one.
    void deliverFromDevice(const QByteArray &bytes);
    // Drops the client once the tunnel has closed: its bytes would have nowhere to go.
    void tunnelChanged();

signals:
    void logged(const QString &line);
    void clientChanged();

private:
    void accept();
    void refuse(QTcpSocket *socket, const QString &reason);
    void forwardFromClient();
    void dropClient(const QString &line);
    QString address() const;

    Tunnel m_tunnel;
    QTcpServer m_server;
    QPointer<QTcpSocket> m_client;
};

} // namespace kestrova
