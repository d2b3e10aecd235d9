#pragma once

#include <QDateTime>
#include <QString>
#include <QUrl>
#include <optional>

namespace kestrova {

// A newer version that can be downloaded, as the manifest describes it.
struct AgentUpdateInfo {
    QString currentVersion;             // normalised
    QString latestVersion;              // normalised
    QUrl downloadUrl;                   // absolute and https: the system's URL handler opens it
    QString fileName;
    std::optional<QDateTime> publishedAt; // local time
    std::optional<qint64> size;         // bytes

    bool operator==(const AgentUpdateInfo &) const = default;
};

enum class AgentUpdateCheckStatus {
    skipped,         // an automatic check that was not due
    upToDate,
    updateAvailable,
    unavailable,     // the service answered but offers nothing usable for this platform
    failed,          // fetching, decoding or recording went wrong
};

// What one check found. `info` is present only with updateAvailable, `message` only with
// unavailable and failed.
class AgentUpdateCheckResult
{
public:
    AgentUpdateCheckResult() = default; // the skipped result, so that waits and containers can hold one

    static AgentUpdateCheckResult skipped();
    static AgentUpdateCheckResult upToDate();
    static AgentUpdateCheckResult available(AgentUpdateInfo info);
    static AgentUpdateCheckResult unavailable(QString message);
    static AgentUpdateCheckResult failed();

    AgentUpdateCheckStatus status() const { return m_status; }
    const std::optional<AgentUpdateInfo> &info() const { return m_info; }
    const std::optional<QString> &message() const { return m_message; }

    bool operator==(const AgentUpdateCheckResult &) const = default;

private:
    AgentUpdateCheckResult(AgentUpdateCheckStatus status, std::optional<AgentUpdateInfo> info,
                           std::optional<QString> message);

    AgentUpdateCheckStatus m_status = AgentUpdateCheckStatus::skipped;
    std::optional<AgentUpdateInfo> m_info;
    std::optional<QString> m_message;
};

} // namespace kestrova
