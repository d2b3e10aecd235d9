#pragma once

#include "core/json_text.h"
#include "models/agent_device.h"

#include <QDateTime>
#include <QString>
#include <optional>

namespace kestrova {

// How far the engineer may go: read from the inverter only, or change it too.
enum class AgentSessionMode { readOnly, control };

// "read_only" or "control": the name the broker uses.
QString agentSessionModeWireName(AgentSessionMode mode);
// The text the customer sees.
QString agentSessionModeLabel(AgentSessionMode mode);
// Only the exact text "control" grants control; anything else, absent included, is read-only,
// so an unknown or differently spelt mode never widens access.
AgentSessionMode agentSessionModeFromWireName(const std::optional<QString> &wireName);

// An engineer's request for a session, as the broker delivered it.
class AgentSessionRequest
{
public:
    AgentSessionRequest(QString sessionId, QString engineerName, QString companyName,
                        std::optional<QString> deviceId, AgentSessionMode mode, QDateTime requestedAt);

    // Reads a `session.request` message, its names cleaned to one plain line each (see
    // cleanDisplayName). None when its `mode` is present but not text: such a request is dropped
    // unanswered.
    static std::optional<AgentSessionRequest> fromJson(const QJsonObject &message);

    const QString &sessionId() const { return m_sessionId; }
    const QString &engineerName() const { return m_engineerName; }
    const QString &companyName() const { return m_companyName; }
    const std::optional<QString> &deviceId() const { return m_deviceId; }
    AgentSessionMode mode() const { return m_mode; }
    const QDateTime &requestedAt() const { return m_requestedAt; }

    // Who asks, as shown to the customer and written to the log.
    QString engineerLabel() const;

    bool operator==(const AgentSessionRequest &) const = default;

private:
    QString m_sessionId;
    QString m_engineerName;
    QString m_companyName;
    std::optional<QString> m_deviceId;
    AgentSessionMode m_mode;
    QDateTime m_requestedAt;
};

// The session the customer approved; replaced by a copy on every change.
class ActiveAgentSession
{
public:
    // The fields copyWith may change; an absent field keeps its value. Written with designated
    // initializers: session.copyWith({.bytesFromDevice = total}).
    struct Changes {
        std::optional<AgentSessionMode> mode{};
        std::optional<AgentDevice> connectedDevice{};
        std::optional<qint64> bytesFromEngineer{};
        std::optional<qint64> bytesFromDevice{};
        // Leaves the copy without a connected device, whatever connectedDevice says.
        bool clearConnectedDevice = false;
    };

    ActiveAgentSession(QString sessionId, QString engineerLabel, AgentSessionMode mode,
                       QDateTime approvedAt, std::optional<QString> deviceId,
                       std::optional<AgentDevice> connectedDevice = std::nullopt,
                       qint64 bytesFromEngineer = 0, qint64 bytesFromDevice = 0);

    // The session that approving `request` in `mode` starts: nothing connected, nothing counted.
    static ActiveAgentSession approve(const AgentSessionRequest &request, AgentSessionMode mode,
                                      QDateTime approvedAt = QDateTime::currentDateTime());

    const QString &sessionId() const { return m_sessionId; }
    const QString &engineerLabel() const { return m_engineerLabel; }
    AgentSessionMode mode() const { return m_mode; }
    const QDateTime &approvedAt() const { return m_approvedAt; }
    // The one device the engineer asked for; none or empty for any device.
    const std::optional<QString> &deviceId() const { return m_deviceId; }
    const std::optional<AgentDevice> &connectedDevice() const { return m_connectedDevice; }
    qint64 bytesFromEngineer() const { return m_bytesFromEngineer; }
    qint64 bytesFromDevice() const { return m_bytesFromDevice; }

    ActiveAgentSession copyWith(const Changes &changes) const;

    bool operator==(const ActiveAgentSession &) const = default;

private:
    QString m_sessionId;
    QString m_engineerLabel;
    AgentSessionMode m_mode;
    QDateTime m_approvedAt;
    std::optional<QString> m_deviceId;
    std::optional<AgentDevice> m_connectedDevice;
    qint64 m_bytesFromEngineer;
    qint64 m_bytesFromDevice;
};

// Twelve letters and digits (after dropping everything else) as XXXX-XXXX-XXXX in capitals; any
// other code exactly as the broker sent it.
QString formatAccessCode(const QString &code);

} // namespace kestrova
