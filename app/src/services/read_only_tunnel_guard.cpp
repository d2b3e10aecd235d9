#include "services/read_only_tunnel_guard.h"

#include "core/givenergy_frame_codec.h"

#include <utility>

namespace kestrova {

namespace {

using Codec = GivEnergyFrameCodec;

constexpr char frameMarker = char(Codec::headerByte);
constexpr qsizetype lengthOffset = 4;
constexpr qsizetype frameFunctionOffset = 7;
constexpr char transparentFrameFunction = 0x02;
constexpr qsizetype modbusFunctionOffset = 27;

quint8 byteAt(QByteArrayView bytes, qsizetype index)
{
    return static_cast<quint8>(bytes[index]);
}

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
    return readOnly ? dropWriteFrames(std::move(bytes)) : passThrough(std::move(bytes));
}

void ReadOnlyTunnelGuard::reset()
{
    m_buffer.clear();
}

TunnelFilterResult ReadOnlyTunnelGuard::passThrough(QByteArray bytes)
{
    if (m_buffer.isEmpty())
        return {std::move(bytes), false};
    QByteArray output = std::exchange(m_buffer, QByteArray());
    output.append(bytes);
    return {std::move(output), false};
}

// Walks the buffer with a read offset. Bytes that pass form runs that are copied to the output
// only when a dropped frame ends a run or the call ends, so a call that drops nothing and holds
// nothing back returns the engineer's own bytes without a copy.
TunnelFilterResult ReadOnlyTunnelGuard::dropWriteFrames(QByteArray bytes)
{
    if (m_buffer.isEmpty())
        m_buffer = std::move(bytes);
    else
        m_buffer.append(bytes);

    const QByteArrayView buffer(m_buffer);
    const qsizetype end = buffer.size();
    qsizetype position = 0; // first byte not yet examined
    qsizetype runStart = 0; // first byte of the run that passes so far
    QByteArray output;
    bool blockedWrite = false;

    while (position < end) {
        const qsizetype header = indexOfHeader(position);
        if (header < 0) {
            // A last 0x59 may be the first half of a marker that the next message completes.
            position = buffer.back() == frameMarker ? end - 1 : end;
            break;
        }
        position = header;
        if (end - position < Codec::headerSize)
            break;
        const qsizetype length = byteAt(buffer, position + lengthOffset) * 256
            + byteAt(buffer, position + lengthOffset + 1);
        const qsizetype size = length + 6;
        if (length < 2 || size > maxFrameSize) {
            // Not a plausible frame: the marker is ordinary data and the search goes on after it.
            position += 2;
            continue;
        }
        if (end - position < size)
            break;
        if (isWriteFrame(buffer.sliced(position, size))) {
            output.append(buffer.sliced(runStart, position - runStart));
            runStart = position + size;
            blockedWrite = true;
        }
        position += size;
    }

    if (runStart == 0 && position == end)
        output = m_buffer;
    else
        output.append(buffer.sliced(runStart, position - runStart));
    holdFrom(position);
    return {std::move(output), blockedWrite};
}

qsizetype ReadOnlyTunnelGuard::indexOfHeader(qsizetype from) const
{
    const QByteArrayView rest = QByteArrayView(m_buffer).sliced(from);
    // In a clean stream the next frame begins where the last one ended: no search needed.
    if (rest.size() >= 2 && rest[0] == frameMarker && rest[1] == frameMarker)
        return from;
    const qsizetype found = Codec::indexOfHeader(rest);
    return found < 0 ? -1 : from + found;
}

bool ReadOnlyTunnelGuard::isWriteFrame(QByteArrayView frame)
{
    return frame.size() > modbusFunctionOffset
        && frame[frameFunctionOffset] == transparentFrameFunction
        && isModbusWrite(byteAt(frame, modbusFunctionOffset));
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
