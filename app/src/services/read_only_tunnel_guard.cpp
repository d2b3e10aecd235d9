#include "services/read_only_tunnel_guard.h"

#include "core/givenergy_frame_codec.h"

#include <utility>

namespace kestrova {

namespace {

using Codec = GivEnergyFrameCodec;

// Marker and protocol: how every frame that the guard lets through begins.
constexpr char frameStart[] = {char(Codec::headerByte), char(Codec::headerByte), 0x00, 0x01};
constexpr qsizetype frameStartFixedSize = sizeof frameStart;
// The unit and the frame function follow the length field in every frame.
constexpr int minLength = 2;
constexpr int maxLength = int(ReadOnlyTunnelGuard::maxFrameSize) - Codec::frameStartSize;
// A transparent frame shorter than this carries no Modbus function code.
constexpr qsizetype minTransparentSize = Codec::modbusFunctionOffset + 1;

bool isModbusWrite(quint8 functionCode)
{
    switch (functionCode) {
    case 5: // write single coil
    case 6: // write single register
    case 15: // write multiple coils
    case 16: // write multiple registers
    case 22: // mask write register
    case 23: // read/write multiple registers
        return true;
    default:
        return false;
    }
}

} // namespace

TunnelFilterResult ReadOnlyTunnelGuard::filter(QByteArray bytes, bool readOnly)
{
    return readOnly ? keepWholeReadFrames(std::move(bytes)) : passThrough(std::move(bytes));
}

void ReadOnlyTunnelGuard::reset()
{
    m_buffer.clear();
}

TunnelFilterResult ReadOnlyTunnelGuard::passThrough(QByteArray bytes)
{
    if (m_buffer.isEmpty())
        return {std::move(bytes), false, 0};
    QByteArray output = std::exchange(m_buffer, QByteArray());
    output.append(bytes);
    return {std::move(output), false, 0};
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
    const auto dropNext = [&](qsizetype count) {
        result.bytes.append(buffer.sliced(runStart, position - runStart));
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
            dropNext(count);
            break;
        }
        case Verdict::forward:
            position += judgement.size;
            break;
        case Verdict::write:
            result.blockedWrite = true;
            dropNext(judgement.size);
            break;
        case Verdict::invalid:
            result.droppedInvalidBytes += judgement.size;
            dropNext(judgement.size);
            break;
        case Verdict::incomplete:
            break;
        }
    }

    if (runStart == 0 && position == end)
        result.bytes = m_buffer;
    else
        result.bytes.append(buffer.sliced(runStart, position - runStart));
    holdFrom(position);
    return result;
}

// What the bytes at the front of `rest` are: the start of a frame still arriving, a byte that
// begins no frame, or a whole frame and what becomes of it.
ReadOnlyTunnelGuard::Judgement ReadOnlyTunnelGuard::judge(QByteArrayView rest)
{
    if (rest.size() < Codec::frameStartSize)
        return {canBeginFrame(rest) ? Verdict::incomplete : Verdict::noFrame};
    const auto start = Codec::readFrameStart(rest);
    if (!start->hasMarker || !start->hasProtocol || start->length < minLength || start->length > maxLength)
        return {Verdict::noFrame};
    const qsizetype size = start->frameSize();
    if (rest.size() < size)
        return {Verdict::incomplete};
    return {judgeFrame(rest.first(size)), size};
}

// A write is blocked whatever else is wrong with it, so that the engineer hears why it went.
ReadOnlyTunnelGuard::Verdict ReadOnlyTunnelGuard::judgeFrame(QByteArrayView frame)
{
    const bool transparent = quint8(frame[Codec::frameFunctionOffset]) == Codec::transparentFrameFunction;
    if (transparent && frame.size() >= minTransparentSize && isModbusWrite(quint8(frame[Codec::modbusFunctionOffset])))
        return Verdict::write;
    if (carriesFrameStart(frame))
        return Verdict::invalid;
    if (transparent && !Codec::hasIntactModbusPart(frame))
        return Verdict::invalid;
    return Verdict::forward;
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
    else if (position > 0 && m_buffer.isDetached() && m_buffer.capacity() <= 2 * maxFrameSize)
        m_buffer.remove(0, position);
    else if (position > 0)
        m_buffer = m_buffer.sliced(position);
}

} // namespace kestrova
