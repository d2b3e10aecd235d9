// The rules of the step states and the list models that the screens bind to, without a window:
// discovery with fake probes, nothing on a network.

#include "services/network_discovery_service.h"
#include "ui/device_list_model.h"
#include "ui/remote_access_state.h"
#include "ui/scan_step_state.h"

#include <QAbstractItemModelTester>
#include <QCoroSignal>
#include <QSignalSpy>
#include <QTest>

using namespace kestrova;
using namespace std::chrono_literals;

namespace {

AgentDeviceIdentity hybrid()
{
    return {QStringLiteral("GivEnergy Hybrid"), QStringLiteral("SA1234"), 2, QStringLiteral("D0.449")};
}

} // namespace

// Holds probes back until it opens, and says when the last held probe has gone on.
class Gate : public QObject
{
    Q_OBJECT
public:
    bool closed = false;
    int held = 0;

    QCoro::Task<> pass()
    {
        if (!closed)
            co_return;
        ++held;
        co_await qCoro(this, &Gate::opened);
        if (--held == 0)
            emit drained();
    }
    void open()
    {
        closed = false;
        emit opened();
    }
    // Opens, and waits until every held probe has gone on: a probe still waiting when the gate goes
    // would never resume, and the scan that awaits it would never end.
    bool openAndDrain()
    {
        QSignalSpy drainedSpy(this, &Gate::drained);
        open();
        return held == 0 || drainedSpy.wait(5000);
    }
signals:
    void opened();
    void drained();
};

namespace {

// A discovery service on one detected subnet, 192.168.77, whose port probe finds `inverterHosts`;
// while the gate is closed every probe waits for it, so a scan stays running.
struct Discovery {
    QStringList inverterHosts;
    Gate gate;
    NetworkDiscoveryService service{
        AgentSettings(),
        [this](QString host, int, Milliseconds) -> QCoro::Task<bool> {
            co_await gate.pass();
            co_return inverterHosts.contains(host);
        },
        [](QString, int, Milliseconds) -> QCoro::Task<std::optional<AgentDeviceIdentity>> { co_return hybrid(); },
        []() -> QCoro::Task<QList<NetworkInterfaceInfo>> {
            co_return QList<NetworkInterfaceInfo>{{QStringLiteral("en0"), {QStringLiteral("192.168.77.10")}}};
        }};

    // Starts a scan and waits until it has run and ended (a refresh of the subnets may come first).
    bool scanAndWait(const std::function<void()> &start)
    {
        bool started = false;
        const QMetaObject::Connection watch = QObject::connect(
            &service, &NetworkDiscoveryService::changed, [&] { started = started || service.isScanning(); });
        start();
        const bool ended = QTest::qWaitFor([&] { return started && !service.isScanning(); }, 5000);
        QObject::disconnect(watch);
        return ended;
    }
};

// The smallest row model: one text per row, shown as its display text.
class TextRows : public RowListModel<QString>
{
protected:
    QVariant roleValue(const QString &row, int role) const override
    {
        return role == Qt::DisplayRole ? QVariant(row) : QVariant();
    }
};

// What a view holds of a model: a copy kept up to date from the model's signals alone.
struct ViewCopy {
    QStringList rows;
    int signalCount = 0;
    // The roles named by every change of a row in place.
    QList<QList<int>> changedRoles;

    explicit ViewCopy(const QAbstractItemModel &model)
    {
        using Index = const QModelIndex &;
        const auto text = [&model](int row) { return model.data(model.index(row, 0)).toString(); };
        const auto copyAll = [this, &model, text] {
            rows.clear();
            for (int row = 0; row < model.rowCount(); ++row)
                rows.append(text(row));
        };
        copyAll();
        QObject::connect(&model, &QAbstractItemModel::rowsInserted, [this, text](Index, int first, int last) {
            ++signalCount;
            for (int row = first; row <= last; ++row)
                rows.insert(row, text(row));
        });
        QObject::connect(&model, &QAbstractItemModel::rowsRemoved, [this](Index, int first, int last) {
            ++signalCount;
            rows.remove(first, last - first + 1);
        });
        QObject::connect(&model, &QAbstractItemModel::dataChanged,
                         [this, text](Index from, Index to, const QList<int> &roles) {
                             ++signalCount;
                             changedRoles.append(roles);
                             for (int row = from.row(); row <= to.row(); ++row)
                                 rows[row] = text(row);
                         });
        QObject::connect(&model, &QAbstractItemModel::modelReset, [this, copyAll] {
            ++signalCount;
            copyAll();
        });
    }
};

} // namespace

class ScreenStatesTest : public QObject
{
    Q_OBJECT

private slots:
    void scanContinue()
    {
        Discovery discovery;
        TextHolder subnet;
        ScanStepState scan(&discovery.service, nullptr, &subnet);
        QCOMPARE(scan.continueLabel(), QStringLiteral("Continue after scan"));
        QVERIFY(!scan.continueEnabled());
        QVERIFY(!scan.clearEnabled());
        QVERIFY(scan.scanEnabled() && scan.refreshEnabled());

        discovery.inverterHosts = {QStringLiteral("192.168.77.20")};
        QVERIFY(discovery.scanAndWait([&] { scan.scanAll(); }));
        scan.refresh();
        QCOMPARE(scan.continueLabel(), QStringLiteral("Continue"));
        QVERIFY(scan.continueEnabled());
        QCOMPARE(scan.devices()->rowCount(), 1);
        QCOMPARE(scan.devices()->data(scan.devices()->index(0), DeviceListModel::TitleRole).toString(),
                 QStringLiteral("Hybrid \u00B7 SA1234 \u00B7 D0.449"));

        // While a scan runs only "Stop scan" acts; Continue waits for it.
        discovery.gate.closed = true;
        scan.scanAll();
        QVERIFY(scan.scanning());
        QVERIFY(!scan.continueEnabled());
        QVERIFY(!scan.scanEnabled() && !scan.refreshEnabled() && !scan.subnetFieldEnabled());
        QVERIFY(!scan.clearEnabled());
        QVERIFY(scan.stopEnabled());
        subnet.setText(QStringLiteral("10.0.0"));
        QVERIFY(!scan.scanSubnetEnabled());
        scan.stopScan();
        QVERIFY(!discovery.service.isScanning());
        // The stopped scan ends once its batch in flight is done: nothing of it is left waiting.
        QVERIFY(discovery.gate.openAndDrain());
        QVERIFY(!discovery.service.isScanning());
        QCOMPARE(scan.statusLine(), QStringLiteral("Scan stopped"));
        QVERIFY(!scan.stopEnabled() && scan.scanEnabled());
    }

    void subnetField_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("message");
        QTest::addColumn<bool>("scanSubnetEnabled");
        QTest::newRow("empty") << "" << false << false;
        QTest::newRow("blanks") << "   " << false << false;
        QTest::newRow("public") << "8.8.8" << true << true;
        QTest::newRow("words") << "home" << true << true;
        QTest::newRow("10.0.0") << "10.0.0" << false << true;
        QTest::newRow("172.16.0") << "172.16.0" << false << true;
        QTest::newRow("a host address") << "192.168.1.77" << false << true;
        QTest::newRow("padded") << " 192.168.1 " << false << true;
    }
    void subnetField()
    {
        QFETCH(QString, text);
        QFETCH(bool, message);
        QFETCH(bool, scanSubnetEnabled);

        Discovery discovery;
        TextHolder subnet;
        ScanStepState scan(&discovery.service, nullptr, &subnet);
        QSignalSpy messageChanged(&scan, &ScanStepState::subnetValidationMessageChanged);
        QSignalSpy scanSubnetChanged(&scan, &ScanStepState::scanSubnetEnabledChanged);
        subnet.setText(text);
        // A keystroke redraws what it changes of the panel, and only that.
        QCOMPARE(messageChanged.size(), message ? 1 : 0);
        QCOMPARE(scanSubnetChanged.size(), scanSubnetEnabled ? 1 : 0);
        QCOMPARE(scan.subnetValidationMessage(),
                 message ? QStringLiteral("Use a private IPv4 subnet such as 192.168.1, 10.0.0, or 172.16.0.") : QString());
        QCOMPARE(scan.scanSubnetEnabled(), scanSubnetEnabled);
    }

    // Enter in a blank field scans every detected subnet, as "Scan for devices" does.
    void enterOnBlankScansEverything()
    {
        Discovery discovery;
        TextHolder subnet(QStringLiteral("  "));
        ScanStepState scan(&discovery.service, nullptr, &subnet);
        scan.scanSubnet();
        QVERIFY(!discovery.service.isScanning());
        QVERIFY(discovery.scanAndWait([&] { scan.submitSubnet(); }));
        QCOMPARE(discovery.service.lastScannedSubnets(), QStringList{QStringLiteral("192.168.77")});
    }

    // Text that fails validation is still offered to the service, which refuses it.
    void invalidSubnetIsRefusedByTheService()
    {
        Discovery discovery;
        TextHolder subnet(QStringLiteral("8.8.8"));
        ScanStepState scan(&discovery.service, nullptr, &subnet);
        QVERIFY(scan.scanSubnetEnabled());
        QSignalSpy changed(&discovery.service, &NetworkDiscoveryService::changed);
        scan.scanSubnet();
        // Refused at once, without a scan.
        QCOMPARE(changed.size(), 1);
        QVERIFY(!scan.scanning());
        QCOMPARE(scan.statusLine(), discovery.service.statusMessage());
        QVERIFY(discovery.service.lastScannedSubnets().isEmpty());
    }

    void remoteAccessView_data()
    {
        using Status = BrokerConnectionStatus;
        using View = RemoteAccessState::View;
        QTest::addColumn<Status>("status");
        QTest::addColumn<bool>("error");
        QTest::addColumn<bool>("code");
        QTest::addColumn<bool>("request");
        QTest::addColumn<bool>("session");
        QTest::addColumn<View>("view");
        QTest::newRow("failed") << Status::disconnected << true << false << false << false << View::ConnectionFailed;
        QTest::newRow("failed while connecting") << Status::connecting << true << false << false << false
                                                 << View::ConnectionFailed;
        QTest::newRow("error while connected") << Status::connected << true << false << false << false
                                               << View::Authenticating;
        // An ended connection shows as failed, whatever the client still remembers of it.
        QTest::newRow("error after a code") << Status::disconnected << true << true << false << false
                                            << View::ConnectionFailed;
        QTest::newRow("error after a session") << Status::disconnected << true << true << false << true
                                               << View::ConnectionFailed;
        QTest::newRow("connecting") << Status::connecting << false << false << false << false << View::Authenticating;
        QTest::newRow("code") << Status::connected << false << true << false << false << View::AwaitingEngineer;
        QTest::newRow("request") << Status::connected << false << true << true << false << View::AccessRequest;
        QTest::newRow("request and session") << Status::connected << false << false << true << true
                                             << View::AccessRequest;
        QTest::newRow("session") << Status::connected << false << false << false << true << View::ActiveSession;
        QTest::newRow("error beats a request") << Status::disconnected << true << false << true << false
                                               << View::ConnectionFailed;
    }
    void remoteAccessView()
    {
        QFETCH(BrokerConnectionStatus, status);
        QFETCH(bool, error);
        QFETCH(bool, code);
        QFETCH(bool, request);
        QFETCH(bool, session);
        QFETCH(RemoteAccessState::View, view);
        QCOMPARE(RemoteAccessState::viewFor({status, error, code, request, session}), view);
    }

    // Devices that appear keep the rows before them: a row is inserted, the others are not redrawn.
    void deviceRowsChangeInPlace()
    {
        DeviceListModel model;
        const auto device = [](const char *host) {
            return AgentDevice(QString::fromLatin1(host), QStringLiteral("192.168.77"), QDateTime::currentDateTime(),
                               hybrid());
        };
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        model.setDevices({device("192.168.77.20")});
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        QSignalSpy reset(&model, &QAbstractItemModel::modelReset);

        model.setDevices({device("192.168.77.20"), device("192.168.77.30")});
        QCOMPARE(inserted.size(), 1);
        QCOMPARE(inserted.first().at(1).toInt(), 1);
        model.setDevices({device("192.168.77.10"), device("192.168.77.20"), device("192.168.77.30")});
        QCOMPARE(inserted.size(), 2);
        QCOMPARE(inserted.last().at(1).toInt(), 0);
        QCOMPARE(changed.size(), 0);
        QCOMPARE(reset.size(), 0);
        QCOMPARE(model.rowCount(), 3);
        QCOMPARE(model.data(model.index(0), DeviceListModel::EndpointRole).toString(),
                 QStringLiteral("192.168.77.10:8899"));

        model.setDevices({});
        QCOMPARE(model.rowCount(), 0);
    }

    // Every way the rows can change, checked by Qt's model tester and by a copy that follows the
    // model's signals alone, as a view does: it must end with the model's rows.
    void rowUpdatesDescribeTheChange_data()
    {
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QStringList>("after");
        const QStringList abc{"a", "b", "c"};
        QTest::newRow("filled") << QStringList{} << abc;
        QTest::newRow("emptied") << abc << QStringList{};
        QTest::newRow("added at the end") << abc << QStringList{"a", "b", "c", "d"};
        QTest::newRow("added at the front") << abc << QStringList{"x", "y", "a", "b", "c"};
        QTest::newRow("added at both ends") << abc << QStringList{"x", "a", "b", "c", "d"};
        QTest::newRow("added at the front, the end cut") << abc << QStringList{"x", "a"};
        QTest::newRow("removed at the end") << abc << QStringList{"a"};
        QTest::newRow("removed at the front") << abc << QStringList{"b", "c"};
        QTest::newRow("changed in place") << abc << QStringList{"a", "B", "c"};
        QTest::newRow("replaced, longer") << abc << QStringList{"p", "q", "r", "s"};
        QTest::newRow("reversed") << abc << QStringList{"c", "b", "a"};
        QTest::newRow("repeated rows") << QStringList{"a", "a"} << QStringList{"a", "a", "a"};
        QTest::newRow("unchanged") << abc << abc;
    }
    void rowUpdatesDescribeTheChange()
    {
        QFETCH(QStringList, before);
        QFETCH(QStringList, after);

        TextRows model;
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        model.setRows(before);
        ViewCopy view(model);
        model.setRows(after);
        QCOMPARE(model.rows(), after);
        QCOMPARE(view.rows, after);
        if (before == after)
            QCOMPARE(view.signalCount, 0);
        // A row changed in place names the one role that differs, so only its bindings re-read.
        for (const QList<int> &roles : std::as_const(view.changedRoles))
            QCOMPARE(roles, QList<int>{Qt::DisplayRole});
    }
};

QTEST_GUILESS_MAIN(ScreenStatesTest)
#include "screen_states_test.moc"
