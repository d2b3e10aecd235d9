#pragma once

#include <QByteArray>
#include <QByteArrayView>

namespace kestrova {

// Hears what crosses a tunnel, in frames, for the record of the session: every whole frame of
// the engineer's as the read-only guard reads it (in control mode, as the device cuts them), and the device's stream while answers are
// awaited. Called on the relay's path: each call must be cheap.
class TunnelFrameListener
{
public:
    // What became of an engineer frame: passed on in control mode (not checked beyond its
    // framing), forwarded by the read-only guard as a read or heartbeat, or blocked by it.
    enum class Fate { sent, forwarded, blocked };

    virtual ~TunnelFrameListener() = default;
    // Whole frames back to back, in the order the engineer sent them, all of one fate: a run of
    // them is told in one call, so that the cost is per run rather than per frame. A sent frame is
    // what the device takes: a marker pair and as many bytes as its length field says, whatever
    // its protocol word.
    virtual void engineerFrames(QByteArrayView frames, Fate fate) = 0;
    // Bytes that reached the device outside any frame it takes (in control mode, after bytes that
    // begin no frame): the device skips them looking for the next marker. Once per message at most.
    virtual void bytesOutsideFrames(qsizetype count) = 0;
    // The frames of one engineer message have all been told: work that need not be done per
    // frame is done here.
    virtual void engineerMessageEnd() = 0;
    // Whether deviceBytes wants the device's stream now.
    virtual bool awaitsDeviceAnswers() const = 0;
    virtual void deviceBytes(const QByteArray &bytes) = 0;
};

} // namespace kestrova
