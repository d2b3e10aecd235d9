#pragma once

#include "core/receive_buffer.h"

#include <QByteArray>
#include <QList>

namespace kestrova {

// The adapter's own framing, carried through the tunnel unchanged in both directions, for an
// engineer's tool that talks to inverters on port 8899 as they are. The one thing the port adds:
// a write that the tunnel kept from the device would leave such a tool waiting for an answer, so
// it gets the answer the device gives a request it does not take (its function with the refusal
// bit, the register and count) in the device's framing. To know which write that is, the port
// follows the writes in flight in copies of both streams.
class NativeFramePassage
{
public:
    // Bytes from the client, to go to the device as they are.
    const QByteArray &fromClient(const QByteArray &bytes);
    // Bytes from the device, to go to the client as they are.
    const QByteArray &fromDevice(const QByteArray &bytes);
    // The tunnel kept a write from the device: the refusal for the oldest write in flight, if any.
    QByteArray writeBlocked();
    int writesInFlight() const { return int(m_writes.size()); }

private:
    struct Write {
        QByteArray adapterSerial;
        quint8 slave;
        quint8 function;
        int firstRegister;
        int count;
    };

    void noteClientFrame(const QByteArray &frame);
    void noteDeviceFrame(const QByteArray &frame);

    ReceiveBuffer m_fromClient;
    ReceiveBuffer m_fromDevice;
    QList<Write> m_writes;
    // The device's serials, for a refusal in its name; NUL bytes until its first answer.
    QByteArray m_adapterSerial;
    QByteArray m_inverterSerial;
};

} // namespace kestrova
