// Any bytes, cut anywhere: the frame cutter never reads outside its buffer, always makes progress,
// and gives the same frames whether a stream arrives whole or in pieces; the register parser reads
// only what a frame holds.

#include "fuzz_support.h"
#include "core/givenergy_frame_codec.h"
#include "services/givenergy_identity_probe.h"

#include <fuzzer/FuzzedDataProvider.h>

using namespace kestrova;
using kestrova::fuzz::require;

namespace {

// Noise left at the end may differ (a buffer of fewer than six bytes is kept as it is, a longer one
// without a marker is emptied); the frames may not.
struct Cut {
    QList<QByteArray> frames;
};

// Takes every whole frame the buffer holds now.
void takeFrames(ReceiveBuffer &buffer, QList<QByteArray> &frames)
{
    while (true) {
        const qsizetype before = buffer.size();
        const std::optional<QByteArray> frame = GivEnergyFrameCodec::takeGivEnergyFrame(buffer);
        if (!frame)
            return;
        require(buffer.size() < before, "taking a frame shortens the buffer");
        frames.append(*frame);
    }
}

Cut cutWhole(const QByteArray &stream)
{
    Cut cut;
    ReceiveBuffer buffer;
    buffer.append(stream);
    takeFrames(buffer, cut.frames);
    return cut;
}

Cut cutPieces(const QList<QByteArray> &pieces)
{
    Cut cut;
    ReceiveBuffer buffer;
    for (const QByteArray &piece : pieces) {
        buffer.append(piece);
        takeFrames(buffer, cut.frames);
    }
    return cut;
}

void checkFrame(const QByteArray &frame)
{
    require(frame.size() >= 6 && quint8(frame[0]) == 0x59 && quint8(frame[1]) == 0x59, "a frame starts with the marker");
    require(frame.size() == (quint8(frame[4]) << 8 | quint8(frame[5])) + 6, "a frame is as long as its length field says");
    const auto response = GivEnergyFrameCodec::parseGivEnergyRegisters(frame);
    if (response) {
        require(42 + 2 * response->registers.size() <= frame.size(), "registers come from inside the frame");
        require(response->inverterSerial.size() <= 10, "the serial comes from its ten bytes");
    }
    GivEnergyIdentityProbe::parseInverterIdentity(frame);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    const std::uint32_t cutSeed = input.ConsumeIntegral<std::uint32_t>();
    const std::vector<std::uint8_t> bytes = input.ConsumeRemainingBytes<std::uint8_t>();
    const QByteArray stream(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()));

    const Cut whole = cutWhole(stream);
    const Cut pieces = cutPieces(fuzz::cutInPieces(stream, cutSeed));
    require(whole.frames == pieces.frames, "pieces give the frames the whole stream gives");
    for (const QByteArray &frame : whole.frames)
        checkFrame(frame);
    return 0;
}
