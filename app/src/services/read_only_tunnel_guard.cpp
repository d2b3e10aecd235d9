#include "services/read_only_tunnel_guard.h"

#include "core/givenergy_frame_codec.h"
#include "core/modbus_pdu.h"

#include <utility>

namespace kestrova {

namespace {

using Codec = GivEnergyFrameCodec;

// Marker and protocol: how every frame that the guard lets through begins.
constexpr char frameStart[] = {char(Codec::headerByte), char(Codec::headerByte), 0x00, 0x01};
constexpr qsizetype frameStartFixedSize = sizeof frameStart;
constexpr int maxLength = int(Codec::maxFrameSize) - Codec::frameStartSize;
// What read-only mode lets through besides the adapter's heartbeat: a transparent frame whose
// Modbus part is a slave address and a read request.
constexpr qsizetype readRequestSize = Codec::modbusFunctionOffset + ModbusPdu::registerRequestSize + Codec::crcSize;
static_assert(readRequestSize == 34);

} // namespace

TunnelFilterResult ReadOnlyTunnelGuard::filter(QByteArray bytes, bool readOnly)
{
    TunnelFilterResult result = readOnly ? keepWholeReadFrames(std::move(bytes)) : passThrough(std::move(bytes));
    // Read-only mode lets whole frames through: from a frame's end they end at one too.
    if (!readOnly || !atFrameEnd())
        followFrames(result.bytes, !readOnly && m_listener);
    if (m_listener)
        m_listener->engineerMessageEnd();
    return result;
}

bool ReadOnlyTunnelGuard::atFrameEnd() const
{
    return !m_framesLost && m_frameLeft == 0 && m_frameStart.isEmpty();
}

void ReadOnlyTunnelGuard::reset()
{
    m_buffer.clear();
    m_frameLeft = 0;
    m_frameStart.clear();
    m_framesLost = false;
    m_partFrame.clear();
    m_partFrameSize = 0;
}

TunnelFilterResult ReadOnlyTunnelGuard::passThrough(QByteArray bytes)
{
    if (m_buffer.isEmpty())
        return {std::move(bytes), false, 0};
    QByteArray output = std::exchange(m_buffer, QByteArray());
    output.append(bytes);
    return {std::move(output), false, 0};
}

// Reads only frame starts and skips frame bodies, so control mode pays per frame, not per byte.
// The frames are those the read-only mode would cut: a device that finds its frames by the same
// marker and length field is then between frames exactly when the guard says so. Once bytes that
// begin no such frame went through, that is lost for good, but the device goes on: it skips to the
// next marker pair and takes as many bytes as the length field says, whatever the protocol word.
// The guard then follows the stream as the device does, so that with `report` the listener hears
// of each frame the device takes as it completes, and of the bytes the device skips.
void ReadOnlyTunnelGuard::followFrames(QByteArrayView passed, bool report)
{
    // Lost frames are for good: the device's own are followed only for a listener.
    if (m_framesLost && !m_listener)
        return;
    if (!report)
        m_partFrameSize = 0; // a frame begun while told of nothing is not told
    qsizetype outside = 0;
    qsizetype at = m_frameStart.isEmpty() ? 0 : resumeFrameStart(passed, report, outside);
    if (at < 0)
        return;
    at = finishFrame(passed, at, report);
    // The frames that begin and end in this message are told in runs, broken only by bytes the
    // device skips; the one that the end of the message cuts short, once the next ones complete it.
    qsizetype runStart = at;
    const auto tellRun = [&] {
        if (report && at > runStart)
            m_listener->engineerFrames(passed.sliced(runStart, at - runStart), TunnelFrameListener::Fate::sent);
    };
    while (at < passed.size()) {
        QByteArrayView rest = passed.sliced(at);
        qsizetype size = 0;
        if (!m_framesLost) {
            const Judgement start = frameAt(rest);
            size = start.size;
            if (start.verdict == Verdict::incomplete)
                break;
            m_framesLost = start.verdict == Verdict::noFrame;
        }
        if (m_framesLost) {
            const qsizetype skipped = skipToMarker(rest);
            if (skipped > 0) {
                tellRun();
                outside += skipped;
                at += skipped;
                runStart = at;
                rest = rest.sliced(skipped);
            }
            if (rest.size() < Codec::frameStartSize)
                break;
            size = Codec::readFrameStart(rest)->frameSize();
        }
        if (size > rest.size()) {
            tellRun();
            if (report)
                keepPartFrame(rest, size);
            m_frameLeft = size - rest.size();
            runStart = at = passed.size();
            break;
        }
        at += size;
    }
    tellRun();
    // What is left is a frame start cut short, or a last marker byte that may begin one.
    m_frameStart.append(passed.data() + at, passed.size() - at);
    if (report && outside > 0)
        m_listener->bytesOutsideFrames(outside);
}

// A frame start cut short by the end of the last message, completed by the front of `passed`:
// where in `passed` the stream goes on, or -1 when it is still too short to tell.
qsizetype ReadOnlyTunnelGuard::resumeFrameStart(QByteArrayView passed, bool report, qsizetype &outside)
{
    const qsizetype held = m_frameStart.size();
    m_frameStart.append(passed.data(), qMin(Codec::frameStartSize - held, passed.size()));
    const QByteArrayView start(m_frameStart.data(), m_frameStart.size());
    if (!m_framesLost) {
        const Verdict verdict = frameAt(start).verdict;
        if (verdict == Verdict::incomplete)
            return -1;
        m_framesLost = verdict == Verdict::noFrame;
    }
    // What is held begins with a marker byte: a lone one is skipped, a pair begins a frame.
    if (start.size() < 2)
        return -1;
    if (skipToMarker(start) > 0) {
        m_frameStart.clear();
        ++outside;
        return 0;
    }
    if (start.size() < Codec::frameStartSize)
        return -1;
    const qsizetype size = Codec::readFrameStart(start)->frameSize();
    if (report)
        keepPartFrame(start.first(held), size);
    m_frameStart.clear();
    m_frameLeft = size - held;
    return 0;
}

// The rest of the frame under way, from `at`: where in `passed` the next frame starts.
qsizetype ReadOnlyTunnelGuard::finishFrame(QByteArrayView passed, qsizetype at, bool report)
{
    if (m_frameLeft == 0)
        return at;
    const qsizetype rest = qMin(m_frameLeft, passed.size() - at);
    if (report)
        reportFrameRest(passed.sliced(at, rest));
    m_frameLeft -= rest;
    return at + rest;
}

// How many bytes at the front of `rest` the device skips looking for a marker pair: all of them
// but a last marker byte, whose pair may be on its way, when there is none.
qsizetype ReadOnlyTunnelGuard::skipToMarker(QByteArrayView rest)
{
    const qsizetype marker = Codec::indexOfHeader(rest);
    if (marker >= 0)
        return marker;
    return rest.size() - (rest.endsWith(char(Codec::headerByte)) ? 1 : 0);
}

// A frame of `size` bytes that the next messages complete: kept until they do. Its room is made
// once: a frame the device takes may be as long as 64 KiB, and growing to it step by step cost
// more than the rest of following a stream of random bytes.
void ReadOnlyTunnelGuard::keepPartFrame(QByteArrayView start, qsizetype size)
{
    m_partFrame.truncate(0); // keeps its room for the next one
    m_partFrame.reserve(size);
    m_partFrame.append(start);
    m_partFrameSize = size;
}

void ReadOnlyTunnelGuard::reportFrameRest(QByteArrayView rest)
{
    if (m_partFrameSize == 0)
        return;
    m_partFrame.append(rest);
    if (m_partFrame.size() < m_partFrameSize)
        return;
    m_listener->engineerFrames(m_partFrame, TunnelFrameListener::Fate::sent);
    m_partFrame.truncate(0);
    m_partFrameSize = 0;
}

// Walks the buffer with a read offset. Forwarded frames form runs that are copied to the output
// only when a drop ends a run or the call ends, so a call of whole read frames and nothing held
// returns the engineer's own bytes without a copy.
TunnelFilterResult ReadOnlyTunnelGuard::keepWholeReadFrames(QByteArray bytes)
{
    if (m_buffer.isEmpty())
        m_buffer = std::move(bytes);
    else
        m_buffer.append(bytes);

    const QByteArrayView buffer(m_buffer);
    const qsizetype end = buffer.size();
    qsizetype position = 0; // first byte not yet judged
    qsizetype runStart = 0; // first byte of the run of forwarded frames
    TunnelFilterResult result;
    // The run of forwarded frames since the last drop: told to the listener as one, before what
    // ends it.
    const auto forwardedRun = [&] {
        const QByteArrayView run = buffer.sliced(runStart, position - runStart);
        if (m_listener && !run.isEmpty())
            m_listener->engineerFrames(run, TunnelFrameListener::Fate::forwarded);
        return run;
    };
    // Drops the next `count` bytes; a whole frame among them (a write, or one the guard cannot
    // read) is told as blocked.
    const auto dropNext = [&](qsizetype count, bool wholeFrame) {
        result.bytes.append(forwardedRun());
        if (m_listener && wholeFrame)
            m_listener->engineerFrames(buffer.sliced(position, count), TunnelFrameListener::Fate::blocked);
        position += count;
        runStart = position;
    };

    while (position < end) {
        const Judgement judgement = judge(buffer.sliced(position));
        if (judgement.verdict == Verdict::incomplete)
            break;
        switch (judgement.verdict) {
        case Verdict::noFrame: {
            // Only a marker byte can begin a frame, and the next one may be the very next byte.
            const qsizetype next = buffer.indexOf(char(Codec::headerByte), position + 1);
            const qsizetype count = (next < 0 ? end : next) - position;
            result.droppedInvalidBytes += count;
            dropNext(count, false);
            break;
        }
        case Verdict::forward:
            position += judgement.size;
            break;
        case Verdict::write:
            result.blockedWrite = true;
            dropNext(judgement.size, true);
            break;
        case Verdict::invalid:
            // Whole frames all the same: the record keeps a command meant for the adapter.
            result.droppedInvalidBytes += judgement.size;
            dropNext(judgement.size, true);
            break;
        case Verdict::incomplete:
            break;
        }
    }

    const QByteArrayView lastRun = forwardedRun();
    if (runStart == 0 && position == end)
        result.bytes = m_buffer;
    else
        result.bytes.append(lastRun);
    holdFrom(position);
    return result;
}

// The one framing of the engineer's stream: whether the bytes at the front of `rest` begin a frame
// (forward, with the frame's size), may still begin one (incomplete), or begin none (noFrame).
ReadOnlyTunnelGuard::Judgement ReadOnlyTunnelGuard::frameAt(QByteArrayView rest)
{
    if (rest.size() < Codec::frameStartSize)
        return {canBeginFrame(rest) ? Verdict::incomplete : Verdict::noFrame};
    const auto start = Codec::readFrameStart(rest);
    if (!Codec::isFrameStart(*start))
        return {Verdict::noFrame};
    return {Verdict::forward, start->frameSize()};
}

// What the bytes at the front of `rest` are: the start of a frame still arriving, a byte that
// begins no frame, or a whole frame and what becomes of it.
ReadOnlyTunnelGuard::Judgement ReadOnlyTunnelGuard::judge(QByteArrayView rest)
{
    const Judgement start = frameAt(rest);
    if (start.verdict != Verdict::forward)
        return start;
    if (rest.size() < start.size)
        return {Verdict::incomplete};
    return {judgeFrame(rest.first(start.size)), start.size};
}

// An allowlist: what is not a heartbeat or a read is no business of a read-only engineer. An
// intact transparent frame is a request to the inverter, so one that may not pass is a blocked
// write, and the engineer hears why it went; anything else is no frame the device would take.
ReadOnlyTunnelGuard::Verdict ReadOnlyTunnelGuard::judgeFrame(QByteArrayView frame)
{
    const quint8 frameFunction = quint8(frame[Codec::frameFunctionOffset]);
    if (frameFunction == Codec::transparentFrameFunction) {
        if (!Codec::hasIntactModbusPart(frame))
            return Verdict::invalid;
        return isReadRequest(frame) && !carriesFrameStart(frame) ? Verdict::forward : Verdict::write;
    }
    if (Codec::isHeartbeat(frame) && !carriesFrameStart(frame))
        return Verdict::forward;
    return Verdict::invalid;
}

// The frame's Modbus part is intact: at this size it is a slave address, the function, the first
// register, the count and the CRC.
bool ReadOnlyTunnelGuard::isReadRequest(QByteArrayView frame)
{
    return frame.size() == readRequestSize && ModbusPdu::readsRegisters(quint8(frame[Codec::modbusFunctionOffset]));
}

// A frame may not smuggle another past the guard inside itself. Marker bytes are rare in real
// traffic, so finding each one first (memchr) is cheaper than a general search for the four. The
// frame's own start rules out another one beginning within its first four bytes (it would need a
// marker where the frame has 00 or 01), so the search begins after them.
bool ReadOnlyTunnelGuard::carriesFrameStart(QByteArrayView frame)
{
    const QByteArrayView start(frameStart, frameStartFixedSize);
    for (qsizetype at = frame.indexOf(frameStart[0], frameStartFixedSize); at >= 0 && frame.size() - at >= frameStartFixedSize;
         at = frame.indexOf(frameStart[0], at + 1)) {
        if (frame.sliced(at, frameStartFixedSize) == start)
            return true;
    }
    return false;
}

// Fewer bytes than a frame start: worth holding only while they can still become a valid one.
bool ReadOnlyTunnelGuard::canBeginFrame(QByteArrayView bytes)
{
    const qsizetype fixed = qMin(bytes.size(), frameStartFixedSize);
    if (bytes.first(fixed) != QByteArrayView(frameStart, fixed))
        return false;
    // The length field's high byte alone can already promise too long a frame.
    return bytes.size() <= frameStartFixedSize || quint8(bytes[frameStartFixedSize]) <= (maxLength >> 8);
}

// Keeps what is held, at most one frame's worth. Removing a prefix from a small buffer of our own
// only moves its start, which spares small messages an allocation each; a buffer still shared
// with the engineer's message, or grown by a large one, is copied (held part only) so that the
// guard never keeps more than a frame's worth of memory between messages.
void ReadOnlyTunnelGuard::holdFrom(qsizetype position)
{
    if (position >= m_buffer.size())
        m_buffer.clear();
    else if (position > 0 && m_buffer.isDetached() && m_buffer.capacity() <= 2 * Codec::maxFrameSize)
        m_buffer.remove(0, position);
    else if (position > 0)
        m_buffer = m_buffer.sliced(position);
}

} // namespace kestrova
