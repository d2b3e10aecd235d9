// Pictures of every step, view and dialog of the agent's window, for the README and reviews.
// Run it under a virtual display (scripts/screenshots.sh): the offscreen platform draws no Material
// backgrounds. The window talks only to the fake broker and the inverter simulator on 127.0.0.1.
// Each state is also checked for its layout (LayoutCheck), and the program fails on what it
// finds; the window_layout test runs it offscreen for that.
//
//   kestrova-screenshots <output folder>

#include "agent_window_fixture.h"
#include "engineer_modbus.h"
#include "ui/agent_colour_scheme.h"
#include "layout_check.h"

#include <QDir>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QTcpServer>
#include <cstdio>

using namespace kestrova;

namespace {

class Tour
{
public:
    Tour(AgentWindowFixture &fixture, QString folder) : m_fixture(fixture), m_folder(std::move(folder)) {}

    enum class Message { waitOut, keep };

    // Saves the window as `<name>.png` as a customer would see it: the pointer off the window (no
    // hover shade), a transient message of an earlier step gone, animations ended.
    bool shoot(const QString &name, Message message = Message::waitOut)
    {
        WindowDriver &driver = m_fixture.driver();
        driver.movePointerAway();
        if (message == Message::waitOut && !driver.waitForGone(QStringLiteral("transientMessage")))
            return failed(name, driver.lastError());
        // Transitions take a few hundred milliseconds; a spinner never stops, and is taken as it is.
        using std::chrono::milliseconds;
        driver.waitUntilStill(milliseconds(300), milliseconds(1500));
        const QString path = QDir(m_folder).filePath(name + QStringLiteral(".png"));
        const bool saved = m_fixture.window()->grabWindow().save(path);
        std::printf("%s %s\n", saved ? "saved" : "FAILED", qPrintable(path));
        const QStringList problems = LayoutCheck::problems(m_fixture.window());
        for (const QString &problem : problems)
            std::printf("  layout of %s: %s\n", qPrintable(name), qPrintable(problem));
        m_failed |= !saved || !problems.isEmpty();
        return saved;
    }
    bool failed() const { return m_failed; }
    bool failed(const QString &name, const QString &why)
    {
        std::printf("FAILED %s: %s\n", qPrintable(name), qPrintable(why));
        m_failed = true;
        return false;
    }

    QObject *find(const QString &objectName) const { return m_fixture.driver().object(objectName); }
    void call(const QString &objectName, const char *method)
    {
        if (QObject *object = find(objectName))
            QMetaObject::invokeMethod(object, method);
    }

private:
    AgentWindowFixture &m_fixture;
    QString m_folder;
    bool m_failed = false;
};

quint16 refusingPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost);
    return server.serverPort();
}

} // namespace

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    QDir().mkpath(QString::fromLocal8Bit(argv[1]));
    AgentWindowFixture fixture;
    if (!fixture.start())
        return 1;
    fixture.window()->resize(1100, 860);
    Tour tour(fixture, QString::fromLocal8Bit(argv[1]));
    AgentHomePageState *home = fixture.home();
    const auto wait = [](const std::function<bool()> &done) { return AgentWindowFixture::waitUntil(done); };

    tour.shoot(QStringLiteral("welcome"));

    home->startSetup();
    wait([&] { return !home->discovery()->subnets().isEmpty(); });
    tour.shoot(QStringLiteral("scan-empty"));
    fixture.scan();
    if (QObject *panel = tour.find(QStringLiteral("devicesPanel")))
        panel->setProperty("advancedExpanded", true);
    home->subnetController()->setText(QStringLiteral("8.8.8"));
    tour.shoot(QStringLiteral("scan-devices"));
    fixture.window()->resize(420, 860);
    tour.shoot(QStringLiteral("scan-narrow"));
    fixture.window()->resize(1100, 860);
    home->subnetController()->clear();

    home->setupStep()->setupCodeController()->setText(QStringLiteral("ABCD-1234-EFGH"));
    home->scanContinue();
    tour.shoot(QStringLiteral("setup-code"));

    // Connected, and the broker never sends its challenge.
    fixture.broker.setAutoChallenge(false);
    home->connectToPortal();
    wait([&] { return home->broker()->status() == BrokerConnectionStatus::connected; });
    tour.shoot(QStringLiteral("authenticating"));
    home->cancelAccess();
    wait([&] { return home->wizardStep() == WizardStep::Welcome; });
    fixture.broker.setAutoChallenge(true);

    // A broker that refuses the connection.
    const QString brokerUrl = home->brokerUrlController()->text();
    home->brokerUrlController()->setText(QStringLiteral("ws://127.0.0.1:%1/agent").arg(refusingPort()));
    home->setWizardStep(WizardStep::Setup);
    home->connectToPortal();
    wait([&] { return home->broker()->lastError().has_value(); });
    tour.shoot(QStringLiteral("connection-failed"));
    home->backToSetupCode();
    tour.shoot(QStringLiteral("setup-code-error"));
    home->brokerUrlController()->setText(brokerUrl);

    fixture.connect();
    tour.shoot(QStringLiteral("awaiting-engineer"));
    home->remoteAccess()->copyAccessCode();
    tour.shoot(QStringLiteral("access-code-copied"), Tour::Message::keep);

    tour.call(QStringLiteral("agentHomePage"), "eventLogRequested");
    tour.shoot(QStringLiteral("event-log"));
    tour.call(QStringLiteral("eventLogDialog"), "close");

    fixture.requestSession();
    tour.shoot(QStringLiteral("access-request"));
    home->chooseStep(int(WizardStep::Scan));
    tour.shoot(QStringLiteral("confirm-cancel"));
    tour.call(QStringLiteral("confirmDialog"), "reject");

    fixture.approve(false);
    tour.shoot(QStringLiteral("session-approved"));
    fixture.openTunnel();
    for (int i = 0; i < 40; ++i)
        fixture.sendToDevice(QByteArray(700, '\x01'));
    wait([&] { return home->broker()->activeSession() && home->broker()->activeSession()->bytesFromEngineer() >= 28000; });
    tour.shoot(QStringLiteral("active-session"));

    fixture.broker.send(Json{{"type", "broker.error"}, {"message", "Setup code not accepted: the code has expired"}});
    wait([&] { return tour.find(QStringLiteral("noticeDialog")) != nullptr; });
    tour.shoot(QStringLiteral("notice"));
    tour.call(QStringLiteral("noticeDialog"), "accept");

    fixture.updateFeed.serve(FakeUpdateFeed::manifest(QStringLiteral("1.5.0"), 48234567,
                                                      QStringLiteral("2025-03-05T12:00:00.000Z")));
    home->updatePrompt()->checkForUpdates();
    wait([&] { return tour.find(QStringLiteral("updateDialog")) != nullptr; });
    tour.shoot(QStringLiteral("update-available"));
    tour.call(QStringLiteral("updateDialog"), "reject");

    // The dark scheme, as a desktop that prefers dark gets it.
    const int schemeType = qmlTypeId("Kestrova.Agent", 1, 0, "AgentColourScheme");
    if (auto *scheme = qmlEngine(fixture.window())->singletonInstance<AgentColourScheme *>(schemeType)) {
        scheme->setDark(true);
        tour.shoot(QStringLiteral("dark-active-session"));
        home->chooseStep(int(WizardStep::Scan));
        tour.shoot(QStringLiteral("dark-confirm-cancel"));
        tour.call(QStringLiteral("confirmDialog"), "reject");
        scheme->setDark(false);
    }

    // The session's record: a read and a write the read-only guard blocked, then the session
    // among the past ones.
    fixture.sendToDevice(EngineerModbus::readRequest(EngineerModbus::readHolding, 0, 60));
    fixture.sendToDevice(EngineerModbus::writeRequest(20, 1));
    wait([&] { return home->remoteAccess()->recordLine().contains(u"1 blocked"); });
    home->sessionRecord()->showLive();
    wait([&] { return tour.find(QStringLiteral("recordWriteTarget")) != nullptr; });
    tour.shoot(QStringLiteral("session-record"));
    tour.call(QStringLiteral("sessionRecordDialog"), "close");
    home->remoteAccess()->endSession();
    wait([&] { return !home->broker()->activeSession(); });
    tour.call(QStringLiteral("agentHomePage"), "pastSessionsRequested");
    wait([&] { return tour.find(QStringLiteral("pastSessionTitle")) != nullptr; });
    tour.shoot(QStringLiteral("past-sessions"));
    tour.call(QStringLiteral("pastSessionsDialog"), "close");

    return tour.failed() ? 1 : 0;
}
