// Any engineer bytes, cut anywhere, with the mode switched between any two pieces: in read-only
// mode only adapter heartbeats and whole, intact read requests reach the device, as a plain
// reading of the rules written here on its own decides; the guard never invents or reorders
// bytes; what it holds back for an unfinished frame never exceeds one frame. And, as the relay
// uses it: at a switch to read-only the tunnel goes on only where the guard says the device
// waits for a new frame, and a device that cuts frames as the inverter does then never completes
// a frame begun before the switch with bytes let through after it. What the guard tells the
// session record is whole frames of the engineer's, in order; in read-only mode, the frames it
// tells as forwarded are exactly the bytes it lets through. What it tells as sent or forwarded is
// exactly the frames that the inverter simulator, cutting what reached it with its own frame
// search, takes, and the bytes it tells as outside frames are those the simulator skips. Every
// write the simulator executes is in the session record kept from what the guard tells, in order,
// with its function, register and values.

#include "fuzz_support.h"
#include "inverter_simulator.h"
#include "models/agent_session.h"
#include "services/read_only_tunnel_guard.h"
#include "services/session_recorder.h"

#include <QFile>
#include <QTemporaryDir>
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

bool startsWithMarker(QByteArrayView bytes)
{
    return bytes.size() >= 2 && byteAt(bytes, 0) == 0x59 && byteAt(bytes, 1) == 0x59;
}

bool startsFrame(QByteArrayView bytes)
{
    return startsWithMarker(bytes) && bytes.size() >= 4 && byteAt(bytes, 2) == 0x00 && byteAt(bytes, 3) == 0x01;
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

// Hears the guard as the session record does, checking each run it is told, and passes it on to
// the record.
class FrameLog : public TunnelFrameListener
{
public:
    explicit FrameLog(TunnelFrameListener &record) : m_record(record) {}

    void engineerFrames(QByteArrayView frames, Fate fate) override
    {
        require(!frames.isEmpty(), "a run told holds a frame");
        for (qsizetype at = 0; at < frames.size();) {
            const QByteArrayView rest = frames.sliced(at);
            // Sent frames are the device's, of any protocol word; the others the guard's.
            require(rest.size() >= 6 && (fate == Fate::sent ? startsWithMarker(rest) : startsFrame(rest)),
                    "a run told is made of frames");
            at += (qsizetype(byteAt(rest, 4)) << 8 | byteAt(rest, 5)) + 6;
            require(at <= frames.size(), "a run told ends where a frame does");
        }
        if (fate == Fate::forwarded)
            forwarded += frames;
        if (fate != Fate::blocked)
            toDevice += frames;
        told += frames;
        m_record.engineerFrames(frames, fate);
    }
    void bytesOutsideFrames(qsizetype count) override
    {
        require(count > 0, "bytes outside frames are told only when there are some");
        outside += count;
        m_record.bytesOutsideFrames(count);
    }
    void engineerMessageEnd() override { m_record.engineerMessageEnd(); }
    bool awaitsDeviceAnswers() const override { return false; }
    void deviceBytes(const QByteArray &) override {}

    QByteArray forwarded; // in the current call
    QByteArray told;      // in all of them
    QByteArray toDevice;  // the frames told as sent or forwarded
    qsizetype outside = 0;

private:
    TunnelFrameListener &m_record;
};

// A write as the device executed it, or as the record lists it.
struct Write {
    int function = 0;
    int firstRegister = 0;
    QList<quint16> values;
    bool operator==(const Write &) const = default;
};

// The inverter simulator behind its own frame search, as it reads each connection's stream: the
// frames it takes, the bytes it skips looking for them, and the writes it executes.
class Device
{
public:
    Device()
    {
        QObject::connect(&m_simulator, &InverterSimulator::holdingRegisterWritten,
                         [this](int index, quint16 value) { m_written.append({index, value}); });
    }

    void receive(const QByteArray &bytes)
    {
        received += bytes.size();
        m_stream.append(bytes);
        while (const std::optional<QByteArray> frame = GivEnergyFrameCodec::takeGivEnergyFrame(m_stream)) {
            took += *frame;
            m_written.clear();
            m_simulator.answerTo(*frame);
            if (m_written.isEmpty())
                continue;
            Write write{byteAt(*frame, GivEnergyFrameCodec::modbusFunctionOffset), m_written.first().first, {}};
            for (qsizetype i = 0; i < m_written.size(); ++i) {
                require(m_written[i].first == write.firstRegister + i, "a write applies consecutive registers");
                write.values.append(m_written[i].second);
            }
            executed.append(write);
        }
    }
    // Bytes not taken in a frame that the device may still skip.
    qsizetype held() const { return m_stream.size(); }

    QByteArray took;
    qsizetype received = 0;
    QList<Write> executed;

private:
    InverterSimulator m_simulator;
    ReceiveBuffer m_stream;
    QList<QPair<int, quint16>> m_written;
};

// A session record of its own for each input, in a file that outlives none.
QString recordPath()
{
    static QTemporaryDir directory;
    return directory.filePath(QStringLiteral("records.jsonl"));
}

// Whether the record's write is the one the device executed: the values it keeps, and the count
// of the rest.
bool recordedAs(const RecordedWrite &recorded, const Write &write)
{
    const QList<quint16> kept = write.values.first(qMin<qsizetype>(write.values.size(), RecordedWrite::maxKeptValues));
    return recorded.reachedDevice() && !recorded.adapterCommand
           && Write{recorded.function, recorded.firstRegister.value_or(-1), recorded.values}
                  == Write{write.function, write.firstRegister, kept}
           && recorded.values.size() + recorded.moreValues == write.values.size();
}

// Every write the device executed is among the record's writes that reached it, in order.
void checkExecutedWritesAreRecorded(const QList<Write> &executed, const SessionRecord &record)
{
    auto listed = record.writes.cbegin();
    for (const Write &write : executed) {
        while (listed != record.writes.cend() && !recordedAs(*listed, write))
            ++listed;
        require(listed != record.writes.cend(), "every write the device executed is in the record, in order");
        ++listed;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    const std::uint32_t cutSeed = input.ConsumeIntegral<std::uint32_t>();
    const std::uint32_t readOnlyPieces = input.ConsumeIntegral<std::uint32_t>(); // bit i: mode of piece i % 32
    const std::vector<std::uint8_t> bytes = input.ConsumeRemainingBytes<std::uint8_t>();
    const QByteArray stream(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()));

    fuzz::ensureCoreApplication();
    QFile::remove(recordPath());
    SessionRecorder recorder(recordPath());
    recorder.sessionStarted(ActiveAgentSession(QStringLiteral("s-1"), QStringLiteral("Ada"), AgentSessionMode::control,
                                               QDateTime::currentDateTimeUtc(), std::nullopt));
    ReadOnlyTunnelGuard guard;
    FrameLog log(recorder);
    guard.setListener(&log);
    Device device;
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
        device.receive(result.bytes);
    }
    checkNoFrameStraddlesASwitch(forwarded, switches);
    // Whatever is still held comes out when the mode switches to control.
    if (tunnelOpen) {
        const TunnelFilterResult rest = guard.filter(QByteArray(), false);
        require(rest.bytes.size() <= largestFrame, "at most one frame is held back");
        forwarded += rest.bytes;
        device.receive(rest.bytes);
    }
    require(isSubsequence(forwarded, stream), "the guard never invents or reorders bytes");
    require(isSubsequence(log.told, stream), "the frames told are the engineer's, in order");
    require(log.toDevice == device.took, "the frames told as reaching the device are those it takes");
    const qsizetype skipped = device.received - device.took.size() - device.held();
    require(log.outside >= skipped && log.outside <= skipped + device.held(),
            "the bytes told as outside frames are those the device skips");
    checkExecutedWritesAreRecorded(device.executed, *recorder.liveSession());
    return 0;
}
