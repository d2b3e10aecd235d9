/*
 * Plays a remote-support session from the network scan to its end by operating two windows, and
 * compares what they show with what the broker and the first simulated inverter hold. run() builds
 * a Walk, calls its steps in a fixed order and stops at the first that returns false, with the
 * reason the Walk kept. Later steps rely on earlier ones: the second write reuses what was typed
 * for the first, and the session record must count both. Waits go through one helper that looks
 * again on change signals until the step timeout.
 */
#include "scripted_session.h"

#include "condition_wait.h"
#include "local_broker.h"
#include "simulated_home.h"
#include "ui/agent_home_page_state.h"
#include "window_driver.h"

#include <QQuickItem>
#include <QQuickWindow>

namespace kestrova {

namespace {

const QString engineerName = QStringLiteral("Ada Lovelace");
const QString companyName = QStringLiteral("Kestrova Support");
// The agent's screen is compared with this whole string, so it has to stay in step with the two
// names above, which are typed into the console.
const QString engineerLabel = QStringLiteral("Ada Lovelace (Kestrova Support) via Kestrova");
const QString writeBlocked = QStringLiteral("Write blocked: the customer granted read-only access.");

// Reduces a code to the bare form used for comparison: "ab-12 cd" becomes "AB12CD". The parameter
// is a copy because remove() changes the string in place.
QString withoutGrouping(QString code)
{
    return code.remove(QLatin1Char(' ')).remove(QLatin1Char('-')).toUpper();
}

// One walk through the session: the state the steps share, and the steps themselves.
class Walk
{
public:
    // The window is dereferenced here already, so run() rules out null pointers before it builds a
    // Walk. m_home is null when the "homeState" property is missing or holds another type;
    // prepare() turns that into a failure.
    explicit Walk(const ScriptedSession::Setup &setup)
        : m_setup(setup), m_driver(setup.window, setup.stepTimeout), m_console(setup.console, setup.stepTimeout),
          m_home(qobject_cast<AgentHomePageState *>(setup.window->property("homeState").value<QObject *>()))
    {
    }

    QString why() const { return m_why; }

    // Has to succeed before any step runs: the steps use m_home, m_inverter and m_deviceId without
    // testing them.
    bool prepare()
    {
        if (!m_home)
            return fail(QStringLiteral("the window shows no agent home page"));
        if (m_setup.home->inverters().isEmpty())
            return fail(QStringLiteral("the simulated home has no inverters"));
        m_inverter = m_setup.home->inverters().constFirst();
        m_deviceId = QStringLiteral("%1:%2").arg(m_inverter->serverAddress().toString()).arg(m_inverter->serverPort());
        return true;
    }

    bool scan()
    {
        // A window that does not show the start button is taken to be past that step already, so
        // only a click that fails counts as an error.
        if (m_driver.isShown(QStringLiteral("startSetupButton")) && !click(QStringLiteral("startSetupButton")))
            return false;
        if (!click(QStringLiteral("scanButton")))
            return false;
        NetworkDiscoveryService *discovery = m_home->discovery();
        // Both conditions are needed: right after the click, a scan that has not begun looks like
        // one that has finished, and an empty device list keeps the wait going.
        if (!waitFor([&] { return !discovery->isScanning() && !discovery->devices().isEmpty(); },
                     QStringLiteral("the scan to find the inverters")))
            return false;
        QStringList found;
        for (const AgentDevice &device : discovery->devices())
            found.append(device.id());
        QStringList expected;
        for (const InverterSimulator *inverter : m_setup.home->inverters())
            expected.append(QStringLiteral("%1:%2").arg(inverter->serverAddress().toString()).arg(inverter->serverPort()));
        // Sorting makes the order of discovery irrelevant. A missing, an extra or a duplicate
        // device still makes the lists differ.
        found.sort();
        expected.sort();
        if (found != expected)
            return fail(QStringLiteral("the scan found %1, not %2").arg(found.join(u", "), expected.join(u", ")));
        // The discovery service can know a device before the window shows it, so each row is
        // awaited by its index: two devices mean deviceRow0 and deviceRow1.
        for (int row = 0; row < found.size(); ++row) {
            if (!waitFor([&] { return m_driver.isShown(QStringLiteral("deviceRow%1").arg(row)); },
                         QStringLiteral("device row %1 on screen").arg(row)))
                return false;
        }
        return true;
    }

    bool continueToSetup()
    {
        if (!click(QStringLiteral("scanContinueButton")))
            return false;
        if (!waitFor([this] { return m_driver.isShown(QStringLiteral("setupCodeStep")); }, QStringLiteral("the setup step")))
            return false;
        // Compared before connecting, so that a window set up for another broker stops the walk
        // here and not with a timeout in connect().
        const QString shownUrl = m_driver.text(QStringLiteral("brokerUrlField"));
        if (shownUrl != m_setup.broker->url().toString())
            return fail(QStringLiteral("the setup step shows the broker %1, not the sandbox's").arg(shownUrl));
        return true;
    }

    bool connect()
    {
        if (!m_setup.setupCode.isEmpty() && !type(QStringLiteral("setupCodeField"), m_setup.setupCode))
            return false;
        if (!click(QStringLiteral("connectButton")))
            return false;
        // The broker can accept the agent before the agent has handled the reply, so the step
        // waits until both sides report it.
        return waitFor([this] { return m_setup.broker->isAgentAuthenticated() && m_home->broker()->isAuthenticated(); },
                       QStringLiteral("the broker to authenticate the agent"));
    }

    bool accessCode()
    {
        if (!waitFor([this] { return !m_driver.text(QStringLiteral("accessCodeText")).isEmpty(); },
                     QStringLiteral("the access code on screen")))
            return false;
        // Only the shown code is normalised, as the screen may group it for reading; the broker's
        // code is expected in bare upper-case form.
        const QString shown = withoutGrouping(m_driver.text(QStringLiteral("accessCodeText")));
        if (shown != m_setup.broker->accessCode())
            return fail(QStringLiteral("the screen shows the access code %1, the broker issued %2")
                            .arg(shown, m_setup.broker->accessCode()));
        return true;
    }

    // The engineer types the code the customer reads out from the screen into the console, and asks
    // for control of the first inverter.
    bool request()
    {
        // Passed on with any grouping the screen uses, so the console has to accept the code in
        // the form a person reads out.
        const QString code = m_driver.text(QStringLiteral("accessCodeText"));
        if (!type(m_console, QStringLiteral("accessCodeField"), code)
            || !type(m_console, QStringLiteral("engineerNameField"), engineerName)
            || !type(m_console, QStringLiteral("companyNameField"), companyName)
            || !click(m_console, QStringLiteral("controlModeButton")) || !chooseDevice())
            return false;
        if (!click(m_console, QStringLiteral("requestSessionButton")))
            return false;
        // When the wait gives up, m_why holds its reason, and the console's status is added to it
        // because the agent's window alone cannot tell why no request arrived.
        return waitFor([this] { return m_driver.text(QStringLiteral("engineerLabel")) == engineerLabel; },
                       QStringLiteral("the request from %1 on screen").arg(engineerLabel))
               || fail(m_why + QStringLiteral(" (the console says \"%1\")").arg(m_console.text(QStringLiteral("statusMessage"))));
    }

    bool grantReadOnly()
    {
        // A ticked box is cleared first, because the step needs a read-only approval. An unticked
        // one is left alone, since a click would tick it.
        if (m_driver.isChecked(QStringLiteral("grantWriteAccessCheck")) && !click(QStringLiteral("grantWriteAccessCheck")))
            return false;
        // "Grant access" answers a request once it has been on screen for a moment.
        if (!waitFor([this] { return m_home->remoteAccess()->grantArmed(); }, QStringLiteral("\"Grant access\" armed")))
            return false;
        if (!click(QStringLiteral("grantAccessButton")))
            return false;
        if (!waitFor([this] {
                return m_setup.broker->sessionState() == LocalBroker::SessionState::approved
                       && m_driver.isShown(QStringLiteral("activeSessionView"));
            },
                     QStringLiteral("the approved session")))
            return false;
        if (m_setup.broker->sessionMode() != QLatin1String("read_only"))
            return fail(QStringLiteral("the session was approved as \"%1\"").arg(m_setup.broker->sessionMode()));
        // The lists must be equal, so an approval that allows further inverters besides the
        // requested one fails as well.
        if (m_setup.broker->allowedDeviceIds() != QStringList{m_deviceId})
            return fail(QStringLiteral("the approval allows %1").arg(m_setup.broker->allowedDeviceIds().join(u", ")));
        return true;
    }

    bool readRegisters()
    {
        if (!click(m_console, QStringLiteral("openTunnelButton")))
            return false;
        if (!waitFor([this] {
                return m_setup.broker->isTunnelOpen()
                       && m_driver.text(QStringLiteral("tunnelLine")).startsWith(QLatin1String("Tunnelling"));
            },
                     QStringLiteral("the open tunnel on screen")))
            return false;
        return consoleStep(QStringLiteral("readIdentityButton"), QStringLiteral("Identity block read at"))
               && consoleStep(QStringLiteral("readLiveValuesButton"), QStringLiteral("Live values read at"));
    }

    bool blockedWrite()
    {
        // The old value must differ from the one to be written: if the register held 90 already, a
        // write that got through would look the same as one that was blocked.
        const quint16 before = m_inverter->holdingRegister(ScriptedSession::writtenRegister);
        if (before == ScriptedSession::writtenValue)
            return fail(QStringLiteral("the register already holds the value to be written"));
        if (!type(m_console, QStringLiteral("registerField"), QString::number(ScriptedSession::writtenRegister))
            || !type(m_console, QStringLiteral("valueField"), QString::number(ScriptedSession::writtenValue)))
            return false;
        // The console's message does not prove that the inverter was left alone, so the register
        // must still hold its old value too.
        return write(writeBlocked) && holds(before);
    }

    // Granting write access in a session asks the customer first.
    bool grantWrite()
    {
        if (!click(QStringLiteral("sessionWriteAccessCheck")))
            return false;
        if (!waitFor([this] { return m_driver.isShown(QStringLiteral("confirmAcceptButton")); },
                     QStringLiteral("the question before write access"))
            || !click(QStringLiteral("confirmAcceptButton")))
            return false;
        // The tick on screen counts only together with the broker's session mode, which the next
        // write depends on.
        return waitFor([this] {
            return m_setup.broker->sessionMode() == QLatin1String("control") && m_driver.isChecked(QStringLiteral("sessionWriteAccessCheck"));
        },
                       QStringLiteral("write access granted"));
    }

    bool writeLands()
    {
        // Register and value are still in the console's fields from blockedWrite(), so this step
        // only presses the button and has to come after that one. The expected text is "Holding
        // register 116 now holds 90."
        return write(QStringLiteral("Holding register %1 now holds %2.")
                         .arg(ScriptedSession::writtenRegister)
                         .arg(ScriptedSession::writtenValue))
               && holds(ScriptedSession::writtenValue);
    }

    // The record of what the engineer did: the blocked write and the one that landed.
    bool sessionRecord()
    {
        if (!click(QStringLiteral("sessionRecordButton")))
            return false;
        // The two writes are those of blockedWrite() and writeLands(). A further write anywhere in
        // the walk changes the text expected here.
        return waitFor([this] {
            return m_driver.text(QStringLiteral("recordSummary")).contains(QLatin1String("2 writes (1 blocked)"))
                   && m_driver.isShown(QStringLiteral("recordWriteOutcome"));
        },
                       QStringLiteral("the session record with the blocked write and the write that landed"));
    }

    bool endSession()
    {
        // The next click goes to the window behind the dialog, so the dialog has to be gone first.
        // The driver's last error serves both the click and the wait.
        if (!click(QStringLiteral("sessionRecordCloseButton")) || !m_driver.waitForGone(QStringLiteral("sessionRecordDialog")))
            return fail(m_driver.lastError());
        if (!click(QStringLiteral("endSessionButton")))
            return false;
        // The session state, the agent's connection and the window can change at different
        // moments, so the step passes only once all three hold together.
        return waitFor([this] {
            return m_setup.broker->sessionState() == LocalBroker::SessionState::ended && !m_setup.broker->isAgentConnected()
                   && m_driver.isShown(QStringLiteral("welcomeStep"));
        },
                       QStringLiteral("the session to end and the agent to return to the welcome step"));
    }

private:
    // Returns false so that a step can end in "return fail(...)" or "condition || fail(...)". A
    // later call replaces the reason.
    bool fail(const QString &why)
    {
        m_why = why;
        return false;
    }

    // Waits until `done` holds, looking again whenever the broker, the agent or the window changes.
    bool waitFor(const std::function<bool()> &done, const QString &what)
    {
        // afterAnimating is emitted on the GUI thread as frames are prepared, which catches
        // changes that only the screen shows. `done` can run many times during one wait, so it
        // must only look and never act.
        ConditionWait wait;
        wait.wakeOn(m_setup.broker, &LocalBroker::changed)
            .wakeOn(m_setup.broker, &LocalBroker::deviceBytes)
            .wakeOn(m_setup.broker, &LocalBroker::tunnelError)
            .wakeOn(m_home, &AgentHomePageState::rebuilt)
            .wakeOn(m_home->broker(), &ChangeNotifier::changed)
            .wakeOn(m_home->discovery(), &ChangeNotifier::changed)
            .wakeOn(m_setup.window, &QQuickWindow::afterAnimating)
            .wakeOn(m_setup.console, &QQuickWindow::afterAnimating);
        if (wait.until(done, int(m_setup.stepTimeout.count())))
            return true;
        return fail(QStringLiteral("gave up waiting for %1").arg(what));
    }

    // The drivers wait for the control to be shown and enabled (the screen follows the state a frame
    // later) before they act.
    bool click(const QString &objectName) { return click(m_driver, objectName); }
    bool click(WindowDriver &driver, const QString &objectName)
    {
        // The driver keeps its own error text; fail() copies it to m_why, where run() looks for
        // the reason.
        return driver.click(objectName) || fail(driver.lastError());
    }
    bool type(const QString &objectName, const QString &text) { return type(m_driver, objectName, text); }
    bool type(WindowDriver &driver, const QString &objectName, const QString &text)
    {
        return driver.type(objectName, text) || fail(driver.lastError());
    }

    // The console's device list: "Any device", then the agent's devices; picked with the keys.
    bool chooseDevice()
    {
        // "Any device" is entry 0, so the place in the list is the inventory index plus one: the
        // first device needs one press of Down, the second two. An unknown id gives -1, and the
        // sum of 0 marks it as not reported.
        const int index = int(m_setup.broker->inventoryDeviceIds().indexOf(m_deviceId)) + 1;
        if (index == 0)
            return fail(QStringLiteral("the agent did not report %1 to the broker").arg(m_deviceId));
        if (!click(m_console, QStringLiteral("deviceChoice")))
            return false;
        // The presses count from "Any device", so they reach the right entry only if that one is
        // current when the list opens.
        for (int i = 0; i < index; ++i)
            m_console.pressKey(Qt::Key_Down);
        m_console.pressKey(Qt::Key_Return);
        return waitFor([&] {
            // Chosen, and its list closed: an open list would take the next click.
            const QQuickItem *choice = m_console.item(QStringLiteral("deviceChoice"));
            // A choice or popup that cannot be found counts as not finished yet, so the wait goes
            // on until the timeout instead of using a null pointer.
            const QObject *list = choice ? choice->property("popup").value<QObject *>() : nullptr;
            return choice && choice->property("currentText").toString() == m_deviceId && list
                   && !list->property("visible").toBool();
        },
                       QStringLiteral("%1 chosen in the console").arg(m_deviceId));
    }

    // Clicks a console button whose answer comes from the inverter and waits for the console's
    // status to report it.
    bool consoleStep(const QString &button, const QString &reported)
    {
        if (!click(m_console, button))
            return false;
        // Any status that does not begin with "Reading" ends the wait, an error message included,
        // so the comparison below can report the console's own words instead of a timeout.
        if (!waitFor([&] { return !m_console.text(QStringLiteral("statusMessage")).startsWith(QLatin1String("Reading")); },
                     QStringLiteral("the console's answer to \"%1\"").arg(button)))
            return false;
        const QString status = m_console.text(QStringLiteral("statusMessage"));
        return status.startsWith(reported) || fail(QStringLiteral("the console says \"%1\"").arg(status));
    }

    // Clicks "Write" with the register and value typed and waits for the console's write result.
    bool write(const QString &expected)
    {
        if (!click(m_console, QStringLiteral("writeRegisterButton")))
            return false;
        if (!waitFor([&] { return m_console.isShown(QStringLiteral("writeResult")); },
                     QStringLiteral("the console's write result")))
            return false;
        // The text has to match in full because the same label reports blocked writes and
        // successful ones, and each caller accepts just one of them.
        const QString result = m_console.text(QStringLiteral("writeResult"));
        return result == expected || fail(QStringLiteral("the console says \"%1\", not \"%2\"").arg(result, expected));
    }

    // Asks the simulator directly, so a write is judged by what the inverter holds and not by what
    // the console says about it.
    bool holds(quint16 expected)
    {
        const quint16 held = m_inverter->holdingRegister(ScriptedSession::writtenRegister);
        return held == expected
               || fail(QStringLiteral("holding register %1 holds %2, expected %3")
                           .arg(ScriptedSession::writtenRegister)
                           .arg(held)
                           .arg(expected));
    }

    ScriptedSession::Setup m_setup;
    WindowDriver m_driver;  // the agent's window
    WindowDriver m_console; // the engineer console's
    AgentHomePageState *m_home;
    // Belongs to the simulated home, which deletes its inverters when it stops or starts again, so
    // the home must stay running for the whole walk.
    InverterSimulator *m_inverter = nullptr;
    QString m_deviceId;
    // The latest reason given to fail(), without the step's name, which run() puts in front.
    QString m_why;
};

} // namespace

// Stores the setup without looking at its pointers, which run() tests. The windows, broker and
// home are not owned here and have to outlive the run.
ScriptedSession::ScriptedSession(Setup setup, StepHook afterStep, QObject *parent)
    : QObject(parent), m_setup(std::move(setup)), m_afterStep(std::move(afterStep))
{
}

// run() pairs these names with its steps by position, so both lists need the same length and
// order. The names also reach the hook and the stepCompleted signal.
QStringList ScriptedSession::stepNames()
{
    return {QStringLiteral("scan"),          QStringLiteral("continue"),       QStringLiteral("connect"),
            QStringLiteral("access-code"),   QStringLiteral("request"),        QStringLiteral("grant-read-only"),
            QStringLiteral("read-registers"), QStringLiteral("blocked-write"), QStringLiteral("grant-write"),
            QStringLiteral("write-lands"),   QStringLiteral("session-record"), QStringLiteral("end-session")};
}

bool ScriptedSession::run()
{
    // Results of an earlier run are dropped first, so that failure() and completedSteps() describe
    // this run alone, even if it stops at the pointer check.
    m_failure.clear();
    m_completed.clear();
    if (!m_setup.window || !m_setup.console || !m_setup.broker || !m_setup.home) {
        m_failure = QStringLiteral("the session needs the agent's window, the engineer console, the broker and the simulated home");
        return false;
    }
    // A new Walk for each run, so that no inverter, device id or reason carries over from the one
    // before.
    Walk walk(m_setup);
    if (!walk.prepare()) {
        m_failure = walk.why();
        return false;
    }
    // The loop below counts the names and not these entries: a step added here without a name
    // would not run, and a name without a step would read past the array.
    const std::function<bool()> steps[] = {
        [&] { return walk.scan(); },          [&] { return walk.continueToSetup(); }, [&] { return walk.connect(); },
        [&] { return walk.accessCode(); },    [&] { return walk.request(); },         [&] { return walk.grantReadOnly(); },
        [&] { return walk.readRegisters(); }, [&] { return walk.blockedWrite(); },    [&] { return walk.grantWrite(); },
        [&] { return walk.writeLands(); },    [&] { return walk.sessionRecord(); },   [&] { return walk.endSession(); },
    };
    const QStringList names = stepNames();
    for (int i = 0; i < names.size(); ++i) {
        if (!steps[i]()) {
            // Gives messages such as "blocked-write: the register already holds the value to be
            // written".
            m_failure = names[i] + QStringLiteral(": ") + walk.why();
            return false;
        }
        // Recorded before the signal and the hook, so both already find the step in
        // completedSteps(). A failed step reaches none of the three.
        m_completed.append(names[i]);
        emit stepCompleted(names[i]);
        if (m_afterStep)
            m_afterStep(names[i]);
    }
    return true;
}

} // namespace kestrova
