#pragma once

#include "core/json_text.h"
#include "core/outcome.h"
#include "models/agent_device.h"

#include <QByteArrayView>
#include <QJsonObject>
#include <QString>
#include <optional>

namespace kestrova {

struct AgentIdentity;

// What a broker message asks of the agent, by its `type`.
enum class BrokerMessageType {
    challenge,
    authenticated,
    accessCode,
    sessionRequest,
    sessionFinished, // session.cancelled or session.ended
    tunnelOpen,
    tunnelData,
    tunnelClose,
    error,
    unknown,
};

// One message from the broker, read once: its type and its fields as they came.
class BrokerMessage
{
public:
    explicit BrokerMessage(QJsonObject fields);
    // A message whose `data` string was left out of `fields` and stands in `frame` from `dataBegin`
    // to `dataEnd`: tunnel data is read from the frame itself, never copied.
    BrokerMessage(QJsonObject fields, QString frame, qsizetype dataBegin, qsizetype dataEnd);

    BrokerMessageType type() const { return m_type; }
    // The text of `type`, "" when absent.
    const QString &typeText() const { return m_typeText; }
    // Every field as it came; a `data` left in the frame is put in on the first call.
    const QJsonObject &fields() const;

    // The text form of a field (a number as its decimal text). For the keys that the broker may
    // also spell in snake_case, that spelling is read when the camelCase key is absent or null.
    std::optional<QString> text(QLatin1StringView key) const;
    // A field copied as it came, for answers that echo the broker's ids; null when absent.
    Json echoed(QLatin1StringView key) const;
    // text("data") without a copy: valid while the message lives.
    std::optional<QStringView> dataText() const;

private:
    QJsonValue value(QLatin1StringView key) const;

    mutable QJsonObject m_fields;
    // Holds the text of `data` between m_dataBegin and m_dataEnd: the whole frame when `data` was
    // left out of m_fields, else the field's own text form. m_dataEnd < 0: no `data` text.
    QString m_dataHolder;
    qsizetype m_dataBegin = 0;
    qsizetype m_dataEnd = -1;
    mutable bool m_dataInFields = true;
    QString m_typeText;
    BrokerMessageType m_type = BrokerMessageType::unknown;
};

// The broker protocol's texts: incoming frames parsed into messages, outgoing messages built with
// their keys in the order the broker expects. Pure functions: no socket, no state.
namespace BrokerWireProtocol {

// A text frame's content, or a binary frame's bytes (which must be strict UTF-8): the message, or
// why it was refused.
Outcome<BrokerMessage> parseText(const QString &text);
Outcome<BrokerMessage> parseBinary(QByteArrayView bytes);

QString encode(const Json &message);

Json hello(const AgentIdentity &identity, const QString &agentName, const QString &platform,
           const std::optional<QString> &setupCode);
Json authenticate(const AgentIdentity &identity, const QString &challenge, const QString &issuedAt,
                  const QString &signature);
Json registration(const QString &agentId, const QString &agentName, const QString &platform,
                  const AgentDeviceList &devices);
Json heartbeat(const QString &agentId, const QDateTime &sentAt);
Json inventory(const QString &agentId, const AgentDeviceList &devices);
Json disconnecting(const QString &agentId);

Json sessionApproved(const QString &agentId, const QString &sessionId, const QString &mode,
                     const QStringList &allowedDeviceIds);
Json sessionDenied(const QString &agentId, const QString &sessionId);
// The automatic denial while a session is active: the request's id as it came.
Json sessionDeniedWhileActive(const QString &agentId, const Json &sessionIdAsItCame);
Json sessionUpdated(const QString &agentId, const QString &sessionId, const QString &mode);
Json sessionEnded(const QString &agentId, const QString &sessionId, const QString &reason);

// Tunnel messages carry the agent, session and tunnel ids; `sessionId` and `tunnelId` may be null.
Json tunnelMessage(const char *type, const QString &agentId, const Json &sessionId, const Json &tunnelId);
Json tunnelOpened(const QString &agentId, const QString &sessionId, const QString &tunnelId, const QString &deviceId);
Json tunnelError(const QString &agentId, const Json &sessionId, const Json &tunnelId, const QString &message);
Json tunnelClosed(const QString &agentId, const QString &sessionId, const QString &tunnelId, const QString &reason);
// Device bytes for the engineer, encoded in one pass.
QString tunnelData(const QString &agentId, const Json &sessionId, const Json &tunnelId, QByteArrayView bytes);
// The part of every `tunnel.data` of one tunnel that never changes: the text up to the opening
// quote of `data`. Built once per tunnel so that each chunk only costs its own encoding.
QString tunnelDataEnvelope(const QString &agentId, const Json &sessionId, const Json &tunnelId);
// Writes the `tunnel.data` text of `bytes` under `envelope` into `frame`, reusing its memory.
void writeTunnelData(QString &frame, const QString &envelope, QByteArrayView bytes);

// What a broker's error or close tells the agent, read in one place. One text may tell several
// things at once: a rejected setup code and the agent's removal are handled independently.
struct BrokerErrorKind {
    // The broker refused the setup code, or needs one: the customer is sent back to type it.
    bool setupCodeRejected = false;
    // An administrator removed this agent: the connection is dropped and the customer told.
    bool agentRemoved = false;
    // The connection broke the WebSocket protocol (1002, 1003, 1007, 1009): the customer is
    // told why it ended.
    bool protocolFailure = false;
};
// The text of a `broker.error`.
BrokerErrorKind classifyBrokerError(const QString &text);
// A close of the connection, by its code (any number: 4000 and up are the broker's own) and reason.
BrokerErrorKind classifyBrokerClose(int closeCode, const QString &reason);
// The removal notice for a close that tells of it, whose reason is only a code word.
inline const QString agentRemovedNotice = QStringLiteral("This agent has been removed by an administrator.");

} // namespace BrokerWireProtocol

} // namespace kestrova
