// Cost of relaying a tunnel through the agent, next to a plain TCP relay (socat) carrying the same
// raw bytes, all on 127.0.0.1:
//   1. engineer to device: 16 MiB sent as tunnel.data messages of 4 KiB (control mode with random
//      bytes, control mode with whole read frames, whose boundaries the relay follows, then
//      read-only mode where the guard reassembles the same stream of valid read frames);
//   2. device to engineer: 16 MiB written by the device at once, counted as decoded tunnel.data,
//      then 4 KiB messages one at a time (each written once the one before has reached the broker);
//   3. round trip of a 60-register read answered by the inverter simulator (median and p99);
//   4. the cost of the session record: 4 KiB messages each way in both modes with the record and
//      without it, the two agents taking turns in this run (device to engineer in control mode
//      with a write awaiting its answer, so that the device's stream is decoded throughout).
//      bench/record_cost_instructions.sh counts the same cases in instructions, which a shared
//      machine does not blur.
// The agent runs alone in a process of its own (relay_agent); the fake broker, the device and the
// engineer's side run in this one. Agent CPU is that process's, all threads, from the scheduler;
// the socat figures are socat's own CPU time. Phases 1 and 2 run several times and report the
// median run.
#include "agent_process.h"
#include "engineer_modbus.h"
#include "inverter_simulator.h"
#include "core/givenergy_frame_codec.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <functional>

using namespace kestrova;

namespace {

// 16 MiB, or KESTROVA_BENCH_STREAM_MIB: two sizes tell a run's start-up from its cost per message.
const qsizetype streamSize = [] {
    const int asked = qEnvironmentVariableIntValue("KESTROVA_BENCH_STREAM_MIB");
    return qsizetype(asked > 0 ? asked : 16) * 1024 * 1024;
}();
constexpr qsizetype messageSize = 4096;
constexpr int roundTrips = 500;
constexpr int waitLimitMs = 60'000;

// Runs the event loop until `done` holds, waking as soon as anything happens.
bool waitUntil(const std::function<bool()> &done, int timeoutMs = waitLimitMs)
{
    QElapsedTimer clock;
    clock.start();
    QTimer wake;
    wake.start(50);
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// What one measurement produced: wall time and the relay's CPU time (the agent's, or socat's).
// Of repeated runs, the one with the median CPU time, and the least and most CPU of them all.
struct Run {
    double seconds = 0;
    double cpuSeconds = 0;
    bool ok = false;
    double leastCpuSeconds = 0;
    double mostCpuSeconds = 0;
};

// A single run on a shared machine wanders by a third: each agent phase is run several times
// (KESTROVA_BENCH_REPEATS, default 5), every time with an agent of its own.
int repeatCount()
{
    const int asked = qEnvironmentVariableIntValue("KESTROVA_BENCH_REPEATS");
    return asked > 0 ? asked : 5;
}

Run medianRun(QList<Run> runs)
{
    std::sort(runs.begin(), runs.end(), [](const Run &a, const Run &b) { return a.cpuSeconds < b.cpuSeconds; });
    Run median = runs[runs.size() / 2];
    median.ok = std::all_of(runs.cbegin(), runs.cend(), [](const Run &run) { return run.ok; });
    median.leastCpuSeconds = runs.constFirst().cpuSeconds;
    median.mostCpuSeconds = runs.constLast().cpuSeconds;
    return median;
}

Run medianOf(const std::function<Run()> &measure)
{
    QList<Run> runs;
    for (int i = 0; i < repeatCount(); ++i)
        runs.append(measure());
    return medianRun(runs);
}

// The same measurement with the session record and without it, taking turns, so that both see
// the same machine.
struct Compared {
    Run with;
    Run without;
};

Compared comparedOf(const std::function<Run(bool record)> &measure)
{
    QList<Run> with, without;
    for (int i = 0; i < repeatCount(); ++i) {
        with.append(measure(true));
        without.append(measure(false));
    }
    return {medianRun(with), medianRun(without)};
}

// A plain device: counts what it receives and writes what it is told to.
class PlainDevice : public QObject
{
public:
    PlainDevice()
    {
        m_server.listen(QHostAddress::LocalHost);
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            m_client = m_server.nextPendingConnection();
            QObject::connect(m_client, &QTcpSocket::readyRead, this,
                             [this] { received += m_client->read(m_client->bytesAvailable()).size(); });
        });
    }
    quint16 port() const { return m_server.serverPort(); }
    bool connected() const { return m_client; }
    void send(const QByteArray &bytes) { m_client->write(bytes); }
    qsizetype received = 0;

private:
    QTcpServer m_server;
    QPointer<QTcpSocket> m_client;
};

QList<QByteArray> piecesOf(const QByteArray &stream)
{
    QList<QByteArray> pieces;
    for (qsizetype at = 0; at < stream.size(); at += messageSize)
        pieces.append(stream.mid(at, messageSize));
    return pieces;
}

QByteArray randomStream()
{
    QByteArray bytes(streamSize, Qt::Uninitialized);
    quint32 state = 20250301;
    for (char &byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = char(state >> 24);
    }
    return bytes;
}

// Valid 60-register read requests back to back, as a read-only engineer sends them.
QByteArray readFrameStream()
{
    const QByteArray request = GivEnergyFrameCodec::buildTransparentRequest();
    return request.repeated(streamSize / request.size());
}

// The length of a whole frame at the front of `bytes`, none while its header is incomplete.
std::optional<qsizetype> frameLength(const QByteArray &bytes)
{
    if (bytes.size() < 6)
        return std::nullopt;
    return 6 + ((quint8(bytes[4]) << 8) | quint8(bytes[5]));
}

struct Latency {
    double median = 0;
    double p99 = 0;
    bool ok = false;
};

Latency latencyOf(QList<double> microseconds, bool ok)
{
    if (microseconds.isEmpty())
        return {};
    std::sort(microseconds.begin(), microseconds.end());
    return {microseconds[microseconds.size() / 2],
            microseconds[std::min<qsizetype>(microseconds.size() - 1, microseconds.size() * 99 / 100)], ok};
}

// ---- Through the agent ------------------------------------------------------------------------

const char *const tunnelId = "t-1";

QString tunnelDataText(const QByteArray &bytes)
{
    return QString::fromStdString(
        jsonObject({{"type", "tunnel.data"}, {"tunnelId", tunnelId}, {"data", bytes.toBase64().toStdString()}}).dump());
}

// A broker in this process and the agent in its own, with the tunnel open to 127.0.0.1:`devicePort`.
struct AgentTunnel {
    bool open(quint16 devicePort, bool control, bool record = true)
    {
        return broker.listen()
               && agent.openTunnel(broker, devicePort, control, QString::fromLatin1(tunnelId), AgentOptions{.record = record});
    }
    bool openTo(const PlainDevice &device, bool control = true, bool record = true)
    {
        return open(device.port(), control, record) && waitUntil([&] { return device.connected(); }, 3000);
    }

    FakeBroker broker;
    AgentProcess agent;
};

Run agentEngineerToDevice(const QByteArray &stream, bool control, bool record = true)
{
    PlainDevice device;
    AgentTunnel tunnel;
    if (!tunnel.open(device.port(), control, record))
        return {};
    FakeBroker &broker = tunnel.broker;
    const AgentProcess &agent = tunnel.agent;
    QList<QString> messages;
    for (const QByteArray &piece : piecesOf(stream))
        messages.append(tunnelDataText(piece));

    const double cpuBefore = agent.cpuSeconds();
    QElapsedTimer clock;
    clock.start();
    for (const QString &text : messages)
        broker.sendText(text);
    const bool ok = waitUntil([&] { return device.received >= stream.size(); });
    for (const Json &error : broker.receivedOfType(QStringLiteral("tunnel.error")))
        std::printf("the agent sent tunnel.error \"%s\" after the device had %lld bytes\n",
                    error.value("message", std::string()).c_str(), qlonglong(device.received));
    return {clock.nsecsElapsed() / 1e9, agent.cpuSeconds() - cpuBefore, ok && device.received == stream.size()};
}

// Collects the decoded bytes of every tunnel.data the broker receives; the broker stops keeping
// the messages themselves, which would grow through the whole run.
class EngineerSide
{
public:
    explicit EngineerSide(FakeBroker &broker)
    {
        broker.setKeepReceived(false);
        m_connection = QObject::connect(&broker, &FakeBroker::messageReceived, [this](const Json &message) {
            if (message.value("type", std::string()) == "tunnel.data")
                received += QByteArray::fromBase64(QByteArray::fromStdString(message.value("data", std::string())));
        });
    }
    ~EngineerSide() { QObject::disconnect(m_connection); }
    QByteArray received;

private:
    QMetaObject::Connection m_connection;
};

// A write of one holding register, as an engineer in control mode sends it.
QByteArray writeRequest()
{
    return EngineerModbus::writeRequest(20, 1);
}

// The whole stream written by the device at once or, `oneByOne`, 4 KiB pieces each written once
// the one before has reached the broker, so that every read of the agent carries one message.
// With `awaitedWrite`, the engineer first sends a write that the device never answers: the agent
// then reads the device's stream for the answer.
Run agentDeviceToEngineer(const QByteArray &stream, bool oneByOne, bool control = true, bool record = true,
                          bool awaitedWrite = false)
{
    PlainDevice device;
    AgentTunnel tunnel;
    if (!tunnel.openTo(device, control, record))
        return {};
    if (awaitedWrite) {
        const QByteArray write = writeRequest();
        tunnel.broker.sendText(tunnelDataText(write));
        if (!waitUntil([&] { return device.received >= write.size(); }, 3000))
            return {};
    }
    EngineerSide engineer(tunnel.broker);
    const QList<QByteArray> pieces = oneByOne ? piecesOf(stream) : QList<QByteArray>{stream};
    qsizetype written = 0;
    qsizetype decoded = 0;
    bool ok = true;

    const double cpuBefore = tunnel.agent.cpuSeconds();
    QElapsedTimer clock;
    clock.start();
    for (qsizetype i = 0; i < pieces.size() && ok; ++i) {
        device.send(pieces[i]);
        written += pieces[i].size();
        ok = waitUntil([&] {
            decoded += engineer.received.size();
            engineer.received.clear();
            return decoded >= written;
        });
    }
    return {clock.nsecsElapsed() / 1e9, tunnel.agent.cpuSeconds() - cpuBefore, ok && decoded == stream.size()};
}

Latency agentRoundTrip(InverterSimulator &simulator)
{
    AgentTunnel tunnel;
    if (!tunnel.open(simulator.serverPort(), false))
        return {};
    FakeBroker &broker = tunnel.broker;
    EngineerSide engineer(broker);
    const QString request = tunnelDataText(GivEnergyFrameCodec::buildTransparentRequest());
    QList<double> microseconds;
    bool ok = true;
    for (int i = 0; i < roundTrips + 20 && ok; ++i) {
        engineer.received.clear();
        QElapsedTimer clock;
        clock.start();
        broker.sendText(request);
        ok = waitUntil([&] {
            const auto length = frameLength(engineer.received);
            return length && engineer.received.size() >= *length;
        }, 5000);
        if (i >= 20) // the first few warm up caches and the connection
            microseconds.append(clock.nsecsElapsed() / 1e3);
    }
    return latencyOf(microseconds, ok);
}

// ---- Through socat ----------------------------------------------------------------------------

quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    return probe.serverPort();
}

// socat relaying one connection from a free port to 127.0.0.1:`devicePort`, and the engineer's
// connection to it.
class SocatRelay
{
public:
    explicit SocatRelay(quint16 devicePort)
    {
        const quint16 port = freePort();
        m_process.start(QStringLiteral("socat"),
                        {QStringLiteral("TCP-LISTEN:%1,bind=127.0.0.1,reuseaddr").arg(port),
                         QStringLiteral("TCP:127.0.0.1:%1").arg(devicePort)});
        if (!m_process.waitForStarted(3000))
            return;
        // socat listens a moment after it starts.
        for (int attempt = 0; attempt < 100 && !m_ready; ++attempt) {
            engineer.abort();
            engineer.connectToHost(QHostAddress::LocalHost, port);
            m_ready = engineer.waitForConnected(200);
            if (!m_ready)
                QThread::msleep(20);
        }
        engineer.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    }
    ~SocatRelay()
    {
        engineer.abort();
        if (!m_process.waitForFinished(2000))
            m_process.kill();
        m_process.waitForFinished(2000);
    }
    bool ready() const { return m_ready; }
    double cpuSeconds() const { return cpuSecondsOfProcess(m_process.processId()); }

    QTcpSocket engineer;

private:
    QProcess m_process;
    bool m_ready = false;
};

Run socatEngineerToDevice(const QByteArray &stream)
{
    PlainDevice device;
    SocatRelay relay(device.port());
    if (!relay.ready() || !waitUntil([&] { return device.connected(); }, 3000))
        return {};
    const QList<QByteArray> pieces = piecesOf(stream);
    const double cpuBefore = relay.cpuSeconds();
    QElapsedTimer clock;
    clock.start();
    for (const QByteArray &piece : pieces)
        relay.engineer.write(piece);
    const bool ok = waitUntil([&] { return device.received >= stream.size(); });
    const double seconds = clock.nsecsElapsed() / 1e9;
    return {seconds, relay.cpuSeconds() - cpuBefore, ok && device.received == stream.size()};
}

// As agentDeviceToEngineer: the whole stream at once or 4 KiB pieces one at a time.
Run socatDeviceToEngineer(const QByteArray &stream, bool oneByOne)
{
    PlainDevice device;
    SocatRelay relay(device.port());
    if (!relay.ready() || !waitUntil([&] { return device.connected(); }, 3000))
        return {};
    qsizetype received = 0;
    QObject::connect(&relay.engineer, &QTcpSocket::readyRead,
                     [&] { received += relay.engineer.read(relay.engineer.bytesAvailable()).size(); });
    const QList<QByteArray> pieces = oneByOne ? piecesOf(stream) : QList<QByteArray>{stream};
    qsizetype written = 0;
    bool ok = true;
    const double cpuBefore = relay.cpuSeconds();
    QElapsedTimer clock;
    clock.start();
    for (qsizetype i = 0; i < pieces.size() && ok; ++i) {
        device.send(pieces[i]);
        written += pieces[i].size();
        ok = waitUntil([&] { return received >= written; });
    }
    const double seconds = clock.nsecsElapsed() / 1e9;
    return {seconds, relay.cpuSeconds() - cpuBefore, ok && received == stream.size()};
}

Latency socatRoundTrip(InverterSimulator &simulator)
{
    SocatRelay relay(simulator.serverPort());
    if (!relay.ready())
        return {};
    QByteArray answer;
    QObject::connect(&relay.engineer, &QTcpSocket::readyRead, [&] { answer += relay.engineer.readAll(); });
    const QByteArray request = GivEnergyFrameCodec::buildTransparentRequest();
    QList<double> microseconds;
    bool ok = true;
    for (int i = 0; i < roundTrips + 20 && ok; ++i) {
        answer.clear();
        QElapsedTimer clock;
        clock.start();
        relay.engineer.write(request);
        ok = waitUntil([&] {
            const auto length = frameLength(answer);
            return length && answer.size() >= *length;
        }, 5000);
        if (i >= 20)
            microseconds.append(clock.nsecsElapsed() / 1e3);
    }
    return latencyOf(microseconds, ok);
}

// ---- Report -----------------------------------------------------------------------------------

double mibPerSecond(const Run &run, qsizetype bytes)
{
    return run.ok && run.seconds > 0 ? double(bytes) / (1024.0 * 1024.0) / run.seconds : 0;
}

void printThroughput(const char *name, const Run &agent, std::optional<Run> socat, qsizetype bytes)
{
    const double agentRate = mibPerSecond(agent, bytes);
    if (!socat) {
        std::printf("%-34s %10.1f %10s %8s   agent %.3f s wall, %.3f s CPU%s\n", name, agentRate, "-", "-",
                    agent.seconds, agent.cpuSeconds, agent.ok ? "" : "  FAILED");
        return;
    }
    const double socatRate = mibPerSecond(*socat, bytes);
    std::printf("%-34s %10.1f %10.1f %7.1fx   agent %.3f s wall, %.3f s CPU; socat %.3f s wall, %.3f s CPU%s\n", name,
                agentRate, socatRate, agentRate > 0 ? socatRate / agentRate : 0.0, agent.seconds, agent.cpuSeconds,
                socat->seconds, socat->cpuSeconds, agent.ok && socat->ok ? "" : "  FAILED");
}

void printLatency(const char *name, double agent, std::optional<double> socat)
{
    if (socat)
        std::printf("%-34s %10.1f %10.1f %7.1fx\n", name, agent, *socat, *socat > 0 ? agent / *socat : 0.0);
    else
        std::printf("%-34s %10.1f %10s %8s\n", name, agent, "-", "-");
}

// The session record's cost: each case with the record and without it (goal: at most 10% more
// agent CPU per message in every case). Answers whether every run carried its stream.
bool measureRecordCost(const QByteArray &randomBytes, const QByteArray &readFrames, const QByteArray &fewerBytes)
{
    const Compared recordControl = comparedOf([&](bool record) { return agentEngineerToDevice(randomBytes, true, record); });
    const Compared recordControlFrames =
        comparedOf([&](bool record) { return agentEngineerToDevice(readFrames, true, record); });
    const Compared recordReadOnly = comparedOf([&](bool record) { return agentEngineerToDevice(readFrames, false, record); });
    const Compared recordFromDevice =
        comparedOf([&](bool record) { return agentDeviceToEngineer(fewerBytes, true, true, record, true); });
    const Compared recordFromDeviceReadOnly =
        comparedOf([&](bool record) { return agentDeviceToEngineer(fewerBytes, true, false, record); });

    std::printf("\nagent CPU per 4 KiB message with the session record and without it (us), medians:\n");
    const auto printCompared = [](const char *name, const Compared &compared, qsizetype bytes) {
        const double messages = double((bytes + messageSize - 1) / messageSize);
        const double with = compared.with.cpuSeconds / messages * 1e6;
        const double without = compared.without.cpuSeconds / messages * 1e6;
        std::printf("  %-40s %6.1f with, %6.1f without   %+5.1f%%%s\n", name, with, without,
                    without > 0 ? (with / without - 1) * 100 : 0.0,
                    compared.with.ok && compared.without.ok ? "" : "  FAILED");
    };
    printCompared("engineer->device, control", recordControl, randomBytes.size());
    printCompared("engineer->device, control frames", recordControlFrames, readFrames.size());
    printCompared("engineer->device, read-only frames", recordReadOnly, readFrames.size());
    printCompared("device->engineer, control, write awaited", recordFromDevice, fewerBytes.size());
    printCompared("device->engineer, read-only", recordFromDeviceReadOnly, fewerBytes.size());
    const auto comparedOk = [](const Compared &compared) { return compared.with.ok && compared.without.ok; };
    const bool recordOk = comparedOk(recordControl) && comparedOk(recordControlFrames) && comparedOk(recordReadOnly)
                          && comparedOk(recordFromDevice) && comparedOk(recordFromDeviceReadOnly);
    return recordOk;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QByteArray randomBytes = randomStream();
    const QByteArray readFrames = readFrameStream();
    const QByteArray fewerBytes = randomBytes.left(streamSize / 4); // one at a time takes longer
    // KESTROVA_BENCH_RECORD_ONLY: only the session record's cost.
    if (qEnvironmentVariableIsSet("KESTROVA_BENCH_RECORD_ONLY"))
        return measureRecordCost(randomBytes, readFrames, fewerBytes) ? 0 : 1;
    InverterSimulator simulator;
    if (!simulator.listen()) {
        std::fprintf(stderr, "the inverter simulator could not listen\n");
        return 1;
    }

    const Run control = medianOf([&] { return agentEngineerToDevice(randomBytes, true); });
    const Run controlFrames = medianOf([&] { return agentEngineerToDevice(readFrames, true); });
    const Run readOnly = medianOf([&] { return agentEngineerToDevice(readFrames, false); });
    const Run fromDevice = medianOf([&] { return agentDeviceToEngineer(randomBytes, false); });
    const Run fromDeviceByMessage = medianOf([&] { return agentDeviceToEngineer(fewerBytes, true); });
    const Latency agentLatency = agentRoundTrip(simulator);

    const bool haveSocat = !QStandardPaths::findExecutable(QStringLiteral("socat")).isEmpty();
    std::optional<Run> socatToDevice, socatReadFrames, socatFromDevice, socatFromDeviceByMessage;
    std::optional<Latency> socatLatency;
    if (haveSocat) {
        socatToDevice = socatEngineerToDevice(randomBytes);
        socatReadFrames = socatEngineerToDevice(readFrames);
        socatFromDevice = socatDeviceToEngineer(randomBytes, false);
        socatFromDeviceByMessage = socatDeviceToEngineer(fewerBytes, true);
        socatLatency = socatRoundTrip(simulator);
    } else {
        std::printf("socat is not installed: the plain TCP relay comparison is skipped\n");
    }

    std::printf("\n%-34s %10s %10s %8s\n", "throughput (MiB/s)", "agent", "socat", "socat/agent");
    printThroughput("engineer->device, control", control, socatToDevice, randomBytes.size());
    printThroughput("engineer->device, control frames", controlFrames, socatReadFrames, readFrames.size());
    printThroughput("engineer->device, read-only frames", readOnly, socatReadFrames, readFrames.size());
    printThroughput("device->engineer", fromDevice, socatFromDevice, randomBytes.size());
    printThroughput("device->engineer, 4 KiB one by one", fromDeviceByMessage, socatFromDeviceByMessage,
                    fewerBytes.size());

    std::printf("\n%-34s %10s %10s %8s\n", "60-register read round trip (us)", "agent", "socat", "agent/socat");
    printLatency("median", agentLatency.median,
                 socatLatency ? std::optional(socatLatency->median) : std::nullopt);
    printLatency("p99", agentLatency.p99, socatLatency ? std::optional(socatLatency->p99) : std::nullopt);
    if (!agentLatency.ok || (socatLatency && !socatLatency->ok))
        std::printf("round trip FAILED (an answer did not arrive)\n");

    // CPU of the agent's process alone (goal: at most 30 us per 4 KiB message each way).
    // socat's CPU for the same 4 KiB of raw bytes: the share of the system calls and of the
    // kernel's loopback TCP, which any relay pays.
    const auto printPerMessage = [](const char *name, const Run &run, qsizetype bytes, const std::optional<Run> &socat) {
        const double messages = double((bytes + messageSize - 1) / messageSize);
        std::printf("  %-40s %6.1f   (%5.1f to %5.1f)", name, run.cpuSeconds / messages * 1e6,
                    run.leastCpuSeconds / messages * 1e6, run.mostCpuSeconds / messages * 1e6);
        if (socat)
            std::printf("   socat %5.1f", socat->cpuSeconds / messages * 1e6);
        std::printf("\n");
    };
    std::printf("\nagent CPU per 4 KiB tunnel.data message (us), median of the runs (least to most):\n");
    printPerMessage("engineer->device, control", control, randomBytes.size(), socatToDevice);
    printPerMessage("engineer->device, control frames", controlFrames, readFrames.size(), socatReadFrames);
    printPerMessage("engineer->device, read-only frames", readOnly, readFrames.size(), socatReadFrames);
    printPerMessage("device->engineer, one by one", fromDeviceByMessage, fewerBytes.size(), socatFromDeviceByMessage);
    printPerMessage("device->engineer, streamed, per 4 KiB", fromDevice, randomBytes.size(), socatFromDevice);
    const bool recordOk = measureRecordCost(randomBytes, readFrames, fewerBytes);
    std::printf("agent CPU time (relay_agent process, all threads): %.3f s engineer->device control, %.3f s "
                "control frames, %.3f s read-only, %.3f s device->engineer, %.3f s one by one\n",
                control.cpuSeconds, controlFrames.cpuSeconds, readOnly.cpuSeconds, fromDevice.cpuSeconds,
                fromDeviceByMessage.cpuSeconds);
    return control.ok && controlFrames.ok && readOnly.ok && fromDevice.ok && fromDeviceByMessage.ok && agentLatency.ok
                   && recordOk
               ? 0
               : 1;
}
