#pragma once

#include "core/agent_settings.h"
#include "core/change_notifier.h"
#include "models/agent_device.h"

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace kestrova {

// A /24 private network seen on one of the computer's interfaces: hosts base.1 to base.254.
class ScanSubnet
{
public:
    ScanSubnet(QString base, int priority) : m_base(std::move(base)), m_priority(priority) {}

    // The first three dotted parts of an address, such as "192.168.1".
    const QString &base() const { return m_base; }
    // The rank of the best interface it was seen on; 0 is best, 4 worst.
    int priority() const { return m_priority; }

    bool operator==(const ScanSubnet &) const = default;

private:
    QString m_base;
    int m_priority;
};

// One network interface as the platform lists it: its name and the numeric text of each address.
struct NetworkInterfaceInfo {
    QString name;
    QStringList addresses;
};

// Finds GivEnergy inverters on the computer's private /24 networks: detects the subnets from the
// network interfaces, probes TCP port 8899 of every host of them in batches, asks each host that
// accepts who it is, and keeps the identified devices sorted by host. Every visible change is
// published by `changed()`.
class NetworkDiscoveryService : public ChangeNotifier
{
    Q_OBJECT
    Q_PROPERTY(bool scanning READ isScanning NOTIFY changed)
    Q_PROPERTY(double progress READ progress NOTIFY changed)
    Q_PROPERTY(QString statusMessage READ statusMessage NOTIFY changed)

public:
    // Does host:port accept a TCP connection within the time-out?
    using PortProbe = std::function<QCoro::Task<bool>(QString host, int port, Milliseconds timeout)>;
    // Who answers at host:port, or none.
    using IdentityProbe =
        std::function<QCoro::Task<std::optional<AgentDeviceIdentity>>(QString host, int port, Milliseconds timeout)>;
    // The computer's network interfaces. Throws when the platform cannot list them.
    using InterfaceLister = std::function<QCoro::Task<QList<NetworkInterfaceInfo>>()>;

    static constexpr int inverterPort = AgentDevice::inverterPort;
    // What a scan of the detected subnets covers when none was detected.
    static inline const QString fallbackSubnet = QStringLiteral("192.168.1");

    // Batch size and probe time-out come from `settings`. An empty callback stands for the
    // production one: `defaultPortProbe`, the GivEnergy identity probe, `defaultInterfaceLister`.
    explicit NetworkDiscoveryService(const AgentSettings &settings = AgentSettings(), PortProbe portProbe = {},
                                     IdentityProbe identityProbe = {}, InterfaceLister interfaceLister = {},
                                     QObject *parent = nullptr);

    // The subnets of the listed interfaces (SubnetRules decides which addresses count), best
    // priority first, then by base text. Ends with the lister's failure when it fails.
    static QCoro::Task<QList<ScanSubnet>> detectSubnets(InterfaceLister interfaceLister);

    // Replaces `subnets` with a new detection and notifies. When the interface lister fails,
    // `subnets` and the listeners are left alone and the answer is false.
    QCoro::Task<bool> refreshSubnets();

    // Scans `subnet` (a base or a host address; blank or none: the detected subnets) for
    // inverters. Ignored while a scan runs.
    QCoro::Task<> scan(std::optional<QString> subnet = std::nullopt);
    // Ends the running scan once its batch in flight is done.
    void stopScan();
    // Empties the device list; ignored while a scan runs.
    void clearDevices();
    // Silences every listener and stops the scan; the window is going.
    void dispose();

    const AgentDeviceList &devices() const { return m_devices; }
    const QList<ScanSubnet> &subnets() const { return m_subnets; }
    bool isScanning() const { return m_scanning; }
    double progress() const { return m_progress; }
    const std::optional<QString> &currentSubnet() const { return m_currentSubnet; }
    const QStringList &lastScannedSubnets() const { return m_lastScannedSubnets; }
    const QString &statusMessage() const { return m_statusMessage; }
    int batchSize() const { return m_batchSize; }
    Milliseconds probeTimeout() const { return m_probeTimeout; }

    // The production callbacks.
    static QCoro::Task<bool> defaultPortProbe(QString host, int port, Milliseconds timeout);
    static IdentityProbe defaultIdentityProbe(Milliseconds extraWait = AgentSettings().identityExtraWait);
    static QCoro::Task<QList<NetworkInterfaceInfo>> defaultInterfaceLister();

private:
    QStringList scanTargets(const std::optional<QString> &requested) const;
    QCoro::Task<QList<std::optional<AgentDevice>>> probeBatch(QString base, int first, int last);
    QCoro::Task<std::optional<AgentDevice>> probeHost(QString host, QString subnet);
    void mergeDevice(const AgentDevice &device);
    void finishScan(int found);

    PortProbe m_portProbe;
    IdentityProbe m_identityProbe;
    InterfaceLister m_interfaceLister;
    int m_batchSize;
    Milliseconds m_probeTimeout;

    AgentDeviceList m_devices;
    QList<ScanSubnet> m_subnets;
    bool m_scanning = false;
    double m_progress = 0.0;
    std::optional<QString> m_currentSubnet;
    QStringList m_lastScannedSubnets;
    QString m_statusMessage = QStringLiteral("Ready");
    int m_scanGeneration = 0;
};

} // namespace kestrova
