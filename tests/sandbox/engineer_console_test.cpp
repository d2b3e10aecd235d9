// The engineer console against the sandbox's broker, a real broker client as the agent, and an
// inverter simulator on 127.0.0.1 behind the tunnel: what the console shows is what the inverter
// holds, a read-only session's write is shown as blocked and leaves the inverter unchanged.

#include "broker_client_harness.h"
#include "change_signals.h"
#include "condition_wait.h"
#include "engineer_console.h"
#include "inverter_simulator.h"
#include "local_broker.h"

#include <QSignalSpy>
#include <QTest>

using namespace kestrova;
using SessionState = LocalBroker::SessionState;

namespace {

const QString inverterHost = QStringLiteral("192.168.77.20");

AgentSettings trustingLocalBroker()
{
    AgentSettings settings = BrokerClientHarness::fastSettings();
    settings.brokerCaCertificates = BrokerTestAuthority::authority();
    return settings;
}

// The agent's side: a broker client whose one device is `inverterHost`, reached on 127.0.0.1.
struct Fixture {
    Fixture()
        : broker(LocalBroker::Options{}), console(&broker, std::chrono::seconds(3)),
          identity(std::make_shared<AgentIdentityService>([this] { return storage.path(); })),
          client([] { return AgentDeviceList{sampleInverter(inverterHost)}; }, trustingLocalBroker(),
                 {},
                 [this](QString, quint16) {
                     return BrokerAgentClient::defaultDeviceConnector(QStringLiteral("127.0.0.1"),
                                                                      inverter.serverPort(), Milliseconds(2000));
                 },
                 identity, SessionRecorder::forAgent(trustingLocalBroker(), storage.path()))
    {
    }

    bool start()
    {
        return broker.listen() && inverter.listen();
    }
    bool waitForBroker(const std::function<bool()> &done)
    {
        ConditionWait wait;
        wait.wakeOn(&broker, &LocalBroker::changed);
        return wait.until(done, 5000);
    }
    bool waitForClient(const std::function<bool()> &done)
    {
        ConditionWait wait;
        wait.wakeOn(&client, &ChangeNotifier::changed);
        return wait.until(done, 5000);
    }
    // The engineer's request, answered by the customer, and a tunnel to the inverter.
    bool openSession(bool writeAccess)
    {
        client.connectToBroker(broker.url().toString(), QString());
        if (!waitForBroker([&] { return !broker.accessCode().isEmpty(); }))
            return false;
        // The customer reads the code out in groups; the console takes it either way.
        const QString code = broker.accessCode();
        console.setAccessCode(code.first(4) + QLatin1Char('-') + code.sliced(4, 4) + QLatin1Char(' ') + code.sliced(8));
        console.setEngineerName(QStringLiteral("Ada Lovelace"));
        console.setCompanyName(QStringLiteral("Kestrova Support"));
        console.setControlRequested(writeAccess);
        if (!console.canRequestSession())
            return false;
        console.requestSession();
        if (!waitForClient([&] { return client.pendingRequest().has_value(); }))
            return false;
        client.approvePending(writeAccess);
        if (!waitForBroker([&] { return broker.sessionState() == SessionState::approved; }) || !console.canOpenTunnel())
            return false;
        console.openTunnel();
        return waitForBroker([&] { return broker.isTunnelOpen(); });
    }
    // Runs one of the console's requests to its end.
    bool exchange(void (EngineerConsole::*request)())
    {
        QSignalSpy finished(&console, &EngineerConsole::exchangeFinished);
        (console.*request)();
        return finished.wait(5000);
    }

    QTemporaryDir storage;
    LocalBroker broker;
    InverterSimulator inverter;
    EngineerConsole console;
    std::shared_ptr<AgentIdentityService> identity;
    BrokerAgentClient client;
};

} // namespace

class EngineerConsoleTest : public QObject
{
    Q_OBJECT

private slots:
    void nothingIsSentWithoutATunnel()
    {
        Fixture fixture;
        QVERIFY(fixture.start());
        QSignalSpy logged(&fixture.broker, &LocalBroker::logged);
        QVERIFY(!fixture.console.canRead());
        fixture.console.setRegisterText(QStringLiteral("35"));
        fixture.console.setValueText(QStringLiteral("23"));
        QVERIFY(!fixture.console.canWrite());

        for (auto request : {&EngineerConsole::readIdentity, &EngineerConsole::writeRegister}) {
            (fixture.console.*request)();
            QCOMPARE(fixture.console.statusMessage(),
                     QStringLiteral("Nothing sent: no tunnel is open. Open a tunnel to a device first."));
            QVERIFY(!fixture.console.busy());
        }
        QCOMPARE(logged.count(), 0);
    }

    void writeInputIsChecked_data()
    {
        QTest::addColumn<QString>("registerText");
        QTest::addColumn<QString>("valueText");
        QTest::addColumn<bool>("valid");
        QTest::newRow("both words") << "35" << "65535" << true;
        QTest::newRow("spaces around") << " 0 " << " 1 " << true;
        QTest::newRow("value too large") << "35" << "65536" << false;
        QTest::newRow("negative") << "-1" << "5" << false;
        QTest::newRow("hex") << "0x23" << "5" << false;
        QTest::newRow("missing value") << "35" << "" << false;
    }
    void writeInputIsChecked()
    {
        QFETCH(QString, registerText);
        QFETCH(QString, valueText);
        QFETCH(bool, valid);
        Fixture fixture;
        fixture.console.setRegisterText(registerText);
        fixture.console.setValueText(valueText);
        QCOMPARE(fixture.console.writeInputError().isEmpty(), valid);
    }

    // The console's window hears of each value that changed, and of nothing else.
    void eachChangeSignalsItsOwnProperties()
    {
        Fixture fixture;
        QVERIFY(fixture.start());
        EngineerConsole &console = fixture.console;
        ChangeSignals changes;
        changes.watch(QStringLiteral("console"), &console);
        const auto heard = [&](const std::function<void()> &act) {
            changes.clear();
            act();
            return changes.emitted();
        };

        QCOMPARE(heard([&] { console.setRegisterText(QStringLiteral("35")); }),
                 (QStringList{QStringLiteral("console.registerTextChanged"),
                              QStringLiteral("console.writeInputErrorChanged")}));
        QCOMPARE(heard([&] { console.setRegisterText(QStringLiteral("35")); }), QStringList());
        // Still no tunnel: the write stays unavailable, and only the value's own text changes.
        QCOMPARE(heard([&] { console.setValueText(QStringLiteral("7")); }),
                 (QStringList{QStringLiteral("console.valueTextChanged"),
                              QStringLiteral("console.writeInputErrorChanged")}));
        QCOMPARE(heard([&] { console.writeRegister(); }), QStringList{QStringLiteral("console.statusMessageChanged")});
        QCOMPARE(heard([&] { console.writeRegister(); }), QStringList());

        // Once an agent is there, a name is what the request still waited for.
        fixture.client.connectToBroker(fixture.broker.url().toString(), QString());
        QVERIFY(fixture.waitForBroker([&] { return !fixture.broker.accessCode().isEmpty(); }));
        console.setAccessCode(fixture.broker.accessCode());
        QCOMPARE(heard([&] { console.setEngineerName(QStringLiteral("Ada Lovelace")); }),
                 (QStringList{QStringLiteral("console.canRequestSessionChanged"),
                              QStringLiteral("console.engineerNameChanged")}));
    }

    // Reads show the inverter's own values; the read-only session's write is shown as blocked
    // and changes nothing; once the customer grants write access the same write lands and the
    // console shows the value read back from the inverter.
    void readsAndWritesThroughTheTunnel()
    {
        Fixture fixture;
        QVERIFY(fixture.start());
        fixture.inverter.setInputRegister(59, 81);
        QVERIFY(fixture.openSession(false));
        QVERIFY(fixture.console.sessionText().contains(QLatin1String("read-only")));

        QVERIFY(fixture.exchange(&EngineerConsole::readIdentity));
        QVERIFY(fixture.console.identity()->rows().contains(
            ConsoleRow{QStringLiteral("Serial number"), fixture.inverter.serial()}));
        QVERIFY(fixture.exchange(&EngineerConsole::readLiveValues));
        QVERIFY(fixture.console.liveValues()->rows().contains(
            ConsoleRow{QStringLiteral("Battery charge"), QStringLiteral("81 %")}));

        const quint16 before = fixture.inverter.holdingRegister(35);
        fixture.console.setRegisterText(QStringLiteral("35"));
        fixture.console.setValueText(QString::number(before + 7));
        QVERIFY(fixture.exchange(&EngineerConsole::writeRegister));
        QVERIFY(fixture.console.writeBlocked());
        QCOMPARE(fixture.console.writeResult(), QStringLiteral("Write blocked: the customer granted read-only access."));
        QCOMPARE(fixture.inverter.holdingRegister(35), before);

        fixture.client.setWriteAccess(true);
        QVERIFY(fixture.waitForBroker([&] { return fixture.broker.sessionMode() == QLatin1String("control"); }));
        QVERIFY(fixture.exchange(&EngineerConsole::writeRegister));
        QVERIFY(!fixture.console.writeBlocked());
        QCOMPARE(fixture.console.writeResult(), QStringLiteral("Holding register 35 now holds %1.").arg(before + 7));
        QCOMPARE(fixture.inverter.holdingRegister(35), before + 7);

        // After the tunnel closes the console asks nothing of the inverter.
        fixture.console.closeTunnel();
        QVERIFY(fixture.waitForBroker([&] { return !fixture.broker.isTunnelOpen(); }));
        QVERIFY(!fixture.console.canRead());
        QVERIFY(fixture.console.canOpenTunnel());
    }
};

QTEST_GUILESS_MAIN(EngineerConsoleTest)
#include "engineer_console_test.moc"
