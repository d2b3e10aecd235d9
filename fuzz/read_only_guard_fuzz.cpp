// Any engineer bytes, cut anywhere, with the mode switched between any two pieces: in read-only
// mode only whole, valid, non-write frames reach the device, as a plain reading of the rules
// written here on its own decides; the guard never invents or reorders bytes; and what it holds
// back for an unfinished frame never exceeds one frame.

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

bool isWriteFunction(quint8 function)
{
    return function == 5 || function == 6 || function == 15 || function == 16 || function == 22 || function == 23;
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

// A transparent frame may pass only as a whole read with a consistent inner length and CRC.
void checkTransparentFrame(QByteArrayView frame)
{
    require(frame.size() >= 28, "a transparent frame holds a Modbus function");
    require(!isWriteFunction(byteAt(frame, 27)), "no write reaches the device in read-only mode");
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
        if (byteAt(frame, 7) == 0x02)
            checkTransparentFrame(frame);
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    const std::uint32_t cutSeed = input.ConsumeIntegral<std::uint32_t>();
    const std::uint32_t readOnlyPieces = input.ConsumeIntegral<std::uint32_t>(); // bit i: mode of piece i % 32
    const std::vector<std::uint8_t> bytes = input.ConsumeRemainingBytes<std::uint8_t>();
    const QByteArray stream(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()));

    ReadOnlyTunnelGuard guard;
    QByteArray forwarded;
    int index = 0;
    for (const QByteArray &piece : fuzz::cutInPieces(stream, cutSeed)) {
        const bool readOnly = (readOnlyPieces >> (index++ % 32)) & 1;
        const TunnelFilterResult result = guard.filter(piece, readOnly);
        require(result.droppedInvalidBytes >= 0 && result.droppedInvalidBytes <= largestFrame + piece.size(),
                "only held and new bytes can be dropped");
        if (readOnly) {
            checkReadOnlyOutput(result.bytes);
        } else {
            require(result.droppedInvalidBytes == 0, "control mode drops nothing");
            require(!result.blockedWrite && result.bytes.endsWith(piece), "control mode passes the stream through");
            require(result.bytes.size() - piece.size() <= largestFrame, "at most one frame is held back");
        }
        forwarded += result.bytes;
    }
    // Whatever is still held comes out when the mode switches to control.
    const TunnelFilterResult rest = guard.filter(QByteArray(), false);
    require(rest.bytes.size() <= largestFrame, "at most one frame is held back");
    forwarded += rest.bytes;
    require(isSubsequence(forwarded, stream), "the guard never invents or reorders bytes");
    return 0;
}
