/*
 * Runs whole subnet scans against a fake network and checks which hosts are probed, in what order,
 * and what a listener is told along the way. FakeLan supplies the port probe, identity probe and
 * interface lister that the service calls, logs those port and lister calls, and can hold port
 * probes at a gate so that a test can act in the middle of a batch. Recorder copies the service's
 * state at each changed signal. Tests declare the FakeLan before the service, because the probes
 * point back into it and it has to be destroyed last.
 */
#include "core/one_shot.h"
#include "services/network_discovery_service.h"

#include <QHash>
#include <QSet>
#include <QSignalSpy>
#include <QTest>
#include <memory>
#include <stdexcept>

using namespace kestrova;

namespace {

// Only the serial varies, so two identities compare equal exactly when their serials do.
AgentDeviceIdentity identityNamed(const QString &serial)
{
    return {QStringLiteral("GivEnergy Hybrid Gen 3"), serial, 0x2001, QStringLiteral("D0.005-A0.318")};
}

// A home network made of injected probes: no packet leaves the process. Hosts in `inverters`
// accept port 8899 and identify; hosts in `openOnly` accept but say nothing useful. With
// `holding` set, every port probe waits until `release` lets its batch go.
class FakeLan
{
public:
    QHash<QString, AgentDeviceIdentity> inverters;
    QSet<QString> openOnly;
    // Checked before the gate, so a host listed here fails at once even while others are held.
    QSet<QString> portProbeThrows;
    QSet<QString> identityProbeThrows;
    QList<NetworkInterfaceInfo> interfaces;
    bool listerThrows = false;
    // Read when a probe starts. Clearing it later does not free probes already waiting; those need
    // release.
    bool holding = false;

    // Logged on entry, so hosts whose probe throws or never answers are included.
    QStringList portCalls;
    QList<int> portCallBatches; // notifications seen when each port probe began
    int listerCalls = 0;
    // Grows in step with heldGates: the same index means the same probe in both. Entries are never
    // removed, so with batches of 15 the second batch starts at index 15.
    QStringList heldHosts;
    // The list holds a copy of the gate that the probe awaits. Resolving the copy wakes the probe,
    // so the copies have to share one state.
    QList<OneShot<bool>> heldGates;
    // Points at a Recorder's count when a test wants probes matched to notifications; while null,
    // probes log 0.
    const int *notifications = nullptr;

    // Lets every held probe finish before the probes' captured `this` goes away.
    ~FakeLan()
    {
        // Cleared first, so that a probe started while the old ones finish does not wait at a new
        // gate that nobody would open.
        holding = false;
        release();
        // A resolved gate resumes its probe through the event loop, so the loop has to run once
        // more while this object still exists.
        QCoreApplication::processEvents();
    }

    // The returned service holds lambdas that capture this, so the FakeLan has to outlive both the
    // service and its running probes. The probes ignore the port and timeout they are given: a
    // held probe stays pending until it is released, however short probeTimeout is.
    std::unique_ptr<NetworkDiscoveryService> makeService(int batchSize = 15)
    {
        AgentSettings settings;
        settings.scanBatchSize = batchSize;
        settings.probeTimeout = Milliseconds(5);
        return std::make_unique<NetworkDiscoveryService>(
            settings, [this](QString host, int, Milliseconds) { return probePort(host); },
            [this](QString host, int, Milliseconds) { return probeIdentity(host); },
            [this] { return listInterfaces(); });
    }

    // Lets the held probes with index from..to-1 (all by default) answer.
    void release(qsizetype from = 0, qsizetype to = -1)
    {
        // The end is exclusive, and by default it is the number of gates held now. Gates released
        // earlier are still in the list, so a default call resolves them again.
        if (to < 0)
            to = heldGates.size();
        for (qsizetype i = from; i < to; ++i)
            heldGates[i].resolve(true);
    }

private:
    // The host is taken by value so that the coroutine frame owns it. A reference could dangle
    // while the probe waits at its gate.
    QCoro::Task<bool> probePort(QString host)
    {
        portCalls.append(host);
        portCallBatches.append(notifications ? *notifications : 0);
        // Thrown inside a coroutine, so the error reaches whoever awaits the task and not the code
        // that starts the probe.
        if (portProbeThrows.contains(host))
            throw std::runtime_error("port probe failed");
        if (holding) {
            OneShot<bool> gate;
            heldHosts.append(host);
            heldGates.append(gate);
            co_await gate;
        }
        // Looked up after the gate opens, so a test can add or change a host while its probe is
        // held and still have the new entry count.
        co_return inverters.contains(host) || openOnly.contains(host);
    }
    QCoro::Task<std::optional<AgentDeviceIdentity>> probeIdentity(QString host)
    {
        // Comes before the lookup: a host in both sets accepts the port and then fails to
        // identify.
        if (identityProbeThrows.contains(host))
            throw std::runtime_error("identity probe failed");
        if (!inverters.contains(host))
            co_return std::nullopt;
        co_return inverters.value(host);
    }
    QCoro::Task<QList<NetworkInterfaceInfo>> listInterfaces()
    {
        // Counted before the throw, so failed listings count too.
        ++listerCalls;
        if (listerThrows)
            throw std::runtime_error("interfaces unavailable");
        co_return interfaces;
    }
};

// What a listener sees at each notification.
struct Seen {
    QString status;
    double progress;
    bool scanning;
    std::optional<QString> currentSubnet;
    qsizetype devices;
};

class Recorder
{
public:
    explicit Recorder(NetworkDiscoveryService *service)
    {
        // The context object ties the connection to this recorder: once it is destroyed, the
        // lambda with its captured this is no longer called. Everything lives on one thread, so
        // the slot runs inside the emit and copies the state of that very moment.
        QObject::connect(service, &NetworkDiscoveryService::changed, &m_context, [this, service] {
            seen.append({service->statusMessage(), service->progress(), service->isScanning(),
                         service->currentSubnet(), service->devices().size()});
            // Raised after the append, so count equals seen.size() whenever control is outside the
            // slot.
            ++count;
        });
    }
    QList<Seen> seen;
    int count = 0;

private:
    // Declared last and so destroyed first, which cuts the connection before seen and count go
    // away.
    QObject m_context;
};

std::optional<QString> some(const char *text)
{
    return QString::fromLatin1(text);
}

// Both ends are included: first 1 and last 254 give 254 hosts.
QStringList hostsOf(const QString &base, int first, int last)
{
    QStringList hosts;
    for (int n = first; n <= last; ++n)
        hosts.append(base + u'.' + QString::number(n));
    return hosts;
}

// Keeps the service's own order, so comparing the result also checks the sorting.
QStringList deviceHosts(const NetworkDiscoveryService &service)
{
    QStringList hosts;
    for (const AgentDevice &device : service.devices())
        hosts.append(device.host());
    return hosts;
}

} // namespace

class SubnetScanTest : public QObject
{
    Q_OBJECT

private slots:
    void batchesCoverEveryHostOnce_data()
    {
        QTest::addColumn<int>("batchSize");
        QTest::addColumn<QList<int>>("batchFirsts");
        QList<int> byFifteen;
        // Gives 1, 16, ... 241, which is 17 batches; the last one has only 14 hosts, 241 to 254.
        for (int first = 1; first <= 254; first += 15)
            byFifteen.append(first);
        QList<int> byOne;
        for (int first = 1; first <= 254; ++first)
            byOne.append(first);
        QTest::newRow("15: 1-15 ... 241-254") << 15 << byFifteen;
        QTest::newRow("100") << 100 << QList<int>{1, 101, 201};
        // A size of 0 taken literally would never advance, so it has to act as 1 and give 254
        // batches.
        QTest::newRow("0 counts as 1") << 0 << byOne;
    }
    void batchesCoverEveryHostOnce()
    {
        QFETCH(int, batchSize);
        QFETCH(QList<int>, batchFirsts);
        FakeLan lan;
        auto service = lan.makeService(batchSize);
        Recorder recorder(service.get());
        // Set before the scan, so each probe logs how many notifications had gone out when it
        // started.
        lan.notifications = &recorder.count;

        QCoro::waitFor(service->scan(QStringLiteral("10.0.0")));

        QCOMPARE(lan.portCalls, hostsOf("10.0.0", 1, 254));
        // Every batch starts after exactly one notification more than the one before it.
        const int batches = int(batchFirsts.size());
        for (int i = 0; i < lan.portCalls.size(); ++i) {
            const int host = i + 1;
            // Finds the batch a host belongs to: the last entry of batchFirsts not above it. With
            // 1, 16, 31 and host 16, upper_bound stops at 31, index 2, and taking off 1 gives
            // batch 1.
            const int batch = int(std::upper_bound(batchFirsts.cbegin(), batchFirsts.cend(), host) - batchFirsts.cbegin()) - 1;
            // Two notifications, start and subnet, come before batch 0. Batch 1 therefore begins
            // after 3, which shows that progress is announced before the next probes start.
            QCOMPARE(lan.portCallBatches[i], 2 + batch);
        }
        // Start, subnet, one per batch, completion.
        QCOMPARE(recorder.count, 3 + batches);
        for (int i = 0; i < batches; ++i) {
            // A batch ends one host before the next begins. With size 15 the first ends at 15 and
            // reports 15/254; the last ends at 254 and reports 1.
            const int last = i + 1 < batches ? batchFirsts[i + 1] - 1 : 254;
            // Indexes 0 and 1 hold the start and subnet notifications, so batch i is found at 2 +
            // i.
            const Seen &afterBatch = recorder.seen[2 + i];
            QCOMPARE(afterBatch.status, QStringLiteral("Scanning 10.0.0.x"));
            QCOMPARE(afterBatch.progress, last / 254.0);
        }
        QCOMPARE(recorder.seen.last().status, QStringLiteral("Scan complete: no devices found"));
        QCOMPARE(service->progress(), 1.0);
        QVERIFY(!service->isScanning());
        QVERIFY(!service->currentSubnet());
    }

    void aBatchProbesItsHostsAtOnce()
    {
        FakeLan lan;
        lan.holding = true;
        auto service = lan.makeService();
        QSignalSpy changed(service.get(), &NetworkDiscoveryService::changed);

        // The returned task is dropped on purpose: scan starts running at the call and goes on
        // without it. It returns when the first batch is waiting at its gates, so the checks below
        // need no event loop.
        service->scan(QStringLiteral("192.168.5"));
        QCOMPARE(lan.heldHosts, hostsOf("192.168.5", 1, 15));
        QCOMPARE(service->currentSubnet(), some("192.168.5"));
        QCOMPARE(service->statusMessage(), QStringLiteral("Scanning 192.168.5.x"));

        // One slow host holds the batch back; the next batch waits for it.
        lan.release(0, 14);
        // Waits longer than the 5 ms probe timeout. Still only 15 calls, so the service neither
        // gives up on the slow host nor moves on without it.
        QTest::qWait(20);
        QCOMPARE(lan.portCalls.size(), 15);
        lan.release(14, 15);
        // wait() sees only signals emitted after it starts. That works because release merely
        // schedules the probes, which resume once the loop runs.
        QVERIFY(changed.wait(1000));
        // The scan goes straight from the notification to the next batch without returning to the
        // loop, so those probes are already held here.
        QCOMPARE(lan.heldHosts.mid(15), hostsOf("192.168.5", 16, 30));
        QCOMPARE(service->progress(), 15 / 254.0);
    }

    void startAndCompletion_data()
    {
        QTest::addColumn<QStringList>("inverters");
        QTest::addColumn<QString>("status");
        QTest::newRow("none") << QStringList() << "Scan complete: no devices found";
        QTest::newRow("two") << QStringList{"192.168.1.9", "192.168.1.200"} << "Scan complete: 2 device(s) found";
    }
    void startAndCompletion()
    {
        QFETCH(QStringList, inverters);
        QFETCH(QString, status);
        FakeLan lan;
        for (const QString &host : inverters)
            lan.inverters.insert(host, identityNamed(host));
        auto service = lan.makeService();
        Recorder recorder(service.get());

        QCoro::waitFor(service->scan(QStringLiteral("192.168.1")));

        // A scan of a given subnet does no interface refresh, so the first notification is the
        // start itself: scanning is already true, but no subnet is chosen yet.
        const Seen &start = recorder.seen.first();
        QCOMPARE(start.status, QStringLiteral("Starting scan"));
        QVERIFY(start.scanning);
        QCOMPARE(start.progress, 0.0);
        QVERIFY(!start.currentSubnet);
        QCOMPARE(recorder.seen.at(1).status, QStringLiteral("Scanning 192.168.1.x"));
        QCOMPARE(recorder.seen.at(1).currentSubnet, some("192.168.1"));
        QCOMPARE(service->statusMessage(), status);
        QCOMPARE(service->devices().size(), inverters.size());
        QCOMPARE(service->lastScannedSubnets(), QStringList{"192.168.1"});
    }

    void devicesAreRecordedAndSortedByHostText()
    {
        FakeLan lan;
        for (const char *host : {"192.168.1.9", "192.168.1.10", "192.168.1.100", "192.168.1.2"})
            lan.inverters.insert(QString::fromLatin1(host), identityNamed(QStringLiteral("SA%1").arg(host)));
        auto service = lan.makeService();
        const QDateTime before = QDateTime::currentDateTime();

        QCoro::waitFor(service->scan(QStringLiteral("192.168.1")));

        // Text order, not numeric: ".10" and ".100" come before ".2". By number the list would be
        // 2, 9, 10, 100.
        QCOMPARE(deviceHosts(*service),
                 (QStringList{"192.168.1.10", "192.168.1.100", "192.168.1.2", "192.168.1.9"}));
        const AgentDevice &device = service->devices().first();
        QCOMPARE(device.id(), QStringLiteral("192.168.1.10:8899"));
        QCOMPARE(device.subnet(), QStringLiteral("192.168.1"));
        QCOMPARE(device.identity(), identityNamed(QStringLiteral("SA192.168.1.10")));
        // The time of finding is not known exactly, so it is bounded by clock readings from before
        // and after the scan.
        QVERIFY(device.lastSeen() >= before && device.lastSeen() <= QDateTime::currentDateTime());
        QCOMPARE(device.lastSeen().timeSpec(), Qt::LocalTime);
    }

    void failingAndForeignHostsGiveNoDevice()
    {
        FakeLan lan;
        lan.inverters.insert(QStringLiteral("10.1.1.7"), identityNamed(QStringLiteral("SA00000007")));
        lan.inverters.insert(QStringLiteral("10.1.1.5"), identityNamed(QStringLiteral("SA00000005")));
        // Hosts 4 to 7 all fall in the first batch: 4 fails on the port, 5 is an inverter whose
        // identity probe fails, 6 is open but does not identify, and 7 is good. One failing host
        // may cost neither its neighbours nor the later batches, hence the 254 calls below.
        lan.portProbeThrows.insert(QStringLiteral("10.1.1.4"));
        lan.identityProbeThrows.insert(QStringLiteral("10.1.1.5"));
        lan.openOnly.insert(QStringLiteral("10.1.1.6"));
        auto service = lan.makeService();

        QCoro::waitFor(service->scan(QStringLiteral("10.1.1")));

        QCOMPARE(deviceHosts(*service), QStringList{"10.1.1.7"});
        QCOMPARE(lan.portCalls.size(), 254);
        QCOMPARE(service->statusMessage(), QStringLiteral("Scan complete: 1 device(s) found"));
    }

    void twoTargetsShareTheProgress()
    {
        FakeLan lan;
        // Detection ranks en0 at 0 and eth0 at 2, which fixes the order in which the subnets are
        // scanned.
        lan.interfaces = {{"en0", {"192.168.1.20"}}, {"eth0", {"10.0.0.4"}}};
        auto service = lan.makeService();
        Recorder recorder(service.get());

        QCoro::waitFor(service->scan());

        QCOMPARE(lan.listerCalls, 1);
        QCOMPARE(service->lastScannedSubnets(), (QStringList{"192.168.1", "10.0.0"}));
        QCOMPARE(lan.portCalls, hostsOf("192.168.1", 1, 254) + hostsOf("10.0.0", 1, 254));
        // Refresh, start, then 1 + 17 for each subnet, then completion.
        QCOMPARE(recorder.count, 1 + 1 + 2 * 18 + 1);
        // Finds the first notification for the second subnet, sent before any of its batches. By
        // then 254 of 508 hosts are done, so progress carries on from 0.5 and does not restart.
        const auto second = std::find_if(recorder.seen.cbegin(), recorder.seen.cend(),
                                         [](const Seen &seen) { return seen.status == u"Scanning 10.0.0.x"; });
        QVERIFY(second != recorder.seen.cend());
        QCOMPARE(second->progress, 0.5);
        QCOMPARE(service->progress(), 1.0);
    }

    void aGivenSubnetIsScannedAlone()
    {
        FakeLan lan;
        lan.interfaces = {{"en0", {"10.0.0.4"}}, {"eth0", {"172.16.0.9"}}};
        auto service = lan.makeService();
        QCoro::waitFor(service->refreshSubnets());

        QCoro::waitFor(service->scan(QStringLiteral(" 192.168.1.77 ")));

        // The one listing is the refresh above. A scan with its own subnet neither lists
        // interfaces nor adds the detected 10.0.0 and 172.16.0 to its targets.
        QCOMPARE(lan.listerCalls, 1);
        QCOMPARE(service->lastScannedSubnets(), QStringList{"192.168.1"});
        QCOMPARE(lan.portCalls, hostsOf("192.168.1", 1, 254));
    }

    // Leading zeros are decimal: read as octal, "192.168.010" would be 192.168.8.
    void aTypedSubnetIsScannedInDecimal_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("base");
        QTest::newRow("base with a leading zero") << "192.168.010" << "192.168.10";
        QTest::newRow("host with leading zeros") << "010.000.007.042" << "10.0.7";
        // 09 is not a valid octal number, yet it has to be accepted as 9.
        QTest::newRow("zeros that octal would refuse") << "172.016.09" << "172.16.9";
    }
    void aTypedSubnetIsScannedInDecimal()
    {
        QFETCH(QString, typed);
        QFETCH(QString, base);
        FakeLan lan;
        lan.inverters.insert(base + QStringLiteral(".5"), identityNamed(QStringLiteral("SA2114G047")));
        auto service = lan.makeService();

        QCoro::waitFor(service->scan(typed));

        QCOMPARE(service->lastScannedSubnets(), QStringList{base});
        QCOMPARE(lan.portCalls, hostsOf(base, 1, 254));
        QCOMPARE(service->devices().size(), 1);
        QCOMPARE(service->devices().first().id(), base + QStringLiteral(".5:8899"));
        QCOMPARE(service->devices().first().subnet(), base);
    }

    void aBlankSubnetScansTheDetectedOnes()
    {
        FakeLan lan;
        lan.interfaces = {{"en0", {"10.0.0.4"}}};
        auto service = lan.makeService();

        // A text of blanks counts as no subnet given, not as an invalid one, so the interfaces are
        // listed.
        QCoro::waitFor(service->scan(QStringLiteral("   ")));

        QCOMPARE(lan.listerCalls, 1);
        QCOMPARE(service->lastScannedSubnets(), QStringList{"10.0.0"});
    }

    void withoutDetectedSubnetsTheFallbackIsScanned()
    {
        FakeLan lan;
        // Listing succeeds here but yields no usable IPv4 address. That differs from a listing
        // that fails, after which nothing is scanned.
        lan.interfaces = {{"lo", {"127.0.0.1", "::1"}}, {"en0", {"fe80::1"}}};
        auto service = lan.makeService();

        QCoro::waitFor(service->scan());

        QCOMPARE(lan.listerCalls, 1);
        // The fallback serves as a scan target only; it is not entered in the list of detected
        // subnets.
        QVERIFY(service->subnets().isEmpty());
        QCOMPARE(service->lastScannedSubnets(), QStringList{"192.168.1"});
        QCOMPARE(lan.portCalls, hostsOf("192.168.1", 1, 254));
    }

    void aFailingRefreshStartsNoScan()
    {
        FakeLan lan;
        lan.listerThrows = true;
        auto service = lan.makeService();
        Recorder recorder(service.get());

        QCoro::waitFor(service->scan());

        // A failed listing leaves no trace for a listener: no notification, the status still
        // "Ready", and no use of the fallback subnet.
        QCOMPARE(recorder.count, 0);
        QCOMPARE(service->statusMessage(), QStringLiteral("Ready"));
        QVERIFY(!service->isScanning());
        QVERIFY(service->lastScannedSubnets().isEmpty());
        QVERIFY(lan.portCalls.isEmpty());
    }

    void anInvalidSubnetIsRefused_data()
    {
        QTest::addColumn<QString>("subnet");
        for (const char *subnet : {"8.8.8", "192.168", "192.168.1.0", "192.168.1.1.1", "home"})
            QTest::newRow(subnet) << QString::fromLatin1(subnet);
    }
    void anInvalidSubnetIsRefused()
    {
        QFETCH(QString, subnet);
        FakeLan lan;
        auto service = lan.makeService();
        // A completed scan first, so that there is progress to reset and a last scanned subnet to
        // preserve. Without it the checks for 0.0 and "10.0.0" would prove little.
        QCoro::waitFor(service->scan(QStringLiteral("10.0.0")));
        const int callsBefore = int(lan.portCalls.size());
        Recorder recorder(service.get());

        QCoro::waitFor(service->scan(subnet));

        // One notification carries the refusal. Progress drops from 1.0 to 0.0, while the record
        // of the last real scan is kept.
        QCOMPARE(recorder.count, 1);
        QCOMPARE(service->statusMessage(), QStringLiteral("Enter a private IPv4 subnet, for example 192.168.1"));
        QCOMPARE(service->progress(), 0.0);
        QVERIFY(!service->isScanning());
        QCOMPARE(lan.portCalls.size(), callsBefore);
        QCOMPARE(lan.listerCalls, 0);
        QCOMPARE(service->lastScannedSubnets(), QStringList{"10.0.0"});
    }

    void aScanWhileScanningChangesNothing()
    {
        FakeLan lan;
        lan.holding = true;
        auto service = lan.makeService();
        service->scan(QStringLiteral("10.0.0"));
        // Attached after the scan has started, so its own first notifications are not counted.
        Recorder recorder(service.get());

        service->scan(QStringLiteral("10.0.1"));
        // Without a subnet, scan could need the interfaces; the running scan has to be noticed
        // before that, so listerCalls stays 0.
        service->scan();

        QCOMPARE(recorder.count, 0);
        QCOMPARE(lan.portCalls.size(), 15);
        QCOMPARE(lan.listerCalls, 0);
        QCOMPARE(service->lastScannedSubnets(), QStringList{"10.0.0"});    }

    void stopTakesEffectAfterTheBatchInFlight()
    {
        FakeLan lan;
        lan.holding = true;
        lan.inverters.insert(QStringLiteral("10.0.0.3"), identityNamed(QStringLiteral("SA00000003")));
        // Two targets make 508 hosts in total, and the second shows that stopping also cancels the
        // subnet still to come.
        lan.interfaces = {{"en0", {"10.0.0.4"}}, {"eth0", {"10.0.1.4"}}};
        auto service = lan.makeService();
        QCoro::waitFor(service->refreshSubnets());
        // Returns with hosts 1 to 15 of 10.0.0 held, so the stop below lands in the middle of a
        // batch.
        service->scan();
        Recorder recorder(service.get());

        service->stopScan();
        QVERIFY(!service->isScanning());
        QCOMPARE(service->statusMessage(), QStringLiteral("Scan stopped"));
        QVERIFY(!service->currentSubnet());
        QCOMPARE(recorder.count, 1);

        // The batch in flight still lands, with its devices and progress.
        QSignalSpy changed(service.get(), &NetworkDiscoveryService::changed);
        lan.release();
        QVERIFY(changed.wait(1000));
        QCOMPARE(deviceHosts(*service), QStringList{"10.0.0.3"});
        // The total is still that of the stopped scan: 15 of 508 hosts.
        QCOMPARE(service->progress(), 15 / 508.0);

        // Gives a wrongly continued scan time to start another batch. The two notifications are
        // the stop and the landed batch; no completion message replaces "Scan stopped".
        QTest::qWait(20);
        QCOMPARE(lan.portCalls.size(), 15);
        QCOMPARE(recorder.count, 2);
        QCOMPARE(service->statusMessage(), QStringLiteral("Scan stopped"));
        QVERIFY(!service->isScanning());
    }

    void aStoppedScansLastBatchMergesIntoTheNextScan()
    {
        FakeLan lan;
        lan.holding = true;
        auto service = lan.makeService();
        service->scan(QStringLiteral("10.0.0"));
        service->stopScan();
        service->scan(QStringLiteral("10.0.0"));
        // Both scans now hold a batch for hosts 1 to 15. Gates 0 to 14 belong to the stopped scan
        // and 15 to 29 to the new one, which is why the ranges released below are in reverse order
        // of age.
        QCOMPARE(lan.heldGates.size(), 30);
        QSignalSpy changed(service.get(), &NetworkDiscoveryService::changed);

        // The new scan finds 10.0.0.5 first...
        lan.inverters.insert(QStringLiteral("10.0.0.5"), identityNamed(QStringLiteral("NEW0000005")));
        lan.release(15, 30);
        QVERIFY(changed.wait(1000));
        QCOMPARE(deviceHosts(*service), QStringList{"10.0.0.5"});

        // ...then the stopped scan's batch answers for the same host: one entry, replaced.
        const AgentDeviceIdentity late = identityNamed(QStringLiteral("OLD0000005"));
        lan.inverters.insert(QStringLiteral("10.0.0.5"), late);
        lan.release(0, 15);
        QVERIFY(changed.wait(1000));
        QCOMPARE(deviceHosts(*service), QStringList{"10.0.0.5"});
        // The later answer wins, even though it comes from the older scan.
        QCOMPARE(service->devices().first().identity(), late);
        // The new scan is waiting in its second batch. The stopped scan's end must not mark it as
        // finished.
        QVERIFY(service->isScanning());
    }

    void clearDevicesEmptiesTheListWhenIdle()
    {
        FakeLan lan;
        lan.inverters.insert(QStringLiteral("10.0.0.3"), identityNamed(QStringLiteral("SA00000003")));
        auto service = lan.makeService();
        QCoro::waitFor(service->scan(QStringLiteral("10.0.0")));
        QCOMPARE(service->devices().size(), 1);
        Recorder recorder(service.get());

        service->clearDevices();

        QVERIFY(service->devices().isEmpty());
        QCOMPARE(service->progress(), 0.0);
        QCOMPARE(service->statusMessage(), QStringLiteral("Device list cleared"));
        QCOMPARE(recorder.count, 1);
        // Clearing empties the results but keeps the record of what was scanned.
        QCOMPARE(service->lastScannedSubnets(), QStringList{"10.0.0"});
    }

    void clearDevicesIsIgnoredWhileScanning()
    {
        FakeLan lan;
        lan.holding = true;
        lan.inverters.insert(QStringLiteral("10.0.0.3"), identityNamed(QStringLiteral("SA00000003")));
        auto service = lan.makeService();
        service->scan(QStringLiteral("10.0.0"));
        QSignalSpy changed(service.get(), &NetworkDiscoveryService::changed);
        lan.release();
        // The first batch has landed with its device and the second is held. The list therefore
        // has something to lose while the scan is still running.
        QVERIFY(changed.wait(1000));
        QCOMPARE(service->devices().size(), 1);
        Recorder recorder(service.get());

        service->clearDevices();

        QCOMPARE(service->devices().size(), 1);
        // The call is ignored without a message: no notification, and the status still names the
        // subnet being scanned.
        QCOMPARE(recorder.count, 0);
        QCOMPARE(service->statusMessage(), QStringLiteral("Scanning 10.0.0.x"));    }

    void disposeSilencesTheServiceAndStopsTheScan()
    {
        FakeLan lan;
        lan.holding = true;
        auto service = lan.makeService();
        service->scan(QStringLiteral("10.0.0"));
        Recorder recorder(service.get());

        service->dispose();
        // Disposal ends the scan at once, yet the recorder hears nothing, neither now nor when the
        // held batch answers below.
        QVERIFY(!service->isScanning());
        lan.release();
        QTest::qWait(20);

        QCOMPARE(recorder.count, 0);
        // Still the first batch only: the released probes do not lead on to another one.
        QCOMPARE(lan.portCalls.size(), 15);
        QVERIFY(service->isDisposed());
    }

    void aServiceDeletedMidScanLeavesItsProbesHarmless()
    {
        FakeLan lan;
        lan.holding = true;
        lan.inverters.insert(QStringLiteral("10.0.0.3"), identityNamed(QStringLiteral("SA00000003")));
        auto service = lan.makeService();
        service->scan(QStringLiteral("10.0.0"));

        // Destroys the service while 15 probes wait. They hold a pointer to the FakeLan and not to
        // the service, so they can still finish.
        service.reset();
        lan.release();
        QTest::qWait(20);

        // The scan wakes up with its service gone and has to end there, without starting hosts 16
        // to 30.
        QCOMPARE(lan.portCalls.size(), 15);
    }
};

QTEST_GUILESS_MAIN(SubnetScanTest)
#include "subnet_scan_test.moc"
