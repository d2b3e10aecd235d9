#pragma once

#include "services/tunnel_frame_listener.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QVarLengthArray>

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
// GivEnergy frames from the engineer's stream and forwards only what reading needs: the adapter's
// heartbeat and whole, intact requests to read registers. Every other intact transparent frame is
// a blocked write, and everything else is dropped, so that no byte reaches the device unless the
// guard has read it as part of a frame it allows. In control mode it passes the stream through,
// following where the frames it lets through end, so that a change to read-only can tell whether
// the device is in the middle of one, and, for the session record, which frames the device takes
// and which bytes it skips. One guard per tunnel.
class ReadOnlyTunnelGuard
{
public:
    TunnelFilterResult filter(QByteArray bytes, bool readOnly);
    // Whether everything let through so far is whole frames, so that the device waits for the
    // start of a new one. False once bytes that are no frame went through in control mode: where
    // the device then thinks a frame begins cannot be known.
    bool atFrameEnd() const;
    // Forgets held bytes, and where the frames were, when the tunnel closes.
    void reset();
    // Told of every whole frame the guard reads: in read-only mode each one it forwards or blocks,
    // in control mode each one the device takes (put together when it spans messages), and of the
    // bytes between them that the device skips. None: not told.
    void setListener(TunnelFrameListener *listener) { m_listener = listener; }

private:
    enum class Verdict { incomplete, noFrame, forward, write, invalid };
    struct Judgement {
        Verdict verdict;
        qsizetype size = 0; // of the frame, for forward, write and invalid
    };

    TunnelFilterResult passThrough(QByteArray bytes);
    TunnelFilterResult keepWholeReadFrames(QByteArray bytes);
    void followFrames(QByteArrayView passed, bool report);
    qsizetype resumeFrameStart(QByteArrayView passed, bool report, qsizetype &outside);
    qsizetype finishFrame(QByteArrayView passed, qsizetype at, bool report);
    static qsizetype skipToMarker(QByteArrayView rest);
    void keepPartFrame(QByteArrayView start, qsizetype size);
    void reportFrameRest(QByteArrayView rest);
    static Judgement frameAt(QByteArrayView rest);
    static Judgement judge(QByteArrayView rest);
    static bool isReadRequest(QByteArrayView frame);
    static Verdict judgeFrame(QByteArrayView frame);
    static bool carriesFrameStart(QByteArrayView frame);
    static bool canBeginFrame(QByteArrayView bytes);
    void holdFrom(qsizetype position);

    // Engineer bytes that may still begin a frame: fewer than 6 bytes that can become a valid
    // frame start, or the beginning of one frame (at most one byte short of the largest frame).
    QByteArray m_buffer;
    // Where the bytes let through stand in their frames: the rest of the current frame still to
    // come, the first bytes of a frame start cut short by the end of a message (or a last marker
    // byte), and whether the frames were lost, after which they are the device's frames.
    qsizetype m_frameLeft = 0;
    QVarLengthArray<char, 6> m_frameStart; // fewer than a frame start's 6 bytes
    bool m_framesLost = false;
    TunnelFrameListener *m_listener = nullptr;
    // In control mode, for the listener: the frame that the stream's next bytes complete, and its
    // size. The device's frames, once the guard's are lost, may be as long as a length field says.
    QByteArray m_partFrame;
    qsizetype m_partFrameSize = 0;
};

} // namespace kestrova
