#pragma once

#include "core/agent_settings.h"
#include "core/outcome.h"
#include "core/tcp_reset_watch.h"
#include "models/agent_device.h"
#include "services/broker_wire_protocol.h"
#include "services/read_only_tunnel_guard.h"
#include "services/tunnel_transport.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <functional>
#include <memory>

class QTcpSocket;

namespace kestrova {

// Carries one tunnel at a time between the broker, through its transport, and a device: the
// device's TCP connection, the guard on the engineer's bytes, the ids the tunnel talks under, and
// the flow control that keeps either side from filling the agent's memory. The engineer sessions
// decide whether a tunnel may open and what the session allows; the relay moves the bytes.
// Everything the relay and the transport say to each other goes through TunnelTransport.
class TunnelRelay : public QObject, public TunnelTransport::Listener
{
    Q_OBJECT
public:
    // Opens the TCP connection of a tunnel; answers the connected socket (owned by the caller).
    using DeviceConnector = std::function<QCoro::Task<Outcome<QTcpSocket *>>(QString host, quint16 port)>;

    // What a request that passed the sessions' checks opens.
    struct Opening {
        QString agentId;
        QString sessionId;
        QString tunnelId;
        AgentDevice device;
        // Whether the session the tunnel was asked for is still the active one.
        std::function<bool()> stillWanted;
    };

    // Device data goes to the broker in pieces of at most this size...
    static constexpr qint64 maxChunkSize = 64 * 1024;
    // ...and stops being read while more than this waits to go to the broker.
    static constexpr qint64 brokerHighWater = 1024 * 1024;
    // With more than this engineer data unwritten the transport stops being read until
    // the device is down to the low-water mark...
    static constexpr qint64 deviceHighWater = 1024 * 1024;
    static constexpr qint64 deviceLowWater = 256 * 1024;
    // ...and a device with this much still unwritten has stopped reading.
    static constexpr qint64 deviceBacklogLimit = 4 * 1024 * 1024;

    // `transport` must outlive the relay, which listens to it until it goes. `devicePauseLimit`:
    // how long the broker may wait for the device before it is given up.
    TunnelRelay(TunnelTransport *transport, DeviceConnector connector,
                Milliseconds devicePauseLimit = Milliseconds(3000), QObject *parent = nullptr);
    ~TunnelRelay() override;

    bool isOpen() const;

    // Connects to the device and opens the tunnel, unless a newer request or a close comes first
    // or the session goes meanwhile (then the connection is dropped and nothing is reported).
    QCoro::Task<> open(BrokerMessage request, Opening opening);
    // Closes the open tunnel, if any, and cancels one still connecting. Sends `tunnel.closed`
    // when `notifyBroker` is set and a tunnel was open.
    void close(const QString &reason, bool notifyBroker);
    // Engineer bytes from a `tunnel.data` message, through the guard unless `readOnly` is false.
    void relayToDevice(const BrokerMessage &message, const std::optional<QString> &agentId, bool readOnly);
    // Write access was revoked. The guard takes over where the device waits for a new frame with
    // nothing of the engineer's still on its way; otherwise the device connection is dropped at
    // once, with what it has not received, and the tunnel ends.
    void restrictToReadOnly();
    // Answers a tunnel request with `tunnel.error`, its ids copied as they came.
    void refuse(const BrokerMessage &request, const std::optional<QString> &agentId, const QString &text);
    // The broker's messages of one read have all been relayed: the device gets them now.
    void transportReadHandled() override;
    // The transport has written bytes: device reading resumes once the backlog is low.
    void transportDrained() override;
    // Who hears the tunnels' frames, for the session's record; none: nobody.
    void setFrameListener(TunnelFrameListener *listener);

signals:
    void opened(const kestrova::AgentDevice &device);
    // The device side ended the tunnel; the sessions close it with this reason.
    void ended(const QString &reason);
    void deviceBytesRelayed(qint64 count);
    void engineerBytesRelayed(qint64 count);
    // Something visible changed (bytes counted, a line logged).
    void changed();

private:
    void adopt(QTcpSocket *socket, const Opening &opening);
    void subscribeToDevice(QTcpSocket *socket);
    void handleDeviceData();
    void handleDeviceEnd();
    void failDevice(const QString &error, const QString &reason = QStringLiteral("device_socket_error"));
    std::optional<QString> revocationRefusal() const;
    void pauseBrokerWhileBackedUp();
    void handleDeviceWritten();
    void resumeBroker();
    Json ownSessionId() const;
    Json ownTunnelId() const;

    TunnelTransport *m_transport;
    // Engineer bytes went to a device that had nothing waiting: transportReadHandled() sends them
    // at once.
    bool m_deviceFlushDue = false;
    DeviceConnector m_connector;

    QPointer<QTcpSocket> m_device;
    std::unique_ptr<QObject> m_deviceSubscription;
    TcpResetWatch m_resetWatch;
    ReadOnlyTunnelGuard m_guard;
    // The ids the open tunnel talks under, fixed when it opened.
    std::optional<QString> m_agentId;
    std::optional<QString> m_sessionId;
    std::optional<QString> m_tunnelId;
    // The unchanging start of this tunnel's `tunnel.data` texts, and the text of the last one (its
    // memory serves the next).
    QString m_dataEnvelope;
    QString m_dataFrame;
    // Raised by every open and close: only the latest request may open, and a close cancels one
    // still connecting.
    quint64 m_ticket = 0;
    bool m_readingPaused = false;
    bool m_brokerPaused = false;
    // Runs while the broker waits for the device; a device that has not caught up by then is given up.
    QTimer m_devicePause;
    TunnelFrameListener *m_frameListener = nullptr;
};

} // namespace kestrova
