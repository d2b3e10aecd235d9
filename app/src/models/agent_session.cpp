/*
 * Carries a session from the broker's message to the approved state. fromJson checks and cleans
 * the message into a request, approve turns that request and the chosen mode into an active
 * session, and copyWith then derives each later state from the one before. The mode helpers
 * translate between the enum, the broker's names and the displayed labels, falling back to
 * read-only. Access code formatting stands apart and shares no state with the rest.
 */
#include "models/agent_session.h"

#include "core/display_name.h"
#include "core/wire_time.h"

#include <chrono>

namespace kestrova {

namespace {

struct ModeTexts {
    const char *wireName;
    const char *label;
};

// Both texts of a mode come from here, so wire name and label cannot drift apart. A value outside
// the enum gets the read-only texts.
ModeTexts textsOf(AgentSessionMode mode)
{
    switch (mode) {
    case AgentSessionMode::control:
        return {"control", "Control access"};
    case AgentSessionMode::readOnly:
        break;
    }
    return {"read_only", "Read-only diagnostics"};
}

// A request without an id still needs one to be answered by; the broker's ids are opaque text.
QString microsecondTimeId()
{
    using namespace std::chrono;
    // Microseconds since the epoch, written as decimal digits.
    const auto now = duration_cast<microseconds>(system_clock::now().time_since_epoch());
    return QString::number(now.count());
}

} // namespace

QString agentSessionModeWireName(AgentSessionMode mode)
{
    return QString::fromLatin1(textsOf(mode).wireName);
}

QString agentSessionModeLabel(AgentSessionMode mode)
{
    return QString::fromLatin1(textsOf(mode).label);
}

AgentSessionMode agentSessionModeFromWireName(const std::optional<QString> &wireName)
{
    // An empty optional compares unequal to any text, so it needs no check of its own. The
    // comparison is case-sensitive: "Control" gives read-only.
    return wireName == QStringLiteral("control") ? AgentSessionMode::control : AgentSessionMode::readOnly;
}

AgentSessionRequest::AgentSessionRequest(QString sessionId, QString engineerName, QString companyName,
                                         std::optional<QString> deviceId, AgentSessionMode mode,
                                         QDateTime requestedAt)
    : m_sessionId(std::move(sessionId)), m_engineerName(std::move(engineerName)),
      m_companyName(std::move(companyName)), m_deviceId(std::move(deviceId)), m_mode(mode),
      m_requestedAt(std::move(requestedAt))
{
}

std::optional<AgentSessionRequest> AgentSessionRequest::fromJson(const QJsonObject &message)
{
    const QJsonValue mode = message.value(QLatin1StringView("mode"));
    // A missing key reads as undefined, which passes here just as an explicit null does. A number,
    // boolean, array or object rejects the whole request.
    if (!mode.isNull() && !mode.isUndefined() && !mode.isString())
        return std::nullopt;

    const std::optional<QString> requestedAt = aliasedText(message, QLatin1StringView("requestedAt"));
    // The names are cleaned here, once, for every place that shows them: the request and session
    // views, the log, the session record and its text export.
    const auto name = [&message](const char *key, const char *alias) {
        // The key is given in two spellings, camel case and snake case. A name found under neither
        // becomes an empty text, which engineerLabel handles.
        return cleanDisplayName(
            aliasedText(message, QLatin1StringView(key), QLatin1StringView(alias)).value_or(QString()));
    };
    // Apart from the mode, absent fields do not reject the request: the id is generated, the
    // device stays unset, and a missing or unparsable time becomes the current time.
    return AgentSessionRequest(
        aliasedText(message, QLatin1StringView("sessionId"), QLatin1StringView("session_id")).value_or(microsecondTimeId()),
        name("engineerName", "engineer_name"), name("companyName", "company_name"),
        aliasedText(message, QLatin1StringView("deviceId"), QLatin1StringView("device_id")),
        agentSessionModeFromWireName(textOf(mode)),
        (requestedAt ? parseWireTime(*requestedAt) : std::nullopt).value_or(QDateTime::currentDateTime()));
}

QString AgentSessionRequest::engineerLabel() const
{
    // A name of spaces alone counts as missing, so it cannot produce an empty-looking label.
    const QString name = m_engineerName.trimmed();
    const QString company = m_companyName.trimmed();
    // Name N and company C give "N (C) via Kestrova"; either one alone stands without brackets.
    if (!name.isEmpty() && !company.isEmpty())
        return name + QStringLiteral(" (") + company + QStringLiteral(") via Kestrova");
    if (!name.isEmpty())
        return name + QStringLiteral(" via Kestrova");
    if (!company.isEmpty())
        return company + QStringLiteral(" via Kestrova");
    return QStringLiteral("Remote engineer via Kestrova");
}

ActiveAgentSession::ActiveAgentSession(QString sessionId, QString engineerLabel, AgentSessionMode mode,
                                       QDateTime approvedAt, std::optional<QString> deviceId,
                                       std::optional<AgentDevice> connectedDevice,
                                       qint64 bytesFromEngineer, qint64 bytesFromDevice)
    : m_sessionId(std::move(sessionId)), m_engineerLabel(std::move(engineerLabel)), m_mode(mode),
      m_approvedAt(std::move(approvedAt)), m_deviceId(std::move(deviceId)),
      m_connectedDevice(std::move(connectedDevice)), m_bytesFromEngineer(bytesFromEngineer),
      m_bytesFromDevice(bytesFromDevice)
{
}

// The granted mode is the argument, not request.mode(), so the approval may differ from what was
// asked. The label is worked out now and stored, which frees the session from the request.
ActiveAgentSession ActiveAgentSession::approve(const AgentSessionRequest &request, AgentSessionMode mode,
                                               QDateTime approvedAt)
{
    return ActiveAgentSession(request.sessionId(), request.engineerLabel(), mode, std::move(approvedAt),
                              request.deviceId());
}

ActiveAgentSession ActiveAgentSession::copyWith(const Changes &changes) const
{
    // Clearing wins over a new device, and a new device over the current one. An empty
    // connectedDevice means "no change", so removal needs its own flag.
    std::optional<AgentDevice> connectedDevice = changes.clearConnectedDevice
        ? std::nullopt
        : (changes.connectedDevice ? changes.connectedDevice : m_connectedDevice);
    // Id, label, approval time and requested device cannot change during a session. The byte
    // counts are new totals, not amounts to add: with 100 stored, passing 40 leaves 40.
    return ActiveAgentSession(m_sessionId, m_engineerLabel, changes.mode.value_or(m_mode), m_approvedAt,
                              m_deviceId, std::move(connectedDevice),
                              changes.bytesFromEngineer.value_or(m_bytesFromEngineer),
                              changes.bytesFromDevice.value_or(m_bytesFromDevice));
}

QString formatAccessCode(const QString &code)
{
    QString kept;
    for (const QChar c : code) {
        const char16_t u = c.unicode();
        // Plain ASCII ranges, so accented letters and digits of other scripts are dropped like
        // separators.
        if ((u >= u'0' && u <= u'9') || (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z'))
            kept.append(c.toUpper());
    }
    // Counted after filtering, so existing dashes or spaces do not matter. With 11 or 13
    // characters left, the original is returned, its case and separators untouched.
    if (kept.size() != 12)
        return code;
    // "ab12 cd34ef56" is kept as AB12CD34EF56 and becomes AB12-CD34-EF56. Formatting that result
    // again gives the same text.
    return kept.left(4) + u'-' + kept.mid(4, 4) + u'-' + kept.mid(8);
}

} // namespace kestrova
