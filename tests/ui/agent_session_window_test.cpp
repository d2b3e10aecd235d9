// The whole mission in the real window: scan, connect, grant, and an engineer's tunnel to the
// inverter simulator, all through the test fixtures on 127.0.0.1.

#include "agent_window_fixture.h"
#include "engineer_modbus.h"
#include "services/givenergy_identity_probe.h"
#include "services/session_recorder.h"

#include <QFile>
#include <QTemporaryDir>

#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>

using namespace kestrova;

class AgentSessionWindowTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<AgentWindowFixture> m_fixture;

    QQuickItem *find(const QString &objectName) const
    {
        return m_fixture->driver().item(objectName);
    }
    QString shownText(const QString &objectName) const
    {
        return m_fixture->driver().text(objectName);
    }

private slots:
    void init()
    {
        m_fixture = std::make_unique<AgentWindowFixture>();
        QVERIFY(m_fixture->start());
    }
    void cleanup()
    {
        m_fixture.reset();
    }

    void tunnelShowsItsDeviceAndTrafficAndStopsScanning()
    {
        AgentWindowFixture &fixture = *m_fixture;
        QVERIFY(fixture.scan());
        QVERIFY(fixture.connect());
        QVERIFY(fixture.requestSession());
        QVERIFY(fixture.approve(false));
        QTRY_VERIFY(find("activeSessionView"));
        QCOMPARE(shownText("tunnelLine"), QStringLiteral("Approved, waiting for tunnel"));
        QCOMPARE(find("tunnelIcon")->property("iconName").toString(), QStringLiteral("paused"));

        QVERIFY(fixture.openTunnel());
        QTRY_COMPARE(shownText("tunnelLine"), QStringLiteral("Tunnelling Hybrid Gen 3 (192.168.77.20:8899)"));
        QCOMPARE(find("tunnelIcon")->property("iconName").toString(), QStringLiteral("relaying"));

        // A read request through the tunnel: both counters move.
        const QByteArray request = GivEnergyIdentityProbe::buildTransparentRequest();
        fixture.sendToDevice(request);
        QTRY_VERIFY(!shownText("countersLine").contains(u"Device 0 B"));
        QVERIFY(shownText("countersLine").startsWith(QStringLiteral("Engineer %1 B  |  Device ").arg(request.size())));

        // While the tunnel is open a scan is not offered, and the control says why.
        ScanStepState *scan = fixture.home()->scanStep();
        QVERIFY(!scan->scanEnabled());
        QCOMPARE(scan->scanUnavailableReason(), ScanStepState::scanWhileTunnelOpenReason);
        scan->scanAll();
        QVERIFY(!fixture.home()->discovery()->isScanning());
        // On the scan step itself (an edit of the setup code redraws the page).
        fixture.home()->setWizardStep(WizardStep::Scan);
        fixture.home()->setupStep()->setupCodeController()->setText(QStringLiteral("redraw"));
        QTRY_VERIFY(find("scanButton"));
        QVERIFY(!find("scanButton")->isEnabled());
        QVERIFY(!fixture.home()->discovery()->devices().isEmpty());
    }

    // A read-only session: the engineer reads and tries a write, which the guard blocks. The
    // active-session view counts both and its record lists the write; once the session ends it is
    // among the past sessions, and its record can be saved as text.
    void recordedWriteShowsInTheSessionRecordAndPastSessions()
    {
        AgentWindowFixture &fixture = *m_fixture;
        WindowDriver &driver = fixture.driver();
        QVERIFY(fixture.scan());
        QVERIFY(fixture.connect());
        QVERIFY(fixture.requestSession());
        QVERIFY(fixture.approve(false));
        QVERIFY(fixture.openTunnel());

        fixture.sendToDevice(EngineerModbus::readRequest(EngineerModbus::readHolding, 0, 60));
        QTRY_COMPARE(shownText("recordLine"), QStringLiteral("1 read · 0 writes"));
        KESTROVA_DRIVE(driver, click(QStringLiteral("sessionRecordButton")));
        KESTROVA_DRIVE(driver, waitForShown(QStringLiteral("sessionRecordDialog")));
        QVERIFY(driver.isShown(QStringLiteral("noWritesText")));
        // The record follows the session while it is open.
        fixture.sendToDevice(EngineerModbus::writeRequest(20, 1));
        KESTROVA_DRIVE(driver, waitForShown(QStringLiteral("recordWriteTarget")));
        QCOMPARE(shownText("recordWriteTarget"), QStringLiteral("register 20 = 1"));
        QCOMPARE(shownText("recordWriteOutcome"), QStringLiteral("blocked (read-only)"));
        QCOMPARE(shownText("recordSummary"), QStringLiteral("1 read · 1 write (1 blocked)"));
        QCOMPARE(shownText("recordReadLine"), QStringLiteral("Holding registers 0-59"));
        KESTROVA_DRIVE(driver, click(QStringLiteral("sessionRecordCloseButton")));
        KESTROVA_DRIVE(driver, waitForGone(QStringLiteral("sessionRecordDialog")));
        QCOMPARE(shownText("recordLine"), QStringLiteral("1 read · 1 write (1 blocked)"));

        KESTROVA_DRIVE(driver, click(QStringLiteral("endSessionButton")));
        KESTROVA_DRIVE(driver, waitForGone(QStringLiteral("activeSessionView")));
        KESTROVA_DRIVE(driver, click(QStringLiteral("pastSessionsButton")));
        KESTROVA_DRIVE(driver, waitForShown(QStringLiteral("pastSessionTitle")));
        QVERIFY2(shownText("pastSessionTitle").startsWith(QStringLiteral("Ada Lovelace")), qPrintable(shownText("pastSessionTitle")));
        QVERIFY(shownText("pastSessionDetails")
                    .endsWith(QStringLiteral(" · %1 · 1 write").arg(agentSessionModeLabel(AgentSessionMode::readOnly))));

        // Saved where the customer says, as the record's text.
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("record.txt"));
        KESTROVA_DRIVE(driver, click(QStringLiteral("pastSessionSaveButton")));
        KESTROVA_DRIVE(driver, type(QStringLiteral("saveFilePathField"), path));
        KESTROVA_DRIVE(driver, click(QStringLiteral("saveFileAcceptButton")));
        QTRY_VERIFY(shownText("saveMessage").startsWith(QStringLiteral("Saved to ")));
        QFile saved(path);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(saved.readAll());
        QCOMPARE(text, sessionRecordText(fixture.home()->broker()->sessionRecorder()->pastSessions().constFirst()));
        QVERIFY(text.contains(u"register 20 = 1"));

        // A file that cannot be written is reported in the dialog.
        KESTROVA_DRIVE(driver, click(QStringLiteral("pastSessionSaveButton")));
        KESTROVA_DRIVE(driver, type(QStringLiteral("saveFilePathField"), folder.filePath(QStringLiteral("no/such/dir.txt"))));
        KESTROVA_DRIVE(driver, click(QStringLiteral("saveFileAcceptButton")));
        QTRY_VERIFY(shownText("saveMessage").startsWith(QStringLiteral("Could not save to ")));

        // Each past session opens its record.
        KESTROVA_DRIVE(driver, click(QStringLiteral("pastSessionDetailsButton")));
        KESTROVA_DRIVE(driver, waitForShown(QStringLiteral("recordWriteTarget")));
        QCOMPARE(shownText("recordWriteTarget"), QStringLiteral("register 20 = 1"));
    }
};

QTEST_MAIN(AgentSessionWindowTest)
#include "agent_session_window_test.moc"
