// Flow control of a tunnel under a side that does not keep up, run by hand. The agent runs alone in
// a process of its own (relay_agent) so that its memory is its own; the broker, the device and a
// throttle run in this one, all on 127.0.0.1. Each phase lasts 20 seconds:
//   1. the device sends as fast as it can; the broker reads 1 MiB/s (a throttle between the agent
//      and the broker reads the agent's connection at that rate);
//   2. the broker sends tunnel data as fast as the agent takes it; the device reads 1 MiB/s. When
//      the agent gives the tunnel up ("Device is not accepting data") the broker opens it again.
// Goal: the agent's peak memory within 32 MiB of its memory once the tunnel is open, while the
// session and its heartbeats (one a second here) carry on.
#include "agent_process.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <cstdio>

using namespace kestrova;

namespace {

constexpr int phaseSeconds = 20;
constexpr int heartbeatMs = 1000;
constexpr qint64 slowRate = 1024 * 1024; // bytes a second
constexpr int slowTickMs = 10;
constexpr qint64 slowBytesPerTick = slowRate * slowTickMs / 1000;
constexpr qint64 smallBuffer = 64 * 1024;
constexpr qint64 floodBlock = 64 * 1024;
constexpr qint64 floodBacklog = 1024 * 1024;
const QString tunnelId = QStringLiteral("t-1");

// Keeps the kernel from queueing megabytes on behalf of a slow reader: what the reader does not
// take must stay with the sender.
void limitReceiving(QTcpSocket *socket)
{
    socket->setReadBufferSize(smallBuffer);
    socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, int(smallBuffer));
}

// Reads `socket` at 1 MiB/s and hands each piece to `sink`.
class SlowReader
{
public:
    SlowReader(QTcpSocket *socket, std::function<void(const QByteArray &)> sink)
    {
        limitReceiving(socket);
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, socket, [socket, sink = std::move(sink)] {
            const QByteArray piece = socket->read(slowBytesPerTick);
            if (!piece.isEmpty())
                sink(piece);
        });
        m_timer.start(slowTickMs);
    }

private:
    QTimer m_timer;
};

// Between the agent and the broker: passes the broker's bytes on at once and the agent's at 1 MiB/s.
class Throttle : public QObject
{
public:
    explicit Throttle(quint16 brokerPort) : m_brokerPort(brokerPort)
    {
        m_server.listen(QHostAddress::LocalHost);
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] { accept(); });
    }
    quint16 port() const { return m_server.serverPort(); }

private:
    void accept()
    {
        QTcpSocket *agent = m_server.nextPendingConnection();
        auto *broker = new QTcpSocket(this);
        broker->connectToHost(QHostAddress::LocalHost, m_brokerPort);
        QObject::connect(broker, &QTcpSocket::readyRead, agent, [agent, broker] { agent->write(broker->readAll()); });
        m_reader = std::make_unique<SlowReader>(agent, [broker](const QByteArray &piece) { broker->write(piece); });
    }

    QTcpServer m_server;
    quint16 m_brokerPort;
    std::unique_ptr<SlowReader> m_reader;
};

// The inverter's end of the tunnel: floods, or reads slowly, or both idle.
class Device : public QObject
{
public:
    enum class Mode { floods, readsSlowly };
    explicit Device(Mode mode) : m_mode(mode)
    {
        m_server.listen(QHostAddress::LocalHost);
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] { accept(); });
    }
    quint16 port() const { return m_server.serverPort(); }
    qint64 bytes = 0; // sent or read

private:
    void accept()
    {
        QTcpSocket *socket = m_server.nextPendingConnection();
        if (m_mode == Mode::readsSlowly) {
            m_reader = std::make_unique<SlowReader>(socket, [this](const QByteArray &piece) { bytes += piece.size(); });
            return;
        }
        const QByteArray block(floodBlock, 'x');
        const auto topUp = [this, socket, block] {
            while (socket->bytesToWrite() < floodBacklog) {
                socket->write(block);
                bytes += block.size();
            }
        };
        QObject::connect(socket, &QTcpSocket::bytesWritten, this, topUp);
        topUp();
    }

    Mode m_mode;
    QTcpServer m_server;
    std::unique_ptr<SlowReader> m_reader;
};

void runFor(int seconds)
{
    QEventLoop loop;
    QTimer::singleShot(seconds * 1000, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

struct Phase {
    bool opened = false;
    qint64 idleKiB = 0;
    qint64 peakKiB = 0;
    qint64 relayedBytes = 0;
    int heartbeats = 0;
    int deviceErrors = 0;
    int reopened = 0;
    bool stillConnected = false;
    bool tunnelStillOpen = false;
};

void print(const char *name, const Phase &phase)
{
    if (!phase.opened) {
        std::printf("%s: the tunnel did not open\n", name);
        return;
    }
    const qint64 growth = phase.peakKiB - phase.idleKiB;
    std::printf("%s\n  agent memory: %.1f MiB with the tunnel open, peak %.1f MiB, growth %.1f MiB (goal 32) %s\n"
                "  relayed %.1f MiB in %d s (%.2f MiB/s); heartbeats received by the broker: %d\n"
                "  \"Device is not accepting data\": %d, tunnel opened again: %d; session connected at the end: %s, "
                "tunnel open at the end: %s\n",
                name, phase.idleKiB / 1024.0, phase.peakKiB / 1024.0, growth / 1024.0,
                growth <= 32 * 1024 ? "ok" : "MISSED", phase.relayedBytes / 1048576.0, phaseSeconds,
                phase.relayedBytes / 1048576.0 / phaseSeconds, phase.heartbeats, phase.deviceErrors, phase.reopened,
                phase.stillConnected ? "yes" : "no", phase.tunnelStillOpen ? "yes" : "no");
}

int countDeviceErrors(FakeBroker &broker)
{
    int count = 0;
    for (const Json &error : broker.receivedOfType(QStringLiteral("tunnel.error")))
        count += error.value("message", std::string()) == "Device is not accepting data";
    return count;
}

// Tunnel data bytes the broker received, decoded size.
qint64 decodedSize(const Json &message)
{
    return QByteArray::fromBase64(QByteArray::fromStdString(message.value("data", std::string()))).size();
}

Phase deviceFloodsBrokerReadsSlowly()
{
    Phase phase;
    FakeBroker broker;
    Device device(Device::Mode::floods);
    if (!broker.listen())
        return phase;
    Throttle throttle(quint16(broker.url().port()));
    AgentProcess agent;
    QObject::connect(&broker, &FakeBroker::messageReceived, [&](const Json &message) {
        if (message.value("type", std::string()) == "tunnel.data")
            phase.relayedBytes += decodedSize(message);
    });
    broker.setKeepReceived(false);
    // The device floods from the moment the tunnel connects: the idle figure comes just before.
    phase.opened = agent.openTunnel(broker, device.port(), true, tunnelId,
                                    {.heartbeatMs = heartbeatMs, .brokerPort = throttle.port()});
    phase.idleKiB = agent.memoryKiB("VmRSS");
    const int heartbeatsBefore = broker.countOfType(QStringLiteral("agent.heartbeat"));
    runFor(phaseSeconds);
    phase.peakKiB = agent.memoryKiB("VmHWM");
    phase.heartbeats = broker.countOfType(QStringLiteral("agent.heartbeat")) - heartbeatsBefore;
    phase.stillConnected = broker.isAgentConnected() && agent.isRunning();
    phase.tunnelStillOpen = broker.countOfType(QStringLiteral("tunnel.closed")) == 0
                            && broker.countOfType(QStringLiteral("tunnel.error")) == 0;
    return phase;
}

Phase brokerFloodsDeviceReadsSlowly()
{
    Phase phase;
    FakeBroker broker;
    Device device(Device::Mode::readsSlowly);
    AgentProcess agent;
    if (!broker.listen() || !agent.openTunnel(broker, device.port(), true, tunnelId, {.heartbeatMs = heartbeatMs}))
        return phase;
    phase.opened = true;
    phase.idleKiB = agent.memoryKiB("VmRSS");
    const int heartbeatsBefore = broker.countOfType(QStringLiteral("agent.heartbeat"));

    const QString data = QString::fromStdString(
        jsonObject({{"type", "tunnel.data"}, {"tunnelId", toStd(tunnelId)},
                    {"data", QByteArray(floodBlock, 'y').toBase64().toStdString()}})
            .dump());
    bool reopening = false;
    QTimer flood;
    QObject::connect(&flood, &QTimer::timeout, [&] {
        if (reopening)
            return;
        if (broker.countOfType(QStringLiteral("tunnel.closed")) > phase.reopened) {
            // The agent gave the tunnel up: ask for it again and go on.
            reopening = true;
            phase.reopened += AgentProcess::reopenTunnel(broker, tunnelId) ? 1 : 0;
            reopening = false;
            return;
        }
        while (broker.unsentBytes() < floodBacklog)
            broker.sendText(data);
    });
    flood.start(1);
    runFor(phaseSeconds);
    flood.stop();

    phase.peakKiB = agent.memoryKiB("VmHWM");
    phase.relayedBytes = device.bytes;
    phase.heartbeats = broker.countOfType(QStringLiteral("agent.heartbeat")) - heartbeatsBefore;
    phase.deviceErrors = countDeviceErrors(broker);
    phase.stillConnected = broker.isAgentConnected() && agent.isRunning();
    phase.tunnelStillOpen = broker.countOfType(QStringLiteral("tunnel.closed")) == phase.reopened;
    return phase;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const Phase fromDevice = deviceFloodsBrokerReadsSlowly();
    print("device floods, broker reads 1 MiB/s", fromDevice);
    const Phase toDevice = brokerFloodsDeviceReadsSlowly();
    print("broker floods, device reads 1 MiB/s", toDevice);
    return fromDevice.opened && toDevice.opened ? 0 : 1;
}
