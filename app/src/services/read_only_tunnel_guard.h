#pragma once

#include <QByteArray>
#include <QByteArrayView>

namespace kestrova {

// What one engineer message leaves for the device.
struct TunnelFilterResult {
    // Bytes to write to the device now, in stream order.
    QByteArray bytes;
    // True when at least one write frame was dropped in this call.
    bool blockedWrite = false;

    bool operator==(const TunnelFilterResult &) const = default;
};

// Sits in the engineer-to-device direction of one tunnel. In a read-only session it reassembles
// GivEnergy transparent frames from the engineer's stream, drops the ones that carry a Modbus
// write and forwards every other byte unchanged and in order. In control mode it passes the
// stream through. One guard per tunnel.
class ReadOnlyTunnelGuard
{
public:
    // The largest frame worth waiting for; a length field promising more is not a frame.
    static constexpr qsizetype maxFrameSize = 4096;

    TunnelFilterResult filter(QByteArray bytes, bool readOnly);
    // Forgets held bytes when the tunnel closes.
    void reset();

private:
    TunnelFilterResult passThrough(QByteArray bytes);
    TunnelFilterResult dropWriteFrames(QByteArray bytes);
    qsizetype indexOfHeader(qsizetype from) const;
    static bool isWriteFrame(QByteArrayView frame);
    void holdFrom(qsizetype position);

    // Engineer bytes that may begin a frame not yet complete: a single trailing 0x59, fewer than
    // 8 bytes that begin with a marker, or the start of one frame (at most maxFrameSize - 1).
    QByteArray m_buffer;
};

} // namespace kestrova
