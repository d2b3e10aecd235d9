// Cutting and parsing GivEnergy frames from a byte stream. The cost per byte must not grow with
// the size of the buffer: one large buffer and many small ones should cost about the same per
// byte (within 1.5x), which shows that taking frames from the front does not copy what remains.
#include "captured_frames.h"
#include "core/givenergy_frame_codec.h"
#include "services/givenergy_identity_probe.h"

#include <benchmark/benchmark.h>

using namespace kestrova;
using Codec = GivEnergyFrameCodec;

namespace {
// Every captured frame, each after two bytes of noise, repeated to at least `size` bytes.
QByteArray streamOf(qsizetype size)
{
    QByteArray pattern;
    for (const CapturedFrame &frame : loadCapturedFrames())
        pattern += QByteArray::fromHex("00a5") + frame.bytes;
    QByteArray stream;
    stream.reserve(size + pattern.size());
    while (stream.size() < size)
        stream += pattern;
    return stream;
}

// Cuts every whole frame from the buffer and parses it; returns how many frames parsed.
int cutAndParse(ReceiveBuffer &buffer)
{
    int parsed = 0;
    while (const auto frame = Codec::takeGivEnergyFrame(buffer)) {
        if (Codec::parseGivEnergyRegisters(*frame))
            ++parsed;
    }
    return parsed;
}

// The whole stream in one buffer.
void BM_OneLargeBuffer(benchmark::State &state)
{
    const QByteArray stream = streamOf(state.range(0));
    for (auto _ : state) {
        ReceiveBuffer buffer(stream);
        benchmark::DoNotOptimize(cutAndParse(buffer));
    }
    state.SetBytesProcessed(state.iterations() * stream.size());
}
BENCHMARK(BM_OneLargeBuffer)->Arg(64 << 10)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMicrosecond);

// The same bytes as many buffers of one pattern (about 600 bytes, whole frames) each. They are
// read in place from the same large stream, so both cases touch the same memory.
void BM_ManySmallBuffers(benchmark::State &state)
{
    const QByteArray stream = streamOf(state.range(0));
    const qsizetype patternSize = streamOf(1).size();
    for (auto _ : state) {
        for (qsizetype at = 0; at + patternSize <= stream.size(); at += patternSize) {
            ReceiveBuffer buffer(QByteArray::fromRawData(stream.constData() + at, patternSize));
            benchmark::DoNotOptimize(cutAndParse(buffer));
        }
    }
    state.SetBytesProcessed(state.iterations() * (stream.size() / patternSize) * patternSize);
}
BENCHMARK(BM_ManySmallBuffers)->Arg(64 << 10)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMicrosecond);

// A long stream arriving in reads of the given size, cut as it comes, as a probe or guard sees it.
void BM_StreamInReads(benchmark::State &state)
{
    const QByteArray stream = streamOf(4 << 20);
    const qsizetype readSize = state.range(0);
    for (auto _ : state) {
        ReceiveBuffer buffer;
        int parsed = 0;
        for (qsizetype at = 0; at < stream.size(); at += readSize) {
            buffer.append(stream.mid(at, readSize));
            parsed += cutAndParse(buffer);
        }
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(state.iterations() * stream.size());
}
BENCHMARK(BM_StreamInReads)->Arg(7)->Arg(164)->Arg(1460)->Arg(64 << 10)->Unit(benchmark::kMicrosecond);

// One identity answer from frame to identity.
void BM_ParseInverterIdentity(benchmark::State &state)
{
    const QByteArray frame = capturedFrame(QStringLiteral("hybrid-gen1-response")).bytes;
    for (auto _ : state)
        benchmark::DoNotOptimize(GivEnergyIdentityProbe::parseInverterIdentity(frame));
}
BENCHMARK(BM_ParseInverterIdentity);
} // namespace

BENCHMARK_MAIN();
