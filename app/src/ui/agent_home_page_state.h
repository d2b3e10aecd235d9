#pragma once

#include "core/agent_settings.h"
#include "services/broker_agent_client.h"
#include "services/network_discovery_service.h"
#include "services/update_service.h"
#include "ui/agent_dialogs.h"
#include "ui/frame_scheduler.h"
#include "ui/event_log_model.h"
#include "core/host_services.h"
#include "ui/past_sessions_model.h"
#include "ui/published_properties.h"
#include "ui/remote_access_state.h"
#include "ui/scan_step_state.h"
#include "ui/session_record_model.h"
#include "ui/setup_step_state.h"
#include "ui/step_moves.h"
#include "ui/text_holder.h"
#include "ui/update_prompt_state.h"
#include "ui/wizard_progress_model.h"
#include "ui/wizard_step.h"

#include <QCoroTask>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <memory>

namespace kestrova {

// How the home controller makes its services. An empty factory makes the production service
// from the settings; tests hand in services with fake probes, a temporary identity and the URL of
// their own broker.
struct AgentHomeServiceFactories {
    std::function<NetworkDiscoveryService *(const AgentSettings &settings)> discovery;
    // Empty: the record in the agent's data folder, beside its identity (none when the settings
    // turn recording off).
    std::function<std::unique_ptr<SessionRecorder>(const AgentSettings &settings)> recorder;
    // The broker is given the record, to keep and to write to.
    std::function<BrokerAgentClient *(BrokerAgentClient::DevicesProvider devicesProvider,
                                      const AgentSettings &settings, std::unique_ptr<SessionRecorder> recorder)>
        broker;
    // Empty: the production update service, which fetches the manifest from the update server.
    std::function<AgentUpdateService *(const AgentSettings &settings)> updates;
    // The awaiting-engineer view's clock, tick and clipboard; empty: the real ones, every second.
    RemoteAccessState::Clock clock;
    std::chrono::milliseconds countdownInterval{std::chrono::seconds(1)};
    RemoteAccessState::ClipboardWriter clipboard;
    // How long a newly drawn access request is on screen before "Grant access" answers it.
    std::chrono::milliseconds grantArmingDelay = RemoteAccessState::defaultGrantArmingDelay;
};

// The state of the agent's one page: it owns the services and the text of the input fields,
// moves the wizard from the broker client's state, opens the notice dialogs and gives the screens
// what they show and the actions of their controls. Every visible change is published by a
// rebuild, at most once per frame, and only while the page is shown: each property that it changed
// has its own signal, then `rebuilt()` follows. Each step's rules live in its own state object,
// which the page's rebuild refreshes.
class AgentHomePageState : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The app creates the home page's state")
    Q_PROPERTY(kestrova::WizardSteps::WizardStep wizardStep READ wizardStep NOTIFY wizardStepChanged)
    Q_PROPERTY(kestrova::WizardSteps::WizardStep furthestReachedStep READ furthestReachedStep
                   NOTIFY furthestReachedStepChanged)
    Q_PROPERTY(bool progressLocked READ isAwaitingEngineerConnection NOTIFY progressLockedChanged)
    Q_PROPERTY(bool fullHeightStep READ fullHeightStep NOTIFY fullHeightStepChanged)
    Q_PROPERTY(kestrova::WizardProgressModel *progressPills READ progressPills CONSTANT)
    Q_PROPERTY(kestrova::TextHolder *brokerUrlController READ brokerUrlController CONSTANT)
    Q_PROPERTY(kestrova::TextHolder *setupCodeController READ setupCodeController CONSTANT)
    Q_PROPERTY(kestrova::TextHolder *subnetController READ subnetController CONSTANT)
    Q_PROPERTY(kestrova::ScanStepState *scanStep READ scanStep CONSTANT)
    Q_PROPERTY(kestrova::SetupStepState *setupStep READ setupStep CONSTANT)
    Q_PROPERTY(kestrova::RemoteAccessState *remoteAccess READ remoteAccess CONSTANT)
    Q_PROPERTY(kestrova::EventLogModel *eventLog READ eventLog CONSTANT)
    Q_PROPERTY(kestrova::SessionRecordModel *sessionRecord READ sessionRecord CONSTANT)
    Q_PROPERTY(kestrova::PastSessionsModel *pastSessions READ pastSessions CONSTANT)
    Q_PROPERTY(kestrova::UpdatePromptState *updatePrompt READ updatePrompt CONSTANT)
    Q_PROPERTY(kestrova::StepMoves *welcomeMoves READ welcomeMoves CONSTANT)
    Q_PROPERTY(kestrova::StepMoves *scanMoves READ scanMoves CONSTANT)
    Q_PROPERTY(kestrova::StepMoves *setupMoves READ setupMoves CONSTANT)
    Q_PROPERTY(kestrova::StepMoves *accessMoves READ accessMoves CONSTANT)

public:
    // Creates the services and starts the page: see the constructor's body for the order.
    AgentHomePageState(AgentSettings settings, std::shared_ptr<AgentDialogs> dialogs,
                       FrameScheduler scheduler = nextTurnScheduler(), AgentHomeServiceFactories factories = {},
                       HostServices hostServices = {}, QObject *parent = nullptr);
    ~AgentHomePageState() override;

    // Wizard state.
    WizardStep wizardStep() const { return m_wizardStep; }
    WizardStep furthestReachedStep() const { return m_furthestReachedStep; }
    bool isAwaitingEngineerConnection() const;
    // The scan step takes the window's whole height, where only its device list scrolls; the
    // other steps scroll as a whole.
    bool fullHeightStep() const { return m_wizardStep == WizardStep::Scan; }
    WizardProgressModel *progressPills() const { return m_progressPills; }

    // What the page owns.
    NetworkDiscoveryService *discovery() const { return m_discovery; }
    BrokerAgentClient *broker() const { return m_broker; }
    AgentUpdateService *updates() const { return m_updates; }
    TextHolder *brokerUrlController() const { return m_brokerUrlController; }
    TextHolder *setupCodeController() const { return m_setupCodeController; }
    TextHolder *subnetController() const { return m_subnetController; }
    const HostServices &hostServices() const { return m_hostServices; }
    bool isShown() const { return m_shown; }

    // The steps' states.
    ScanStepState *scanStep() const { return m_scanStep; }
    SetupStepState *setupStep() const { return m_setupStep; }
    RemoteAccessState *remoteAccess() const { return m_remoteAccess; }
    EventLogModel *eventLog() const { return m_eventLog; }
    SessionRecordModel *sessionRecord() const { return m_sessionRecord; }
    PastSessionsModel *pastSessions() const { return m_pastSessions; }
    UpdatePromptState *updatePrompt() const { return m_updatePrompt; }
    // What each step's controls do to the wizard: Back, the step's way on, and the way out of
    // remote access (the actions below).
    StepMoves *welcomeMoves() const { return m_welcomeMoves; }
    StepMoves *scanMoves() const { return m_scanMoves; }
    StepMoves *setupMoves() const { return m_setupMoves; }
    StepMoves *accessMoves() const { return m_accessMoves; }

    // Wizard operations.
    void setWizardStep(WizardStep step, bool resetProgress = false);
    QCoro::Task<> navigateToReachedStep(WizardStep target);
    QCoro::Task<> connectToBroker();
    QCoro::Task<> cancelRemoteAccess();

    // The actions of the page's controls, which reach them through the pills and the steps'
    // moves; each starts its operation without waiting for it.
    void chooseStep(WizardStep step);
    void startSetup();
    void scanBack();
    void scanContinue();
    void setupBack();
    void connectToPortal();
    void backToSetupCode();
    void cancelAccess();

public slots:
    // The page goes: listeners removed, then the services and text holders disposed of.
    void dispose();

signals:
    // The page has been drawn again from the current state: each property it changed has had its
    // own signal by then, this one follows every rebuild.
    void rebuilt();
    void wizardStepChanged();
    void furthestReachedStepChanged();
    void progressLockedChanged();
    void fullHeightStepChanged();
    // A session's record is to be shown: `sessionRecord` holds which.
    void sessionRecordRequested();

private:
    void createServices(const AgentHomeServiceFactories &factories);
    void createStepStates(const AgentHomeServiceFactories &factories);
    void createStepMoves();
    void addListeners();
    void goToStep(WizardStep step);
    void requestRebuild();
    void rebuild();
    bool isBrokerBusy() const;

    // Listeners.
    void handleDiscoveryChanged();
    void handleBrokerChanged();
    void handleSetupCodeChanged();

    // Notice dialogs, each shown at most once per serial.
    struct NoticeDialog {
        QString title;
        void (BrokerAgentClient::*clear)();
        qint64 lastHandledSerial = 0;
        bool open = false;
    };
    void showSetupCodeRejectedNoticeIfNeeded();
    void showForcedDisconnectNoticeIfNeeded();
    bool scheduleNoticeIfNeeded(NoticeDialog &dialog, const std::optional<QString> &text, qint64 serial);
    QCoro::Task<> runNoticeDialog(NoticeDialog *dialog, QString text);

    AgentSettings m_settings;
    std::shared_ptr<AgentDialogs> m_dialogs;
    FrameScheduler m_scheduler;
    HostServices m_hostServices;

    NetworkDiscoveryService *m_discovery = nullptr;
    BrokerAgentClient *m_broker = nullptr;
    AgentUpdateService *m_updates = nullptr;
    TextHolder *m_brokerUrlController = nullptr;
    TextHolder *m_setupCodeController = nullptr;
    TextHolder *m_subnetController = nullptr;
    WizardProgressModel *m_progressPills = nullptr;
    ScanStepState *m_scanStep = nullptr;
    SetupStepState *m_setupStep = nullptr;
    RemoteAccessState *m_remoteAccess = nullptr;
    EventLogModel *m_eventLog = nullptr;
    SessionRecordModel *m_sessionRecord = nullptr;
    PastSessionsModel *m_pastSessions = nullptr;
    UpdatePromptState *m_updatePrompt = nullptr;
    StepMoves *m_welcomeMoves = nullptr;
    StepMoves *m_scanMoves = nullptr;
    StepMoves *m_setupMoves = nullptr;
    StepMoves *m_accessMoves = nullptr;
    WizardStep m_wizardStep = WizardStep::Welcome;
    WizardStep m_furthestReachedStep = WizardStep::Welcome;
    NoticeDialog m_setupCodeRejectedDialog{QStringLiteral("Setup code not accepted"),
                                           &BrokerAgentClient::clearSetupCodeRejectedNotice};
    NoticeDialog m_forcedDisconnectDialog{QStringLiteral("Agent removed"),
                                          &BrokerAgentClient::clearForcedDisconnectNotice};

    bool m_shown = true;
    bool m_rebuildRequested = false;
    QList<QMetaObject::Connection> m_listeners;
    PublishedProperties m_published{this};
};

} // namespace kestrova
