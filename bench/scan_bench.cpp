// Wall and CPU time of whole /24 scans with the production probes and the built-in 1 s probe
// time-out, inside a private network namespace (the program runs itself again inside one):
//   - a silent /24, where no host answers at all: bounded by 17 batches of one time-out;
//   - a /24 where every host refuses at once: no time-out may be spent.
#include "private_network_namespace.h"
#include "services/network_discovery_service.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <cstdio>
#include <sys/resource.h>

using namespace kestrova;

namespace {

const QStringList benchNetwork = {
    QStringLiteral("ip link set lo up"),
    QStringLiteral("ip link add en0 type veth peer name lan0"),
    QStringLiteral("ip addr add 192.168.77.10/24 dev en0"),
    QStringLiteral("ip link set en0 up"),
    QStringLiteral("ip link set lan0 up"),
    // On-link behind the address-less peer: nobody answers ARP, every connect waits.
    QStringLiteral("ip route add 192.168.79.0/24 dev en0"),
    // Every host is this machine with nothing listening: every connect is refused.
    QStringLiteral("ip route add local 192.168.78.0/24 dev lo"),
};

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval &time) { return double(time.tv_sec) + double(time.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void measure(const char *what, const QString &subnet, double goalWall)
{
    NetworkDiscoveryService service; // built-in settings: batches of 15, 1 s probe time-out
    const double cpuBefore = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    QCoro::waitFor(service.scan(subnet));
    const double wallSeconds = double(wall.nsecsElapsed()) / 1e9;
    const double cpu = cpuSeconds() - cpuBefore;
    std::printf("%-34s wall %6.3f s (goal <= %.1f s)  cpu %6.3f s (goal <= 0.3 s)  status \"%s\"\n", what,
                wallSeconds, goalWall, cpu, qPrintable(service.statusMessage()));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (!PrivateNetworkNamespace::isInside()) {
        const auto outcome = PrivateNetworkNamespace::runInside(benchNetwork, {}, 120000);
        if (outcome.kind != PrivateNetworkNamespace::Outcome::Kind::passed)
            std::fprintf(stderr, "scan_bench: %s\n", qPrintable(outcome.detail));
        return outcome.kind == PrivateNetworkNamespace::Outcome::Kind::passed ? 0 : 1;
    }

    const QString notFresh = PrivateNetworkNamespace::checkFresh({QStringLiteral("lo"), QStringLiteral("en0"),
                                                                  QStringLiteral("lan0")});
    if (!notFresh.isEmpty()) {
        std::fprintf(stderr, "scan_bench: refusing to scan: %s\n", qPrintable(notFresh));
        return 2;
    }
    std::printf("Whole /24 scans, 254 hosts in 17 batches of 15, probe time-out 1 s, private namespace\n");
    measure("silent /24 (192.168.79.x)", QStringLiteral("192.168.79"), 18.0);
    measure("refusing /24 (192.168.78.x)", QStringLiteral("192.168.78"), 1.0);
    return 0;
}
