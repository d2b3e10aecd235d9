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
    // Bytes dropped in this call because they were not a whole, well-formed frame.
    qsizetype droppedInvalidBytes = 0;

    bool operator==(const TunnelFilterResult &) const = default;
};

// Sits in the engineer-to-device direction of one tunnel. In a read-only session it reassembles
// GivEnergy frames from the engineer's stream and forwards only whole, well-formed frames that
// carry no Modbus write; everything else is dropped, so that no byte reaches the device unless the
// guard has read it as part of a frame it understood. In control mode it passes the stream
// through. One guard per tunnel.
class ReadOnlyTunnelGuard
{
public:
    // The largest frame worth waiting for; a length field promising more is not a frame.
    static constexpr qsizetype maxFrameSize = 4096;

    TunnelFilterResult filter(QByteArray bytes, bool readOnly);
    // Forgets held bytes when the tunnel closes.
    void reset();

private:
    enum class Verdict { incomplete, noFrame, forward, write, invalid };
    struct Judgement {
        Verdict verdict;
        qsizetype size = 0; // of the frame, for forward, write and invalid
    };

    TunnelFilterResult passThrough(QByteArray bytes);
    TunnelFilterResult keepWholeReadFrames(QByteArray bytes);
    static Judgement judge(QByteArrayView rest);
    static Verdict judgeFrame(QByteArrayView frame);
    static bool carriesFrameStart(QByteArrayView frame);
    static bool canBeginFrame(QByteArrayView bytes);
    void holdFrom(qsizetype position);

    // Engineer bytes that may still begin a frame: fewer than 6 bytes that can become a valid
    // frame start, or the beginning of one frame (at most maxFrameSize - 1 bytes).
    QByteArray m_buffer;
};

} // namespace kestrova
