// A whole remote-support session end to end: the agent's real screens (offscreen), its real scan,
// broker client and tunnel, the sandbox's broker as the engineer's side and simulated inverters on
// LAN addresses, all inside a private network namespace so that nothing leaves the machine.

#include "broker_test_authority.h"
#include "engineer_console.h"
#include "layout_check.h"
#include "local_broker.h"
#include "run_inside_home_network.h"
#include "scripted_session.h"
#include "simulated_home.h"
#include "ui/agent_app.h"
#include "window_driver_checks.h"

#include <QMetaEnum>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>
#include <QtQml/QQmlExtensionPlugin>

Q_IMPORT_QML_PLUGIN(Kestrova_SandboxPlugin)

using namespace kestrova;
using namespace std::chrono_literals;

namespace {

const QList<QHostAddress> inverterAddresses = {QHostAddress(QStringLiteral("192.168.77.20")),
                                               QHostAddress(QStringLiteral("192.168.77.21"))};

// What the window shows and what the broker and the inverter hold after each step.
struct Observation {
    QString wizardStep;
    QString accessCodeShown;
    bool brokerAuthenticated = false;
    LocalBroker::SessionState session = LocalBroker::SessionState::none;
    QString mode;
    bool tunnelOpen = false;
    quint16 writtenRegister = 0;
    QString recordLine;
};

} // namespace

class SandboxSessionTest : public QObject
{
    Q_OBJECT

private slots:
    void scriptedSessionThroughTheRealScreens()
    {
        KESTROVA_RUN_INSIDE_HOME_NETWORK(120000);

        SimulatedHome home;
        QString error;
        QVERIFY2(home.start(inverterAddresses, &error), qPrintable(error));
        LocalBroker broker({});
        QVERIFY(broker.listen());

        QQmlEngine engine;
        const std::unique_ptr<QQuickWindow> agentWindow = startAgent(engine, broker.url());
        QQuickWindow *window = agentWindow.get();
        QVERIFY(window && QTest::qWaitForWindowExposed(window));
        WindowDriver driver(window, testDriverTimeout);
        // The engineer works the sandbox's console window.
        EngineerConsole console(&broker);
        QQmlApplicationEngine consoleEngine;
        consoleEngine.addImportPath(QStringLiteral("qrc:/"));
        consoleEngine.setInitialProperties({{QStringLiteral("engineer"), QVariant::fromValue<QObject *>(&console)}});
        consoleEngine.load(QUrl(QStringLiteral("qrc:/Kestrova/Sandbox/EngineerConsoleWindow.qml")));
        QVERIFY(!consoleEngine.rootObjects().isEmpty());
        auto *consoleWindow = qobject_cast<QQuickWindow *>(consoleEngine.rootObjects().constFirst());
        QVERIFY(consoleWindow && QTest::qWaitForWindowExposed(consoleWindow));
        const auto homeState = [window] {
            return qobject_cast<AgentHomePageState *>(window->property("homeState").value<QObject *>());
        };

        InverterSimulator *inverter = home.inverterAt(inverterAddresses.constFirst());
        QVERIFY(inverter);
        const quint16 before = inverter->holdingRegister(ScriptedSession::writtenRegister);
        InverterSimulator *other = home.inverterAt(inverterAddresses.constLast());
        QVERIFY(other);
        const quint16 otherBefore = other->holdingRegister(ScriptedSession::writtenRegister);
        QHash<QString, Observation> seen;
        // Each step's windows laid out as a reviewer of their pictures would want them; the log's
        // lines end in an ellipsis by design.
        QStringList layoutProblems;
        const LayoutCheck::Options consoleLayout{{QStringLiteral("brokerLogLine")}};
        ScriptedSession session({window, consoleWindow, &broker, &home, {}, 20s}, [&](const QString &step) {
            for (QQuickWindow *shown : {window, consoleWindow})
                WindowDriver(shown).waitUntilStill(300ms, 1500ms);
            for (const QString &problem : LayoutCheck::problems(window))
                layoutProblems.append(step + QStringLiteral(", agent: ") + problem);
            for (const QString &problem : LayoutCheck::problems(consoleWindow, consoleLayout))
                layoutProblems.append(step + QStringLiteral(", console: ") + problem);
            seen.insert(step, Observation{
                                  QString::fromLatin1(QMetaEnum::fromType<WizardStep>().valueToKey(int(homeState()->wizardStep()))),
                                  driver.text(QStringLiteral("accessCodeText")),
                                  broker.isAgentAuthenticated(),
                                  broker.sessionState(),
                                  broker.sessionMode(),
                                  broker.isTunnelOpen(),
                                  inverter->holdingRegister(ScriptedSession::writtenRegister),
                                  driver.text(QStringLiteral("recordSummary")),
                              });
        });
        QVERIFY2(session.run(), qPrintable(session.failure()));
        QCOMPARE(session.completedSteps(), ScriptedSession::stepNames());
        QVERIFY2(layoutProblems.isEmpty(), qPrintable(layoutProblems.join(u'\n')));

        // The scan found both inverters and nothing else; the agent told the broker about them.
        QCOMPARE(seen["scan"].wizardStep, QStringLiteral("Scan"));
        QCOMPARE(seen["continue"].wizardStep, QStringLiteral("Setup"));
        QVERIFY(seen["connect"].brokerAuthenticated);
        QCOMPARE(seen["access-code"].wizardStep, QStringLiteral("Access"));
        QCOMPARE(seen["access-code"].accessCodeShown.remove(u' ').remove(u'-').size(), 12);
        QCOMPARE(seen["request"].session, LocalBroker::SessionState::requested);
        QCOMPARE(seen["grant-read-only"].session, LocalBroker::SessionState::approved);
        QCOMPARE(seen["grant-read-only"].mode, QStringLiteral("read_only"));
        QVERIFY(seen["read-registers"].tunnelOpen);
        // The register is unchanged after the blocked write and changed after the granted one.
        QCOMPARE(seen["blocked-write"].writtenRegister, before);
        QCOMPARE(seen["grant-write"].mode, QStringLiteral("control"));
        QCOMPARE(seen["write-lands"].writtenRegister, ScriptedSession::writtenValue);
        QVERIFY2(seen["session-record"].recordLine.contains(u"2 writes (1 blocked)"), qPrintable(seen["session-record"].recordLine));
        QCOMPARE(seen["end-session"].session, LocalBroker::SessionState::ended);
        QCOMPARE(seen["end-session"].wizardStep, QStringLiteral("Welcome"));
        QVERIFY(!seen["end-session"].brokerAuthenticated);
        // The other inverter was never written to.
        QCOMPARE(other->holdingRegister(ScriptedSession::writtenRegister), otherBefore);
    }

private:
    // The agent's real app against the sandbox's broker, with its identity in a temporary directory
    // and a short probe time-out: seventeen batches of silent hosts would otherwise take seconds each.
    std::unique_ptr<QQuickWindow> startAgent(QQmlEngine &engine, const QUrl &brokerUrl)
    {
        AgentSettings settings;
        settings.brokerUrl = brokerUrl.toString();
        settings.brokerCaCertificates = BrokerTestAuthority::authority();
        settings.updateManifestUrl = QStringLiteral("https://127.0.0.1:9/agent/latest.json");
        settings.probeTimeout = 200ms;
        settings.identityExtraWait = 500ms;
        AgentHomeServiceFactories factories;
        const QString directory = m_identity.path();
        factories.recorder = [directory](const AgentSettings &s) { return SessionRecorder::forAgent(s, directory); };
        factories.broker = [directory](BrokerAgentClient::DevicesProvider devices, const AgentSettings &s,
                                       std::unique_ptr<SessionRecorder> recorder) {
            return new BrokerAgentClient(std::move(devices), s, {}, {},
                                         std::make_shared<AgentIdentityService>([directory] { return directory; }),
                                         std::move(recorder));
        };
        factories.clipboard = [](const QString &) {};
        return startKestrovaAgentApp(engine, {}, settings, factories);
    }

    QTemporaryDir m_identity;
};

QTEST_MAIN(SandboxSessionTest)
#include "sandbox_session_test.moc"
