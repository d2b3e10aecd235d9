// The whole mission in the real window: scan, connect, grant, and an engineer's tunnel to the
// inverter simulator, all through the test fixtures on 127.0.0.1; with the keyboard alone, and as
// a screen reader reads it; and how a request reaches a customer who is in another window.

#include "agent_window_fixture.h"
#include "engineer_modbus.h"
#include "scene_motion.h"
#include "services/givenergy_identity_probe.h"
#include "services/session_recorder.h"

#include <QFile>
#include <QTemporaryDir>

#include <QAccessible>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>
#include <QWindow>
#include <functional>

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
    QAccessibleInterface *accessibleOf(const QString &objectName) const
    {
        QQuickItem *item = find(objectName);
        return item ? QAccessible::queryAccessibleInterface(item) : nullptr;
    }
    QString accessibleText(const QString &objectName, QAccessible::Text text) const
    {
        QAccessibleInterface *accessible = accessibleOf(objectName);
        return accessible ? accessible->text(text) : QStringLiteral("<%1 not accessible>").arg(objectName);
    }
    // A write-access box as a screen reader says it: its role, then its state.
    QString boxReads(const QString &objectName) const
    {
        QAccessibleInterface *box = accessibleOf(objectName);
        if (!box)
            return QStringLiteral("<%1 not accessible>").arg(objectName);
        const QString role = box->role() == QAccessible::CheckBox ? QStringLiteral("check box")
                                                                  : QStringLiteral("role %1").arg(int(box->role()));
        if (!box->state().checkable)
            return role + QStringLiteral(", not checkable");
        return role + (box->state().checked ? QStringLiteral(", checked") : QStringLiteral(", not checked"));
    }
    // A focus ring drawn around the control, as Tab left it.
    static bool showsFocusRing(QQuickItem *control)
    {
        QList<QQuickItem *> pending = control->childItems();
        while (!pending.isEmpty()) {
            QQuickItem *item = pending.takeFirst();
            if (item->objectName() == u"focusRing" && item->isVisible())
                return true;
            pending.append(item->childItems());
        }
        return false;
    }
    // Tab to the control and press `key` on it. Every button and box on the way shows the focus
    // ring while it has the focus.
    void tabAndPress(WindowDriver &keys, const QString &objectName, Qt::Key key)
    {
        QStringList withoutRing;
        const bool reached = keys.tabTo(objectName, [&](QQuickItem *control) {
            if (control->inherits("QQuickAbstractButton") && !showsFocusRing(control))
                withoutRing.append(control->objectName());
        });
        QVERIFY2(reached, qPrintable(keys.lastError()));
        QVERIFY2(withoutRing.isEmpty(), qPrintable(withoutRing.join(u", ")));
        keys.pressKey(key);
    }
    // The controls that a whole round of Tab reaches, in order.
    QList<QQuickItem *> tabRound(WindowDriver keys) const
    {
        QList<QQuickItem *> round;
        keys.tabTo(QStringLiteral("<none>"), [&](QQuickItem *control) { round.append(control); });
        return round;
    }
    static void activate(QWindow *window)
    {
        window->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(window));
    }

private slots:
    void initTestCase()
    {
        // As with a screen reader running: the controls expose their accessible state.
        QAccessible::setActive(true);
    }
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
        // Nothing is live before the engineer's tunnel opens.
        QCOMPARE(shownText("sessionBannerText"), QStringLiteral("Waiting for the engineer to connect to your inverter"));
        QVERIFY(fixture.driver().isShown(QStringLiteral("sessionWaitingIcon")));

        QVERIFY(fixture.openTunnel());
        QTRY_COMPARE(shownText("tunnelLine"), QStringLiteral("Tunnelling Hybrid Gen 3 (192.168.77.20:8899)"));
        QCOMPARE(find("tunnelIcon")->property("iconName").toString(), QStringLiteral("relaying"));
        QCOMPARE(shownText("sessionBannerText"), QStringLiteral("Remote session live"));
        QVERIFY(!fixture.driver().isShown(QStringLiteral("sessionWaitingIcon")));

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

    // The customer may wait minutes in each of these states: nothing in the window may keep it
    // drawing meanwhile (the countdown redraws once a second on its own tick).
    void nothingMovesWhileTheCustomerWaits_data()
    {
        QTest::addColumn<int>("steps");
        QTest::newRow("welcome") << 0;
        QTest::newRow("scan done") << 1;
        QTest::newRow("awaiting engineer") << 2;
        QTest::newRow("request shown") << 3;
        QTest::newRow("approved, no tunnel") << 4;
        QTest::newRow("tunnel open") << 5;
    }
    void nothingMovesWhileTheCustomerWaits()
    {
        QFETCH(int, steps);
        AgentWindowFixture &fixture = *m_fixture;
        const std::function<bool()> way[] = {[&] { return fixture.scan(); }, [&] { return fixture.connect(); },
                                             [&] { return fixture.requestSession(); },
                                             [&] { return fixture.approve(false); }, [&] { return fixture.openTunnel(); }};
        for (int i = 0; i < steps; ++i)
            QVERIFY(way[i]());
        // The step's own transitions end first; a busy indicator would never let it be still.
        fixture.driver().waitUntilStill(std::chrono::milliseconds(300), std::chrono::seconds(2));
        QCOMPARE(whatMoves(fixture.window()).join(u'\n'), QString());
    }

    // A whole support session with the keyboard alone: Tab to each control, Space or Enter on it.
    void wholeSessionWithKeysOnly()
    {
        AgentWindowFixture &fixture = *m_fixture;
        QQuickWindow *window = fixture.window();
        activate(window);
        WindowDriver keys(window, testDriverTimeout);

        tabAndPress(keys, QStringLiteral("startSetupButton"), Qt::Key_Space);
        QTRY_VERIFY(find("scanStep"));
        tabAndPress(keys, QStringLiteral("scanButton"), Qt::Key_Return);
        QTRY_VERIFY(find("deviceRow0"));
        QTRY_VERIFY(find("scanContinueButton")->isEnabled());
        tabAndPress(keys, QStringLiteral("scanContinueButton"), Qt::Key_Space);

        QTRY_VERIFY(find("setupCodeStep"));
        fixture.broker.setAutoAccessCode(QStringLiteral("ab12cd34ef56"));
        KESTROVA_DRIVE(keys, tabTo(QStringLiteral("setupCodeField")));
        KESTROVA_DRIVE(keys, typeIntoFocus(QStringLiteral("123456")));
        tabAndPress(keys, QStringLiteral("connectButton"), Qt::Key_Return);
        QTRY_VERIFY(find("awaitingEngineerView"));

        QVERIFY(fixture.requestSession());
        QTRY_VERIFY(find("accessRequestView"));
        // As the customer, who reads the request before answering it.
        QTRY_VERIFY(fixture.home()->remoteAccess()->grantArmed());
        tabAndPress(keys, QStringLiteral("grantAccessButton"), Qt::Key_Space);
        QVERIFY(fixture.broker.waitForMessage(QStringLiteral("session.approved")));
        const Json approved = fixture.broker.receivedOfType(QStringLiteral("session.approved")).first();
        QCOMPARE(textOf(approved["mode"]).value_or(QString()), QStringLiteral("read_only"));

        QTRY_VERIFY(find("activeSessionView"));
        tabAndPress(keys, QStringLiteral("sessionWriteAccessCheck"), Qt::Key_Space);
        // Granting write access asks first; the answer is given with the keyboard too.
        KESTROVA_DRIVE(fixture.driver(), waitForShown(QStringLiteral("confirmDialog")));
        tabAndPress(keys, QStringLiteral("confirmAcceptButton"), Qt::Key_Space);
        QVERIFY(fixture.broker.waitForMessage(QStringLiteral("session.updated")));
        QTRY_VERIFY(find("sessionWriteAccessCheck")->property("checked").toBool());

        tabAndPress(keys, QStringLiteral("endSessionButton"), Qt::Key_Return);
        QVERIFY(fixture.broker.waitForMessage(QStringLiteral("session.ended")));
        QTRY_VERIFY(!fixture.home()->broker()->activeSession().has_value());
    }

    // Tab goes through the session views as they are drawn: top to bottom, and left to right
    // within a row, once round from the app bar.
    void tabFollowsTheDrawnOrder()
    {
        AgentWindowFixture &fixture = *m_fixture;
        QQuickWindow *window = fixture.window();
        activate(window);
        QVERIFY(fixture.scan());
        QVERIFY(fixture.connect());
        QVERIFY(fixture.requestSession());
        QTRY_VERIFY(find("grantAccessButton"));
        const auto inDrawnOrder = [&] {
            QSignalSpy drawn(window, &QQuickWindow::frameSwapped);
            window->update();
            QVERIFY(drawn.wait(5000));
            const QList<QQuickItem *> round = tabRound(WindowDriver(window, testDriverTimeout));
            QVERIFY(round.size() >= 3);
            int wraps = 0;
            for (qsizetype i = 1; i < round.size(); ++i) {
                const QRectF before = round[i - 1]->mapRectToScene(round[i - 1]->boundingRect());
                const QRectF after = round[i]->mapRectToScene(round[i]->boundingRect());
                const bool sameRow = after.top() < before.bottom() && before.top() < after.bottom();
                if (sameRow ? after.left() < before.left() : after.top() < before.top())
                    ++wraps;
            }
            // The round starts anywhere: it goes back to the top once.
            QVERIFY2(wraps <= 1, qPrintable(QStringLiteral("%1 jumps back").arg(wraps)));
        };
        inDrawnOrder();
        QVERIFY(fixture.approve(false));
        QTRY_VERIFY(find("endSessionButton"));
        inDrawnOrder();
    }

    // Each view of the remote-access step, once drawn, has the focus on an item of its own: the
    // access code on the awaiting-engineer view, the engineer's name on the request and the
    // session, and never a control that grants, widens or ends access, nor an item around one.
    void eachViewOpensWithItsOwnFocus_data()
    {
        QTest::addColumn<QString>("view");
        QTest::addColumn<QString>("opening");
        QTest::newRow("connection failed") << "connectionFailedView" << "backToSetupCodeButton";
        QTest::newRow("authenticating") << "authenticatingView" << "cancelAuthenticationButton";
        QTest::newRow("awaiting engineer") << "awaitingEngineerView" << "accessCodeText";
        QTest::newRow("access request") << "accessRequestView" << "engineerLabel";
        QTest::newRow("active session") << "activeSessionView" << "engineerLabel";
    }
    void eachViewOpensWithItsOwnFocus()
    {
        QFETCH(QString, view);
        QFETCH(QString, opening);
        AgentWindowFixture &fixture = *m_fixture;
        QQuickWindow *window = fixture.window();
        activate(window);
        const bool withCode = view != u"connectionFailedView" && view != u"authenticatingView";
        QVERIFY(fixture.connect(withCode ? std::optional(QStringLiteral("ab12cd34ef56")) : std::nullopt));
        if (view == u"connectionFailedView")
            fixture.broker.closeConnection(1002, QStringLiteral("protocol error"));
        if (view == u"accessRequestView" || view == u"activeSessionView")
            QVERIFY(fixture.requestSession());
        // With write access: the session's box is ticked, and a key on it would take it away.
        if (view == u"activeSessionView")
            QVERIFY(fixture.approve(true));
        KESTROVA_DRIVE(fixture.driver(), waitForShown(view));
        KESTROVA_DRIVE(fixture.driver(), waitForFrame());

        QQuickItem *focused = window->activeFocusItem();
        QVERIFY(focused);
        QCOMPARE(focused->objectName(), opening);
        QVERIFY(find(view)->isAncestorOf(focused));
        for (const char *name : {"grantWriteAccessCheck", "grantAccessButton", "sessionWriteAccessCheck",
                                 "endSessionButton", "cancelRemoteAccessButton"}) {
            QQuickItem *control = find(QString::fromLatin1(name));
            QVERIFY2(!control || (control != focused && !focused->isAncestorOf(control)), name);
        }
    }

    // What a screen reader hears of a request and a session: the pills' steps, the write-access
    // box's meaning, the banner and the counters as one line each.
    void screenReaderHearsTheSession()
    {
        AgentWindowFixture &fixture = *m_fixture;
        QVERIFY(fixture.scan());
        QVERIFY(fixture.connect());
        // The code is reached by Tab, just before its copy button, and read as what it is, then
        // one character at a time with when it expires.
        QTRY_VERIFY(find("accessCodeText"));
        QAccessibleInterface *code = accessibleOf(QStringLiteral("accessCodeText"));
        QVERIFY(code && code->state().focusable);
        QCOMPARE(code->text(QAccessible::Name), QStringLiteral("Access code"));
        QVERIFY2(code->text(QAccessible::Description).startsWith(u"A B 1 2, C D 3 4, E F 5 6. Expires at "),
                 qPrintable(code->text(QAccessible::Description)));
        const QList<QQuickItem *> round = tabRound(WindowDriver(fixture.window(), testDriverTimeout));
        const qsizetype codeAt = round.indexOf(find("accessCodeText"));
        QVERIFY(codeAt >= 0);
        // A round: from the focus, once round back to it.
        QCOMPARE(round.value((codeAt + 1) % round.size()), find("copyAccessCodeButton"));

        QVERIFY(fixture.requestSession());
        QTRY_VERIFY(find("grantWriteAccessCheck"));
        QCOMPARE(accessibleText(QStringLiteral("grantWriteAccessCheck"), QAccessible::Description),
                 QStringLiteral("This allows the installer to make changes to your system. Without this they can only "
                                "read data. You can revoke this at any time."));
        QCOMPARE(boxReads(QStringLiteral("grantWriteAccessCheck")), QStringLiteral("check box, not checked"));
        fixture.home()->remoteAccess()->setGrantWriteAccess(true);
        QTRY_VERIFY(find("grantWriteAccessCheck")->property("checked").toBool());
        QCOMPARE(boxReads(QStringLiteral("grantWriteAccessCheck")), QStringLiteral("check box, checked"));
        fixture.home()->remoteAccess()->setGrantWriteAccess(false);
        QCOMPARE(accessibleText(QStringLiteral("requestLine"), QAccessible::Name), shownText("requestLine"));
        QVERIFY(shownText("requestLine").startsWith(u"Control access requested at "));
        QCOMPARE(accessibleText(QStringLiteral("accessPill"), QAccessible::Description),
                 QStringLiteral("Current step"));
        QCOMPARE(accessibleText(QStringLiteral("setupPill"), QAccessible::Description), QStringLiteral("Done"));

        QVERIFY(fixture.approve(false));
        QTRY_VERIFY(find("sessionBanner"));
        QCOMPARE(accessibleText(QStringLiteral("sessionBanner"), QAccessible::Name),
                 QStringLiteral("Waiting for the engineer to connect to your inverter. Read-only"));
        QCOMPARE(accessibleText(QStringLiteral("countersLine"), QAccessible::Name),
                 QStringLiteral("Engineer 0 B  |  Device 0 B"));
        QCOMPARE(shownText("engineerBytesFigure"), QStringLiteral("0 B"));
        QCOMPARE(shownText("deviceBytesFigure"), QStringLiteral("0 B"));
        QCOMPARE(boxReads(QStringLiteral("sessionWriteAccessCheck")), QStringLiteral("check box, not checked"));
        QVERIFY(fixture.openTunnel());
        QTRY_COMPARE(accessibleText(QStringLiteral("sessionBanner"), QAccessible::Name),
                     QStringLiteral("Remote session live. Read-only"));
        const QColor readOnlyColour = find("sessionBanner")->property("fill").value<QColor>();

        fixture.home()->remoteAccess()->setSessionWriteAccess(true);
        KESTROVA_DRIVE(fixture.driver(), click(QStringLiteral("confirmAcceptButton")));
        QTRY_COMPARE(accessibleText(QStringLiteral("sessionBanner"), QAccessible::Name),
                     QStringLiteral("Remote session live. Write access on"));
        QCOMPARE(boxReads(QStringLiteral("sessionWriteAccessCheck")), QStringLiteral("check box, checked"));
        QVERIFY(find("sessionBanner")->property("fill").value<QColor>() != readOnlyColour);
    }

    // A request that arrives while the customer is in another window draws them back once: the
    // window's urgency hint and a desktop notification that tells no secret.
    void requestAsksForAttentionOnlyFromElsewhere_data()
    {
        QTest::addColumn<bool>("windowActive");
        QTest::newRow("in another window") << false;
        QTest::newRow("in the agent's window") << true;
    }
    void requestAsksForAttentionOnlyFromElsewhere()
    {
        QFETCH(bool, windowActive);
        AgentWindowFixture &fixture = *m_fixture;
        QQuickWindow *window = fixture.window();
        QWindow elsewhere;
        elsewhere.resize(100, 100);
        if (!windowActive)
            elsewhere.show();
        activate(windowActive ? static_cast<QWindow *>(window) : &elsewhere);
        QCOMPARE(window->isActive(), windowActive);
        QVERIFY(fixture.connect(QStringLiteral("ab12cd34ef56")));
        QVERIFY(fixture.requestSession(QStringLiteral("Ada Lovelace")));

        const FakeAttention &attention = *fixture.attention;
        QCOMPARE(attention.alerted.size(), windowActive ? 0 : 1);
        QCOMPARE(attention.notified.size(), windowActive ? 0 : 1);
        if (!windowActive) {
            QCOMPARE(attention.alerted.first(), window);
            const QString said = attention.notified.first().summary + u'\n' + attention.notified.first().body;
            QVERIFY(said.contains(u"engineer", Qt::CaseInsensitive));
            for (const QString &secret : {QStringLiteral("ab12cd34ef56"), QStringLiteral("AB12-CD34-EF56"),
                                          QStringLiteral("Ada")})
                QVERIFY2(!said.contains(secret, Qt::CaseInsensitive), qPrintable(secret));
        }

        // The same request drawn again is not news.
        QSignalSpy rebuilt(fixture.home(), &AgentHomePageState::rebuilt);
        fixture.broker.send(Json{{"type", "test.redraw"}});
        QVERIFY(rebuilt.wait(5000));
        QCOMPARE(attention.alerted.size(), windowActive ? 0 : 1);
        QCOMPARE(attention.notified.size(), windowActive ? 0 : 1);
    }

    // A hidden or minimised window draws no frame: a request that arrives then still asks for
    // attention at once, not when the window is next drawn; and once only, also when it is.
    void requestToAHiddenWindowAsksForAttentionAtOnce()
    {
        AgentWindowFixture &fixture = *m_fixture;
        QQuickWindow *window = fixture.window();
        QVERIFY(fixture.connect(QStringLiteral("ab12cd34ef56")));
        window->hide();
        QTRY_VERIFY(!window->isExposed());

        const FakeAttention &attention = *fixture.attention;
        const auto asked = [&](qsizetype times) {
            return attention.alerted.size() == times && attention.notified.size() == times;
        };
        fixture.broker.send(Json{{"type", "session.request"}, {"sessionId", "s-1"}, {"engineerName", "Ada"}});
        QVERIFY(fixture.waitUntil([&] { return fixture.home()->broker()->pendingRequest().has_value(); }));
        QVERIFY(asked(1));
        QCOMPARE(attention.alerted.first(), window);

        // A newer request replaces it while the window is still hidden: the customer is asked anew.
        fixture.broker.send(Json{{"type", "session.request"}, {"sessionId", "s-2"}, {"engineerName", "Grace"}});
        QVERIFY(fixture.waitUntil([&] { return fixture.home()->broker()->pendingRequestSerial() == 2; }));
        QVERIFY(asked(2));

        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QTRY_COMPARE(fixture.home()->remoteAccess()->engineerLabel(), QStringLiteral("Grace via Kestrova"));
        QVERIFY(asked(2));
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

        fixture.sendToDevice(EngineerModbus::readRequest(ModbusPdu::readHoldingRegisters, 0, 60));
        QTRY_COMPARE(shownText("recordLine"), QStringLiteral("1 read · 0 writes"));
        KESTROVA_DRIVE(driver, click(QStringLiteral("sessionRecordButton")));
        KESTROVA_DRIVE(driver, waitForShown(QStringLiteral("sessionRecordDialog")));
        QVERIFY(driver.isShown(QStringLiteral("noWritesText")));
        // The record follows the session while it is open.
        fixture.sendToDevice(EngineerModbus::writeRequest(20, 1));
        KESTROVA_DRIVE(driver, waitForShown(QStringLiteral("recordWriteTarget")));
        QCOMPARE(shownText("recordWriteTarget"), QStringLiteral("Enable charge target: on"));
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
        QVERIFY2(shownText("pastSessionDetails")
                     .endsWith(QStringLiteral(" · %1 · 1 change blocked · under a minute")
                                   .arg(agentSessionModeLabel(AgentSessionMode::readOnly))),
                 qPrintable(shownText("pastSessionDetails")));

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
        QVERIFY(text.contains(u"Enable charge target: on"));

        // A file that cannot be written is reported in the dialog.
        KESTROVA_DRIVE(driver, click(QStringLiteral("pastSessionSaveButton")));
        KESTROVA_DRIVE(driver, type(QStringLiteral("saveFilePathField"), folder.filePath(QStringLiteral("no/such/dir.txt"))));
        KESTROVA_DRIVE(driver, click(QStringLiteral("saveFileAcceptButton")));
        QTRY_VERIFY(shownText("saveMessage").startsWith(QStringLiteral("Could not save to ")));

        // Each past session opens its record.
        KESTROVA_DRIVE(driver, click(QStringLiteral("pastSessionDetailsButton")));
        KESTROVA_DRIVE(driver, waitForShown(QStringLiteral("recordWriteTarget")));
        QCOMPARE(shownText("recordWriteTarget"), QStringLiteral("Enable charge target: on"));
    }
};

QTEST_MAIN(AgentSessionWindowTest)
#include "agent_session_window_test.moc"
