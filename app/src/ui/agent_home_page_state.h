#pragma once

#include "core/agent_settings.h"
#include "services/broker_agent_client.h"
#include "services/network_discovery_service.h"
#include "ui/agent_dialogs.h"
#include "ui/frame_scheduler.h"
#include "ui/host_services.h"
#include "ui/text_holder.h"
#include "ui/wizard_step.h"

#include <QCoroTask>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <functional>
#include <memory>

namespace kestrova {

// How the home controller makes its services. An empty factory makes the production service
// from the settings; tests hand in services with fake probes, a temporary identity and the URL of
// their own broker.
struct AgentHomeServiceFactories {
    std::function<NetworkDiscoveryService *(const AgentSettings &settings)> discovery;
    std::function<BrokerAgentClient *(BrokerAgentClient::DevicesProvider devicesProvider,
                                      const AgentSettings &settings)>
        broker;
};

// The state of the agent's one page: it owns the services and the text of the input fields,
// moves the wizard from the broker client's state, opens the notice dialogs and gives the screens
// what they show and the actions of their controls. Every visible change is published by
// `rebuilt()`, at most once per frame, and only while the page is shown.
class AgentHomePageState : public QObject
{
    Q_OBJECT
    Q_PROPERTY(kestrova::WizardSteps::WizardStep wizardStep READ wizardStep NOTIFY rebuilt)
    Q_PROPERTY(kestrova::WizardSteps::WizardStep furthestReachedStep READ furthestReachedStep NOTIFY rebuilt)
    Q_PROPERTY(bool progressLocked READ isAwaitingEngineerConnection NOTIFY rebuilt)
    Q_PROPERTY(QVariantList progressPills READ progressPills NOTIFY rebuilt)
    Q_PROPERTY(bool checkingForUpdates READ checkingForUpdates NOTIFY rebuilt)
    Q_PROPERTY(kestrova::TextHolder *brokerUrlController READ brokerUrlController CONSTANT)
    Q_PROPERTY(kestrova::TextHolder *setupCodeController READ setupCodeController CONSTANT)
    Q_PROPERTY(kestrova::TextHolder *subnetController READ subnetController CONSTANT)
    // The controls of the step cards.
    Q_PROPERTY(QString scanContinueLabel READ scanContinueLabel NOTIFY rebuilt)
    Q_PROPERTY(bool scanContinueEnabled READ scanContinueEnabled NOTIFY rebuilt)
    Q_PROPERTY(bool setupCodeEditable READ setupCodeEditable NOTIFY rebuilt)
    Q_PROPERTY(bool setupBackEnabled READ setupBackEnabled NOTIFY rebuilt)
    Q_PROPERTY(QString setupConnectLabel READ setupConnectLabel NOTIFY rebuilt)
    Q_PROPERTY(bool setupConnectEnabled READ setupConnectEnabled NOTIFY rebuilt)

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
    QVariantList progressPills() const;
    bool checkingForUpdates() const { return m_checkingForUpdates; }

    // What the page owns.
    NetworkDiscoveryService *discovery() const { return m_discovery; }
    BrokerAgentClient *broker() const { return m_broker; }
    TextHolder *brokerUrlController() const { return m_brokerUrlController; }
    TextHolder *setupCodeController() const { return m_setupCodeController; }
    TextHolder *subnetController() const { return m_subnetController; }
    const HostServices &hostServices() const { return m_hostServices; }
    bool isShown() const { return m_shown; }

    // Step controls.
    QString scanContinueLabel() const;
    bool scanContinueEnabled() const;
    bool setupCodeEditable() const;
    bool setupBackEnabled() const;
    QString setupConnectLabel() const;
    bool setupConnectEnabled() const;

    // Wizard operations.
    void setWizardStep(WizardStep step, bool resetProgress = false);
    QCoro::Task<> navigateToReachedStep(WizardStep target);
    QCoro::Task<> connectToBroker();
    QCoro::Task<> cancelRemoteAccess();

    // The actions of the page's controls; each starts its operation without waiting for it.
    Q_INVOKABLE void chooseStep(int step);
    Q_INVOKABLE void startSetup();
    Q_INVOKABLE void scanBack();
    Q_INVOKABLE void scanContinue();
    Q_INVOKABLE void setupBack();
    Q_INVOKABLE void connectToPortal();
    Q_INVOKABLE void backToSetupCode();
    Q_INVOKABLE void cancelAccess();

public slots:
    // The page goes: listeners removed, then the services and text holders disposed of.
    void dispose();

signals:
    // The page is to be drawn again from the current state.
    void rebuilt();

private:
    void createServices(const AgentHomeServiceFactories &factories);
    void addListeners();
    void goToStep(WizardStep step);
    void requestRebuild();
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
    TextHolder *m_brokerUrlController = nullptr;
    TextHolder *m_setupCodeController = nullptr;
    TextHolder *m_subnetController = nullptr;
    WizardStep m_wizardStep = WizardStep::welcome;
    WizardStep m_furthestReachedStep = WizardStep::welcome;
    NoticeDialog m_setupCodeRejectedDialog{QStringLiteral("Setup code not accepted"),
                                           &BrokerAgentClient::clearSetupCodeRejectedNotice};
    NoticeDialog m_forcedDisconnectDialog{QStringLiteral("Agent removed"),
                                          &BrokerAgentClient::clearForcedDisconnectNotice};
    bool m_checkingForUpdates = false;

    bool m_shown = true;
    bool m_rebuildRequested = false;
    QList<QMetaObject::Connection> m_listeners;
};

} // namespace kestrova
