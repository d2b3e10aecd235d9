#include "ui/agent_home_page_state.h"

#include "ui/wizard_progress.h"

namespace kestrova {

namespace {

NetworkDiscoveryService *defaultDiscovery(const AgentSettings &settings)
{
    return new NetworkDiscoveryService(settings);
}

std::unique_ptr<SessionRecorder> defaultRecorder(const AgentSettings &settings)
{
    return SessionRecorder::forAgent(settings, AgentIdentityService::defaultStorageDirectory());
}

BrokerAgentClient *defaultBroker(BrokerAgentClient::DevicesProvider devicesProvider, const AgentSettings &settings,
                                 std::unique_ptr<SessionRecorder> recorder)
{
    return new BrokerAgentClient(std::move(devicesProvider), settings, {}, {}, {}, std::move(recorder));
}

AgentUpdateService *defaultUpdates(const AgentSettings &settings)
{
    return new AgentUpdateService(settings);
}

} // namespace

AgentHomePageState::AgentHomePageState(AgentSettings settings, std::shared_ptr<AgentDialogs> dialogs,
                                       FrameScheduler scheduler, AgentHomeServiceFactories factories,
                                       HostServices hostServices, QObject *parent)
    : QObject(parent),
      m_settings(std::move(settings)),
      m_dialogs(std::move(dialogs)),
      m_scheduler(std::move(scheduler)),
      m_hostServices(std::move(hostServices)),
      m_brokerUrlController(new TextHolder(m_settings.brokerUrl, this)),
      m_setupCodeController(new TextHolder({}, this)),
      m_subnetController(new TextHolder({}, this))
{
    createServices(factories);
    createStepStates(factories);
    createStepMoves();
    addListeners();
    m_published.markPublished();
    // The "Detected interfaces" line fills in shortly after the window opens, before any scan.
    m_discovery->refreshSubnets();
    // No broker connection yet: the customer connects from the setup step.
    // The automatic update check starts once the window is there to show what it finds.
    m_scheduler([self = QPointer(this)] {
        if (self && self->m_shown)
            self->m_updatePrompt->checkForUpdatesOnStartup();
    });
}

AgentHomePageState::~AgentHomePageState()
{
    dispose();
}

void AgentHomePageState::createServices(const AgentHomeServiceFactories &factories)
{
    m_discovery = (factories.discovery ? factories.discovery : defaultDiscovery)(m_settings);
    m_discovery->setParent(this);
    // The broker reads the discovery's live list whenever it registers, sends an inventory,
    // approves a session or opens a tunnel.
    const QPointer<NetworkDiscoveryService> discovery = m_discovery;
    auto devicesProvider = [discovery]() { return discovery ? discovery->devices() : AgentDeviceList{}; };
    std::unique_ptr<SessionRecorder> recorder = (factories.recorder ? factories.recorder : defaultRecorder)(m_settings);
    m_broker = (factories.broker ? factories.broker : defaultBroker)(devicesProvider, m_settings, std::move(recorder));
    m_broker->setParent(this);
    m_updates = (factories.updates ? factories.updates : defaultUpdates)(m_settings);
    m_updates->setParent(this);
}

void AgentHomePageState::createStepStates(const AgentHomeServiceFactories &factories)
{
    m_progressPills = new WizardProgressModel([this](WizardStep step) { chooseStep(step); }, this);
    m_scanStep = new ScanStepState(m_discovery, m_broker, m_subnetController, this);
    m_setupStep = new SetupStepState(m_broker, m_brokerUrlController, m_setupCodeController, this);
    m_remoteAccess = new RemoteAccessState(
        m_broker, [this] { cancelRemoteAccess(); }, factories.clock, factories.countdownInterval,
        factories.clipboard, this, factories.grantArmingDelay, m_dialogs,
        [discovery = QPointer(m_discovery)] { return discovery ? discovery->devices() : AgentDeviceList{}; });
    m_eventLog = new EventLogModel(m_broker, this);
    m_sessionRecord = new SessionRecordModel(m_broker->sessionRecorder(), this);
    connect(m_sessionRecord, &SessionRecordModel::openRequested, this, &AgentHomePageState::sessionRecordRequested);
    m_pastSessions = new PastSessionsModel(m_broker->sessionRecorder(), m_dialogs, this);
    m_updatePrompt = new UpdatePromptState(m_updates, m_dialogs, m_hostServices, [this] { return m_shown; }, this);
    m_progressPills->setRows(wizardProgressPills(m_wizardStep, m_furthestReachedStep, false));
}

void AgentHomePageState::createStepMoves()
{
    m_welcomeMoves = new StepMoves({{}, [this] { startSetup(); }, {}}, this);
    m_scanMoves = new StepMoves({[this] { scanBack(); }, [this] { scanContinue(); }, {}}, this);
    m_setupMoves = new StepMoves({[this] { setupBack(); }, [this] { connectToPortal(); }, {}}, this);
    // "Try again" after a failed connection connects once more, as the setup step's way on does.
    m_accessMoves = new StepMoves({[this] { backToSetupCode(); }, [this] { connectToPortal(); },
                                   [this] { cancelAccess(); }}, this);
}

void AgentHomePageState::addListeners()
{
    m_listeners = {
        connect(m_discovery, &NetworkDiscoveryService::changed, this, &AgentHomePageState::handleDiscoveryChanged),
        connect(m_broker, &BrokerAgentClient::changed, this, &AgentHomePageState::handleBrokerChanged),
        connect(m_setupCodeController, &TextHolder::textChanged, this,
                &AgentHomePageState::handleSetupCodeChanged),
    };
}

void AgentHomePageState::dispose()
{
    if (!m_shown)
        return;
    m_shown = false;
    for (const QMetaObject::Connection &listener : std::as_const(m_listeners))
        QObject::disconnect(listener);
    m_listeners.clear();
    m_eventLog->close();
    m_sessionRecord->close();
    m_pastSessions->close();
    // The countdown of a view that is no longer shown stops.
    m_remoteAccess->refresh(false);
    m_broker->dispose();
    m_discovery->dispose();
    m_brokerUrlController->dispose();
    m_setupCodeController->dispose();
    m_subnetController->dispose();
}

// ---- Wizard state ----

bool AgentHomePageState::isAwaitingEngineerConnection() const
{
    return m_wizardStep == WizardStep::Access && m_broker->accessCode() && !m_broker->pendingRequest()
           && !m_broker->activeSession();
}

void AgentHomePageState::setWizardStep(WizardStep step, bool resetProgress)
{
    m_wizardStep = step;
    if (resetProgress || step > m_furthestReachedStep)
        m_furthestReachedStep = step;
}

void AgentHomePageState::goToStep(WizardStep step)
{
    setWizardStep(step);
    requestRebuild();
}

// Many changes in one frame (a scan batch, a fast tunnel) draw the page once. A page that is no
// longer shown is never rebuilt.
void AgentHomePageState::requestRebuild()
{
    if (!m_shown || m_rebuildRequested)
        return;
    m_rebuildRequested = true;
    m_scheduler([self = QPointer(this)] {
        if (!self)
            return;
        self->m_rebuildRequested = false;
        if (self->m_shown)
            self->rebuild();
    });
}

void AgentHomePageState::rebuild()
{
    m_progressPills->setRows(
        wizardProgressPills(m_wizardStep, m_furthestReachedStep, isAwaitingEngineerConnection()));
    m_scanStep->refresh();
    m_setupStep->refresh();
    m_remoteAccess->refresh(m_wizardStep == WizardStep::Access);
    m_published.publish();
    emit rebuilt();
}

// ---- Operations ----

bool AgentHomePageState::isBrokerBusy() const
{
    return m_broker->status() != BrokerConnectionStatus::disconnected || m_broker->accessCode()
           || m_broker->pendingRequest() || m_broker->activeSession();
}

QCoro::Task<> AgentHomePageState::navigateToReachedStep(WizardStep target)
{
    if (isAwaitingEngineerConnection())
        co_return;
    if (target > m_furthestReachedStep || target == m_wizardStep)
        co_return;
    const QPointer self(this);
    if (m_wizardStep == WizardStep::Access && isBrokerBusy()) {
        const bool cancel =
            co_await m_dialogs->confirm(QStringLiteral("Cancel remote access?"),
                                        QStringLiteral("Going back will disconnect this agent from the portal."),
                                        QStringLiteral("Stay connected"), QStringLiteral("Cancel access"));
        if (!self || !m_shown || !cancel)
            co_return;
        // Its notification resets the wizard to welcome (no error text); the target follows.
        co_await m_broker->disconnectFromBroker();
        if (!self)
            co_return;
    }
    if (m_shown)
        goToStep(target);
}

QCoro::Task<> AgentHomePageState::connectToBroker()
{
    goToStep(WizardStep::Access);
    // Everything the connection brings arrives through handleBrokerChanged.
    co_await m_broker->connectToBroker(m_brokerUrlController->text(), m_setupCodeController->text());
}

QCoro::Task<> AgentHomePageState::cancelRemoteAccess()
{
    const QPointer self(this);
    co_await m_broker->disconnectFromBroker();
    if (!self || !m_shown)
        co_return;
    m_setupCodeController->clear();
    setWizardStep(WizardStep::Welcome, true);
    requestRebuild();
}

// ---- Control actions ----

void AgentHomePageState::chooseStep(WizardStep step)
{
    navigateToReachedStep(step);
}

void AgentHomePageState::startSetup()
{
    goToStep(WizardStep::Scan);
}

void AgentHomePageState::scanBack()
{
    goToStep(WizardStep::Welcome);
}

void AgentHomePageState::scanContinue()
{
    if (m_scanStep->continueEnabled())
        goToStep(WizardStep::Setup);
}

void AgentHomePageState::setupBack()
{
    if (m_setupStep->backEnabled())
        goToStep(WizardStep::Scan);
}

// Also what Enter in the setup-code field does, hence the check: it is not a button that a
// connecting status has disabled.
void AgentHomePageState::connectToPortal()
{
    if (m_setupStep->connectEnabled())
        connectToBroker();
}

void AgentHomePageState::backToSetupCode()
{
    goToStep(WizardStep::Setup);
}

void AgentHomePageState::cancelAccess()
{
    cancelRemoteAccess();
}

// ---- Listeners ----

void AgentHomePageState::handleDiscoveryChanged()
{
    m_broker->sendInventory();
    requestRebuild();
}

void AgentHomePageState::handleBrokerChanged()
{
    // A setup code has done its work once an access code has arrived.
    if (m_broker->accessCode() && !m_setupCodeController->text().trimmed().isEmpty())
        m_setupCodeController->clear();

    if (m_broker->forcedDisconnectNotice())
        setWizardStep(WizardStep::Welcome, true);
    else if (m_broker->setupCodeRejectedNotice())
        setWizardStep(WizardStep::Setup);
    else if (m_broker->accessCode() || m_broker->pendingRequest() || m_broker->activeSession())
        setWizardStep(WizardStep::Access);
    else if (m_wizardStep == WizardStep::Access && m_broker->status() == BrokerConnectionStatus::disconnected
             && !m_broker->lastError())
        // The connection ended without an error (a cancel, or the end of a session).
        setWizardStep(WizardStep::Welcome, true);

    showSetupCodeRejectedNoticeIfNeeded();
    showForcedDisconnectNoticeIfNeeded();
    requestRebuild();
}

void AgentHomePageState::handleSetupCodeChanged()
{
    requestRebuild();
}

// ---- Notice dialogs ----

void AgentHomePageState::showSetupCodeRejectedNoticeIfNeeded()
{
    scheduleNoticeIfNeeded(m_setupCodeRejectedDialog, m_broker->setupCodeRejectedNotice(),
                           m_broker->setupCodeRejectedNoticeSerial());
}

void AgentHomePageState::showForcedDisconnectNoticeIfNeeded()
{
    if (scheduleNoticeIfNeeded(m_forcedDisconnectDialog, m_broker->forcedDisconnectNotice(),
                               m_broker->forcedDisconnectNoticeSerial()))
        setWizardStep(WizardStep::Welcome, true);
}

// Answers whether the notice was taken now. The dialog never opens inside the notification.
bool AgentHomePageState::scheduleNoticeIfNeeded(NoticeDialog &dialog, const std::optional<QString> &text,
                                                qint64 serial)
{
    if (!text || serial == 0 || serial == dialog.lastHandledSerial || dialog.open)
        return false;
    dialog.lastHandledSerial = serial;
    dialog.open = true;
    // The dialog shows this text even if the broker's notice changes meanwhile.
    m_scheduler([self = QPointer(this), dialog = &dialog, shownText = *text] {
        if (self)
            self->runNoticeDialog(dialog, shownText);
    });
    return true;
}

QCoro::Task<> AgentHomePageState::runNoticeDialog(NoticeDialog *dialog, QString text)
{
    if (!m_shown) {
        // The page went first: the notice stays handled, unshown and uncleared.
        dialog->open = false;
        co_return;
    }
    // After the wait everything goes through `self`, which is null once the page has gone.
    const QPointer<AgentHomePageState> self(this);
    co_await m_dialogs->notice(dialog->title, text);
    if (!self)
        co_return;
    // Clears whatever notice text the broker holds now, also one that came while this was open.
    if (self->m_shown)
        (self->m_broker->*dialog->clear)();
    dialog->open = false;
}

} // namespace kestrova
