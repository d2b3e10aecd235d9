/*
 * Detects private subnets, probes their hosts in batches and keeps a merged, sorted list of the
 * inverters found. scan() settles the targets, then awaits probeBatch() for one slice of host
 * numbers at a time; probeHost() tries the port and, if it is open, asks for the identity. The
 * work runs as coroutines, so the service may be stopped or destroyed during a wait. A generation
 * number tells a resumed scan that it was stopped, and a QPointer tells it whether the members
 * still exist.
 */
#include "services/network_discovery_service.h"

#include "core/logging_categories.h"
#include "core/socket_awaitables.h"
#include "services/givenergy_identity_probe.h"
#include "services/subnet_rules.h"

#include <QDateTime>
#include <QHostAddress>
#include <QMap>
#include <QNetworkInterface>
#include <QPointer>
#include <QTcpSocket>
#include <algorithm>
#include <vector>

namespace kestrova {

namespace {
// Host numbers run from 1 to 254: in a /24 network, 0 is the network itself and 255 the broadcast
// address.
constexpr int lastHost = 254;
} // namespace

NetworkDiscoveryService::NetworkDiscoveryService(const AgentSettings &settings, PortProbe portProbe,
                                                 IdentityProbe identityProbe, InterfaceLister interfaceLister,
                                                 QObject *parent)
    : ChangeNotifier(parent),
      m_portProbe(portProbe ? std::move(portProbe) : PortProbe(defaultPortProbe)),
      m_identityProbe(identityProbe ? std::move(identityProbe) : defaultIdentityProbe(settings.identityExtraWait)),
      m_interfaceLister(interfaceLister ? std::move(interfaceLister) : InterfaceLister(defaultInterfaceLister)),
      m_batchSize(settings.scanBatchSize),
      m_probeTimeout(settings.probeTimeout)
{
}

// --- Subnet detection ----------------------------------------------------------------------

QCoro::Task<QList<ScanSubnet>> NetworkDiscoveryService::detectSubnets(InterfaceLister interfaceLister)
{
    const QList<NetworkInterfaceInfo> interfaces = co_await interfaceLister();

    // Keyed by base, so two interfaces on one network give a single entry.
    QMap<QString, ScanSubnet> best;
    for (const NetworkInterfaceInfo &interface : interfaces) {
        for (const QString &address : interface.addresses) {
            const std::optional<QString> base = SubnetRules::subnetFromAddress(address);
            if (!base)
                continue;
            const ScanSubnet candidate(*base, SubnetRules::interfacePriority(interface.name));
            const auto kept = best.constFind(*base);
            // A lower number is a better rank: a base seen with 3 and then 0 is kept with 0. On a
            // tie the first one stays.
            if (kept == best.cend() || candidate.priority() < kept->priority())
                best.insert(*base, candidate);
        }
    }

    QList<ScanSubnet> subnets = best.values();
    // Equal ranks are ordered as text, which puts 192.168.10 before 192.168.2.
    std::stable_sort(subnets.begin(), subnets.end(), [](const ScanSubnet &a, const ScanSubnet &b) {
        return a.priority() != b.priority() ? a.priority() < b.priority() : a.base() < b.base();
    });
    co_return subnets;
}

QCoro::Task<bool> NetworkDiscoveryService::refreshSubnets()
{
    // Taken before the wait, because `this` cannot be asked afterwards whether it still exists.
    const QPointer<NetworkDiscoveryService> self(this);
    QList<ScanSubnet> detected;
    try {
        // The lister is passed by value to a static coroutine, so the detection does not depend on
        // the service staying alive.
        detected = co_await detectSubnets(m_interfaceLister);
    } catch (...) {
        co_return false;
    }
    if (!self)
        co_return false;
    // Assigned only after a complete detection, so a failed one leaves the earlier list in use.
    m_subnets = std::move(detected);
    notifyListeners();
    co_return true;
}

// --- Scan -----------------------------------------------------------------------------------

QCoro::Task<> NetworkDiscoveryService::scan(std::optional<QString> subnet)
{
    if (m_scanning)
        co_return;
    const QPointer<NetworkDiscoveryService> self(this);

    // Separates blank input, which means the detected subnets, from input that names no usable
    // subnet and is answered with a message.
    const bool subnetGiven = subnet && !subnet->trimmed().isEmpty();
    const std::optional<QString> requested = SubnetRules::normaliseSubnetBase(subnet);
    if (subnetGiven && !requested) {
        m_statusMessage = QStringLiteral("Enter a private IPv4 subnet, for example 192.168.1");
        m_progress = 0.0;
        notifyListeners();
        co_return;
    }
    // Detection runs only while no subnet is known; later scans reuse the list until
    // refreshSubnets() is called. If detection fails, the scan ends before it has changed any
    // state.
    if (!subnetGiven && m_subnets.isEmpty()) {
        const bool refreshed = co_await refreshSubnets();
        if (!refreshed || !self)
            co_return;
    }

    const QStringList targets = scanTargets(requested);
    m_scanning = true;
    m_progress = 0.0;
    m_devices.clear();
    m_lastScannedSubnets = targets;
    m_statusMessage = QStringLiteral("Starting scan");
    qCInfo(lcScan) << "Scanning subnets" << targets;
    // This scan's own number. A stop or a later scan raises the member, and the comparison with
    // this copy then fails.
    const int generation = ++m_scanGeneration;
    notifyListeners();

    // A stop only bumps the generation; this scan notices it before its next subnet or batch.
    const int step = std::max(1, m_batchSize);
    // Progress counts hosts over all targets: two subnets make 508, so a first batch of 32 shows
    // 32 / 508, about 0.06.
    const int total = int(targets.size()) * lastHost;
    int done = 0;
    int found = 0;
    for (const QString &base : targets) {
        if (m_scanGeneration != generation)
            break;
        m_currentSubnet = base;
        m_statusMessage = QStringLiteral("Scanning ") + base + QStringLiteral(".x");
        notifyListeners();

        // With a step of 100 the batches are 1 to 100, 101 to 200 and 201 to 254. The step is at
        // least 1, so the loop advances even with a batch size of zero.
        for (int first = 1; first <= lastHost && m_scanGeneration == generation; first += step) {
            const int last = std::min(first + step - 1, lastHost);
            const QList<std::optional<AgentDevice>> results = co_await probeBatch(base, first, last);
            // Must come before any member is touched, the loop condition included, since the
            // service may have gone during the batch.
            if (!self)
                co_return;
            for (const std::optional<AgentDevice> &device : results) {
                if (device) {
                    ++found;
                    mergeDevice(*device);
                }
            }
            done += last - first + 1;
            m_progress = double(done) / total;
            notifyListeners();
        }
    }
    qCInfo(lcScan) << "Scan ended with" << found << "inverters found";
    // After a stop, stopScan() has already set the final state; finishing here would replace its
    // message with "Scan complete".
    if (m_scanGeneration == generation)
        finishScan(found);
}

// A requested subnet is scanned alone; otherwise the detected ones go in their order of priority.
// The fallback keeps the list from being empty, so the host total that scan() divides by is not
// zero.
QStringList NetworkDiscoveryService::scanTargets(const std::optional<QString> &requested) const
{
    QStringList targets;
    if (requested) {
        targets.append(*requested);
    } else {
        for (const ScanSubnet &subnet : m_subnets) {
            if (!targets.contains(subnet.base()))
                targets.append(subnet.base());
        }
    }
    if (targets.isEmpty())
        targets.append(fallbackSubnet);
    return targets;
}

QCoro::Task<QList<std::optional<AgentDevice>>> NetworkDiscoveryService::probeBatch(QString base, int first, int last)
{
    // All probes of the batch are under way before the first wait.
    std::vector<QCoro::Task<std::optional<AgentDevice>>> probes;
    for (int host = first; host <= last; ++host)
        probes.push_back(probeHost(base + u'.' + QString::number(host), base));

    QList<std::optional<AgentDevice>> results;
    // The probes run side by side, so the batch takes about as long as its slowest host, not the
    // sum of all. Awaiting them in order gives one result per host, in host order.
    for (QCoro::Task<std::optional<AgentDevice>> &probe : probes)
        results.append(co_await probe);
    co_return results;
}

QCoro::Task<std::optional<AgentDevice>> NetworkDiscoveryService::probeHost(QString host, QString subnet)
{
    // The probes are copied into this frame, so they outlive the service if it goes mid-probe.
    const PortProbe portProbe = m_portProbe;
    const IdentityProbe identityProbe = m_identityProbe;
    const Milliseconds timeout = m_probeTimeout;
    // Read before the waits, so the device carries the time its probe began.
    const QDateTime startedAt = QDateTime::currentDateTime();

    bool open = false;
    // A probe that throws counts as a closed port, so one bad host cannot end the whole batch.
    try {
        open = co_await portProbe(host, inverterPort, timeout);
    } catch (...) {
        open = false;
    }
    // Only hosts that accept a connection cost an identity exchange, with its longer wait.
    if (!open)
        co_return std::nullopt;

    std::optional<AgentDeviceIdentity> identity;
    try {
        identity = co_await identityProbe(host, inverterPort, timeout);
    } catch (...) {
        identity = std::nullopt;
    }
    if (!identity)
        co_return std::nullopt;
    co_return AgentDevice(host, subnet, startedAt, *identity);
}

void NetworkDiscoveryService::mergeDevice(const AgentDevice &device)
{
    // A device already listed under this id is updated in place, so scanning again does not list
    // it twice.
    const auto known = std::find_if(m_devices.begin(), m_devices.end(),
                                    [&](const AgentDevice &listed) { return listed.id() == device.id(); });
    if (known == m_devices.end())
        m_devices.append(device);
    else
        *known = known->copyWith(device.identity(), device.lastSeen(), device.subnet());
    // Plain character order, as the list is shown: 192.168.1.10 before 192.168.1.9.
    std::stable_sort(m_devices.begin(), m_devices.end(),
                     [](const AgentDevice &a, const AgentDevice &b) { return a.host() < b.host(); });
}

void NetworkDiscoveryService::finishScan(int found)
{
    m_scanning = false;
    m_currentSubnet.reset();
    m_progress = 1.0;
    m_statusMessage = found == 0
        ? QStringLiteral("Scan complete: no devices found")
        : QStringLiteral("Scan complete: %1 device(s) found").arg(found);
    notifyListeners();
}

void NetworkDiscoveryService::stopScan()
{
    // The scan itself is suspended in a batch and cannot be ended from here. It wakes holding the
    // old number, say 4 against 5 now, leaves its loops and skips finishScan().
    ++m_scanGeneration;
    m_scanning = false;
    m_currentSubnet.reset();
    m_statusMessage = QStringLiteral("Scan stopped");
    notifyListeners();
}

void NetworkDiscoveryService::clearDevices()
{
    if (m_scanning)
        return;
    m_devices.clear();
    m_statusMessage = QStringLiteral("Device list cleared");
    m_progress = 0.0;
    notifyListeners();
}

void NetworkDiscoveryService::dispose()
{
    // Comes first, so that the notification sent by stopScan() no longer reaches a listener.
    markDisposed();
    stopScan();
}

// --- Production callbacks -------------------------------------------------------------------

QCoro::Task<bool> NetworkDiscoveryService::defaultPortProbe(QString host, int port, Milliseconds timeout)
{
    // connectSocket answers a refusal at once, so a subnet of refusing hosts costs no time-outs.
    QTcpSocket socket;
    // connectSocket() hands back a failure text, so no value means the host accepted.
    const std::optional<QString> failure = co_await connectSocket(&socket, host, quint16(port), timeout);
    socket.abort();
    co_return !failure;
}

NetworkDiscoveryService::IdentityProbe NetworkDiscoveryService::defaultIdentityProbe(Milliseconds extraWait)
{
    // The function owns its probe object. probe() reads that object only before its first wait, so
    // an exchange under way does not need the function to stay alive.
    return [probe = GivEnergyIdentityProbe(extraWait)](QString host, int port, Milliseconds timeout) {
        return probe.probe(std::move(host), port, timeout);
    };
}

QCoro::Task<QList<NetworkInterfaceInfo>> NetworkDiscoveryService::defaultInterfaceLister()
{
    QList<NetworkInterfaceInfo> interfaces;
    for (const QNetworkInterface &platformInterface : QNetworkInterface::allInterfaces()) {
        NetworkInterfaceInfo interface{platformInterface.name(), {}};
        for (const QNetworkAddressEntry &entry : platformInterface.addressEntries()) {
            const QHostAddress address = entry.ip();
            // Neither kind leads to other hosts worth scanning. Which of the remaining addresses
            // count is left to SubnetRules in detectSubnets().
            if (address.isLoopback() || address.isLinkLocal())
                continue;
            interface.addresses.append(address.toString());
        }
        interfaces.append(interface);
    }
    co_return interfaces;
}

} // namespace kestrova
