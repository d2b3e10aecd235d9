/*
 * Checks the address and subnet rules and the detection of local subnets, using interface lists
 * written as text in place of the machine's own. A slot ending in _data supplies rows to the slot
 * of the same name, which compares one function's result with the expected value. Further down,
 * the rules run through NetworkDiscoveryService: an injected lister is awaited, its addresses
 * become ScanSubnet entries, and subnetsText turns those into one string that shows bases,
 * priorities and order together. The last two tests call refreshSubnets repeatedly, so they also
 * check what the service keeps and when it emits changed.
 */
#include "services/network_discovery_service.h"
#include "services/subnet_rules.h"

#include <QSignalSpy>
#include <QTest>
#include <stdexcept>

using namespace kestrova;

namespace {

// "en0=192.168.1.20,fe80::1|bridge100=192.168.1.1": interfaces in enumeration order.
QList<NetworkInterfaceInfo> interfacesFrom(const QString &text)
{
    QList<NetworkInterfaceInfo> interfaces;
    // Skipping empty parts makes an empty text give an empty list; a plain split would give one
    // interface without a name.
    for (const QString &entry : text.split(u'|', Qt::SkipEmptyParts)) {
        const QString name = entry.section(u'=', 0, 0);
        // Takes everything after the first '='. IPv6 addresses hold colons but no '=' or ',', so
        // they come through whole.
        interfaces.append({name, entry.section(u'=', 1).split(u',', Qt::SkipEmptyParts)});
    }
    return interfaces;
}

// "192.168.1:0,10.0.0:1": subnets in display order.
QString subnetsText(const QList<ScanSubnet> &subnets)
{
    QStringList parts;
    for (const ScanSubnet &subnet : subnets)
        parts.append(subnet.base() + u':' + QString::number(subnet.priority()));
    // An empty list gives an empty text, which is what the rows with nothing to detect expect.
    return parts.join(u',');
}

NetworkDiscoveryService::InterfaceLister listerOf(QList<NetworkInterfaceInfo> interfaces)
{
    // The list is captured by value, so the lister keeps its own copy. Captures live in the lambda
    // object and not in the coroutine frame; that is enough here because the body has no co_await
    // and finishes during the call.
    return [interfaces]() -> QCoro::Task<QList<NetworkInterfaceInfo>> { co_return interfaces; };
}

NetworkDiscoveryService::InterfaceLister failingLister()
{
    return []() -> QCoro::Task<QList<NetworkInterfaceInfo>> {
        throw std::runtime_error("interfaces unavailable");
        // Never reached, but a co_return makes this lambda a coroutine: the exception is then
        // stored in the task and rethrown where the task is awaited, not thrown out of the call
        // itself.
        co_return {};
    };
}

} // namespace

class SubnetRulesTest : public QObject
{
    Q_OBJECT

private slots:
    void usableLanAddress_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("usable");
        for (const char *usable : {"192.168.1.10", "10.0.0.7", "172.16.5.4", "172.31.255.254", "192.168.001.5",
                                   "10.0.0.0010", "172.016.0.1"})
            QTest::newRow(usable) << QString::fromLatin1(usable) << true;
        // Some rows sit just outside a limit, as 172.15 and 172.32 do around 16 to 31. Others use
        // spellings that a plain QString::toInt would let through, such as "+1" or a blank at
        // either end, or a number too large for 32 bits.
        for (const char *unusable :
             {"172.15.0.1", "172.32.0.1", "100.64.0.1", "8.8.8.8", "127.0.0.1", "169.254.3.4", "192.0.0.8",
              "10.0.0.0", "10.0.0.255", "256.1.1.1", "192.168.1", "192.168.1.1.1", "0.1.2.3", "224.0.0.1",
              "10.0.0.-1", "10.0.0.+1", "0x0a.0.0.1", "172.015.0.1", " 10.0.0.1", "10.0.0.1 ", "10.0..1", "10.0.0.x", "10.0.0.99999999999",
              "fe80::1", "::ffff:192.168.1.5", ""})
            QTest::newRow(unusable) << QString::fromLatin1(unusable) << false;
    }
    void usableLanAddress()
    {
        QFETCH(QString, address);
        QFETCH(bool, usable);
        QCOMPARE(SubnetRules::isUsableLanAddress(address), usable);
    }

    void subnetFromAddress_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<std::optional<QString>>("base");
        QTest::newRow("host") << "192.168.1.50" << std::optional<QString>("192.168.1");
        QTest::newRow("leading zeros read as decimal") << "10.00.7.3" << std::optional<QString>("10.0.7");
        QTest::newRow("not octal") << "192.168.010.5" << std::optional<QString>("192.168.10");
        QTest::newRow("public") << "8.8.8.8" << std::optional<QString>();
        // The base 10.1.2 is private, but the address is judged as a host first, and a last part
        // of 255 is refused.
        QTest::newRow("broadcast") << "10.1.2.255" << std::optional<QString>();
        QTest::newRow("three parts") << "10.1.2" << std::optional<QString>();
    }
    void subnetFromAddress()
    {
        QFETCH(QString, address);
        QFETCH(std::optional<QString>, base);
        QCOMPARE(SubnetRules::subnetFromAddress(address), base);
    }

    void normaliseSubnetBase_data()
    {
        QTest::addColumn<std::optional<QString>>("text");
        QTest::addColumn<std::optional<QString>>("base");
        // Wraps even an empty text in a filled optional, so the "empty" row differs from the
        // "none" row, which passes no text at all. Both have to give no base.
        const auto some = [](const char *text) { return std::optional<QString>(QString::fromLatin1(text)); };
        QTest::newRow("blanks around a base") << some("  10.0.0 \t") << some("10.0.0");
        QTest::newRow("host address") << some("192.168.1.50") << some("192.168.1");
        // Written back in decimal: a socket reads "010" as octal 8.
        QTest::newRow("leading zero read as decimal") << some("192.168.010") << some("192.168.10");
        QTest::newRow("leading zeros everywhere") << some("010.000.09") << some("10.0.9");
        QTest::newRow("host with leading zeros") << some("192.168.001.050") << some("192.168.1");
        QTest::newRow("hex is no address") << some("0xc0.168.1") << std::optional<QString>();
        QTest::newRow("172.16") << some("172.16.0") << some("172.16.0");
        // Four parts are judged as a host address, three as a base. So "192.168.1" would pass,
        // while this text fails on its last part, 0.
        QTest::newRow("network address") << some("192.168.1.0") << std::optional<QString>();
        QTest::newRow("broadcast address") << some("192.168.1.255") << std::optional<QString>();
        QTest::newRow("two parts") << some("192.168") << std::optional<QString>();
        QTest::newRow("five parts") << some("192.168.1.1.1") << std::optional<QString>();
        QTest::newRow("public base") << some("8.8.8") << std::optional<QString>();
        QTest::newRow("empty") << some("") << std::optional<QString>();
        QTest::newRow("blank") << some("   ") << std::optional<QString>();
        QTest::newRow("none") << std::optional<QString>() << std::optional<QString>();
    }
    void normaliseSubnetBase()
    {
        QFETCH(std::optional<QString>, text);
        QFETCH(std::optional<QString>, base);
        QCOMPARE(SubnetRules::normaliseSubnetBase(text), base);
    }

    void interfacePriority_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("priority");
        // A lower number ranks higher. Case is ignored, and "wifi" counts anywhere in the name, so
        // "myWiFi2" ranks with en0.
        QTest::newRow("en0") << "en0" << 0;
        QTest::newRow("EN0") << "EN0" << 0;
        QTest::newRow("wlan0") << "wlan0" << 0;
        QTest::newRow("contains wifi") << "myWiFi2" << 0;
        QTest::newRow("en1") << "en1" << 1;
        // Only en0 itself gets 0; other names starting with "en" get 1.
        QTest::newRow("ens33 before eth") << "ens33" << 1;
        QTest::newRow("eth0") << "eth0" << 2;
        QTest::newRow("pdp_ip0") << "pdp_ip0" << 4;
        QTest::newRow("utun3") << "utun3" << 4;
        QTest::newRow("awdl0") << "awdl0" << 4;
        QTest::newRow("llw0") << "llw0" << 4;
        QTest::newRow("bridge100") << "bridge100" << 4;
        // Names that match no rule get 3, which still ranks them ahead of the tunnel and bridge
        // names with 4.
        QTest::newRow("lo0") << "lo0" << 3;
        QTest::newRow("vboxnet0") << "vboxnet0" << 3;
        QTest::newRow("empty") << "" << 3;
    }
    void interfacePriority()
    {
        QFETCH(QString, name);
        QFETCH(int, priority);
        QCOMPARE(SubnetRules::interfacePriority(name), priority);
    }

    void detectSubnets_data()
    {
        QTest::addColumn<QString>("interfaces");
        QTest::addColumn<QString>("subnets");
        // Both interfaces give the base 192.168.1, with priorities 0 and 4. One entry remains and
        // keeps the lower number, whichever interface is listed first.
        QTest::newRow("best interface wins") << "en0=192.168.1.20|bridge100=192.168.1.1" << "192.168.1:0";
        QTest::newRow("whatever the order") << "bridge100=192.168.1.1|en0=192.168.1.20" << "192.168.1:0";
        QTest::newRow("by priority") << "utun3=10.8.0.2|en7=10.0.0.4|en0=192.168.1.20"
                                     << "192.168.1:0,10.0.0:1,10.8.0:4";
        // Equal priorities are ordered as text, so 192.168.10 comes before 192.168.2 because '1'
        // sorts before '2'.
        QTest::newRow("equal priority by text") << "eth0=192.168.2.5|eth1=192.168.10.5"
                                                << "192.168.10:2,192.168.2:2";
        // Two of the addresses share 10.0.0 and give one entry; the IPv6 address between them is
        // passed over without ending the search.
        QTest::newRow("every address of an interface")
            << "en1=10.0.0.4,fe80::1,10.0.0.9,192.168.3.7" << "10.0.0:1,192.168.3:1";
        QTest::newRow("only loopback and IPv6") << "lo=127.0.0.1,::1|en0=fe80::1,2001:db8::5" << "";
        QTest::newRow("no interfaces") << "" << "";
    }
    void detectSubnets()
    {
        QFETCH(QString, interfaces);
        QFETCH(QString, subnets);
        // The temporary lister lives until the end of this full expression, so it outlasts the
        // task that waitFor runs.
        const QList<ScanSubnet> detected =
            QCoro::waitFor(NetworkDiscoveryService::detectSubnets(listerOf(interfacesFrom(interfaces))));
        QCOMPARE(subnetsText(detected), subnets);
    }

    void refreshReplacesTheWholeList()
    {
        QList<NetworkInterfaceInfo> interfaces = interfacesFrom("en0=192.168.1.20|eth0=10.0.0.4");
        // Captures the list by reference, so assigning to it below changes what the next refresh
        // sees. The list is declared before the service and therefore outlives it.
        NetworkDiscoveryService service(AgentSettings(), {}, {}, [&interfaces]() -> QCoro::Task<QList<NetworkInterfaceInfo>> {
            co_return interfaces;
        });
        QSignalSpy changed(&service, &NetworkDiscoveryService::changed);
        QVERIFY(service.subnets().isEmpty());

        QVERIFY(QCoro::waitFor(service.refreshSubnets()));
        QCOMPARE(subnetsText(service.subnets()), "192.168.1:0,10.0.0:2");
        QCOMPARE(changed.count(), 1);

        interfaces = interfacesFrom("wlan0=172.16.4.2");
        QVERIFY(QCoro::waitFor(service.refreshSubnets()));
        // Neither 192.168.1 nor 10.0.0 is left: a refresh replaces the earlier result and does not
        // merge with it.
        QCOMPARE(subnetsText(service.subnets()), "172.16.4:0");
        QCOMPARE(changed.count(), 2);
    }

    void failingListerKeepsTheListAndIsSilent()
    {
        bool fail = false;
        NetworkDiscoveryService service(AgentSettings(), {}, {}, [&fail]() -> QCoro::Task<QList<NetworkInterfaceInfo>> {
            if (fail)
                throw std::runtime_error("interfaces unavailable");
            co_return interfacesFrom("en0=192.168.1.20");
        });
        QVERIFY(QCoro::waitFor(service.refreshSubnets()));
        // Created after the successful refresh, so the spy counts only what the failing one emits.
        QSignalSpy changed(&service, &NetworkDiscoveryService::changed);

        fail = true;
        QVERIFY(!QCoro::waitFor(service.refreshSubnets()));
        QCOMPARE(subnetsText(service.subnets()), "192.168.1:0");
        QCOMPARE(changed.count(), 0);

        // The same failure with no earlier list to keep: the result is false and the list stays
        // empty.
        NetworkDiscoveryService fresh(AgentSettings(), {}, {}, failingLister());
        QVERIFY(!QCoro::waitFor(fresh.refreshSubnets()));
        QVERIFY(fresh.subnets().isEmpty());
    }
};

// Supplies the QCoreApplication whose event loop waitFor needs. The .moc include has to follow the
// class because Q_OBJECT is used in a .cpp file.
QTEST_GUILESS_MAIN(SubnetRulesTest)
#include "subnet_rules_test.moc"
