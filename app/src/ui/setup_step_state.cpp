#include "ui/setup_step_state.h"

#include "services/broker_agent_client.h"

namespace kestrova {

SetupStepState::SetupStepState(BrokerAgentClient *broker, TextHolder *brokerUrlController,
                               TextHolder *setupCodeController, QObject *parent)
    : QObject(parent),
      m_broker(broker),
      m_brokerUrlController(brokerUrlController),
      m_setupCodeController(setupCodeController)
{
    m_published.markPublished();
}

bool SetupStepState::connecting() const
{
    return m_broker->status() == BrokerConnectionStatus::connecting;
}

bool SetupStepState::setupCodeEditable() const
{
    return m_broker->status() == BrokerConnectionStatus::disconnected;
}

bool SetupStepState::backEnabled() const
{
    return !connecting();
}

QString SetupStepState::connectLabel() const
{
    return connecting() ? QStringLiteral("Connecting") : QStringLiteral("Connect to portal");
}

bool SetupStepState::connectEnabled() const
{
    return !connecting();
}

QString SetupStepState::errorText() const
{
    return m_broker->lastError().value_or(QString());
}

QString SetupStepState::agentKeyLine() const
{
    const std::optional<QString> fingerprint = m_broker->agentFingerprint();
    return fingerprint ? QStringLiteral("Agent key: ") + *fingerprint : QString();
}

} // namespace kestrova
