// Pictures of every step, view and dialog of the agent's window, for the README and reviews, and
// `overview.png`, all of them on one sheet with a caption under each. Run it under a virtual
// display (scripts/screenshots.sh): the offscreen platform draws no Material backgrounds. The
// window talks only to the fake broker and the inverter simulator on 127.0.0.1, and the scan sees
// only the fixture's home network. Each state is also checked for its layout (LayoutCheck), and the
// program fails on what it finds; the window_layout tests run it offscreen for that.
//
//   kestrova-screenshots [--scale-factor 2] <output folder>
//
// With a scale factor, the same tour keeps only a few pictures, named `scale2-<state>.png`; the
// sheet of a later run at scale 1 takes them in.

#include "agent_window_fixture.h"
#include "engineer_modbus.h"
#include "ui/agent_colour_scheme.h"
#include "layout_check.h"
#include "services/session_recorder.h"

#include <QDir>
#include <QFile>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QTcpServer>
#include <cstdio>
#include <cstring>

using namespace kestrova;

namespace {

// The states the run at a scale factor of 2 keeps: enough to see icons and text drawn sharp.
const QStringList scaledStates{QStringLiteral("welcome"), QStringLiteral("scan-several-devices"),
                               QStringLiteral("awaiting-engineer"), QStringLiteral("access-request"),
                               QStringLiteral("active-session"), QStringLiteral("event-log"),
                               QStringLiteral("update-available")};
const QString scaledPrefix = QStringLiteral("scale2-");

class Tour
{
public:
    Tour(AgentWindowFixture &fixture, QString folder, bool scaled)
        : m_fixture(&fixture), m_folder(std::move(folder)), m_scaled(scaled)
    {
    }

    enum class Message { waitOut, keep };
    enum class Pointer { away, keep };

    // Saves the window as `<name>.png` as a customer would see it: the pointer off the window (no
    // hover shade), a transient message of an earlier step gone, animations ended. `caption`
    // goes under the picture on the overview sheet.
    bool shoot(const QString &name, const QString &caption, Message message = Message::waitOut)
    {
        m_captions.insert(name, caption);
        if (m_scaled && !scaledStates.contains(name))
            return true;
        WindowDriver &driver = m_fixture->driver();
        driver.movePointerAway();
        if (message == Message::waitOut && !driver.waitForGone(QStringLiteral("transientMessage")))
            return failed(name, driver.lastError());
        // Transitions take a few hundred milliseconds; a spinner never stops, and is taken as it is.
        using std::chrono::milliseconds;
        driver.waitUntilStill(milliseconds(300), milliseconds(1500));
        const QString fileName = (m_scaled ? scaledPrefix : QString()) + name + QStringLiteral(".png");
        const QString path = QDir(m_folder).filePath(fileName);
        const bool saved = m_fixture->window()->grabWindow().save(path);
        std::printf("%s %s\n", saved ? "saved" : "FAILED", qPrintable(path));
        const QStringList problems = LayoutCheck::problems(m_fixture->window());
        for (const QString &problem : problems)
            std::printf("  layout of %s: %s\n", qPrintable(name), qPrintable(problem));
        m_failed |= !saved || !problems.isEmpty();
        if (saved)
            m_shots.append(fileName);
        return saved;
    }
    // The same state once more in the dark scheme, as a desktop that prefers dark gets it.
    void shootDark(const QString &name, const QString &caption)
    {
        setDark(true);
        shoot(QStringLiteral("dark-") + name, caption + QStringLiteral(", dark scheme"));
        setDark(false);
    }
    bool failed() const { return m_failed; }
    bool failed(const QString &name, const QString &why)
    {
        std::printf("FAILED %s: %s\n", qPrintable(name), qPrintable(why));
        m_failed = true;
        return false;
    }
    // A step of the tour that did not happen: the pictures after it would not show their state.
    void expect(bool done, const QString &what)
    {
        if (!done)
            failed(what, m_fixture->driver().lastError());
    }

    // The pictures that follow are of this fixture's window.
    void follow(AgentWindowFixture &fixture) { m_fixture = &fixture; }

    QObject *find(const QString &objectName) const { return m_fixture->driver().object(objectName); }
    void call(const QString &objectName, const char *method)
    {
        if (QObject *object = find(objectName))
            QMetaObject::invokeMethod(object, method);
    }
    void click(const QString &objectName) { expect(m_fixture->driver().click(objectName), objectName); }
    // Closes the dialog with its button and waits until it has gone: while it fades out, its
    // overlay still takes the clicks meant for the page.
    void close(const QString &dialog, const QString &button)
    {
        click(button);
        expect(m_fixture->driver().waitForGone(dialog), dialog);
    }
    // Moves the keyboard focus with Tab, as a keyboard user does, until the control has it.
    void tabTo(const QString &objectName)
    {
        WindowDriver &driver = m_fixture->driver();
        // At least one press: focus a click left there is drawn without its ring.
        for (int presses = 0; presses < 60; ++presses) {
            driver.pressKey(Qt::Key_Tab);
            QQuickItem *item = driver.item(objectName);
            if (item && item->hasActiveFocus())
                return;
        }
        failed(objectName, QStringLiteral("Tab never reached it"));
    }
    void setDark(bool dark)
    {
        const int schemeType = qmlTypeId("Kestrova.Agent", 1, 0, "AgentColourScheme");
        if (auto *scheme = qmlEngine(m_fixture->window())->singletonInstance<AgentColourScheme *>(schemeType))
            scheme->setDark(dark);
    }

    // Every picture of this run, and those of an earlier run at a scale factor of 2, on one sheet.
    bool saveOverview() const
    {
        QStringList files = m_shots;
        for (const QString &name : scaledStates) {
            if (QFile::exists(QDir(m_folder).filePath(scaledPrefix + name + QStringLiteral(".png"))))
                files.append(scaledPrefix + name + QStringLiteral(".png"));
        }
        const QString path = QDir(m_folder).filePath(QStringLiteral("overview.png"));
        const bool saved = contactSheet(files).save(path);
        std::printf("%s %s\n", saved ? "saved" : "FAILED", qPrintable(path));
        return saved;
    }

private:
    QString captionOf(QString fileName) const
    {
        fileName.chop(4);
        if (fileName.startsWith(scaledPrefix))
            return m_captions.value(fileName.mid(scaledPrefix.size())) + QStringLiteral(", scale factor 2");
        return m_captions.value(fileName);
    }

    QImage contactSheet(const QStringList &files) const
    {
        constexpr int columns = 5, cellWidth = 320, pictureHeight = 250, captionHeight = 44, gap = 16;
        const int rows = (int(files.size()) + columns - 1) / columns;
        QImage sheet(gap + columns * (cellWidth + gap), gap + rows * (pictureHeight + captionHeight + gap),
                     QImage::Format_RGB32);
        sheet.fill(QColor(0xf3, 0xf5, 0xf6));
        QPainter painter(&sheet);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        QFont font = painter.font();
        font.setPixelSize(13);
        painter.setFont(font);
        for (int i = 0; i < files.size(); ++i) {
            const QImage picture(QDir(m_folder).filePath(files[i]));
            const QRect cell(gap + (i % columns) * (cellWidth + gap),
                             gap + (i / columns) * (pictureHeight + captionHeight + gap), cellWidth, pictureHeight);
            const QImage thumbnail = picture.scaled(cell.size(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
            const QRect placed(cell.x() + (cellWidth - thumbnail.width()) / 2, cell.y(), thumbnail.width(),
                               thumbnail.height());
            painter.drawImage(placed, thumbnail);
            painter.setPen(QColor(0xc4, 0xc9, 0xcc));
            painter.drawRect(placed.adjusted(0, 0, -1, -1));
            painter.setPen(QColor(0x1b, 0x1f, 0x22));
            painter.drawText(QRect(cell.x(), cell.bottom() + 6, cellWidth, captionHeight - 6),
                             Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, captionOf(files[i]));
        }
        return sheet;
    }

    AgentWindowFixture *m_fixture;
    QString m_folder;
    bool m_scaled;
    bool m_failed = false;
    QStringList m_shots;
    QHash<QString, QString> m_captions;
};

quint16 refusingPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost);
    return server.serverPort();
}

// The broker URL of a server on 127.0.0.1 that takes the connection and never answers it: the
// agent stays connecting.
QString silentBrokerUrl(QTcpServer &server)
{
    server.listen(QHostAddress::LocalHost);
    return QStringLiteral("ws://127.0.0.1:%1/agent").arg(server.serverPort());
}

// One finished session, then a line cut short, as a crash in the middle of a write leaves it.
void writeRecordWithADamagedLine(const QString &path)
{
    {
        SessionRecorder recorder(path);
        const AgentSessionRequest request(QStringLiteral("s-0"), QStringLiteral("Grace Hopper"),
                                          QStringLiteral("Kestrova Support"), std::nullopt, AgentSessionMode::readOnly,
                                          QDateTime::currentDateTime());
        recorder.sessionStarted(ActiveAgentSession::approve(request, AgentSessionMode::readOnly));
        recorder.sessionEnded(SessionEndReason::endedByBroker);
    }
    QFile file(path);
    if (file.open(QIODevice::Append))
        file.write("{\"type\":\"write\",\"rec\n");
}

} // namespace

int main(int argc, char *argv[])
{
    const bool scaled = argc == 4 && std::strcmp(argv[1], "--scale-factor") == 0;
    if (scaled)
        qputenv("QT_SCALE_FACTOR", argv[2]);
    QGuiApplication app(argc, argv);
    if (argc != 2 && !scaled) {
        std::fprintf(stderr, "usage: %s [--scale-factor 2] <output folder>\n", argv[0]);
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[argc - 1]);
    QDir().mkpath(folder);
    AgentWindowFixture fixture;
    if (!fixture.start())
        return 1;
    fixture.window()->resize(1100, 860);
    Tour tour(fixture, folder, scaled);
    AgentHomePageState *home = fixture.home();
    NetworkDiscoveryService *discovery = home->discovery();
    const auto wait = [](const std::function<bool()> &done) { return AgentWindowFixture::waitUntil(done); };
    const auto narrow = [&] { fixture.window()->resize(420, 860); };
    const auto wide = [&] { fixture.window()->resize(1100, 860); };

    // ---- Welcome, the event log before any broker event, the update checks ----
    tour.shoot(QStringLiteral("welcome"), QStringLiteral("Welcome"));
    tour.shootDark(QStringLiteral("welcome"), QStringLiteral("Welcome"));
    tour.click(QStringLiteral("eventLogButton"));
    tour.shoot(QStringLiteral("event-log-empty"), QStringLiteral("Event log: no broker events yet"));
    tour.close(QStringLiteral("eventLogDialog"), QStringLiteral("eventLogCloseButton"));

    fixture.updateFeed.holdAnswers();
    tour.click(QStringLiteral("updateCheckButton"));
    tour.shoot(QStringLiteral("update-checking"), QStringLiteral("Update check running: spinner, button resting"));
    fixture.updateFeed.serve(FakeUpdateFeed::manifest(QStringLiteral("1.4.2")));
    fixture.updateFeed.releaseAnswers();
    tour.expect(fixture.driver().waitForShown(QStringLiteral("noticeDialog")), QStringLiteral("up to date"));
    tour.shoot(QStringLiteral("update-up-to-date"), QStringLiteral("No update available"));
    tour.close(QStringLiteral("noticeDialog"), QStringLiteral("noticeOkButton"));
    fixture.updateFeed.goOffline();
    tour.click(QStringLiteral("updateCheckButton"));
    tour.expect(fixture.driver().waitForShown(QStringLiteral("noticeDialog")), QStringLiteral("check failed"));
    tour.shoot(QStringLiteral("update-check-failed"), QStringLiteral("Update check failed"));
    tour.close(QStringLiteral("noticeDialog"), QStringLiteral("noticeOkButton"));
    fixture.updateFeed.serve(FakeUpdateFeed::manifest(QStringLiteral("1.5.0"), 48234567,
                                                      QStringLiteral("2025-03-05T12:00:00.000Z")));
    tour.click(QStringLiteral("updateCheckButton"));
    tour.expect(fixture.driver().waitForShown(QStringLiteral("updateDialog")), QStringLiteral("update offered"));
    tour.shoot(QStringLiteral("update-available"), QStringLiteral("Update available"));
    tour.shootDark(QStringLiteral("update-available"), QStringLiteral("Update available"));
    fixture.urlOpener->opens = false;
    tour.close(QStringLiteral("updateDialog"), QStringLiteral("confirmAcceptButton"));
    tour.expect(fixture.driver().waitForShown(QStringLiteral("transientMessage")), QStringLiteral("could not open"));
    tour.shoot(QStringLiteral("update-open-failed"),
               QStringLiteral("Download link the desktop could not open: it stays, with \"Copy link\""),
               Tour::Message::keep);
    tour.click(QStringLiteral("transientCloseButton"));
    fixture.updateFeed.goOffline();

    // ---- Scan ----
    home->startSetup();
    wait([&] { return !discovery->subnets().isEmpty(); });
    tour.shoot(QStringLiteral("scan-empty"), QStringLiteral("Scan step before the first scan"));

    // Hosts from .100 on do not answer yet: the scan stays running at about 40%.
    fixture.homeNetwork.holdProbesFrom = 100;
    tour.click(QStringLiteral("scanButton"));
    wait([&] { return discovery->progress() > 0.2; });
    tour.shoot(QStringLiteral("scan-running"), QStringLiteral("Scan running: progress, percentage, only Stop enabled"));
    tour.click(QStringLiteral("stopScanButton"));
    tour.shoot(QStringLiteral("scan-stopped"), QStringLiteral("Scan stopped"));
    fixture.homeNetwork.holdProbesFrom.reset();

    const auto oneInverter = fixture.homeNetwork.devices;
    fixture.homeNetwork.devices.clear();
    tour.click(QStringLiteral("scanButton"));
    wait([&] { return !discovery->isScanning(); });
    tour.shoot(QStringLiteral("scan-none-found"), QStringLiteral("Scan complete, no devices found"));

    fixture.homeNetwork.devices = oneInverter;
    fixture.homeNetwork.devices.insert(QStringLiteral("192.168.77.21"),
                                       {QStringLiteral("GivEnergy All-in-one"), QStringLiteral("CH2241G055"), 8193,
                                        QStringLiteral("D0.312-A0.312")});
    fixture.homeNetwork.devices.insert(QStringLiteral("192.168.77.35"),
                                       {QStringLiteral("GivEnergy inverter"), QStringLiteral("  "), 8193, QString()});
    tour.click(QStringLiteral("scanButton"));
    wait([&] { return !discovery->isScanning(); });
    tour.shoot(QStringLiteral("scan-several-devices"),
               QStringLiteral("Three devices found, the last with blank serial and firmware"));
    tour.shootDark(QStringLiteral("scan-several-devices"), QStringLiteral("Three devices found"));

    tour.tabTo(QStringLiteral("scanButton"));
    tour.shoot(QStringLiteral("focus-ring"), QStringLiteral("Keyboard focus ring on \"Scan for devices\""));
    tour.tabTo(QStringLiteral("refreshInterfacesButton"));
    tour.shoot(QStringLiteral("tooltip"), QStringLiteral("Tooltip of a focused icon button"));
    fixture.window()->contentItem()->forceActiveFocus();

    tour.click(QStringLiteral("clearDevicesButton"));
    tour.shoot(QStringLiteral("scan-cleared"), QStringLiteral("Detected list cleared"));

    const auto interfaces = fixture.homeNetwork.interfaces;
    fixture.homeNetwork.interfaces.clear();
    tour.click(QStringLiteral("refreshInterfacesButton"));
    wait([&] { return discovery->subnets().isEmpty(); });
    tour.shoot(QStringLiteral("scan-no-subnets"), QStringLiteral("No private IPv4 subnets detected"));
    fixture.homeNetwork.interfaces = interfaces;
    tour.click(QStringLiteral("refreshInterfacesButton"));

    tour.expect(fixture.scan(), QStringLiteral("scan"));
    if (QObject *panel = tour.find(QStringLiteral("devicesPanel")))
        panel->setProperty("advancedExpanded", true);
    home->subnetController()->setText(QStringLiteral("8.8.8"));
    tour.shoot(QStringLiteral("scan-devices"), QStringLiteral("Advanced open, a public subnet refused"));
    narrow();
    tour.shoot(QStringLiteral("scan-narrow"), QStringLiteral("Scan step in a narrow window"));
    wide();
    home->subnetController()->clear();

    // ---- Setup code and connecting ----
    home->setupStep()->setupCodeController()->setText(QStringLiteral("ABCD-1234-EFGH"));
    home->scanContinue();
    tour.shoot(QStringLiteral("setup-code"), QStringLiteral("Setup code step: a ws:// broker, no padlock"));
    tour.shootDark(QStringLiteral("setup-code"), QStringLiteral("Setup code step"));

    const QString brokerUrl = home->brokerUrlController()->text();
    // The built-in address is wss://: the padlock shows, "Secure connection" only once verified.
    home->brokerUrlController()->setText(QStringLiteral("wss://broker.kestrova.example/agent"));
    tour.shoot(QStringLiteral("setup-code-wss"), QStringLiteral("Setup code step: a wss:// broker, padlock, not yet verified"));
    home->brokerUrlController()->setText(brokerUrl);
    {
        QTcpServer silent;
        home->brokerUrlController()->setText(silentBrokerUrl(silent));
        home->connectToPortal();
        wait([&] { return home->broker()->status() == BrokerConnectionStatus::connecting; });
        home->setWizardStep(WizardStep::Setup);
        tour.shoot(QStringLiteral("setup-connecting"), QStringLiteral("Setup step while connecting"));
        home->cancelAccess();
        wait([&] { return home->broker()->status() == BrokerConnectionStatus::disconnected; });
    }
    home->brokerUrlController()->setText(brokerUrl);

    // Connected, and the broker never sends its challenge.
    fixture.broker.setAutoChallenge(false);
    home->setWizardStep(WizardStep::Setup);
    home->connectToPortal();
    wait([&] { return home->broker()->status() == BrokerConnectionStatus::connected; });
    tour.shoot(QStringLiteral("authenticating"), QStringLiteral("Connected, waiting for the broker"));
    home->cancelAccess();
    wait([&] { return home->wizardStep() == WizardStep::Welcome; });
    fixture.broker.setAutoChallenge(true);

    // A broker that refuses the connection.
    home->brokerUrlController()->setText(QStringLiteral("ws://127.0.0.1:%1/agent").arg(refusingPort()));
    home->setWizardStep(WizardStep::Setup);
    home->connectToPortal();
    wait([&] { return home->broker()->lastError().has_value(); });
    tour.shoot(QStringLiteral("connection-failed"), QStringLiteral("Connection failed"));
    home->backToSetupCode();
    tour.shoot(QStringLiteral("setup-code-error"), QStringLiteral("Setup code step with the last error"));
    home->brokerUrlController()->setText(brokerUrl);

    // ---- Remote access ----
    tour.expect(fixture.connect(), QStringLiteral("connect"));
    tour.shoot(QStringLiteral("awaiting-engineer"), QStringLiteral("Access code, waiting for an engineer"));
    home->remoteAccess()->copyAccessCode();
    tour.shoot(QStringLiteral("access-code-copied"), QStringLiteral("Access code copied"), Tour::Message::keep);

    tour.click(QStringLiteral("eventLogButton"));
    tour.shoot(QStringLiteral("event-log"), QStringLiteral("Event log"));
    tour.shootDark(QStringLiteral("event-log"), QStringLiteral("Event log"));
    tour.close(QStringLiteral("eventLogDialog"), QStringLiteral("eventLogCloseButton"));
    narrow();
    tour.click(QStringLiteral("eventLogButton"));
    tour.shoot(QStringLiteral("event-log-narrow"), QStringLiteral("Event log in a narrow window: lines wrap"));
    tour.close(QStringLiteral("eventLogDialog"), QStringLiteral("eventLogCloseButton"));
    wide();

    tour.expect(fixture.requestSession(), QStringLiteral("request"));
    tour.shoot(QStringLiteral("access-request"), QStringLiteral("Access request"));
    tour.shootDark(QStringLiteral("access-request"), QStringLiteral("Access request"));
    tour.click(QStringLiteral("grantWriteAccessCheck"));
    tour.shoot(QStringLiteral("access-request-write"), QStringLiteral("Access request, write access ticked"));
    narrow();
    tour.shoot(QStringLiteral("access-request-narrow"), QStringLiteral("Access request, ticked, in a narrow window"));
    wide();
    tour.click(QStringLiteral("grantWriteAccessCheck"));
    home->chooseStep(WizardStep::Scan);
    tour.shoot(QStringLiteral("confirm-cancel"), QStringLiteral("Leaving the step asks first"));
    tour.shootDark(QStringLiteral("confirm-cancel"), QStringLiteral("Leaving the step asks first"));
    tour.close(QStringLiteral("confirmDialog"), QStringLiteral("confirmCancelButton"));

    // The engineer asks again, read-only and for no device in particular.
    fixture.broker.send(Json{{"type", "session.request"}, {"sessionId", "s-1"}, {"engineerName", "Ada Lovelace"},
                             {"companyName", "Kestrova Support"}, {"mode", "read_only"}});
    wait([&] { return home->remoteAccess()->requestedDeviceLine().startsWith(u"No device named"); });
    tour.shoot(QStringLiteral("access-request-all-devices"),
               QStringLiteral("Read-only request naming no device: every device found is reachable"));
    tour.expect(fixture.approve(false), QStringLiteral("approve"));
    tour.shoot(QStringLiteral("session-approved"), QStringLiteral("Read-only session, waiting for the tunnel"));
    tour.expect(fixture.openTunnel(), QStringLiteral("tunnel"));
    for (int i = 0; i < 40; ++i)
        fixture.sendToDevice(QByteArray(700, '\x01'));
    const auto fromEngineer = [&] {
        return home->broker()->activeSession() ? home->broker()->activeSession()->bytesFromEngineer() : 0;
    };
    wait([&] { return fromEngineer() >= 28000; });
    tour.shoot(QStringLiteral("active-session"), QStringLiteral("Active session, tunnel open"));
    tour.shootDark(QStringLiteral("active-session"), QStringLiteral("Active session"));
    narrow();
    tour.shoot(QStringLiteral("active-session-narrow"), QStringLiteral("\"Remote session active\" on two lines"));
    wide();

    // A second request while a session is active is refused on the spot; the log tells so.
    fixture.broker.send(Json{{"type", "session.request"}, {"sessionId", "s-2"}, {"engineerName", "Grace Hopper"},
                             {"mode", "read_only"}, {"deviceId", AgentWindowFixture::inverterId.toStdString()}});
    fixture.broker.waitForMessage(QStringLiteral("session.denied"));
    tour.click(QStringLiteral("eventLogButton"));
    tour.shoot(QStringLiteral("request-during-session"),
               QStringLiteral("A request during a session, refused: the log says so"));
    tour.close(QStringLiteral("eventLogDialog"), QStringLiteral("eventLogCloseButton"));

    // The session's record: a read, and a write that the read-only guard blocked.
    fixture.sendToDevice(EngineerModbus::readRequest(ModbusPdu::readHoldingRegisters, 0, 60));
    fixture.sendToDevice(EngineerModbus::writeRequest(20, 1));
    wait([&] { return home->remoteAccess()->recordLine().contains(u"1 blocked"); });
    tour.click(QStringLiteral("sessionRecordButton"));
    wait([&] { return tour.find(QStringLiteral("recordWriteTarget")) != nullptr; });
    tour.shoot(QStringLiteral("session-record"), QStringLiteral("Session record: a read range and a blocked write"));
    tour.close(QStringLiteral("sessionRecordDialog"), QStringLiteral("sessionRecordCloseButton"));

    tour.click(QStringLiteral("sessionWriteAccessCheck"));
    tour.expect(fixture.driver().waitForShown(QStringLiteral("confirmDialog")), QStringLiteral("write access asked"));
    tour.shoot(QStringLiteral("confirm-write-access"), QStringLiteral("Granting write access during a session asks first"));
    tour.shootDark(QStringLiteral("confirm-write-access"), QStringLiteral("Granting write access asks first"));
    tour.close(QStringLiteral("confirmDialog"), QStringLiteral("confirmAcceptButton"));
    wait([&] { return home->remoteAccess()->sessionWriteAccess(); });
    // With write access, the engineer reads the charge settings and then changes the target: the
    // record says from what to what.
    const auto fromDevice = [&] {
        return home->broker()->activeSession() ? home->broker()->activeSession()->bytesFromDevice() : 0;
    };
    const qint64 beforeRead = fromDevice();
    fixture.sendToDevice(EngineerModbus::readRequest(ModbusPdu::readHoldingRegisters, 110, 10));
    wait([&] { return fromDevice() > beforeRead; });
    fixture.sendToDevice(EngineerModbus::writeRequest(116, 90));
    const SessionRecorder &recorder = *home->broker()->sessionRecorder();
    wait([&] {
        return recorder.liveSession() && recorder.liveSession()->writes.constLast().outcome == WriteOutcome::accepted;
    });
    tour.click(QStringLiteral("sessionRecordButton"));
    wait([&] { return tour.find(QStringLiteral("recordWriteTarget")) != nullptr; });
    tour.shoot(QStringLiteral("session-record-changes"),
               QStringLiteral("Session record: write access granted, a change the device took"));
    tour.close(QStringLiteral("sessionRecordDialog"), QStringLiteral("sessionRecordCloseButton"));
    for (int i = 0; i < 20; ++i)
        fixture.sendToDevice(QByteArray(60000, '\x01'));
    wait([&] { return fromEngineer() >= 1200000; });
    tour.shoot(QStringLiteral("active-session-control"), QStringLiteral("Control session, counters in MiB"));

    fixture.broker.send(Json{{"type", "broker.error"}, {"message", "Setup code not accepted: the code has expired"}});
    tour.expect(fixture.driver().waitForShown(QStringLiteral("noticeDialog")), QStringLiteral("notice"));
    tour.shoot(QStringLiteral("notice"), QStringLiteral("A broker message"));
    tour.shootDark(QStringLiteral("notice"), QStringLiteral("A broker message"));
    tour.close(QStringLiteral("noticeDialog"), QStringLiteral("noticeOkButton"));

    // ---- The administrator removes the agent ----
    if (!fixture.broker.isAgentConnected())
        fixture.connect();
    fixture.broker.closeConnection(1008, QStringLiteral("agent removed"));
    tour.expect(fixture.driver().waitForShown(QStringLiteral("noticeDialog")), QStringLiteral("agent removed"));
    tour.shoot(QStringLiteral("agent-removed"), QStringLiteral("Agent removed by an administrator"));
    tour.close(QStringLiteral("noticeDialog"), QStringLiteral("noticeOkButton"));

    // Sessions that have ended, the last one closed by the agent's removal.
    tour.click(QStringLiteral("pastSessionsButton"));
    wait([&] { return tour.find(QStringLiteral("pastSessionTitle")) != nullptr; });
    tour.shoot(QStringLiteral("past-sessions"), QStringLiteral("Past sessions"));
    tour.close(QStringLiteral("pastSessionsDialog"), QStringLiteral("pastSessionsCloseButton"));

    // Another start, with a damaged line in the record's file: the dialog says what was lost.
    fixture.window()->hide();
    AgentWindowFixture damaged;
    writeRecordWithADamagedLine(damaged.storagePath() + u'/' + SessionRecorder::fileName());
    tour.expect(damaged.start(), QStringLiteral("start with a damaged record"));
    if (damaged.window()) {
        damaged.window()->resize(1100, 860);
        tour.follow(damaged);
        tour.click(QStringLiteral("pastSessionsButton"));
        wait([&] { return tour.find(QStringLiteral("pastSessionTitle")) != nullptr; });
        tour.shoot(QStringLiteral("past-sessions-notice"), QStringLiteral("Past sessions, a damaged line skipped"));
        tour.close(QStringLiteral("pastSessionsDialog"), QStringLiteral("pastSessionsCloseButton"));
    }

    if (!scaled)
        tour.saveOverview();
    return tour.failed() ? 1 : 0;
}
