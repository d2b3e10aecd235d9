/*
 * Turns the broker client's state into the texts and flags a page binds to, and the page's clicks
 * into calls on that client. The shown view changes only in refresh(), which resets what belonged
 * to the old view through startView(), captures the pending request if that is what shows, and
 * then publishes. Between refreshes the countdown, the recorder and the write-access tick publish
 * on their own. Session and access-code getters read the broker when called, while the request
 * getters read the captured copy, and answers to a request carry that copy's serial.
 */
#include "ui/remote_access_state.h"

#include "services/session_recorder.h"
#include "ui/screen_formatters.h"

#include <QClipboard>
#include <QGuiApplication>

namespace kestrova {

namespace {

// Does nothing without a GUI application, which the clipboard belongs to.
void writeToSystemClipboard(const QString &text)
{
    if (qGuiApp)
        QGuiApplication::clipboard()->setText(text);
}

} // namespace

// An empty `clock` or `clipboard` falls back to the system's. `broker` and `onCancel` have no
// fallback and must be set: the first is used right here, the second is called when the access
// code expires.
RemoteAccessState::RemoteAccessState(BrokerAgentClient *broker, std::function<void()> onCancel, Clock clock,
                                     std::chrono::milliseconds countdownInterval, ClipboardWriter clipboard,
                                     QObject *parent, std::chrono::milliseconds grantArmingDelay,
                                     std::shared_ptr<AgentDialogs> dialogs, DevicesProvider devices)
    : QObject(parent),
      m_broker(broker),
      m_onCancel(std::move(onCancel)),
      m_clock(clock ? std::move(clock) : Clock(&QDateTime::currentDateTime)),
      m_clipboard(clipboard ? std::move(clipboard) : ClipboardWriter(&writeToSystemClipboard)),
      m_grantArmingDelay(grantArmingDelay),
      m_dialogs(std::move(dialogs)),
      m_devices(std::move(devices))
{
    // Qt's default coarse timer may be off by 5% of the interval, 50 ms on a one-second tick,
    // which would make the displayed seconds jump unevenly.
    m_countdown.setTimerType(Qt::PreciseTimer);
    m_countdown.setInterval(countdownInterval);
    connect(&m_countdown, &QTimer::timeout, this, &RemoteAccessState::tick);
    // A request is news when it arrives, not when it is drawn: a hidden or minimised window
    // draws nothing, and that is when the customer most needs to hear of it.
    connect(broker, &BrokerAgentClient::changed, this, &RemoteAccessState::noticeArrivedRequest);
    // The recorder gathers the reads of a turn into one change, apart from the broker's own: the
    // line follows it while a view is shown.
    if (SessionRecorder *recorder = broker->sessionRecorder()) {
        // With `this` as context the connection ends with this object, so the lambda cannot run on
        // a destroyed one.
        connect(recorder, &SessionRecorder::changed, this, [this] {
            if (m_shownView)
                m_published.publish();
        });
    }
    // Reads each notifying getter once as the baseline, so the first refresh() signals only what
    // differs from the state at construction.
    m_published.markPublished();
}

// For instance, an error with status connected, an access code and an active session passes the
// first check and gives ActiveSession; the same state with any other status gives
// ConnectionFailed.
RemoteAccessState::View RemoteAccessState::viewFor(const BrokerState &state)
{
    // A connection that has ended shows as failed, whatever the client still remembers of it. An
    // error while connected (a setup code the broker refused) leaves the connection up.
    if (state.lastError && state.status != BrokerConnectionStatus::connected)
        return View::ConnectionFailed;
    // Ranks above a running session, so a request that arrives during one is still put before the
    // customer.
    if (state.pendingRequest)
        return View::AccessRequest;
    if (state.activeSession)
        return View::ActiveSession;
    if (!state.accessCode)
        return View::Authenticating;
    return View::AwaitingEngineer;
}

RemoteAccessState::View RemoteAccessState::viewFor(const BrokerAgentClient &broker)
{
    // The values are matched by position, so their order must follow the members of BrokerState:
    // two swapped bools would still compile.
    return viewFor(BrokerState{broker.status(), broker.lastError().has_value(), broker.accessCode().has_value(),
                               broker.pendingRequest().has_value(), broker.activeSession().has_value()});
}

void RemoteAccessState::refresh(bool stepShown)
{
    // No view at all when the step is off the page. That differs from every view, so leaving the
    // step also goes through startView(), which stops the countdown and forgets the request.
    const std::optional<View> shown = stepShown ? std::optional(viewFor(*m_broker)) : std::nullopt;
    if (shown != m_shownView)
        startView(shown);
    // Runs at each refresh rather than only when the view starts, because a newer request can
    // replace the shown one while the view stays the same.
    if (shown == View::AccessRequest)
        showPendingRequest();
    // Comes last, so bindings see the new view, request and tick together.
    m_published.publish();
}

void RemoteAccessState::startView(std::optional<View> view)
{
    m_shownView = view;
    // All that belonged to the previous view is dropped. Coming back to the access-request view
    // therefore captures the request afresh, even one with the same serial, and its arming delay
    // starts over.
    m_countdown.stop();
    m_grantWriteAccess = false;
    m_shownRequest.reset();
    m_shownRequestSerial = 0;
    if (view == View::AwaitingEngineer) {
        // Set now because the first timeout is a whole interval away: until then expiresLine()
        // would count from the time left by an earlier countdown.
        m_now = m_clock();
        m_expiryHandled = false;
        m_countdown.start();
    }
}

// A request that replaced the one shown is drawn now, with the box unticked: a tick given for one
// engineer is never carried over to another.
void RemoteAccessState::showPendingRequest()
{
    // The same request keeps its tick and its drawn time, so a page rebuilt for another reason
    // neither unticks the box nor restarts the arming delay.
    if (m_shownRequest && m_shownRequestSerial == m_broker->pendingRequestSerial())
        return;
    m_shownRequest = m_broker->pendingRequest();
    m_shownRequestSerial = m_broker->pendingRequestSerial();
    m_shownRequestDrawnAt = m_clock();
    m_grantWriteAccess = false;
}

// Runs at each `changed` of the broker and compares serials to tell a request once: if three runs
// find 4, 4 and 5 pending, the first and the third emit. The remembered serial starts at 0, so a
// request numbered 0 would count as already told.
void RemoteAccessState::noticeArrivedRequest()
{
    if (!m_broker->pendingRequest() || m_broker->pendingRequestSerial() == m_arrivedRequestSerial)
        return;
    // Remembered before the signal, so a slot that makes the broker change again does not hear of
    // the same request twice.
    m_arrivedRequestSerial = m_broker->pendingRequestSerial();
    emit requestArrived();
}

void RemoteAccessState::tick()
{
    // The broker is held by a QPointer, which becomes null once the client is destroyed, and a
    // timeout may still come after that.
    if (m_shownView != View::AwaitingEngineer || !m_broker)
        return;
    const QDateTime now = m_clock();
    m_now = now;
    m_published.publish();
    // The expiry is read at every tick: a new code with a new expiry is followed.
    const std::optional<QDateTime> &expiresAt = m_broker->accessCodeExpiresAt();
    // The exact moment of expiry already counts as expired. The flag is set before the callback
    // and cleared when the view starts, so later ticks past the expiry update the text without
    // cancelling again.
    if (!m_expiryHandled && expiresAt && now >= *expiresAt) {
        m_expiryHandled = true;
        m_onCancel();
    }
}

QString RemoteAccessState::heading() const
{
    if (sessionActive())
        return QStringLiteral("Remote session active");
    return m_broker->pendingRequest() ? QStringLiteral("Engineer access request") : QStringLiteral("Remote access");
}

bool RemoteAccessState::sessionActive() const
{
    return m_broker->activeSession().has_value();
}

QString RemoteAccessState::errorText() const
{
    return m_broker->lastError().value_or(QString());
}

QString RemoteAccessState::accessCode() const
{
    const std::optional<QString> &code = m_broker->accessCode();
    return code ? formatAccessCode(*code) : QString();
}

QString RemoteAccessState::accessCodeDescription() const
{
    const QString code = accessCode();
    if (code.isEmpty())
        return {};
    const std::optional<QDateTime> &expiresAt = m_broker->accessCodeExpiresAt();
    const QString spoken = spokenAccessCode(code) + u'.';
    return expiresAt ? spoken + QStringLiteral(" Expires at ") + formatTime(*expiresAt) + u'.' : spoken;
}

QString RemoteAccessState::expiresLine() const
{
    const std::optional<QDateTime> &expiresAt = m_broker->accessCodeExpiresAt();
    if (!expiresAt)
        return {};
    // Counts from the last tick, so the text moves with the countdown and not with each read; the
    // clock is asked only while no countdown has started yet. Past the expiry the difference
    // passed on is negative.
    const QDateTime now = m_now.isValid() ? m_now : m_clock();
    return QStringLiteral("Expires ") + formatRemaining(std::chrono::milliseconds(now.msecsTo(*expiresAt)));
}

QString RemoteAccessState::engineerLabel() const
{
    // The captured request goes first, so a request shown during a running session is labelled
    // with the engineer who asks, not the one connected.
    if (m_shownRequest)
        return m_shownRequest->engineerLabel();
    if (const auto &session = m_broker->activeSession())
        return session->engineerLabel();
    return {};
}

QString RemoteAccessState::requestLine() const
{
    return m_shownRequest ? requestModeLabel() + u' ' + requestedAtText() : QString();
}

QString RemoteAccessState::requestModeLabel() const
{
    return m_shownRequest ? agentSessionModeLabel(m_shownRequest->mode()) : QString();
}

QString RemoteAccessState::requestedAtText() const
{
    return m_shownRequest ? QStringLiteral("requested at ") + formatTime(m_shownRequest->requestedAt()) : QString();
}

bool RemoteAccessState::requestsControl() const
{
    return m_shownRequest && m_shownRequest->mode() == AgentSessionMode::control;
}

QString RemoteAccessState::reachableDevices(const std::optional<QString> &deviceId) const
{
    return reachableDevicesText(deviceId, m_devices ? m_devices() : AgentDeviceList{});
}

QString RemoteAccessState::requestedDeviceLine() const
{
    const auto &request = m_shownRequest;
    if (!request)
        return {};
    if (!request->deviceId()) {
        // Without a provider the list is empty, which reads the same as a scan that has found
        // nothing.
        const AgentDeviceList devices = m_devices ? m_devices() : AgentDeviceList{};
        if (devices.isEmpty())
            return QStringLiteral("No device named, and none found yet: no device will be reachable.");
        QStringList names;
        for (const AgentDevice &device : devices)
            names.append(deviceModelAndSerial(device));
        return QStringLiteral("No device named: every device found will be reachable (%1).")
            .arg(names.join(QStringLiteral(", ")));
    }
    const QString shown = reachableDevices(request->deviceId());
    const QString &id = *request->deviceId();
    // Getting the id itself back is taken to mean that no found device matches. An id X7 then
    // reads "Requested device: X7 (not among the devices found)", while a match puts its
    // description first and X7 in brackets.
    return QStringLiteral("Requested device: ")
           + (shown == id ? id + QStringLiteral(" (not among the devices found)") : shown + QStringLiteral(" (") + id + u')');
}

QString RemoteAccessState::grantSentence() const
{
    const auto &request = m_shownRequest;
    if (!request)
        return {};
    const QString name = request->engineerName().isEmpty() ? request->engineerLabel() : request->engineerName();
    const QString devices = reachableDevices(request->deviceId());
    // The tick decides, not the mode asked for, because grantAccess() sends this same flag: a
    // ticked box on a read-only request still announces changes.
    if (m_grantWriteAccess)
        return QStringLiteral("%1 will be able to change your inverter's settings (%2).").arg(name, devices);
    // The two-argument arg() fills both places in one pass, so a "%2" inside a name stays as it
    // is.
    QString sentence =
        QStringLiteral("%1 will be able to read your inverter's data (%2), but not change its settings.").arg(name, devices);
    if (request->mode() == AgentSessionMode::control)
        sentence += QStringLiteral(" They asked to change settings; you are allowing read-only.");
    return sentence;
}

void RemoteAccessState::setGrantWriteAccess(bool grant)
{
    if (grant == m_grantWriteAccess)
        return;
    m_grantWriteAccess = grant;
    // The tick also changes grantSentence(), and publishing signals both.
    m_published.publish();
}

QString RemoteAccessState::sessionLine() const
{
    const auto &session = m_broker->activeSession();
    if (!session)
        return {};
    return agentSessionModeLabel(session->mode()) + QStringLiteral(" since ") + formatTime(session->approvedAt());
}

bool RemoteAccessState::sessionWriteAccess() const
{
    const auto &session = m_broker->activeSession();
    return session && session->mode() == AgentSessionMode::control;
}

bool RemoteAccessState::tunnelOpen() const
{
    return m_broker->hasOpenTunnel();
}

QString RemoteAccessState::sessionBanner() const
{
    return tunnelOpen() ? QStringLiteral("Remote session live")
                        : QStringLiteral("Waiting for the engineer to connect to your inverter");
}

QString RemoteAccessState::tunnelLine() const
{
    const auto &session = m_broker->activeSession();
    if (!session)
        return {};
    // Goes by the session's connected device, whereas sessionBanner() goes by the broker's open
    // tunnel.
    if (!session->connectedDevice())
        return QStringLiteral("Approved, waiting for tunnel");
    return QStringLiteral("Tunnelling ") + deviceTunnelLabel(*session->connectedDevice());
}

QString RemoteAccessState::countersLine() const
{
    // Both figures are empty without a session; this check keeps their labels from showing alone.
    if (!m_broker->activeSession())
        return {};
    return QStringLiteral("Engineer ") + engineerBytes() + QStringLiteral("  |  Device ") + deviceBytes();
}

QString RemoteAccessState::engineerBytes() const
{
    const auto &session = m_broker->activeSession();
    return session ? formatBytes(session->bytesFromEngineer()) : QString();
}

QString RemoteAccessState::deviceBytes() const
{
    const auto &session = m_broker->activeSession();
    return session ? formatBytes(session->bytesFromDevice()) : QString();
}

QString RemoteAccessState::recordLine() const
{
    const SessionRecorder *recorder = m_broker->sessionRecorder();
    // The broker's session is checked as well, so a record that is still live after that session
    // has ended shows no line.
    if (!recorder || !recorder->liveSession() || !sessionActive())
        return {};
    return sessionRecordSummary(*recorder->liveSession());
}

// The clipboard write is not awaited; the message shows whether or not it took.
void RemoteAccessState::copyAccessCode()
{
    if (!m_broker->accessCode())
        return;
    // Copies the code as formatted for the screen, not the broker's raw value.
    m_clipboard(accessCode());
    emit transientMessage(accessCodeCopiedMessage);
}

bool RemoteAccessState::grantArmed() const
{
    // Without a captured request nothing is armed. With the default delay of 500 ms, a request
    // drawn at 12:00:00.000 can be granted from 12:00:00.500 on.
    return m_shownRequest && m_clock() >= m_shownRequestDrawnAt.addMSecs(m_grantArmingDelay.count());
}

// Both answer the request shown; one that has replaced it meanwhile is left pending. Granting
// waits out the arming delay, denying never does.
void RemoteAccessState::grantAccess()
{
    // Checked at the moment of the press; one that comes too early is dropped, not kept for later.
    if (grantArmed())
        m_broker->approvePending(m_grantWriteAccess, m_shownRequestSerial);
}

void RemoteAccessState::deny()
{
    if (m_shownRequest)
        m_broker->denyPending(m_shownRequestSerial);
}

void RemoteAccessState::setSessionWriteAccess(bool allow)
{
    // The coroutine starts at once and runs to its end although its task object is dropped here.
    changeSessionWriteAccess(allow);
}

QCoro::Task<> RemoteAccessState::changeSessionWriteAccess(bool allow)
{
    const auto &session = m_broker->activeSession();
    // Revoking is handled ahead of the checks below, so it goes through even while a question is
    // open.
    if (!allow || !session) {
        m_broker->setWriteAccess(allow);
        co_return;
    }
    // Nothing to ask when the session already has control or a question is open, and no way to ask
    // without dialogs.
    if (session->mode() == AgentSessionMode::control || m_askingWriteAccess || !m_dialogs)
        co_return;
    // Copied before the wait, since `session` refers to the broker's own state, which can change
    // while the dialog is open.
    const QString sessionId = session->sessionId();
    const QString devices = session->connectedDevice()
                                ? deviceModelAndSerial(*session->connectedDevice()) + QStringLiteral(", ")
                                      + session->connectedDevice()->id()
                                : reachableDevices(session->deviceId());
    // This object may be destroyed during the wait. The guard lives in the coroutine's frame, so
    // it can still be read afterwards.
    const QPointer self(this);
    m_askingWriteAccess = true;
    const bool grant = co_await m_dialogs->confirm(
        QStringLiteral("Allow changes to your inverter?"),
        QStringLiteral("%1 will be able to change your inverter's settings (%2). You can revoke this at any time.")
            .arg(session->engineerLabel(), devices),
        QStringLiteral("Keep read-only"), QStringLiteral("Allow changes"));
    // Must come before any member is touched, `m_broker` included.
    if (!self)
        co_return;
    // Cleared whatever the answer was, so a later click can ask again.
    m_askingWriteAccess = false;
    // The answer is for the session it named: one that ended meanwhile is not widened.
    if (grant && m_broker && m_broker->activeSession() && m_broker->activeSession()->sessionId() == sessionId)
        m_broker->setWriteAccess(true);
}

void RemoteAccessState::endSession()
{
    m_broker->endSession();
}

} // namespace kestrova
