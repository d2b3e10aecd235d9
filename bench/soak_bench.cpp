// Soak run, by hand: many broker connections and many tunnels in one process, to show that nothing
// piles up. Phase 1 connects, authenticates and disconnects against the fake broker; phase 2 opens
// a tunnel to the inverter simulator, relays one register read through it and closes it. After
// each quarter of a phase it prints the resident memory, the open file descriptors and the live
// QObjects; the goal is a flat line: the last quarter within 2 MiB and 0 descriptors of the first.
//   soak_bench [cycles per phase, default 2000]
#include "broker_client_harness.h"
#include "core/process_setup.h"
#include "inverter_simulator.h"
#include "object_census.h"
#include "services/givenergy_identity_probe.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTest>
#include <cstdio>
#include <functional>

using namespace kestrova;

namespace {

constexpr int phaseLimitMs = 15 * 60 * 1000; // the run stays bounded even when something hangs
constexpr int waitLimitMs = 10'000;

qint64 residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

int openDescriptors()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size());
}

// Runs the event loop until `done` holds.
bool waitUntil(const std::function<bool()> &done)
{
    return QTest::qWaitFor(done, waitLimitMs);
}

struct Sample {
    qint64 rssKiB = 0;
    int descriptors = 0;
    qint64 objects = 0;
};

Sample sample()
{
    // Objects deleted later belong to the cycle that made them.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return {residentKiB(), openDescriptors(), ObjectCensus::liveObjects()};
}

void print(const char *phase, const QString &when, const Sample &s)
{
    std::printf("%-8s %-14s rss %8lld KiB   fds %4d   QObjects %6lld\n", phase, qPrintable(when),
                static_cast<long long>(s.rssKiB), s.descriptors, static_cast<long long>(s.objects));
    std::fflush(stdout);
}

// Runs `cycle` `cycles` times, sampling after each quarter; answers whether the run stayed flat.
bool runPhase(const char *phase, int cycles, const std::function<bool(int)> &cycle)
{
    QElapsedTimer clock;
    clock.start();
    QList<Sample> quarters;
    print(phase, QStringLiteral("start"), sample());
    for (int i = 0; i < cycles; ++i) {
        if (!cycle(i) || clock.elapsed() > phaseLimitMs) {
            std::printf("%s: cycle %d failed or ran out of time\n", phase, i);
            return false;
        }
        if ((i + 1) % qMax(1, cycles / 4) == 0 && quarters.size() < 4) {
            quarters.append(sample());
            print(phase, QStringLiteral("quarter %1 (%2)").arg(quarters.size()).arg(i + 1), quarters.last());
        }
    }
    const Sample end = sample();
    print(phase, QStringLiteral("end"), end);
    const qint64 growthKiB = quarters.last().rssKiB - quarters.first().rssKiB;
    const int descriptorGrowth = quarters.last().descriptors - quarters.first().descriptors;
    const bool flat = growthKiB <= 2048 && descriptorGrowth <= 0;
    std::printf("%s: %d cycles in %.1f s; last quarter vs first: %+lld KiB, %+d fds, %+lld QObjects: %s\n\n", phase,
                cycles, double(clock.elapsed()) / 1000.0, static_cast<long long>(growthKiB), descriptorGrowth,
                static_cast<long long>(quarters.last().objects - quarters.first().objects),
                flat ? "flat" : "NOT FLAT");
    return flat;
}

Json tunnelMessage(const char *type, const QString &tunnelId)
{
    return jsonObject({{"type", type}, {"tunnelId", toStd(tunnelId)}});
}

} // namespace

int main(int argc, char **argv)
{
    if (!ObjectCensus::install()) {
        std::printf("Qt's object hooks are not the expected ones; QObjects cannot be counted\n");
        return 1;
    }
    setUpProcess(); // the agent's event dispatcher and memory limits
    QCoreApplication application(argc, argv);
    const int cycles = argc > 1 ? QByteArray(argv[1]).toInt() : 2000;
    if (cycles < 4) {
        std::printf("usage: soak_bench [cycles per phase, at least 4]\n");
        return 2;
    }

    InverterSimulator simulator;
    if (!simulator.listen())
        return 1;
    auto harness = std::make_unique<BrokerClientHarness>();
    harness->devices = {sampleInverter(QStringLiteral("127.0.0.1"))};
    harness->devicePort = simulator.serverPort();
    BrokerAgentClient &client = harness->client;
    FakeBroker &broker = harness->broker;

    const bool connectionsFlat = runPhase("broker", cycles, [&](int) {
        broker.clearReceived(); // the fake broker's record is not the agent's memory
        if (!harness->connectAndAuthenticate())
            return false;
        QCoro::waitFor(client.disconnectFromBroker());
        return client.status() == BrokerConnectionStatus::disconnected
               && waitUntil([&] { return !broker.isAgentConnected(); });
    });

    if (!harness->connectAndAuthenticate())
        return 1;
    const Json request = jsonObject({{"type", "session.request"}, {"sessionId", "s-1"}, {"engineerName", "Ada"}});
    if (!harness->deliver(request))
        return 1;
    client.approvePending(false);
    const QByteArray read = GivEnergyIdentityProbe::buildTransparentRequest();
    const bool tunnelsFlat = runPhase("tunnel", cycles, [&](int i) {
        broker.clearReceived();
        const QString tunnelId = QStringLiteral("t-%1").arg(i);
        Json open = tunnelMessage("tunnel.open", tunnelId);
        open["deviceId"] = "127.0.0.1:8899";
        broker.send(open);
        if (!waitUntil([&] { return client.hasOpenTunnel(); }))
            return false;
        Json data = tunnelMessage("tunnel.data", tunnelId);
        data["data"] = read.toBase64().toStdString();
        broker.send(data);
        if (!waitUntil([&] { return !broker.receivedOfType(QStringLiteral("tunnel.data")).isEmpty(); }))
            return false;
        broker.send(tunnelMessage("tunnel.close", tunnelId));
        return waitUntil([&] { return !client.hasOpenTunnel() && simulator.openConnectionCount() == 0; });
    });
    return connectionsFlat && tunnelsFlat ? 0 : 1;
}
