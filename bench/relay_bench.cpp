// Cost of relaying a tunnel through the agent, next to a plain TCP relay (socat) carrying the same
// raw bytes, all on 127.0.0.1:
//   1. engineer to device: 16 MiB sent as tunnel.data messages of 4 KiB (control mode, then
//      read-only mode where the guard reassembles a stream of valid read frames);
//   2. device to engineer: 16 MiB written by the device, counted as decoded tunnel.data;
//   3. round trip of a 60-register read answered by the inverter simulator (median and p99).
// The fake broker, the device and the engineer's side run in this process too, so the agent's
// figures include their share; the socat figures include the client and device side in this process.
#include "broker_client_harness.h"
#include "inverter_simulator.h"
#include "core/givenergy_frame_codec.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <sys/resource.h>

using namespace kestrova;

namespace {

constexpr qsizetype streamSize = 16 * 1024 * 1024;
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

double cpuSecondsOfThisProcess()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
           + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// utime + stime of another process, from /proc (0 when it is gone).
double cpuSecondsOf(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return 0;
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

// What one measurement produced: wall time and CPU time (this process, plus socat's when relayed).
struct Run {
    double seconds = 0;
    double cpuSeconds = 0;
    bool ok = false;
};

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

// An approved session (control or read-only) with its tunnel open to 127.0.0.1:`devicePort`.
bool openTunnel(BrokerClientHarness &harness, quint16 devicePort, bool control)
{
    harness.devices = {sampleInverter(QStringLiteral("127.0.0.1"))};
    harness.devicePort = devicePort;
    if (!harness.connectAndAuthenticate())
        return false;
    if (!harness.deliver(jsonObject({{"type", "session.request"}, {"sessionId", "s-1"}, {"engineerName", "Ada"}})))
        return false;
    harness.client.approvePending(control);
    harness.broker.send(jsonObject({{"type", "tunnel.open"}, {"deviceId", "127.0.0.1:8899"}, {"tunnelId", tunnelId}}));
    return harness.broker.waitForMessage(QStringLiteral("tunnel.opened"))
           && waitUntil([&] { return harness.client.hasOpenTunnel(); }, 3000);
}

Run agentEngineerToDevice(const QByteArray &stream, bool control)
{
    PlainDevice device;
    BrokerClientHarness harness;
    if (!openTunnel(harness, device.port(), control))
        return {};
    QList<QString> messages;
    for (const QByteArray &piece : piecesOf(stream))
        messages.append(tunnelDataText(piece));

    const double cpuBefore = cpuSecondsOfThisProcess();
    QElapsedTimer clock;
    clock.start();
    for (const QString &text : messages)
        harness.broker.sendText(text);
    const bool ok = waitUntil([&] { return device.received >= stream.size(); });
    return {clock.nsecsElapsed() / 1e9, cpuSecondsOfThisProcess() - cpuBefore, ok && device.received == stream.size()};
}

// Counts the decoded bytes of every tunnel.data the broker receives; the fake broker keeps what it
// received, which is dropped between rounds so that it does not grow through the whole run.
class EngineerSide
{
public:
    explicit EngineerSide(FakeBroker &broker)
    {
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

Run agentDeviceToEngineer(const QByteArray &stream)
{
    PlainDevice device;
    BrokerClientHarness harness;
    if (!openTunnel(harness, device.port(), true) || !waitUntil([&] { return device.connected(); }, 3000))
        return {};
    EngineerSide engineer(harness.broker);
    qsizetype decoded = 0;

    const double cpuBefore = cpuSecondsOfThisProcess();
    QElapsedTimer clock;
    clock.start();
    device.send(stream);
    const bool ok = waitUntil([&] {
        decoded += engineer.received.size();
        engineer.received.clear();
        return decoded >= stream.size();
    });
    return {clock.nsecsElapsed() / 1e9, cpuSecondsOfThisProcess() - cpuBefore, ok && decoded == stream.size()};
}

Latency agentRoundTrip(InverterSimulator &simulator)
{
    BrokerClientHarness harness;
    if (!openTunnel(harness, simulator.serverPort(), false))
        return {};
    EngineerSide engineer(harness.broker);
    const QString request = tunnelDataText(GivEnergyFrameCodec::buildTransparentRequest());
    QList<double> microseconds;
    bool ok = true;
    for (int i = 0; i < roundTrips + 20 && ok; ++i) {
        engineer.received.clear();
        harness.broker.clearReceived();
        QElapsedTimer clock;
        clock.start();
        harness.broker.sendText(request);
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
    double cpuSeconds() const { return cpuSecondsOf(m_process.processId()); }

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
    const double cpuBefore = cpuSecondsOfThisProcess() + relay.cpuSeconds();
    QElapsedTimer clock;
    clock.start();
    for (const QByteArray &piece : pieces)
        relay.engineer.write(piece);
    const bool ok = waitUntil([&] { return device.received >= stream.size(); });
    const double seconds = clock.nsecsElapsed() / 1e9;
    return {seconds, cpuSecondsOfThisProcess() + relay.cpuSeconds() - cpuBefore, ok && device.received == stream.size()};
}

Run socatDeviceToEngineer(const QByteArray &stream)
{
    PlainDevice device;
    SocatRelay relay(device.port());
    if (!relay.ready() || !waitUntil([&] { return device.connected(); }, 3000))
        return {};
    qsizetype received = 0;
    QObject::connect(&relay.engineer, &QTcpSocket::readyRead,
                     [&] { received += relay.engineer.read(relay.engineer.bytesAvailable()).size(); });
    const double cpuBefore = cpuSecondsOfThisProcess() + relay.cpuSeconds();
    QElapsedTimer clock;
    clock.start();
    device.send(stream);
    const bool ok = waitUntil([&] { return received >= stream.size(); });
    const double seconds = clock.nsecsElapsed() / 1e9;
    return {seconds, cpuSecondsOfThisProcess() + relay.cpuSeconds() - cpuBefore, ok && received == stream.size()};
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

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QByteArray randomBytes = randomStream();
    const QByteArray readFrames = readFrameStream();
    InverterSimulator simulator;
    if (!simulator.listen()) {
        std::fprintf(stderr, "the inverter simulator could not listen\n");
        return 1;
    }

    const Run control = agentEngineerToDevice(randomBytes, true);
    const Run readOnly = agentEngineerToDevice(readFrames, false);
    const Run fromDevice = agentDeviceToEngineer(randomBytes);
    const Latency agentLatency = agentRoundTrip(simulator);

    const bool haveSocat = !QStandardPaths::findExecutable(QStringLiteral("socat")).isEmpty();
    std::optional<Run> socatToDevice, socatReadFrames, socatFromDevice;
    std::optional<Latency> socatLatency;
    if (haveSocat) {
        socatToDevice = socatEngineerToDevice(randomBytes);
        socatReadFrames = socatEngineerToDevice(readFrames);
        socatFromDevice = socatDeviceToEngineer(randomBytes);
        socatLatency = socatRoundTrip(simulator);
    } else {
        std::printf("socat is not installed: the plain TCP relay comparison is skipped\n");
    }

    std::printf("\n%-34s %10s %10s %8s\n", "throughput (MiB/s)", "agent", "socat", "socat/agent");
    printThroughput("engineer->device, control", control, socatToDevice, randomBytes.size());
    printThroughput("engineer->device, read-only frames", readOnly, socatReadFrames, readFrames.size());
    printThroughput("device->engineer", fromDevice, socatFromDevice, randomBytes.size());

    std::printf("\n%-34s %10s %10s %8s\n", "60-register read round trip (us)", "agent", "socat", "agent/socat");
    printLatency("median", agentLatency.median,
                 socatLatency ? std::optional(socatLatency->median) : std::nullopt);
    printLatency("p99", agentLatency.p99, socatLatency ? std::optional(socatLatency->p99) : std::nullopt);
    if (!agentLatency.ok || (socatLatency && !socatLatency->ok))
        std::printf("round trip FAILED (an answer did not arrive)\n");

    const double messages = double(randomBytes.size() / messageSize);
    std::printf("\nagent per 4 KiB engineer message: %.1f us wall, %.1f us CPU (control); %.1f us wall (read-only)\n",
                control.seconds / messages * 1e6, control.cpuSeconds / messages * 1e6,
                readOnly.seconds / double(readFrames.size() / messageSize + 1) * 1e6);
    std::printf("agent CPU time (this process, getrusage): %.3f s engineer->device control, %.3f s read-only, "
                "%.3f s device->engineer\n",
                control.cpuSeconds, readOnly.cpuSeconds, fromDevice.cpuSeconds);
    return control.ok && readOnly.ok && fromDevice.ok && agentLatency.ok ? 0 : 1;
}
