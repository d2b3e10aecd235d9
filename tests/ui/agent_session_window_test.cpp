// The whole mission in the real window: scan, connect, grant, and an engineer's tunnel to the
// inverter simulator, all through the test fixtures on 127.0.0.1.

#include "agent_window_fixture.h"
#include "services/givenergy_identity_probe.h"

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
};

QTEST_MAIN(AgentSessionWindowTest)
#include "agent_session_window_test.moc"
