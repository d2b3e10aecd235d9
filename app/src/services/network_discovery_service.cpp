#include "services/network_discovery_service.h"

#include "core/socket_awaitables.h"
#include "services/givenergy_identity_probe.h"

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

constexpr int lastHost = 254;

// A dotted part of an address: plain decimal digits, 0 to 255.
std::optional<int> addressPart(const QString &part)
{
    if (part.isEmpty() || !std::all_of(part.cbegin(), part.cend(), [](QChar c) { return c >= u'0' && c <= u'9'; }))
        return std::nullopt;
    bool parsed = false;
    const int value = part.toInt(&parsed);
    if (!parsed || value > 255)
        return std::nullopt;
    return value;
}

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

// --- Subnet rules ---------------------------------------------------------------------------

bool NetworkDiscoveryService::isUsableLanAddress(const QString &address)
{
    const QStringList parts = address.split(u'.');
    if (parts.size() != 4)
        return false;
    int value[4];
    for (int i = 0; i < 4; ++i) {
        const std::optional<int> part = addressPart(parts[i]);
        if (!part)
            return false;
        value[i] = *part;
    }
    if (value[0] == 0 || value[0] == 127 || value[0] >= 224)
        return false;
    if (value[3] == 0 || value[3] == 255)
        return false;
    if (value[0] == 169 && value[1] == 254)
        return false;
    if (value[0] == 192 && value[1] == 0 && value[2] == 0)
        return false;
    if (value[0] == 10)
        return true;
    if (value[0] == 172 && value[1] >= 16 && value[1] <= 31)
        return true;
    return value[0] == 192 && value[1] == 168;
}

std::optional<QString> NetworkDiscoveryService::subnetFromAddress(const QString &address)
{
    if (!isUsableLanAddress(address))
        return std::nullopt;
    return address.section(u'.', 0, 2);
}

std::optional<QString> NetworkDiscoveryService::normaliseSubnetBase(const std::optional<QString> &text)
{
    if (!text)
        return std::nullopt;
    const QString trimmed = text->trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    switch (trimmed.count(u'.') + 1) {
    case 3:
        // Kept as typed, leading zeros and all: it names the subnet the user meant.
        if (isUsableLanAddress(trimmed + QStringLiteral(".1")))
            return trimmed;
        return std::nullopt;
    case 4:
        return subnetFromAddress(trimmed);
    default:
        return std::nullopt;
    }
}

int NetworkDiscoveryService::interfacePriority(const QString &interfaceName)
{
    // Wi-Fi and the first Ethernet port are where a home network usually is; tunnels, bridges
    // and peer-to-peer links rarely lead to inverters.
    const QString name = interfaceName.toLower();
    if (name == u"en0" || name.startsWith(u"wlan") || name.contains(u"wifi"))
        return 0;
    if (name.startsWith(u"en"))
        return 1;
    if (name.startsWith(u"eth"))
        return 2;
    for (const char16_t *prefix : {u"pdp", u"utun", u"awdl", u"llw", u"bridge"}) {
        if (name.startsWith(QStringView(prefix)))
            return 4;
    }
    return 3;
}

QCoro::Task<QList<ScanSubnet>> NetworkDiscoveryService::detectSubnets(InterfaceLister interfaceLister)
{
    const QList<NetworkInterfaceInfo> interfaces = co_await interfaceLister();

    QMap<QString, ScanSubnet> best;
    for (const NetworkInterfaceInfo &interface : interfaces) {
        for (const QString &address : interface.addresses) {
            const std::optional<QString> base = subnetFromAddress(address);
            if (!base)
                continue;
            const ScanSubnet candidate(*base, interfacePriority(interface.name));
            const auto kept = best.constFind(*base);
            if (kept == best.cend() || candidate.priority() < kept->priority())
                best.insert(*base, candidate);
        }
    }

    QList<ScanSubnet> subnets = best.values();
    std::stable_sort(subnets.begin(), subnets.end(), [](const ScanSubnet &a, const ScanSubnet &b) {
        return a.priority() != b.priority() ? a.priority() < b.priority() : a.base() < b.base();
    });
    co_return subnets;
}

QCoro::Task<bool> NetworkDiscoveryService::refreshSubnets()
{
    const QPointer<NetworkDiscoveryService> self(this);
    QList<ScanSubnet> detected;
    try {
        detected = co_await detectSubnets(m_interfaceLister);
    } catch (...) {
        co_return false;
    }
    if (!self)
        co_return false;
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

    const bool subnetGiven = subnet && !subnet->trimmed().isEmpty();
    const std::optional<QString> requested = normaliseSubnetBase(subnet);
    if (subnetGiven && !requested) {
        m_statusMessage = QStringLiteral("Enter a private IPv4 subnet, for example 192.168.1");
        m_progress = 0.0;
        notifyListeners();
        co_return;
    }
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
    const int generation = ++m_scanGeneration;
    notifyListeners();

    // A stop only bumps the generation; this scan notices it before its next subnet or batch.
    const int step = std::max(1, m_batchSize);
    const int total = int(targets.size()) * lastHost;
    int done = 0;
    int found = 0;
    for (const QString &base : targets) {
        if (m_scanGeneration != generation)
            break;
        m_currentSubnet = base;
        m_statusMessage = QStringLiteral("Scanning ") + base + QStringLiteral(".x");
        notifyListeners();

        for (int first = 1; first <= lastHost && m_scanGeneration == generation; first += step) {
            const int last = std::min(first + step - 1, lastHost);
            const QList<std::optional<AgentDevice>> results = co_await probeBatch(base, first, last);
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
    if (m_scanGeneration == generation)
        finishScan(found);
}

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
    const QDateTime startedAt = QDateTime::currentDateTime();

    bool open = false;
    try {
        open = co_await portProbe(host, inverterPort, timeout);
    } catch (...) {
        open = false;
    }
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
    markDisposed();
    stopScan();
}

// --- Production callbacks -------------------------------------------------------------------

QCoro::Task<bool> NetworkDiscoveryService::defaultPortProbe(QString host, int port, Milliseconds timeout)
{
    // connectSocket answers a refusal at once, so a subnet of refusing hosts costs no time-outs.
    QTcpSocket socket;
    const std::optional<QString> failure = co_await connectSocket(&socket, host, quint16(port), timeout);
    socket.abort();
    co_return !failure;
}

NetworkDiscoveryService::IdentityProbe NetworkDiscoveryService::defaultIdentityProbe(Milliseconds extraWait)
{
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
            if (address.isLoopback() || address.isLinkLocal())
                continue;
            interface.addresses.append(address.toString());
        }
        interfaces.append(interface);
    }
    co_return interfaces;
}

} // namespace kestrova
