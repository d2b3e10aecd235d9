#pragma once

#include <QString>
#include <QtGlobal>

namespace kestrova {

// The way between a tunnel and the broker: what the relay asks of the broker connection, and what
// the connection tells the relay back. BrokerConnection is the one in the agent; tests and
// benchmarks give the relay a small one of their own.
class TunnelTransport
{
public:
    // Whoever the transport tells of its reads and writes (the tunnel relay). The calls come on
    // the transport's path: each must be cheap.
    class Listener
    {
    public:
        virtual ~Listener() = default;
        // The broker's messages of one read have all been handled.
        virtual void transportReadHandled() = 0;
        // The transport has handed bytes to the network: unsentBytes() has fallen.
        virtual void transportDrained() = 0;
    };

    virtual ~TunnelTransport() = default;

    // One text frame to the broker. Without a connection it is dropped.
    virtual void sendFrame(const QString &frame) = 0;
    // Bytes handed to the transport that the network has not taken yet.
    virtual qint64 unsentBytes() const = 0;
    // Hands what was sent to the network now rather than on the event loop's next turn.
    virtual void flush() = 0;
    // A line of the event log the customer reads.
    virtual void log(const QString &line) = 0;
    // Stops reading the broker (TCP then holds the engineer back), or reads on.
    virtual void pauseReading(bool paused) = 0;
    // One listener at a time; none: nobody hears.
    virtual void setListener(Listener *listener) = 0;
};

} // namespace kestrova
