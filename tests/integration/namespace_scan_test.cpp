/*
 * Runs one complete scan over a subnet holding two simulated inverters and checks what the service
 * reports afterwards. The simulators must listen before the scan starts, and the subnet list is
 * refreshed first so that its single entry can be checked. The scan then runs in the background
 * while the test waits on the service's change signal. At the end the found devices are compared
 * with the identities given to the simulators, and the simulators' connection counts show how
 * often each was contacted.
 */
#include "condition_wait.h"
#include "event_loop_checker.h"
#include "inverter_simulator.h"
#include "run_inside_home_network.h"
#include "services/network_discovery_service.h"

#include <QTest>

using namespace kestrova;
using namespace std::chrono_literals;

// A whole scan with the production interface lister, port probe and identity probe, inside a
// private network namespace.
class NamespaceScanTest : public QObject
{
    Q_OBJECT

private slots:
    void scanFindsTheSimulatedInverters()
    {
        KESTROVA_RUN_INSIDE_HOME_NETWORK(120000);

        InverterSimulator hybrid;
        // The last two numbers come back in the firmware text, padded to three digits: 5 and 449
        // are expected below as D0.005-A0.449.
        hybrid.setIdentity(0x2001, QStringLiteral("SA2239G123"), 5, 449);
        QVERIFY(hybrid.listen(QHostAddress(QStringLiteral("192.168.77.20")), 8899));
        InverterSimulator gen4;
        gen4.setIdentity(0x8301, QStringLiteral("CE2301H456"), 612, 318);
        QVERIFY(gen4.listen(QHostAddress(QStringLiteral("192.168.77.21")), 8899));

        // Silent hosts cost one probe time-out per batch: keep it short.
        AgentSettings settings;
        settings.probeTimeout = 200ms;
        settings.identityExtraWait = 500ms;
        NetworkDiscoveryService service(settings);

        QVERIFY(QCoro::waitFor(service.refreshSubnets()));
        QCOMPARE(service.subnets(), QList<ScanSubnet>{ScanSubnet(QStringLiteral("192.168.77"), 0)});

        // Created before the scan starts, so its ticks and longest gap cover the scan from its
        // first step.
        const EventLoopChecker loop;
        service.scan();
        QVERIFY(service.isScanning());
        ConditionWait scanned;
        scanned.wakeOn(&service, &NetworkDiscoveryService::changed);
        // The scan is still running when scan() returns; each change signal rechecks the
        // condition, for at most 60 seconds.
        QVERIFY(scanned.until([&] { return !service.isScanning(); }, 60000));
        // Seventeen batches of time-outs take seconds; probes that blocked the loop would leave few ticks.
        QVERIFY2(loop.ticks() >= 20, qPrintable(QStringLiteral("%1 ticks, longest gap %2 ms")
                                                     .arg(loop.ticks()).arg(loop.longestGapMs())));

        QCOMPARE(service.statusMessage(), QStringLiteral("Scan complete: 2 device(s) found"));
        QCOMPARE(service.progress(), 1.0);
        QCOMPARE(service.lastScannedSubnets(), QStringList{"192.168.77"});
        const AgentDeviceList &devices = service.devices();
        // A failed comparison leaves the test here, so the indexing below cannot run past a
        // shorter list.
        QCOMPARE(devices.size(), 2);
        QCOMPARE(devices[0].id(), QStringLiteral("192.168.77.20:8899"));
        QCOMPARE(devices[0].subnet(), QStringLiteral("192.168.77"));
        QCOMPARE(devices[0].identity(), (AgentDeviceIdentity{QStringLiteral("GivEnergy Hybrid Gen 1"),
                                                              QStringLiteral("SA2239G123"), 0x2001,
                                                              QStringLiteral("D0.005-A0.449")}));
        QCOMPARE(devices[1].id(), QStringLiteral("192.168.77.21:8899"));
        QCOMPARE(devices[1].identity(), (AgentDeviceIdentity{QStringLiteral("GivEnergy Hybrid Gen 4"),
                                                              QStringLiteral("CE2301H456"), 0x8301,
                                                              QStringLiteral("D0.612-A0.318")}));
        // One port probe and one identity read each, both closed again.
        QCOMPARE(hybrid.connectionCount(), 2);
        QCOMPARE(gen4.connectionCount(), 2);
        // Retried because the simulators learn of a closed connection only through the event loop.
        QTRY_COMPARE(hybrid.openConnectionCount() + gen4.openConnectionCount(), 0);
    }
};

QTEST_GUILESS_MAIN(NamespaceScanTest)
#include "namespace_scan_test.moc"
