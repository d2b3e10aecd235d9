// Any engineer bytes, cut anywhere, with the mode switched between any two pieces: in read-only
// mode only adapter heartbeats and whole, intact read requests reach the device, as a plain
// reading of the rules written here on its own decides; the guard never invents or reorders
// bytes; what it holds back for an unfinished frame never exceeds one frame. And, as the relay
// uses it: at a switch to read-only the tunnel goes on only where the guard says the device
// waits for a new frame, and a device that cuts frames as the inverter does then never completes
// a frame begun before the switch with bytes let through after it. What the guard tells the
// session record is whole frames of the engineer's, in order; in read-only mode, the frames it
// tells as forwarded are exactly the bytes it lets through.

#include "fuzz_support.h"
#include "services/read_only_tunnel_guard.h"

#include <fuzzer/FuzzedDataProvider.h>

using namespace kestrova;
using kestrova::fuzz::require;

namespace {

constexpr qsizetype largestFrame = 4096;

quint8 byteAt(QByteArrayView bytes, qsizetype index)
{
    return quint8(bytes[index]);
}


quint16 modbusCrc(QByteArrayView bytes)
{
    quint16 crc = 0xFFFF;
    for (const char byte : bytes) {
        crc ^= quint8(byte);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? quint16((crc >> 1) ^ 0xA001) : quint16(crc >> 1);
    }
    return crc;
}

bool startsFrame(QByteArrayView bytes)
{
    return bytes.size() >= 4 && byteAt(bytes, 0) == 0x59 && byteAt(bytes, 1) == 0x59 && byteAt(bytes, 2) == 0x00
           && byteAt(bytes, 3) == 0x01;
}

// A transparent frame may pass only as a read request of 34 bytes with a consistent inner length
// and CRC.
void checkTransparentFrame(QByteArrayView frame)
{
    require(frame.size() == 34, "a transparent frame that passes is a read request's size");
    require(byteAt(frame, 27) == 3 || byteAt(frame, 27) == 4, "only reads of registers reach the device in read-only mode");
    quint64 innerLength = 0;
    for (qsizetype i = 18; i < 26; ++i)
        innerLength = innerLength << 8 | byteAt(frame, i);
    require(innerLength == quint64(frame.size() - 26), "a transparent frame's inner length is its Modbus part");
    const quint16 crc = quint16(byteAt(frame, frame.size() - 2) | byteAt(frame, frame.size() - 1) << 8);
    require(crc == modbusCrc(frame.sliced(26, frame.size() - 28)), "a transparent frame's CRC is right");
}

// What one read-only call lets through: whole frames, one after another, each valid.
void checkReadOnlyOutput(QByteArrayView output)
{
    for (qsizetype position = 0; position < output.size();) {
        const QByteArrayView rest = output.sliced(position);
        require(rest.size() >= 8 && startsFrame(rest), "read-only output is made of frames");
        const qsizetype length = qsizetype(byteAt(rest, 4)) << 8 | byteAt(rest, 5);
        require(length >= 2 && length + 6 <= largestFrame, "a forwarded frame has a plausible length");
        require(length + 6 <= rest.size(), "only whole frames are forwarded");
        const QByteArrayView frame = rest.first(length + 6);
        for (qsizetype i = 1; i + 4 <= frame.size(); ++i)
            require(!startsFrame(frame.sliced(i)), "a forwarded frame carries no other frame");
        require(byteAt(frame, 7) == 0x01 || byteAt(frame, 7) == 0x02, "only heartbeats and transparent frames pass");
        if (byteAt(frame, 7) == 0x02)
            checkTransparentFrame(frame);
        else
            require(frame.size() == 19, "a heartbeat that passes is the adapter's size");
        position += frame.size();
    }
}

// The guard only drops bytes: what it forwards is the engineer's stream with parts left out.
bool isSubsequence(QByteArrayView part, QByteArrayView whole)
{
    qsizetype at = 0;
    for (const char byte : part) {
        while (at < whole.size() && whole[at] != byte)
            ++at;
        if (at == whole.size())
            return false;
        ++at;
    }
    return true;
}

// Cuts frames out of what reached the device the way the inverter's adapter does: from the first
// marker, as long as the length field says, without an upper bound. `switches[i]` counts the
// switches to read-only before byte i went out: no frame may hold bytes from both sides of one.
void checkNoFrameStraddlesASwitch(QByteArrayView received, const std::vector<int> &switches)
{
    qsizetype at = 0;
    while (true) {
        qsizetype marker = at;
        while (marker + 1 < received.size() && !(byteAt(received, marker) == 0x59 && byteAt(received, marker + 1) == 0x59))
            ++marker;
        if (received.size() - marker < 6)
            return;
        const qsizetype size = (qsizetype(byteAt(received, marker + 4)) << 8 | byteAt(received, marker + 5)) + 6;
        if (received.size() - marker < size)
            return;
        require(switches[std::size_t(marker)] == switches[std::size_t(marker + size - 1)],
                "no frame begun before a switch to read-only is completed after it");
        at = marker + size;
    }
}

// Hears the guard as the session record does, checking each run it is told.
class FrameLog : public TunnelFrameListener
{
public:
    void engineerFrames(QByteArrayView frames, Fate fate) override
    {
        require(!frames.isEmpty(), "a run told holds a frame");
        for (qsizetype at = 0; at < frames.size();) {
            const QByteArrayView rest = frames.sliced(at);
            require(rest.size() >= 6 && startsFrame(rest), "a run told is made of frames");
            at += (qsizetype(byteAt(rest, 4)) << 8 | byteAt(rest, 5)) + 6;
            require(at <= frames.size(), "a run told ends where a frame does");
        }
        if (fate == Fate::forwarded)
            forwarded += frames;
        told += frames;
    }
    void engineerMessageEnd() override {}
    bool awaitsDeviceAnswers() const override { return false; }
    void deviceBytes(const QByteArray &) override {}

    QByteArray forwarded; // in the current call
    QByteArray told;      // in all of them
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    const std::uint32_t cutSeed = input.ConsumeIntegral<std::uint32_t>();
    const std::uint32_t readOnlyPieces = input.ConsumeIntegral<std::uint32_t>(); // bit i: mode of piece i % 32
    const std::vector<std::uint8_t> bytes = input.ConsumeRemainingBytes<std::uint8_t>();
    const QByteArray stream(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()));

    ReadOnlyTunnelGuard guard;
    FrameLog log;
    guard.setListener(&log);
    QByteArray forwarded;
    std::vector<int> switches; // per forwarded byte
    int switchCount = 0;
    bool wasReadOnly = false;
    bool tunnelOpen = true;
    int index = 0;
    for (const QByteArray &piece : fuzz::cutInPieces(stream, cutSeed)) {
        const bool readOnly = (readOnlyPieces >> (index++ % 32)) & 1;
        if (readOnly && !wasReadOnly && index > 1) {
            ++switchCount;
            // The relay drops the device connection when the guard cannot take over here.
            if (!guard.atFrameEnd()) {
                tunnelOpen = false;
                break;
            }
        }
        wasReadOnly = readOnly;
        log.forwarded.clear();
        const TunnelFilterResult result = guard.filter(piece, readOnly);
        require(result.droppedInvalidBytes >= 0 && result.droppedInvalidBytes <= largestFrame + piece.size(),
                "only held and new bytes can be dropped");
        if (readOnly) {
            checkReadOnlyOutput(result.bytes);
            require(log.forwarded == result.bytes, "the frames told as forwarded are those let through");
        } else {
            require(result.droppedInvalidBytes == 0, "control mode drops nothing");
            require(!result.blockedWrite && result.bytes.endsWith(piece), "control mode passes the stream through");
            require(result.bytes.size() - piece.size() <= largestFrame, "at most one frame is held back");
        }
        forwarded += result.bytes;
        switches.resize(std::size_t(forwarded.size()), switchCount);
    }
    checkNoFrameStraddlesASwitch(forwarded, switches);
    // Whatever is still held comes out when the mode switches to control.
    if (tunnelOpen) {
        const TunnelFilterResult rest = guard.filter(QByteArray(), false);
        require(rest.bytes.size() <= largestFrame, "at most one frame is held back");
        forwarded += rest.bytes;
    }
    require(isSubsequence(forwarded, stream), "the guard never invents or reorders bytes");
    require(isSubsequence(log.told, stream), "the frames told are the engineer's, in order");
    return 0;
}
