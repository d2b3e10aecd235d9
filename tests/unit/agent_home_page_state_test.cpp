// The home controller against a real broker client talking to a fake broker on 127.0.0.1, with
// fake dialogs, a frame scheduler that the test turns by hand and a discovery service whose
// probes are fakes (nothing here touches a real network).

#include "change_signals.h"
#include "core/one_shot.h"
#include "fake_broker.h"
#include "fake_dialogs.h"
#include "fake_update_feed.h"
#include "fault_injecting_proxy.h"
#include "ui/agent_home_page_state.h"
#include "ui/screen_formatters.h"
#include "ui/wizard_progress.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

using namespace kestrova;
using namespace std::chrono_literals;

namespace {

// "After the next frame", run when the test says a frame has been drawn.
class ManualFrames
{
public:
    // The returned function keeps a pointer to this object, so a ManualFrames has to outlive
    // whatever holds its scheduler. Page sees to that by declaring `frames` before `state`.
    FrameScheduler scheduler()
    {
        return [this](std::function<void()> job) { m_jobs.append(std::move(job)); };
    }
    // Counts jobs that wait for the next drawFrame(). After a page is disposed the tests expect 0
    // here, which shows that it has scheduled nothing more.
    int pending() const { return int(m_jobs.size()); }
    // Runs the jobs scheduled before this frame; jobs they schedule wait for the next one.
    void drawFrame()
    {
        // The list is taken out of m_jobs before any job runs. A job that schedules another then
        // appends to the new, empty list and not to the one being walked, which is what makes a
        // follow-up job wait for the next frame.
        const auto jobs = std::exchange(m_jobs, {});
        for (const auto &job : jobs)
            job();
    }

private:
    QList<std::function<void()>> m_jobs;
};

// What a probe of `host` answers. The serial number and model do not depend on the host, so two
// hosts give two devices with one and the same label; that is why an expected text below lists
// "Hybrid SA1234G567" twice.
AgentDevice inverterAt(const QString &host)
{
    return AgentDevice(host, QStringLiteral("192.168.77"), QDateTime::currentDateTime(),
                       {QStringLiteral("GivEnergy Hybrid"), QStringLiteral("SA1234G567"), 2, QStringLiteral("D0.449")});
}

// The wording of `text` matters: the tests expect "Setup code required" and "Setup code not
// accepted" to raise the setup-code notice, and the sentence about removal by an administrator to
// raise the removal notice.
Json brokerError(const char *text)
{
    return Json{{"type", "broker.error"}, {"message", text}};
}

// A read-only request from Ada that names no device. It is returned by value, so a test can set
// "mode" or add "deviceId" on its own copy before sending it.
Json sessionRequest()
{
    return Json{{"type", "session.request"}, {"sessionId", "s-1"}, {"engineerName", "Ada"}, {"mode", "read_only"}};
}

// What changes between two rebuilds in `changeSignalsFollowTheirOwnValue`.
enum class PageChange { nothing, setupCodeTyped, subnetTyped, backToAReachedStep, updateCheckStarted };

} // namespace

// Each test builds its own Page, so no broker, storage or dialog carries over from one row to the
// next. Most tests share a rhythm: wait until the client has the new state, draw a frame, then
// look at the view. The wizard step moves with the client's notification, but the views change
// with the rebuild in the next frame, so a missing drawFrame() leaves the old view in place.
class AgentHomePageStateTest : public QObject
{
    Q_OBJECT

private:
    // One page under test with everything it talks to.
    struct Page {
        // The order of these members matters. They are destroyed from the last to the first, so
        // `state` goes while the broker, the feed, the storage and the frames that its factories
        // and scheduler point to still exist.
        FakeBroker broker;
        FakeUpdateFeed updateFeed;
        QTemporaryDir storage;
        ManualFrames frames;
        // Shared with the controller, which receives the same pointer; the test reads `opened`
        // from it and gives the answers.
        std::shared_ptr<FakeDialogs> dialogs = std::make_shared<FakeDialogs>();
        // Hosts whose port 8899 a scan finds open.
        QStringList inverterHosts;
        // The countdown's clock; the real one while invalid.
        QDateTime now;
        // Filled at the end of the constructor, once the settings and factories it is built from
        // are complete.
        std::unique_ptr<AgentHomePageState> state;

        // A null `brokerUrl` means the fake broker's own address. The test is isNull(), not
        // isEmpty(), so an empty but non-null string would reach the settings as it is.
        explicit Page(QString brokerUrl = {})
        {
            // Listening comes first because the broker's url() is read for the settings just
            // below.
            QVERIFY(broker.listen());
            AgentSettings settings;
            settings.brokerUrl = brokerUrl.isNull() ? broker.url().toString() : brokerUrl;
            // Shorter than the 5 s that the helpers wait, so a connection that cannot open ends by
            // its own timeout before the test gives up on it.
            settings.brokerOpenTimeout = 2s;
            settings.probeTimeout = 10ms;
            AgentHomeServiceFactories factories;
            // The factories capture the Page by pointer, so it has to stay where it was built.
            factories.discovery = [this](const AgentSettings &s) {
                return new NetworkDiscoveryService(
                    s,
                    [this](QString host, int, Milliseconds) -> QCoro::Task<bool> {
                        // The list is read when a probe runs, not when the service is made, so a
                        // test can add a host between two scans. The coroutine takes `host` by
                        // value, which keeps the text in its own frame.
                        co_return inverterHosts.contains(host);
                    },
                    [](QString host, int, Milliseconds) -> QCoro::Task<std::optional<AgentDeviceIdentity>> {
                        co_return inverterAt(host).identity();
                    },
                    []() -> QCoro::Task<QList<NetworkInterfaceInfo>> {
                        // One interface on one network, so the page detects exactly one subnet.
                        // Tests that wait for subnets().size() to be 1 wait for this answer to
                        // arrive.
                        co_return QList<NetworkInterfaceInfo>{{QStringLiteral("en0"), {QStringLiteral("192.168.77.10")}}};
                    });
            };
            // The session recorder and the agent identity both get the temporary directory, so
            // nothing they keep there is left for the next test.
            factories.recorder = [this](const AgentSettings &s) { return SessionRecorder::forAgent(s, storage.path()); };
            factories.broker = [this](BrokerAgentClient::DevicesProvider devices, const AgentSettings &s,
                                      std::unique_ptr<SessionRecorder> recorder) {
                // Copied into a local so that the identity service's lambda holds the path itself
                // and needs no pointer to the Page.
                const QString directory = storage.path();
                return new BrokerAgentClient(std::move(devices), s, {}, {},
                                             std::make_shared<AgentIdentityService>([directory] { return directory; }),
                                             std::move(recorder));
            };
            factories.updates = [this](const AgentSettings &s) { return updateFeed.makeService(s); };
            // Evaluated at each call, so assigning `now` in the middle of a test moves the
            // countdown's time at once, and a valid `now` makes that time stand still between
            // assignments.
            factories.clock = [this] { return now.isValid() ? now : QDateTime::currentDateTime(); };
            // Short ticks keep the countdown tests quick: a wait of 30 ms has room for about six
            // of them.
            factories.countdownInterval = 5ms;
            // The page's rules, not the pause before granting (the window tests hold that).
            factories.grantArmingDelay = 0ms;
            state = std::make_unique<AgentHomePageState>(settings, dialogs, frames.scheduler(), factories);
        }
        // The controller's jobs still waiting on a dialog are answered and run to their end while
        // the page exists, so none is left suspended (and leaked) when the test ends.
        ~Page()
        {
            // Closing a dialog lets its waiting job go on, and that job may open another dialog,
            // which the next round closes. Posted events are delivered in each round so that
            // resumed jobs get to run. Ten rounds are the limit, so a job that keeps asking cannot
            // hang the test.
            for (int round = 0; round < 10 && dialogs->stillOpen() > 0; ++round) {
                dialogs->closeAllOpen();
                QCoreApplication::sendPostedEvents();
            }
        }

        BrokerAgentClient &client() const { return *state->broker(); }
        WizardStep step() const { return state->wizardStep(); }
        WizardStep furthest() const { return state->furthestReachedStep(); }

        // From the setup step to an authenticated connection, optionally with an access code.
        bool connect(std::optional<QString> accessCode = std::nullopt)
        {
            // Set before connecting, so the broker knows what to do by the time the agent
            // authenticates. With nullopt the agent ends up authenticated without a code, and a
            // test can send one later with sendAccessCode() to look at the moment in between.
            broker.setAutoAccessCode(accessCode);
            state->setWizardStep(WizardStep::Setup);
            state->connectToPortal();
            // qWaitFor keeps the event loop running, which the sockets need. The helper returns
            // false on a timeout instead of using QVERIFY itself, because QVERIFY leaves only the
            // function it stands in; the caller's QVERIFY is what ends the test.
            if (!QTest::qWaitFor([&] { return client().isAuthenticated(); }, 5000))
                return false;
            // Without a requested code there is nothing more to wait for, so authentication alone
            // counts as success.
            return !accessCode || QTest::qWaitFor([&] { return client().accessCode().has_value(); }, 5000);
        }
        // Connected, with an access code that expires in a minute, on a page that shows it.
        bool showAccessCode()
        {
            // From here the countdown's clock stands still, and no tick can reach the expiry by
            // itself. The test moves `now` when it wants time to pass.
            now = QDateTime::currentDateTime();
            if (!connect())
                return false;
            // Sent by hand and not through connect(), because this code needs a lifetime, 60
            // seconds, as well as its text.
            broker.sendAccessCode(QStringLiteral("ab12cd34ef56"), 60);
            if (!QTest::qWaitFor([&] { return client().accessCode().has_value(); }, 5000))
                return false;
            // The code is known to the client by now, but the view turns to AwaitingEngineer only
            // with this frame's rebuild.
            frames.drawFrame();
            return state->remoteAccess()->view() == RemoteAccessState::View::AwaitingEngineer;
        }
        // Connected, the hello sent, and the broker never answers it.
        bool connectWithoutAuthentication()
        {
            // Without a challenge the agent cannot authenticate, so the client stays in between:
            // its status is connected, yet isAuthenticated() is false. Must be set before
            // connectToPortal().
            broker.setAutoChallenge(false);
            state->setWizardStep(WizardStep::Setup);
            state->connectToPortal();
            return broker.waitForMessage(QStringLiteral("agent.hello"));
        }
        // The scan has found `hosts`, the page is connected, and `request` is on the access-request view.
        bool showRequest(const Json &request, const QStringList &hosts)
        {
            // The hosts are set before the scan, and the scan has ended before the page connects,
            // so the devices are already listed when the request arrives and its view can name
            // them. The connection is not even tried if the scan does not finish in time.
            inverterHosts = hosts;
            state->discovery()->scan();
            if (!QTest::qWaitFor([&] { return !state->discovery()->isScanning(); }, 5000)
                || !connect(QStringLiteral("123456")))
                return false;
            broker.send(request);
            if (!QTest::qWaitFor([&] { return client().pendingRequest().has_value(); }, 5000))
                return false;
            frames.drawFrame();
            return state->remoteAccess()->view() == RemoteAccessState::View::AccessRequest;
        }
        bool waitForStep(WizardStep expected) const
        {
            return QTest::qWaitFor([&] { return step() == expected; }, 5000);
        }
    };

private slots:
    // The broker's address is filled in at start while the setup code and the subnet are empty.
    // With Welcome as both the current and the furthest step, there is no pill to go to.
    void startsOnWelcomeWithoutConnecting()
    {
        Page page;
        QCOMPARE(page.step(), WizardStep::Welcome);
        QCOMPARE(page.furthest(), WizardStep::Welcome);
        QCOMPARE(page.state->brokerUrlController()->text(), page.broker.url().toString());
        QVERIFY(page.state->setupCodeController()->text().isEmpty());
        QVERIFY(page.state->subnetController()->text().isEmpty());
        for (const StepPill &pill : wizardProgressPills(page.step(), page.furthest(), page.state->isAwaitingEngineerConnection()))
            QVERIFY(!pill.tappable);
        // The detected subnets are refreshed at start, without a scan.
        QTRY_COMPARE(page.state->discovery()->subnets().size(), 1);
        QVERIFY(!page.state->discovery()->isScanning());
        QCOMPARE(page.client().status(), BrokerConnectionStatus::disconnected);
        // The broker counts connections even after they have ended, so this would also reveal one
        // that opened and closed again, which the client's status alone would hide.
        QCOMPARE(page.broker.connectionCount(), 0);
    }

    // The automatic update check waits for the window, where its dialog can show.
    void updateCheckStartsAfterTheFirstFrame()
    {
        Page page;
        // Served before the frame, since the check fetches as soon as the frame is drawn. The
        // dialog depends on 99.0 counting as newer than the running version.
        page.updateFeed.serve(FakeUpdateFeed::manifest(QStringLiteral("99.0")));
        QCOMPARE(page.updateFeed.fetchCount(), 0);
        page.frames.drawFrame();
        QCOMPARE(page.updateFeed.fetchCount(), 1);
        QTRY_COMPARE(page.dialogs->opened.size(), 1);
        QCOMPARE(page.dialogs->opened.first().title, QStringLiteral("Update available"));

        // A page disposed before its first frame. The job it scheduled is still in the queue and
        // still gets run, but has to notice the disposal and fetch nothing.
        Page gone;
        gone.state->dispose();
        gone.frames.drawFrame();
        QCOMPARE(gone.updateFeed.fetchCount(), 0);
    }

    // Qt Test runs setWizardStep() once for each row here. The rows state one rule: without
    // `reset` the furthest step becomes the later of itself and the new step, so going from Setup
    // back to Scan keeps Setup; with `reset` it becomes the new step, lower or higher.
    void setWizardStep_data()
    {
        QTest::addColumn<WizardStep>("current");
        QTest::addColumn<WizardStep>("furthest");
        QTest::addColumn<WizardStep>("step");
        QTest::addColumn<bool>("reset");
        QTest::addColumn<WizardStep>("expectedFurthest");

        using S = WizardStep;
        QTest::newRow("forward raises") << S::Welcome << S::Welcome << S::Scan << false << S::Scan;
        QTest::newRow("back keeps") << S::Setup << S::Setup << S::Scan << false << S::Setup;
        QTest::newRow("same keeps") << S::Scan << S::Access << S::Scan << false << S::Access;
        QTest::newRow("reset lowers") << S::Access << S::Access << S::Welcome << true << S::Welcome;
        QTest::newRow("reset raises") << S::Welcome << S::Welcome << S::Setup << true << S::Setup;
    }
    void setWizardStep()
    {
        QFETCH(WizardStep, current);
        QFETCH(WizardStep, furthest);
        QFETCH(WizardStep, step);
        QFETCH(bool, reset);
        QFETCH(WizardStep, expectedFurthest);

        Page page;
        // The furthest step is set first, with a reset, and the current one second, without. For
        // "same keeps" this gives Access/Access and then Scan/Access. The other way round, the
        // reset would leave the page standing on the furthest step.
        page.state->setWizardStep(furthest, true);
        page.state->setWizardStep(current);
        page.state->setWizardStep(step, reset);
        QCOMPARE(page.step(), step);
        QCOMPARE(page.furthest(), expectedFurthest);
    }

    // The rows follow from three rules. The current step is active. Another step is completed when
    // it lies before the furthest step, even if it comes after the current one. Another step is
    // tappable up to and including the furthest, unless the pills are locked. On Welcome with
    // Access reached, Scan and Setup are therefore C, and Access, reached but not completed, is T:
    // "ACCT". Locking takes away the taps and leaves the completion marks: "cccA".
    void progressPills_data()
    {
        QTest::addColumn<WizardStep>("current");
        QTest::addColumn<WizardStep>("furthest");
        QTest::addColumn<bool>("locked");
        // One letter per pill: A active; C completed and tappable, c completed only; T tappable
        // only; - neither.
        QTest::addColumn<QString>("pills");

        using S = WizardStep;
        QTest::newRow("start") << S::Welcome << S::Welcome << false << "A---";
        QTest::newRow("back on scan from setup") << S::Scan << S::Setup << false << "CAT-";
        QTest::newRow("on the furthest step") << S::Setup << S::Setup << false << "CCA-";
        QTest::newRow("back on welcome from access") << S::Welcome << S::Access << false << "ACCT";
        QTest::newRow("locked") << S::Access << S::Access << true << "cccA";
    }
    void progressPills()
    {
        QFETCH(WizardStep, current);
        QFETCH(WizardStep, furthest);
        QFETCH(bool, locked);
        QFETCH(QString, pills);

        QString shown;
        for (const StepPill &pill : wizardProgressPills(current, furthest, locked)) {
            // Checked on its own because the letter A below would hide an active pill that could
            // also be tapped.
            QVERIFY(!(pill.active && pill.tappable));
            // Active is tested first, so an active pill gives A whatever its other flags say;
            // completed is tested before tappable, so T stands for a reached step that is not
            // completed.
            shown += pill.active ? u'A' : pill.completed ? (pill.tappable ? u'C' : u'c') : pill.tappable ? u'T' : u'-';
        }
        QCOMPARE(shown, pills);
        const QList<StepPill> all = wizardProgressPills(current, furthest, locked);
        QCOMPARE(all.at(2).caption, QStringLiteral("Setup code"));
        QCOMPARE(all.at(3).caption, QStringLiteral("Remote access"));
    }

    // With no connection there is nothing to lose by moving, so the pill changes the step without
    // a dialog. The same chooseStep() asks first once the page is connected, as
    // earlierPillWhileAuthenticatingAsks() shows.
    void backFromSetupThenForwardByPillAsksNothing()
    {
        Page page;
        page.state->startSetup();
        page.state->setWizardStep(WizardStep::Setup);
        page.state->setupBack();
        QCOMPARE(page.step(), WizardStep::Scan);
        QCOMPARE(page.furthest(), WizardStep::Setup);
        page.state->chooseStep(WizardStep::Setup);
        QCOMPARE(page.step(), WizardStep::Setup);
        // The current step and a step beyond the furthest do nothing.
        page.state->chooseStep(WizardStep::Setup);
        page.state->chooseStep(WizardStep::Access);
        QCOMPARE(page.step(), WizardStep::Setup);
        QVERIFY(page.dialogs->opened.isEmpty());
    }

    // An access code clears a typed setup code, but not a field of blanks.
    void accessCodeClearsSetupCode_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("after");
        QTest::newRow("code") << "ABCD-1234-EFGH" << "";
        QTest::newRow("blanks") << "   " << "   ";
        QTest::newRow("empty") << "" << "";
    }
    void accessCodeClearsSetupCode()
    {
        QFETCH(QString, typed);
        QFETCH(QString, after);

        Page page;
        page.state->setupCodeController()->setText(typed);
        QVERIFY(page.connect());
        // Still typed while authenticated without a code (the broker forgot the setup code, the field did not).
        QCOMPARE(page.state->setupCodeController()->text(), typed);
        page.broker.sendAccessCode(QStringLiteral("123456"));
        QTRY_VERIFY(page.client().accessCode().has_value());
        // No frame has been drawn in this test, so the field is cleared in answer to the client's
        // notification and does not wait for a rebuild.
        QCOMPARE(page.state->setupCodeController()->text(), after);
        QCOMPARE(page.step(), WizardStep::Access);
    }

    void awaitingEngineerLocksThePills()
    {
        Page page;
        QVERIFY(page.connect(QStringLiteral("123456")));
        QCOMPARE(page.step(), WizardStep::Access);
        // An issued access code with no request pending is the state that locks the pills; the
        // request sent below ends it.
        QVERIFY(page.state->isAwaitingEngineerConnection());
        page.state->chooseStep(WizardStep::Setup);
        // There is no event to wait for when nothing should happen, so a short wait gives a wrong
        // move or an unwanted dialog time to appear.
        QTest::qWait(20);
        QCOMPARE(page.step(), WizardStep::Access);
        QVERIFY(page.dialogs->opened.isEmpty());

        // A request unlocks them: choosing an earlier step now asks first.
        page.broker.send(sessionRequest());
        QTRY_VERIFY(page.client().pendingRequest().has_value());
        QVERIFY(!page.state->isAwaitingEngineerConnection());
        // The question is left open on purpose of the check below; ~Page() closes it, so the
        // waiting job can end.
        page.state->chooseStep(WizardStep::Scan);
        QTRY_COMPARE(page.dialogs->stillOpen(), 1);
    }

    // Unlike a tap on an earlier pill, cancelAccess() asks nothing. It resets the wizard to
    // Welcome, furthest step included, clears the typed setup code and tells the broker, even
    // though the agent was not yet authenticated.
    void cancelRemoteAccessWhileAuthenticating()
    {
        Page page;
        page.state->setupCodeController()->setText(QStringLiteral("ABCD"));
        QVERIFY(page.connectWithoutAuthentication());
        QCOMPARE(page.step(), WizardStep::Access);
        page.state->cancelAccess();
        QVERIFY(page.waitForStep(WizardStep::Welcome));
        QCOMPARE(page.furthest(), WizardStep::Welcome);
        QVERIFY(page.state->setupCodeController()->text().isEmpty());
        QCOMPARE(page.client().status(), BrokerConnectionStatus::disconnected);
        QVERIFY(page.broker.waitForMessage(QStringLiteral("agent.disconnecting")));
    }

    void earlierPillWhileAuthenticatingAsks_data()
    {
        QTest::addColumn<bool>("cancelAccess");
        QTest::newRow("stay connected") << false;
        QTest::newRow("cancel access") << true;
    }
    void earlierPillWhileAuthenticatingAsks()
    {
        QFETCH(bool, cancelAccess);

        Page page;
        QVERIFY(page.connectWithoutAuthentication());
        // Access is the current step and the agent is connected, so going back would drop the
        // connection and the page has to ask. The move waits for the answer.
        page.state->chooseStep(WizardStep::Scan);
        QTRY_COMPARE(page.dialogs->opened.size(), 1);
        const FakeDialogs::Opened &asked = page.dialogs->opened.first();
        QCOMPARE(asked.title, QStringLiteral("Cancel remote access?"));
        QCOMPARE(asked.text, QStringLiteral("Going back will disconnect this agent from the portal."));
        QCOMPARE(asked.buttons, QStringList({QStringLiteral("Stay connected"), QStringLiteral("Cancel access")}));

        // The answer `true` belongs to the second button, "Cancel access", and `false` to "Stay
        // connected".
        page.dialogs->closeLast(cancelAccess);
        if (cancelAccess) {
            QVERIFY(page.waitForStep(WizardStep::Scan));
            // The wizard is reset to the step that was tapped, not to Welcome, and Setup can no
            // longer be reached by its pill.
            QCOMPARE(page.furthest(), WizardStep::Scan);
            QCOMPARE(page.client().status(), BrokerConnectionStatus::disconnected);
            QVERIFY(page.broker.waitForAgentDisconnected());
        } else {
            // Nothing is expected to change after "Stay connected", so the test waits a little
            // before it checks that the step and the connection are as they were.
            QTest::qWait(50);
            QCOMPARE(page.step(), WizardStep::Access);
            QCOMPARE(page.furthest(), WizardStep::Access);
            QCOMPARE(page.client().status(), BrokerConnectionStatus::connected);
        }
    }

    // Row 4 of the broker table: only a connection that ends without an error text goes home.
    void connectionEnds_data()
    {
        QTest::addColumn<bool>("refused");
        QTest::addColumn<WizardStep>("expected");
        QTest::newRow("dropped by the broker") << false << WizardStep::Welcome;
        QTest::newRow("refused") << true << WizardStep::Access;
    }
    void connectionEnds()
    {
        QFETCH(bool, refused);
        QFETCH(WizardStep, expected);

        QString url;
        if (refused) {
            // Port 0 lets the system pick a free port. The server closes at the end of this block,
            // after its port has been read, so the address points to a port where nothing listens
            // and the connection is refused.
            QTcpServer closed;
            QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
            url = QStringLiteral("ws://127.0.0.1:%1/agent").arg(closed.serverPort());
        }
        Page page(url);
        if (refused) {
            // Called directly because Page::connect() waits for an authentication that cannot come
            // here. connectToPortal() moves the wizard to Access, and the error text then keeps it
            // there.
            page.state->connectToPortal();
            QTRY_VERIFY(page.client().lastError().has_value());
            QCOMPARE(page.client().status(), BrokerConnectionStatus::disconnected);
        } else {
            QVERIFY(page.connect(QStringLiteral("123456")));
            // A normal close leaves no error text, so the page goes back to Welcome and the
            // furthest step is lowered with it.
            page.broker.closeConnection(QWebSocketProtocol::CloseCodeNormal, QStringLiteral("bye"));
            QTRY_COMPARE(page.client().status(), BrokerConnectionStatus::disconnected);
        }
        QCOMPARE(page.step(), expected);
        QCOMPARE(page.furthest(), expected == WizardStep::Welcome ? WizardStep::Welcome : WizardStep::Access);
    }

    // Both notices follow one procedure: the wizard moves at once, the dialog opens after the
    // next frame, and closing it clears the notice on the broker client.
    void noticeOpensAfterTheNextFrame_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("title");
        QTest::addColumn<WizardStep>("step");
        QTest::addColumn<WizardStep>("furthest");

        // The two notices differ in where they lead. A rejected code goes back to Setup but keeps
        // Access as the furthest step, while a removal resets both to Welcome.
        QTest::newRow("setup code rejected") << "Setup code not accepted: expired" << "Setup code not accepted"
                                             << WizardStep::Setup << WizardStep::Access;
        QTest::newRow("removed") << "This agent has been removed by an administrator." << "Agent removed"
                                 << WizardStep::Welcome << WizardStep::Welcome;
    }
    void noticeOpensAfterTheNextFrame()
    {
        QFETCH(QString, message);
        QFETCH(QString, title);
        QFETCH(WizardStep, step);
        QFETCH(WizardStep, furthest);

        Page page;
        QVERIFY(page.connect());
        // Runs the jobs scheduled since the page was made, so that the next frame drawn belongs to
        // the notice.
        page.frames.drawFrame();
        page.broker.send(brokerError(message.toUtf8().constData()));
        QVERIFY(page.waitForStep(step));
        QCOMPARE(page.furthest(), furthest);
        // The step has already changed without a frame, but the dialog has not opened: its job is
        // still waiting in `frames`.
        QVERIFY(page.dialogs->opened.isEmpty());

        page.frames.drawFrame();
        QCOMPARE(page.dialogs->opened.size(), 1);
        QCOMPARE(page.dialogs->opened.first().title, title);
        QCOMPARE(page.dialogs->opened.first().text, message);

        // Later notifications with the same serial show nothing more.
        page.client().notifyListeners();
        page.frames.drawFrame();
        QCOMPARE(page.dialogs->opened.size(), 1);

        page.dialogs->closeLast();
        // The job behind the dialog clears the notice once it is resumed, so this is waited for.
        // Both getters are checked because the rows raise different notices.
        QTRY_VERIFY(!page.client().setupCodeRejectedNotice() && !page.client().forcedDisconnectNotice());
        page.frames.drawFrame();
        QCOMPARE(page.dialogs->opened.size(), 1);
    }

    void secondNoticeWhileTheDialogIsOpenIsNotShownButCleared()
    {
        Page page;
        QVERIFY(page.connect());
        // The serial counts the notices, so it tells a new one from a repeated notification of the
        // old one. It is 1 after this message and becomes 2 with the next, although the first
        // dialog is still open.
        page.broker.send(brokerError("Setup code required"));
        QTRY_COMPARE(page.client().setupCodeRejectedNoticeSerial(), 1);
        page.frames.drawFrame();
        QCOMPARE(page.dialogs->stillOpen(), 1);

        page.broker.send(brokerError("Setup code not accepted"));
        QTRY_COMPARE(page.client().setupCodeRejectedNoticeSerial(), 2);
        page.frames.drawFrame();
        QCOMPARE(page.dialogs->opened.size(), 1);
        QCOMPARE(page.dialogs->opened.first().text, QStringLiteral("Setup code required"));

        // Closing the first dialog clears whatever notice the client holds by then, here the
        // second. The later frame therefore finds nothing to show, and the total stays at one
        // dialog.
        page.dialogs->closeLast();
        QTRY_VERIFY(!page.client().setupCodeRejectedNotice());
        page.frames.drawFrame();
        QCOMPARE(page.dialogs->opened.size(), 1);
    }

    void forcedDisconnectFromTheScanStepResetsTheWizard()
    {
        Page page;
        QVERIFY(page.connect());
        // setWizardStep() moves the page directly and asks nothing, so the connection stays up
        // while the wizard stands on an earlier step.
        page.state->setWizardStep(WizardStep::Scan);
        // No broker.error is sent here: the close code and the reason alone have to be recognised
        // as a removal. The dialog shows the client's full sentence, not the reason text.
        page.broker.closeConnection(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("Agent Removed"));
        QVERIFY(page.waitForStep(WizardStep::Welcome));
        QCOMPARE(page.furthest(), WizardStep::Welcome);
        page.frames.drawFrame();
        QCOMPARE(page.dialogs->opened.size(), 1);
        QCOMPARE(page.dialogs->opened.first().text, QStringLiteral("This agent has been removed by an administrator."));
    }

    void pageGoneBeforeTheNoticeJobRuns()
    {
        Page page;
        QVERIFY(page.connect());
        page.broker.send(brokerError("Setup code required"));
        QTRY_COMPARE(page.client().setupCodeRejectedNoticeSerial(), 1);
        // The notice's job is already queued when the page is disposed. It still runs in the next
        // frame, must open nothing, and must not queue a follow-up, which is why pending() is 0
        // afterwards.
        page.state->dispose();
        page.frames.drawFrame();
        QCOMPARE(page.frames.pending(), 0);
        QVERIFY(page.dialogs->opened.isEmpty());
    }

    void rebuildsAtMostOncePerFrameWhileShown()
    {
        Page page;
        QSignalSpy rebuilt(page.state.get(), &AgentHomePageState::rebuilt);
        // Uses up the first frame's jobs and the rebuild that may come with them; the spy is then
        // cleared so that the counts below start from zero.
        page.frames.drawFrame();
        rebuilt.clear();

        // Four changes in a row, two of them steps and two of them typed text. The first schedules
        // a rebuild and the others join it, so one job is pending, and nothing is emitted until
        // the frame is drawn.
        page.state->startSetup();
        page.state->setupCodeController()->setText(QStringLiteral("A"));
        page.state->setupCodeController()->setText(QStringLiteral("AB"));
        page.state->scanBack();
        QCOMPARE(rebuilt.size(), 0);
        QCOMPARE(page.frames.pending(), 1);
        page.frames.drawFrame();
        QCOMPARE(rebuilt.size(), 1);
        // A frame without a change before it rebuilds nothing.
        page.frames.drawFrame();
        QCOMPARE(rebuilt.size(), 1);

        // The rebuild is scheduled before the disposal and its job runs after it, yet the count
        // stays at 1. Text typed later does not even schedule a job.
        page.state->startSetup();
        page.state->dispose();
        page.frames.drawFrame();
        page.state->setupCodeController()->setText(QStringLiteral("ABC"));
        QCOMPARE(page.frames.pending(), 0);
        QCOMPARE(rebuilt.size(), 1);
    }

    // A rebuild signals each property that it changed, and only those: a binding re-evaluates when
    // its own value has changed, and a rebuild that changes nothing emits nothing.
    void changeSignalsFollowTheirOwnValue_data()
    {
        QTest::addColumn<PageChange>("change");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("nothing") << PageChange::nothing << QStringList{};
        QTest::newRow("a setup code typed") << PageChange::setupCodeTyped << QStringList{"setupCode.textChanged"};
        // Typing a subnet changes two values: the text itself and whether that subnet can be
        // scanned.
        QTest::newRow("a subnet typed")
            << PageChange::subnetTyped << QStringList{"scan.scanSubnetEnabledChanged", "subnet.textChanged"};
        QTest::newRow("back to a reached step") << PageChange::backToAReachedStep
                                                << QStringList{"page.wizardStepChanged"};
        // The button's three properties change together, under one signal.
        QTest::newRow("an update check started")
            << PageChange::updateCheckStarted << QStringList{"updates.checkingForUpdatesChanged"};
    }
    void changeSignalsFollowTheirOwnValue()
    {
        QFETCH(PageChange, change);
        QFETCH(QStringList, expected);

        Page page;
        // Raises the furthest step to Setup and returns to Welcome. Choosing Setup later then
        // changes the current step alone, so that row expects a single signal.
        page.state->setWizardStep(WizardStep::Setup);
        page.state->setWizardStep(WizardStep::Welcome);
        // The detected subnet has to be in before the recording starts, or its arrival could add
        // signals to a row that did not cause them.
        QTRY_COMPARE(page.state->discovery()->subnets().size(), 1);
        // Held before the first frame, which starts the automatic check. With no answer that check
        // cannot end, and so cannot signal anything, while the row is being recorded.
        page.updateFeed.holdAnswers();
        // One frame may not be enough, because a job can schedule another for the frame after it.
        // The recording starts when none is left.
        while (page.frames.pending() > 0)
            page.frames.drawFrame();
        // Watching begins after the page has settled. The names given here are the prefixes in the
        // expected lists, as in "page.wizardStepChanged".
        ChangeSignals changes;
        AgentHomePageState *state = page.state.get();
        changes.watch(QStringLiteral("page"), state);
        changes.watch(QStringLiteral("scan"), state->scanStep());
        changes.watch(QStringLiteral("setup"), state->setupStep());
        changes.watch(QStringLiteral("access"), state->remoteAccess());
        changes.watch(QStringLiteral("updates"), state->updatePrompt());
        changes.watch(QStringLiteral("setupCode"), state->setupCodeController());
        changes.watch(QStringLiteral("subnet"), state->subnetController());
        changes.watch(QStringLiteral("brokerUrl"), state->brokerUrlController());
        QSignalSpy rebuilt(state, &AgentHomePageState::rebuilt);

        switch (change) {
        case PageChange::nothing:
            break;
        case PageChange::setupCodeTyped:
            state->setupCodeController()->setText(QStringLiteral("ABCD"));
            break;
        case PageChange::subnetTyped:
            state->subnetController()->setText(QStringLiteral("10.0.0"));
            break;
        case PageChange::backToAReachedStep:
            state->chooseStep(WizardStep::Setup);
            break;
        case PageChange::updateCheckStarted:
            state->updatePrompt()->checkForUpdates();
            break;
        }
        // Every row ends with a rebuild, as after any notification of the broker client.
        page.client().notifyListeners();
        page.frames.drawFrame();
        // The change and the notification share one frame and so one rebuild, also in the row that
        // changes nothing: a rebuild takes place there but no property signals.
        QCOMPARE(rebuilt.size(), 1);
        QCOMPARE(changes.emitted(), expected);
        // The held start-up check gets its answer and ends before the page goes.
        page.updateFeed.releaseAnswers();
        QTRY_VERIFY(!state->updatePrompt()->checkingForUpdates());
        QTest::qWait(20); // the resumed start-up check runs to its end
    }

    // The broker sees what discovery finds: in its registration, and after every change.
    void discoveryFeedsTheBroker()
    {
        Page page;
        // Set before the scan, because the probes look the host up while it runs.
        page.inverterHosts = {QStringLiteral("192.168.77.20")};
        page.state->discovery()->scan();
        QTRY_VERIFY(!page.state->discovery()->isScanning());
        QCOMPARE(page.state->discovery()->devices().size(), 1);
        QCOMPARE(page.state->scanStep()->continueLabel(), QStringLiteral("Continue"));
        QVERIFY(page.state->scanStep()->continueEnabled());

        QVERIFY(page.connect());
        QVERIFY(page.broker.waitForMessage(QStringLiteral("agent.register")));
        const Json registered = page.broker.receivedOfType(QStringLiteral("agent.register")).first();
        QCOMPARE(registered["devices"].size(), size_t(1));
        // A device's id is its host and port joined by a colon.
        QCOMPARE(textOf(registered["devices"][0]["id"]), QStringLiteral("192.168.77.20:8899"));

        // The spy starts before the second scan, so its count is the number of inventories the
        // broker should get. This scan names its subnet, where the first used the detected one.
        QSignalSpy discoveryChanges(page.state->discovery(), &NetworkDiscoveryService::changed);
        page.inverterHosts.append(QStringLiteral("192.168.77.30"));
        page.state->discovery()->scan(QStringLiteral("192.168.77"));
        QTRY_VERIFY(!page.state->discovery()->isScanning());
        // With a single change the comparison below could not tell one message for each change
        // from one message for the whole scan.
        QVERIFY(discoveryChanges.size() > 1);
        QVERIFY(page.broker.waitForMessage(QStringLiteral("agent.inventory"), int(discoveryChanges.size())));
        // waitForMessage() returns once enough inventories have arrived. The extra wait lets a
        // surplus one come in before the exact count is compared.
        QTest::qWait(20);
        const QList<Json> inventories = page.broker.receivedOfType(QStringLiteral("agent.inventory"));
        QCOMPARE(inventories.size(), discoveryChanges.size());
        QCOMPARE(inventories.last()["devices"].size(), size_t(2));
    }

    // The awaiting-engineer view counts down; the first tick at or after the expiry cancels remote
    // access, once, and the page goes home.
    void countdownToExpiryCancelsOnce()
    {
        Page page;
        QVERIFY(page.showAccessCode());
        RemoteAccessState *access = page.state->remoteAccess();
        QVERIFY(access->countdownRunning());
        // The broker sent "ab12cd34ef56"; the view shows it in capitals, in groups of four.
        QCOMPARE(access->accessCode(), QStringLiteral("AB12-CD34-EF56"));

        const QDateTime expiry = *page.client().accessCodeExpiresAt();
        // Read out as it stays: spelled out, and the time of day it expires.
        QCOMPARE(access->accessCodeDescription(),
                 QStringLiteral("A B 1 2, C D 3 4, E F 5 6. Expires at %1.").arg(formatTime(expiry)));
        // With 1500 ms left the line reads 00:00:01, so part of a second is cut off and not
        // rounded up. The clock stands still here, so the ticks of the next 30 ms see the same
        // time left and must not cancel.
        page.now = expiry.addMSecs(-1500);
        QSignalSpy ticked(access, &RemoteAccessState::expiresLineChanged);
        QVERIFY(ticked.wait(1000));
        QCOMPARE(access->expiresLine(), QStringLiteral("Expires 00:00:01"));
        QTest::qWait(30);
        QCOMPARE(page.step(), WizardStep::Access);
        QVERIFY(page.broker.receivedOfType(QStringLiteral("agent.disconnecting")).isEmpty());

        // Ticks keep coming while the disconnect runs; only the first at the expiry cancels.
        QStringList shown;
        // This is QObject::connect of the test class, not Page::connect. The lines are collected
        // as they come because the page goes home soon after the expiry, and the zero line might
        // be missed if it were read later.
        const QMetaObject::Connection watching =
            connect(access, &RemoteAccessState::expiresLineChanged, this, [&] { shown.append(access->expiresLine()); });
        // Exactly the expiry, not a moment past it: no time left already counts as expired.
        page.now = expiry;
        const bool cancelled = page.broker.waitForMessage(QStringLiteral("agent.disconnecting"));
        // The connection is cut before the result is checked. A failing QVERIFY returns at once,
        // and `shown`, which the lambda holds by reference, is destroyed before the page that
        // emits the signal.
        disconnect(watching);
        QVERIFY(cancelled);
        QVERIFY(shown.contains(QStringLiteral("Expires 00:00:00")));
        QVERIFY(page.waitForStep(WizardStep::Welcome));
        QCOMPARE(page.furthest(), WizardStep::Welcome);
        // The countdown belongs to the awaiting-engineer view, so it stops when the rebuild
        // replaces that view.
        page.frames.drawFrame();
        QVERIFY(!access->countdownRunning());
        QTest::qWait(30);
        // One message and one connection: later ticks did not cancel again, and the page did not
        // reconnect on its own.
        QCOMPARE(page.broker.receivedOfType(QStringLiteral("agent.disconnecting")).size(), 1);
        QCOMPARE(page.broker.connectionCount(), 1);
    }

    // A request that arrives between two frames waits for the next rebuild: a countdown tick in
    // between publishes its own line and leaves the view as it was drawn.
    void viewChangesOnlyWithARebuild()
    {
        Page page;
        QVERIFY(page.showAccessCode());
        RemoteAccessState *access = page.state->remoteAccess();

        page.broker.send(sessionRequest());
        // The client has the request now, but no frame has been drawn, so the view is behind the
        // client from here until drawFrame().
        QTRY_VERIFY(page.client().pendingRequest().has_value());
        QSignalSpy viewChanged(access, &RemoteAccessState::viewChanged);
        QSignalSpy ticked(access, &RemoteAccessState::expiresLineChanged);
        // The clock stands still on this page, so it is moved by five seconds to give the next
        // tick a different line to publish.
        page.now = page.now.addSecs(5);
        QVERIFY(ticked.wait(2000));
        QCOMPARE(access->view(), RemoteAccessState::View::AwaitingEngineer);
        QCOMPARE(viewChanged.size(), 0);

        page.frames.drawFrame();
        QCOMPARE(access->view(), RemoteAccessState::View::AccessRequest);
        QCOMPARE(viewChanged.size(), 1);
    }

    // Granting follows the tick alone, whatever the engineer asked for.
    void grantFollowsTheTick_data()
    {
        QTest::addColumn<QString>("requested");
        QTest::addColumn<bool>("tick");
        QTest::addColumn<QString>("granted");
        // The three rows separate what was asked from what was ticked: control asked without a
        // tick gives read_only, and read_only asked with a tick gives control.
        QTest::newRow("control, unticked") << "control" << false << "read_only";
        QTest::newRow("control, ticked") << "control" << true << "control";
        QTest::newRow("read-only, ticked") << "read_only" << true << "control";
    }
    void grantFollowsTheTick()
    {
        QFETCH(QString, requested);
        QFETCH(bool, tick);
        QFETCH(QString, granted);

        Page page;
        QVERIFY(page.connect(QStringLiteral("123456")));
        Json request = sessionRequest();
        request["mode"] = requested.toStdString();
        page.broker.send(request);
        QTRY_VERIFY(page.client().pendingRequest().has_value());
        // The buttons act on the request that the view shows, so it has to be drawn before
        // grantAccess() can answer it.
        page.frames.drawFrame();
        RemoteAccessState *access = page.state->remoteAccess();
        QCOMPARE(access->view(), RemoteAccessState::View::AccessRequest);
        QVERIFY(!access->grantWriteAccess());
        access->setGrantWriteAccess(tick);
        access->grantAccess();
        QVERIFY(page.broker.waitForMessage(QStringLiteral("session.approved")));
        QCOMPARE(textOf(page.broker.receivedOfType(QStringLiteral("session.approved")).first()["mode"]), granted);
        page.frames.drawFrame();
        QCOMPARE(access->view(), RemoteAccessState::View::ActiveSession);
        QCOMPARE(access->sessionWriteAccess(), granted == u"control");
        QCOMPARE(access->tunnelLine(), QStringLiteral("Approved, waiting for tunnel"));
        QCOMPARE(access->countersLine(), QStringLiteral("Engineer 0 B  |  Device 0 B"));
        // The tick belonged to the request's view.
        QVERIFY(!access->grantWriteAccess());
    }

    // A request replaced while its view is on screen: the tick goes, and a click made for the
    // request the view still showed answers nothing.
    void replacedRequestResetsTheTickAndStaleClicksDoNothing()
    {
        Page page;
        QVERIFY(page.connect(QStringLiteral("123456")));
        Json first = sessionRequest();
        first["mode"] = "control";
        page.broker.send(first);
        QTRY_VERIFY(page.client().pendingRequest().has_value());
        page.frames.drawFrame();
        RemoteAccessState *access = page.state->remoteAccess();
        access->setGrantWriteAccess(true);

        // Names no mode. The approval further down is read_only because the tick made for Ada's
        // request did not carry over to Bob's.
        page.broker.send(Json{{"type", "session.request"}, {"sessionId", "s-2"}, {"engineerName", "Bob"}});
        QTRY_COMPARE(page.client().pendingRequest()->sessionId(), QStringLiteral("s-2"));
        // Not drawn yet: the view still shows Ada, and its buttons act on Ada's request only.
        access->grantAccess();
        access->deny();
        QVERIFY(page.client().pendingRequest().has_value());
        QVERIFY(!page.client().activeSession().has_value());
        QCOMPARE(access->engineerLabel(), QStringLiteral("Ada via Kestrova"));

        page.frames.drawFrame();
        QCOMPARE(access->engineerLabel(), QStringLiteral("Bob via Kestrova"));
        QVERIFY(!access->grantWriteAccess());
        access->grantAccess();
        QVERIFY(page.broker.waitForMessage(QStringLiteral("session.approved")));
        const Json approved = page.broker.receivedOfType(QStringLiteral("session.approved")).first();
        QCOMPARE(textOf(approved["sessionId"]), QStringLiteral("s-2"));
        QCOMPARE(textOf(approved["mode"]), QStringLiteral("read_only"));
        // Messages arrive in the order they were sent, so an answer from the earlier clicks would
        // have reached the broker before this approval. No further wait is needed to rule one out.
        QCOMPARE(page.broker.receivedOfType(QStringLiteral("session.approved")).size(), 1);
        QVERIFY(page.broker.receivedOfType(QStringLiteral("session.denied")).isEmpty());
    }

    // The sentence under the tick says what answering allows, to whom and on which device; the
    // device line names the device as the scan listed it, or what a request without one reaches.
    void accessRequestSaysWhatWillBeAllowed_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("deviceId");
        QTest::addColumn<bool>("tick");
        QTest::addColumn<QString>("sentence");
        QTest::addColumn<QString>("deviceLine");
        const QString listed = QStringLiteral("Requested device: Hybrid SA1234G567 (192.168.77.20:8899)");
        QTest::newRow("read-only, unticked")
            << "read_only" << "192.168.77.20:8899" << false
            << "Ada will be able to read your inverter's data (Hybrid SA1234G567), but not change its settings."
            << listed;
        // The added sentence appears when the engineer asked for control and the tick is off. With
        // the tick on it goes, as the next row shows, and the first row lacks it because nothing
        // more than reading was asked.
        QTest::newRow("control asked, unticked")
            << "control" << "192.168.77.20:8899" << false
            << "Ada will be able to read your inverter's data (Hybrid SA1234G567), but not change its settings. "
               "They asked to change settings; you are allowing read-only."
            << listed;
        QTest::newRow("control asked, ticked")
            << "control" << "192.168.77.20:8899" << true
            << "Ada will be able to change your inverter's settings (Hybrid SA1234G567)." << listed;
        // A device that the scan did not find has no model or serial number to show, so its id
        // stands in both texts.
        QTest::newRow("a device the scan did not list")
            << "read_only" << "192.168.77.99:8899" << true
            << "Ada will be able to change your inverter's settings (192.168.77.99:8899)."
            << "Requested device: 192.168.77.99:8899 (not among the devices found)";
        // A null device id leaves the field out of the request. Both hosts are then listed, with
        // equal names because inverterAt() gives them the same identity.
        QTest::newRow("no device named")
            << "read_only" << QString() << false
            << "Ada will be able to read your inverter's data (every device found), but not change its settings."
            << "No device named: every device found will be reachable (Hybrid SA1234G567, Hybrid SA1234G567).";
    }
    void accessRequestSaysWhatWillBeAllowed()
    {
        QFETCH(QString, mode);
        QFETCH(QString, deviceId);
        QFETCH(bool, tick);
        QFETCH(QString, sentence);
        QFETCH(QString, deviceLine);

        Page page;
        Json request = sessionRequest();
        request["mode"] = mode.toStdString();
        // The field is omitted altogether, which is what a request that names no device looks
        // like; an empty id is not sent.
        if (!deviceId.isEmpty())
            request["deviceId"] = deviceId.toStdString();
        QVERIFY(page.showRequest(request, {QStringLiteral("192.168.77.20"), QStringLiteral("192.168.77.30")}));
        RemoteAccessState *access = page.state->remoteAccess();
        QCOMPARE(access->requestsControl(), mode == u"control");
        QSignalSpy sentenceChanged(access, &RemoteAccessState::grantSentenceChanged);
        access->setGrantWriteAccess(tick);
        // Setting the tick to the value it already has signals nothing, so the unticked rows
        // expect 0.
        QCOMPARE(sentenceChanged.size(), tick ? 1 : 0);
        QCOMPARE(access->grantSentence(), sentence);
        QCOMPARE(access->requestedDeviceLine(), deviceLine);
    }

    // Widening a running session to write access asks first, naming the engineer and the device;
    // only a yes widens it. Taking write access away never asks.
    void writeAccessDuringASessionAsksFirst()
    {
        Page page;
        Json request = sessionRequest();
        request["deviceId"] = "192.168.77.20:8899";
        QVERIFY(page.showRequest(request, {QStringLiteral("192.168.77.20")}));
        RemoteAccessState *access = page.state->remoteAccess();
        // Granted without the tick, so the session starts read-only and there is something to
        // widen.
        access->grantAccess();
        QTRY_VERIFY(page.client().activeSession().has_value());
        page.frames.drawFrame();
        // Later counts are compared with this one, so they cover the questions asked during the
        // session and nothing before it.
        const int dialogsBefore = int(page.dialogs->opened.size());

        // First a no, then a yes. After the no the session must still be read-only and the
        // question must be possible again, so the second round starts from the same state as the
        // first.
        for (const bool answer : {false, true}) {
            access->setSessionWriteAccess(true);
            // A second click while the question is open asks nothing more.
            access->setSessionWriteAccess(true);
            QCOMPARE(page.dialogs->stillOpen(), 1);
            // Taken anew in each round, because each question adds an entry to `opened`.
            const FakeDialogs::Opened &asked = page.dialogs->opened.last();
            QCOMPARE(asked.title, QStringLiteral("Allow changes to your inverter?"));
            QCOMPARE(asked.text, QStringLiteral("Ada via Kestrova will be able to change your inverter's settings "
                                                "(Hybrid SA1234G567). You can revoke this at any time."));
            QCOMPARE(asked.buttons, (QStringList{QStringLiteral("Keep read-only"), QStringLiteral("Allow changes")}));
            QVERIFY(!access->sessionWriteAccess());
            // In the second round this also shows that the earlier no sent nothing to the broker.
            QVERIFY(page.broker.receivedOfType(QStringLiteral("session.updated")).isEmpty());
            page.dialogs->closeLast(answer);
            // Lets the job that was waiting for the answer run before the next round or the checks
            // after the loop.
            QCoreApplication::sendPostedEvents();
        }
        QVERIFY(page.broker.waitForMessage(QStringLiteral("session.updated")));
        QCOMPARE(textOf(page.broker.receivedOfType(QStringLiteral("session.updated")).first()["mode"]),
                 QStringLiteral("control"));
        QVERIFY(access->sessionWriteAccess());
        // Two rounds with two clicks each gave two questions, since the second click of a round
        // asks nothing.
        QCOMPARE(int(page.dialogs->opened.size()), dialogsBefore + 2);

        // Revoking takes effect within the call, with no dialog in between, and the broker gets
        // its second session.updated.
        access->setSessionWriteAccess(false);
        QVERIFY(!access->sessionWriteAccess());
        QCOMPARE(int(page.dialogs->opened.size()), dialogsBefore + 2);
        QVERIFY(page.broker.waitForMessage(QStringLiteral("session.updated"), 2));
    }

    // The padlock follows the address; "Secure connection" needs a verified TLS handshake as well,
    // which an address alone never gives.
    void padlockOnlyForASecureAddress_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("padlock");
        QTest::newRow("wss") << "wss://broker.kestrova.example/agent" << true;
        // The address is compared without regard to surrounding spaces or case, so this row shows
        // the padlock too.
        QTest::newRow("capitals, spaces") << " WSS://broker.kestrova.example/agent" << true;
        QTest::newRow("ws") << "ws://127.0.0.1:1/agent" << false;
        QTest::newRow("https") << "https://broker.kestrova.example/agent" << false;
    }
    void padlockOnlyForASecureAddress()
    {
        QFETCH(QString, url);
        QFETCH(bool, padlock);
        Page page;
        SetupStepState *setup = page.state->setupStep();
        QSignalSpy padlockChanged(setup, &SetupStepState::padlockShownChanged);
        page.state->brokerUrlController()->setText(url);
        QCOMPARE(setup->padlockShown(), padlock);
        QCOMPARE(padlockChanged.size(), padlock ? 1 : 0); // the page's own address is ws://
        QCOMPARE(setup->secureConnectionText(), QString());
        // Connected to the plain broker: still nothing verified.
        page.state->brokerUrlController()->setText(page.broker.url().toString());
        QVERIFY(page.connect());
        QVERIFY(!page.client().isTlsVerified());
        QCOMPARE(setup->secureConnectionText(), QString());
    }

    // A broker that refuses the setup code is answered under the code's field; any other failure
    // of the connection shows at the foot of the card.
    void connectionErrorShowsWhereItBelongs_data()
    {
        QTest::addColumn<bool>("codeRefused");
        QTest::newRow("setup code refused") << true;
        QTest::newRow("connection failed") << false;
    }
    void connectionErrorShowsWhereItBelongs()
    {
        QFETCH(bool, codeRefused);
        Page page;
        QVERIFY(page.connect());
        if (codeRefused) {
            page.broker.send(brokerError("Setup code not accepted: the code has expired"));
        } else {
            // Makes the client's connection fail while reading, which gives an error that has
            // nothing to do with the setup code.
            failBrokerRead(&page.client());
        }
        QTRY_VERIFY(page.client().lastError().has_value());
        SetupStepState *setup = page.state->setupStep();
        const QString error = *page.client().lastError();
        // Both texts come from the client's single lastError(), and exactly one of them is filled:
        // the wording that refuses the code sends it to the field, anything else to the foot of
        // the card.
        QCOMPARE(setup->setupCodeErrorText(), codeRefused ? error : QString());
        QCOMPARE(setup->errorText(), codeRefused ? QString() : error);
    }

    // The log reads as the screen does: the access code in its groups, and a line that comes back
    // to back many times is one line with its count, which takes one of the 200 places. "Copy
    // all" gives the whole log as text, oldest first, with dates.
    void eventLogCollapsesRepeatsAndCopiesAsText()
    {
        Page page;
        QVERIFY(page.showAccessCode());
        // 199 different lines and one repeated line make exactly 200 places. What was logged while
        // connecting is pushed out, so the oldest entry left is "t0".
        for (int i = 0; i < 199; ++i)
            page.broker.send(Json{{"type", QStringLiteral("t%1").arg(i).toStdString()}});
        for (int i = 0; i < 300; ++i)
            page.broker.send(Json{{"type", "noise"}});
        const QList<AgentLogEntry> &logs = page.client().logs();
        // logs() has the newest entry first. The repeated line was sent last, so a count of 300
        // there means that the whole batch has arrived.
        QTRY_VERIFY(!logs.isEmpty() && logs.first().repeats == 300);
        QCOMPARE(logs.size(), 200);
        QCOMPARE(logs.first().message, QStringLiteral("Ignored broker message type \"noise\""));
        QCOMPARE(logs.at(1).message, QStringLiteral("Ignored broker message type \"t198\""));
        QCOMPARE(logs.last().message, QStringLiteral("Ignored broker message type \"t0\""));

        EventLogModel *model = page.state->eventLog();
        model->open();
        QCOMPARE(model->index(0).data(EventLogModel::MessageRole).toString(),
                 QStringLiteral("Ignored broker message type \"noise\" (\u00D7300)"));
        // The text runs the other way round from logs(): the repeated line, which is the newest,
        // stands at the end and "t0" at the beginning.
        const QStringList lines = model->plainText().split(u'\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 200);
        const QRegularExpression dated(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d  "));
        QVERIFY2(dated.match(lines.last()).hasMatch(), qPrintable(lines.last()));
        QVERIFY(lines.last().endsWith(u"Ignored broker message type \"noise\" (\u00D7300)"));
        QVERIFY(lines.first().endsWith(u"Ignored broker message type \"t0\""));
        model->close();

        // A second page is needed because the line about the access code has been pushed out of
        // the first page's log.
        Page fresh;
        QVERIFY(fresh.showAccessCode());
        QVERIFY(std::any_of(fresh.client().logs().cbegin(), fresh.client().logs().cend(), [](const AgentLogEntry &entry) {
            return entry.message == u"Access code issued: AB12-CD34-EF56";
        }));
    }

    // A link that fails under a running session shows as failed, with its error, not as a
    // session that goes on.
    void deadLinkShowsTheConnectionFailedView()
    {
        Page page;
        QVERIFY(page.connect(QStringLiteral("123456")));
        page.broker.send(sessionRequest());
        QTRY_VERIFY(page.client().pendingRequest().has_value());
        page.frames.drawFrame();
        RemoteAccessState *access = page.state->remoteAccess();
        access->grantAccess();
        QTRY_VERIFY(page.client().activeSession().has_value());
        page.frames.drawFrame();
        QCOMPARE(access->view(), RemoteAccessState::View::ActiveSession);

        // The read failure leaves an error text, unlike a normal close, so the page stays on the
        // access step and shows the failure there.
        failBrokerRead(&page.client());
        QTRY_COMPARE(page.client().status(), BrokerConnectionStatus::disconnected);
        page.frames.drawFrame();
        QCOMPARE(access->view(), RemoteAccessState::View::ConnectionFailed);
        QVERIFY(!access->errorText().isEmpty());
        QCOMPARE(page.step(), WizardStep::Access);
        // The pills are free again although an access code had been issued, so the user can go
        // back from the failed view.
        QVERIFY(!page.state->isAwaitingEngineerConnection());
    }

    void disposalDisconnectsAndSilencesThePage()
    {
        Page page;
        QVERIFY(page.connect(QStringLiteral("123456")));
        // Runs the jobs that are already scheduled, so that whatever is pending or rebuilt later
        // was caused after the disposal.
        page.frames.drawFrame();
        QSignalSpy rebuilt(page.state.get(), &AgentHomePageState::rebuilt);
        page.state->dispose();
        QVERIFY(!page.state->isShown());
        QVERIFY(page.broker.waitForMessage(QStringLiteral("agent.disconnecting")));
        QVERIFY(page.broker.waitForAgentDisconnected());
        // The disconnect changes the client's status, which would normally lead to a rebuild. The
        // wait gives such a notification time to arrive before the counts are checked.
        QTest::qWait(20);
        QCOMPARE(page.frames.pending(), 0);
        QCOMPARE(rebuilt.size(), 0);
        // Still on the access step: the page is gone, nothing moves it any more.
        QCOMPARE(page.step(), WizardStep::Access);
    }
};

// Starts a QCoreApplication, without a GUI. That is enough here, because the dialogs and frames
// are fakes and the sockets and timers need only an event loop.
QTEST_GUILESS_MAIN(AgentHomePageStateTest)
#include "agent_home_page_state_test.moc"
