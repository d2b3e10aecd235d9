/*
 * Works out what the setup step shows from the broker client's status, last error and fingerprint
 * and from the address field's text, afresh at each read. No result is kept here, so the getters
 * can be read in any order. An edit of the address and a call of refresh() both publish through
 * m_published.
 */
#include "ui/setup_step_state.h"

#include "services/broker_agent_client.h"
#include "services/broker_wire_protocol.h"

namespace kestrova {

SetupStepState::SetupStepState(BrokerAgentClient *broker, TextHolder *brokerUrlController,
                               TextHolder *setupCodeController, QObject *parent)
    : QObject(parent),
      m_broker(broker),
      m_brokerUrlController(brokerUrlController),
      m_setupCodeController(setupCodeController)
{
    m_published.markPublished();
    // An edit can change the padlock and the secure-connection text while the broker client itself
    // stays as it was.
    connect(brokerUrlController, &TextHolder::textChanged, this, [this] { m_published.publish(); });
}

bool SetupStepState::connecting() const
{
    return m_broker->status() == BrokerConnectionStatus::connecting;
}

bool SetupStepState::setupCodeEditable() const
{
    // Narrower than connectEnabled(): every status but disconnected locks the field.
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

bool SetupStepState::padlockShown() const
{
    return m_brokerUrlController->text().trimmed().startsWith(QLatin1StringView("wss://"), Qt::CaseInsensitive);
}

QString SetupStepState::secureConnectionText() const
{
    return padlockShown() && m_broker->isTlsVerified() ? QStringLiteral("Secure connection") : QString();
}

bool SetupStepState::setupCodeRefused() const
{
    const std::optional<QString> &error = m_broker->lastError();
    return error && BrokerWireProtocol::classifyBrokerError(*error).setupCodeRejected;
}

QString SetupStepState::errorText() const
{
    return setupCodeRefused() ? QString() : m_broker->lastError().value_or(QString());
}

QString SetupStepState::setupCodeErrorText() const
{
    // A refusal implies that an error is present, so the dereference has a value.
    return setupCodeRefused() ? *m_broker->lastError() : QString();
}

QString SetupStepState::agentKeyLine() const
{
    const std::optional<QString> fingerprint = m_broker->agentFingerprint();
    return fingerprint ? QStringLiteral("Agent key: ") + *fingerprint : QString();
}

} // namespace kestrova
