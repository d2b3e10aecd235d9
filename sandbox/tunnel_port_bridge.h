#pragma once

#include "modbus_tcp_gateway.h"
#include "native_frame_passage.h"

#include <QByteArray>
#include <QLocalServer>
#include <QObject>
#include <QPointer>
#include <functional>
#include <optional>

class QLocalSocket;

namespace kestrova {

// A port into the open tunnel for the engineer's own tools, in one of two framings. Modbus TCP, so
// that a standard Modbus TCP tool (mbpoll, libmodbus) can play the engineer's software: its
// requests reach the device as transparent frames and the device's answers come back as Modbus TCP
// (ModbusTcpGateway); while they cannot reach the device, they are answered at once with a gateway
// exception. Or the adapter's own framing, unchanged (NativeFramePassage), for tools that talk to
// inverters on port 8899: like a device's port, it takes a client only while a tunnel is open.
// It listens on a Unix socket, which a LoopbackPortRelay outside the sandbox's network namespace
// joins to a TCP port on the user's 127.0.0.1. One client at a time; a refusal is logged.
class TunnelPortBridge : public QObject
{
    Q_OBJECT

public:
    // The engineer's end of the tunnel.
    struct Tunnel {
        std::function<bool()> isSessionApproved;
        std::function<bool()> isOpen;
        std::function<void(const QByteArray &)> sendToDevice;
    };

    enum class Framing { modbusTcp, native };

    explicit TunnelPortBridge(Tunnel tunnel, Framing framing = Framing::modbusTcp, QObject *parent = nullptr);
    ~TunnelPortBridge() override;

    // `tcpPort` is the relay's port on 127.0.0.1 that the log names.
    bool listen(const QString &socketPath, quint16 tcpPort);
    quint16 port() const { return m_tcpPort; }
    bool hasClient() const { return !m_client.isNull(); }

    // The device's bytes, answers for the client when there is one.
    void deliverFromDevice(const QByteArray &bytes);
    // A tunnel.error from the agent: a blocked write is answered with a Modbus exception, or with
    // the device's refusal in its own framing.
    void tunnelRefused(const QString &message);
    // The session or its tunnel changed: a Modbus TCP client's requests waiting for a device that
    // is no longer reached are answered; a native client goes with the tunnel, as it would with
    // the device's own connection.
    void tunnelChanged();

signals:
    void logged(const QString &line);
    void clientChanged();

private:
    void accept();
    void refuse(QLocalSocket *socket, const QString &reason);
    void forwardFromClient();
    void forwardModbusTcp(const QByteArray &bytes);
    void followTunnel();
    std::optional<quint8> unreachable() const;
    void dropClient(const QString &line);
    QString address() const;

    Tunnel m_tunnel;
    QLocalServer m_server;
    quint16 m_tcpPort = 0;
    QPointer<QLocalSocket> m_client;
    Framing m_framing;
    ModbusTcpGateway m_gateway;
    NativeFramePassage m_native;
    std::optional<quint8> m_unreachable;
};

} // namespace kestrova
