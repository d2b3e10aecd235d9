// Throughput of the read-only tunnel guard on engineer traffic: Modbus-sized transparent frames
// (reads, with a write now and then) cut into messages at random points, what an engineer's tool
// sends (read requests and adapter heartbeats, a write now and then), and a stream of bytes that
// are no frames at all. Bytes per second should stay level from small messages to large
// ones: the guard's cost is linear in what it is given, whether it forwards or drops.
#include "core/givenergy_frame_codec.h"
#include "services/read_only_tunnel_guard.h"

#include <QByteArray>
#include <QList>
#include <benchmark/benchmark.h>
#include <random>

using namespace kestrova;

namespace {

constexpr qsizetype streamSize = 16 * 1024 * 1024;

QByteArray randomBytes(std::mt19937 &random, qsizetype size)
{
    QByteArray bytes(size, 0);
    std::uniform_int_distribution<int> byte(0, 255);
    for (char &value : bytes)
        value = char(byte(random));
    return bytes;
}

// A well-formed transparent frame of `size` bytes carrying Modbus function `functionCode`.
QByteArray frame(std::mt19937 &random, quint8 functionCode, qsizetype size)
{
    QByteArray modbus = randomBytes(random, size - 28);
    modbus[1] = char(functionCode);
    return GivEnergyFrameCodec::buildTransparentFrame(randomBytes(random, 10), modbus);
}

// Requests of 34 bytes and answers of up to 164 bytes, one write in ten.
QByteArray engineerStream()
{
    std::mt19937 random(20250301);
    std::uniform_int_distribution<int> percent(1, 100);
    std::uniform_int_distribution<int> answerSize(34, 164);
    QByteArray stream;
    stream.reserve(streamSize + 4096);
    while (stream.size() < streamSize) {
        const int roll = percent(random);
        if (roll <= 10)
            stream += frame(random, 6, 34);
        else if (roll <= 55)
            stream += frame(random, 3, 34);
        else
            stream += frame(random, 4, answerSize(random));
    }
    return stream;
}

// What a read-only engineer's tool sends: read requests of 34 bytes, one adapter heartbeat in
// five, one write in ten.
QByteArray requestStream()
{
    static const QByteArray heartbeat = QByteArray::fromHex("59590001000d0101574a323431344730303001");
    std::mt19937 random(20250303);
    std::uniform_int_distribution<int> percent(1, 100);
    QByteArray stream;
    stream.reserve(streamSize + 64);
    while (stream.size() < streamSize) {
        const int roll = percent(random);
        if (roll <= 10)
            stream += frame(random, 6, 34);
        else if (roll <= 30)
            stream += heartbeat;
        else
            stream += frame(random, roll % 2 ? 3 : 4, 34);
    }
    return stream;
}

// Messages of 1 to 2 × meanSize - 1 bytes, so meanSize on average.
QList<QByteArray> messagesOf(const QByteArray &stream, qsizetype meanSize)
{
    std::mt19937 random{quint32(meanSize)};
    std::uniform_int_distribution<qsizetype> size(1, 2 * meanSize - 1);
    QList<QByteArray> messages;
    for (qsizetype at = 0; at < stream.size();) {
        const qsizetype next = std::min(size(random), stream.size() - at);
        messages.append(stream.mid(at, next));
        at += next;
    }
    return messages;
}

// Read-only filtering of `stream` cut into messages of the benchmark's size.
void readOnlyThroughputOf(benchmark::State &state, const QByteArray &stream)
{
    const QList<QByteArray> messages = messagesOf(stream, state.range(0));
    qint64 forwarded = 0;
    for (auto _ : state) {
        ReadOnlyTunnelGuard guard;
        for (const QByteArray &message : messages) {
            const TunnelFilterResult result = guard.filter(message, true);
            forwarded += result.bytes.size();
            benchmark::DoNotOptimize(result.blockedWrite);
        }
    }
    state.SetBytesProcessed(state.iterations() * stream.size());
    state.counters["messages"] = double(messages.size());
    state.counters["forwarded"] = benchmark::Counter(double(forwarded) / double(state.iterations() * stream.size()));
}

void readOnlyThroughput(benchmark::State &state)
{
    static const QByteArray stream = engineerStream();
    readOnlyThroughputOf(state, stream);
}

void readOnlyRequestThroughput(benchmark::State &state)
{
    static const QByteArray stream = requestStream();
    readOnlyThroughputOf(state, stream);
}

// Bytes that hold no frame: every one is judged and dropped.
void readOnlyNoiseThroughput(benchmark::State &state)
{
    static const QByteArray stream = [] {
        std::mt19937 random(20250302);
        return randomBytes(random, streamSize);
    }();
    const QList<QByteArray> messages = messagesOf(stream, state.range(0));
    qint64 dropped = 0;
    for (auto _ : state) {
        ReadOnlyTunnelGuard guard;
        for (const QByteArray &message : messages)
            dropped += guard.filter(message, true).droppedInvalidBytes;
    }
    state.SetBytesProcessed(state.iterations() * stream.size());
    state.counters["dropped"] = benchmark::Counter(double(dropped) / double(state.iterations() * stream.size()));
}

void controlThroughput(benchmark::State &state)
{
    static const QByteArray stream = engineerStream();
    const QList<QByteArray> messages = messagesOf(stream, state.range(0));
    for (auto _ : state) {
        ReadOnlyTunnelGuard guard;
        for (const QByteArray &message : messages)
            benchmark::DoNotOptimize(guard.filter(message, false));
    }
    state.SetBytesProcessed(state.iterations() * stream.size());
}

} // namespace

BENCHMARK(readOnlyThroughput)->RangeMultiplier(4)->Range(16, 1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(readOnlyRequestThroughput)->Arg(16)->Arg(4096)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(readOnlyNoiseThroughput)->Arg(16)->Arg(4096)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(controlThroughput)->Arg(16)->Arg(4096)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
