/*
 * Each factory fixes the status together with the optional parts that belong to it. The
 * constructor that takes all three is private, so callers cannot pair a status with other parts.
 */
#include "models/agent_update_check.h"

namespace kestrova {

AgentUpdateCheckResult::AgentUpdateCheckResult(AgentUpdateCheckStatus status, std::optional<AgentUpdateInfo> info,
                                               std::optional<QString> message)
    : m_status(status), m_info(std::move(info)), m_message(std::move(message))
{
}

AgentUpdateCheckResult AgentUpdateCheckResult::skipped()
{
    // Runs the defaulted constructor: the status comes from the member's initialiser, and both
    // optionals start empty.
    return {};
}

AgentUpdateCheckResult AgentUpdateCheckResult::upToDate()
{
    return {AgentUpdateCheckStatus::upToDate, std::nullopt, std::nullopt};
}

AgentUpdateCheckResult AgentUpdateCheckResult::available(AgentUpdateInfo info)
{
    return {AgentUpdateCheckStatus::updateAvailable, std::move(info), std::nullopt};
}

AgentUpdateCheckResult AgentUpdateCheckResult::unavailable(QString message)
{
    return {AgentUpdateCheckStatus::unavailable, std::nullopt, std::move(message)};
}

AgentUpdateCheckResult AgentUpdateCheckResult::failed()
{
    return {AgentUpdateCheckStatus::failed, std::nullopt,
            QStringLiteral("Could not check for updates. Check your internet connection and try again.")};
}

} // namespace kestrova
