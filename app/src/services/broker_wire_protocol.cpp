/*
 * Translates between the broker's WebSocket frames and the agent's own types, in both directions,
 * and classifies the broker's refusals. An incoming frame is first walked for repeated keys, then
 * parsed into a BrokerMessage, whose type is looked up once and whose fields are read on demand. A
 * long data text may stay in the original frame and enter the field object only when somebody asks
 * for it there. Outgoing messages are built as Json and turned into text by encode, except tunnel
 * data, which is written straight into a reusable frame behind a prepared envelope.
 */
#include "services/broker_wire_protocol.h"

#include "core/base64_codec.h"
#include "core/json_frame_walk.h"
#include "core/wire_time.h"
#include "services/agent_identity_service.h"

#include <QJsonDocument>
#include <QStringDecoder>
#include <QWebSocketProtocol>


namespace kestrova {

namespace {

using JsonFrameWalk::walkFrame;
using JsonStringWalk::StringToken;
using FrameWalk = JsonFrameWalk::Walk;

// The keys that the broker may also spell in snake_case.
QLatin1StringView snakeCaseAlias(QLatin1StringView key)
{
    static constexpr std::pair<QLatin1StringView, QLatin1StringView> aliases[] = {
        {QLatin1StringView("sessionId"), QLatin1StringView("session_id")},
        {QLatin1StringView("deviceId"), QLatin1StringView("device_id")},
        {QLatin1StringView("tunnelId"), QLatin1StringView("tunnel_id")},
        {QLatin1StringView("accessCode"), QLatin1StringView("access_code")},
        {QLatin1StringView("expiresAt"), QLatin1StringView("expires_at")},
        {QLatin1StringView("engineerName"), QLatin1StringView("engineer_name")},
        {QLatin1StringView("companyName"), QLatin1StringView("company_name")},
    };
    for (const auto &[camelCase, snakeCase] : aliases)
        if (camelCase == key)
            return snakeCase;
    // A key outside the table has no alias; value() passes this empty view on to aliasedValue.
    return {};
}

// The lookup is exact, case included, and whatever is not listed becomes unknown instead of an
// error. Several spellings may share one type: session.cancelled and session.ended both give
// sessionFinished, so only the type text still tells them apart.
BrokerMessageType typeNamed(const QString &type)
{
    static const QHash<QString, BrokerMessageType> types{
        {QStringLiteral("broker.challenge"), BrokerMessageType::challenge},
        {QStringLiteral("broker.authenticated"), BrokerMessageType::authenticated},
        {QStringLiteral("broker.accessCode"), BrokerMessageType::accessCode},
        {QStringLiteral("broker.access_code"), BrokerMessageType::accessCode},
        {QStringLiteral("session.request"), BrokerMessageType::sessionRequest},
        {QStringLiteral("session.cancelled"), BrokerMessageType::sessionFinished},
        {QStringLiteral("session.ended"), BrokerMessageType::sessionFinished},
        {QStringLiteral("tunnel.open"), BrokerMessageType::tunnelOpen},
        {QStringLiteral("tunnel.data"), BrokerMessageType::tunnelData},
        {QStringLiteral("tunnel.close"), BrokerMessageType::tunnelClose},
        {QStringLiteral("broker.error"), BrokerMessageType::error},
    };
    return types.value(type, BrokerMessageType::unknown);
}

// The offset in a failure counts bytes of the UTF-8 given here, not characters of the frame. Valid
// JSON that is not an object, such as [1], passes the parser and is refused by the second check.
Outcome<QJsonObject> parseObject(const QByteArray &utf8)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(utf8, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return Outcome<QJsonObject>::failure(
            QStringLiteral("%1 at offset %2").arg(parseError.errorString()).arg(parseError.offset));
    if (!document.isObject())
        return Outcome<QJsonObject>::failure(QStringLiteral("the message is not a JSON object"));
    return document.object();
}

// The whole frame through Qt's parser; its own refusal comes first, then a repeated key.
Outcome<BrokerMessage> parseWhole(const QByteArray &utf8, const FrameWalk &walk)
{
    Outcome<QJsonObject> fields = parseObject(utf8);
    if (!fields.ok())
        return Outcome<BrokerMessage>::failure(fields.error());
    // The key comes from the broker and may be of any length, so the error text quotes at most its
    // first 64 characters.
    if (walk.repeatedKey)
        return Outcome<BrokerMessage>::failure(
            QStringLiteral("the key \"%1\" appears twice in one object").arg(walk.repeatedKey->left(64)));
    if (!walk.readable) // what Qt takes, the walk reads to its end; never take what it could not check
        return Outcome<BrokerMessage>::failure(QStringLiteral("the message could not be checked for repeated keys"));
    return BrokerMessage(fields.takeValue());
}

// A tunnel.data message is nearly all `data`, which Qt's parser would copy character by character
// (a third of the agent's work per message): its text is cut out before parsing and put back whole.
std::optional<Outcome<BrokerMessage>> parseWithDataCutOut(const QString &text, const StringToken &data)
{
    // The token spans the text between the quotes, so an empty string stays behind and the rest is
    // still valid JSON. In {"type":"tunnel.data","data":"AAEC"} the token runs from 30 to 34, and
    // the 36 characters shrink to 32, ending in "data":""}.
    const QStringView whole(text);
    QString rest;
    rest.reserve(text.size() - (data.end - data.begin));
    rest.append(whole.first(data.begin));
    rest.append(whole.sliced(data.end));
    Outcome<QJsonObject> parsed = parseObject(rest.toUtf8());
    if (!parsed.ok())
        return std::nullopt; // parsed whole again, for the error's own offset
    return BrokerMessage(parsed.takeValue(), text, data.begin, data.end);
}

// Starts each outgoing envelope with its type; the builders below add their own keys to the
// result.
Json message(const char *type)
{
    Json json;
    json["type"] = type;
    return json;
}

Json text(const QString &value)
{
    return toStd(value);
}

// Starting from an array makes an empty device list go out as [], so the key is present with an
// array even when there is nothing to report.
Json devicesJson(const AgentDeviceList &devices)
{
    Json array = Json::array();
    for (const AgentDevice &device : devices)
        array.push_back(device.toJson());
    return array;
}

} // namespace

// Members are initialised in the order the class declares them, so m_fields must be declared
// before m_typeText, and that before m_type. A type without text becomes an empty string, which
// typeNamed answers with unknown.
BrokerMessage::BrokerMessage(QJsonObject fields)
    : m_fields(std::move(fields)),
      m_typeText(textOf(m_fields.value(QLatin1StringView("type"))).value_or(QString())),
      m_type(typeNamed(m_typeText))
{
    // Here the data text exists twice, in m_fields and in the holder, so dataText() can hand out a
    // view whichever constructor ran. Without a data text m_dataEnd keeps its negative default.
    if (std::optional<QString> data = textOf(m_fields.value(QLatin1StringView("data")))) {
        m_dataHolder = std::move(*data);
        m_dataEnd = m_dataHolder.size();
    }
}

BrokerMessage::BrokerMessage(QJsonObject fields, QString frame, qsizetype dataBegin, qsizetype dataEnd)
    : BrokerMessage(std::move(fields))
{
    // The delegated constructor saw only the empty text left by the cut, so holder and range are
    // replaced by the full frame and the token's place in it. Clearing m_dataInFields records that
    // m_fields still holds that empty text.
    m_dataHolder = std::move(frame);
    m_dataBegin = dataBegin;
    m_dataEnd = dataEnd;
    m_dataInFields = false;
}

// Although const, the first call on a message with cut-out data writes to it: the text is copied
// into the object, replacing the empty one. Later calls return the same object without copying.
const QJsonObject &BrokerMessage::fields() const
{
    if (!m_dataInFields) {
        m_fields.insert(QLatin1StringView("data"), dataText()->toString());
        m_dataInFields = true;
    }
    return m_fields;
}

// The view points into this message's holder and must not outlive it. Empty data gives an empty
// view; only a message without a data text gives none.
std::optional<QStringView> BrokerMessage::dataText() const
{
    if (m_dataEnd < 0)
        return std::nullopt;
    return QStringView(m_dataHolder).sliced(m_dataBegin, m_dataEnd - m_dataBegin);
}

// Only a request for data goes through fields() and so pays for copying the payload; other keys
// read m_fields directly. Large payloads are better read through dataText().
QJsonValue BrokerMessage::value(QLatin1StringView key) const
{
    return aliasedValue(key == QLatin1StringView("data") ? fields() : m_fields, key, snakeCaseAlias(key));
}

std::optional<QString> BrokerMessage::text(QLatin1StringView key) const
{
    return textOf(value(key));
}

// Keeps the value as JSON instead of forcing it into text, so a reply can return an id in the form
// in which the broker sent it.
Json BrokerMessage::echoed(QLatin1StringView key) const
{
    return toJson(value(key));
}

namespace BrokerWireProtocol {

// A message means one thing only: a key that one object holds twice (however it is written) would
// read as its first copy here and as its last to Qt's parser, so such a frame is refused.
Outcome<BrokerMessage> parseText(const QString &text)
{
    // The shortcut needs a walk that reached the end, found no repeated key and found plain data.
    // Anything else, and any frame the shortcut cannot parse, goes whole through parseWhole, which
    // words the error.
    const FrameWalk walk = walkFrame(text);
    if (walk.readable && !walk.repeatedKey && walk.plainData) {
        if (std::optional<Outcome<BrokerMessage>> message = parseWithDataCutOut(text, *walk.plainData))
            return std::move(*message);
    }
    return parseWhole(text.toUtf8(), walk);
}

Outcome<BrokerMessage> parseBinary(QByteArrayView bytes)
{
    // Stateless makes a sequence cut off at the end of the frame an error instead of keeping it
    // for a next call. Storing the result as a QString matters too: decode() works lazily, and
    // hasError() means something only after the conversion has run.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return Outcome<BrokerMessage>::failure(QStringLiteral("the binary frame is not valid UTF-8"));
    // The decoded text serves only the key check; Qt's parser gets the original bytes. Binary
    // frames do not use the data shortcut.
    return parseWhole(bytes.toByteArray(), walkFrame(text));
}

QString encode(const Json &message)
{
    const std::string text = message.dump();
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

Json hello(const AgentIdentity &identity, const QString &agentName, const QString &platform,
           const std::optional<QString> &setupCode)
{
    Json json = message("agent.hello");
    // The same version number stands in hello, authenticate and registration, so a change has to
    // reach all three.
    json["protocolVersion"] = 1;
    json["agentId"] = text(identity.agentId);
    json["agentName"] = text(agentName);
    json["platform"] = text(platform);
    json["keyAlgorithm"] = "ed25519";
    json["publicKey"] = text(identity.publicKey);
    json["keyFingerprint"] = text(identity.keyFingerprint);
    // Without a code, or with an empty one, the key is left out entirely.
    if (setupCode && !setupCode->isEmpty())
        json["setupCode"] = text(*setupCode);
    return json;
}

// Only packs the answer: the caller supplies the finished signature along with the challenge and
// issue time that are sent back.
Json authenticate(const AgentIdentity &identity, const QString &challenge, const QString &issuedAt,
                  const QString &signature)
{
    Json json = message("agent.authenticate");
    json["protocolVersion"] = 1;
    json["agentId"] = text(identity.agentId);
    json["keyAlgorithm"] = "ed25519";
    json["publicKey"] = text(identity.publicKey);
    json["keyFingerprint"] = text(identity.keyFingerprint);
    json["challenge"] = text(challenge);
    json["issuedAt"] = text(issuedAt);
    json["signature"] = text(signature);
    return json;
}

Json registration(const QString &agentId, const QString &agentName, const QString &platform,
                  const AgentDeviceList &devices)
{
    Json json = message("agent.register");
    json["protocolVersion"] = 1;
    json["agentId"] = text(agentId);
    json["agentName"] = text(agentName);
    json["platform"] = text(platform);
    json["devices"] = devicesJson(devices);
    return json;
}

Json heartbeat(const QString &agentId, const QDateTime &sentAt)
{
    Json json = message("agent.heartbeat");
    json["agentId"] = text(agentId);
    json["sentAt"] = text(toWireTime(sentAt));
    return json;
}

Json inventory(const QString &agentId, const AgentDeviceList &devices)
{
    Json json = message("agent.inventory");
    json["agentId"] = text(agentId);
    json["devices"] = devicesJson(devices);
    return json;
}

Json disconnecting(const QString &agentId)
{
    Json json = message("agent.disconnecting");
    json["agentId"] = text(agentId);
    return json;
}

Json sessionApproved(const QString &agentId, const QString &sessionId, const QString &mode,
                     const QStringList &allowedDeviceIds)
{
    Json json = message("session.approved");
    json["agentId"] = text(agentId);
    json["sessionId"] = text(sessionId);
    json["mode"] = text(mode);
    json["allowedDeviceIds"] = Json::array();
    for (const QString &deviceId : allowedDeviceIds)
        json["allowedDeviceIds"].push_back(text(deviceId));
    return json;
}

Json sessionDenied(const QString &agentId, const QString &sessionId)
{
    Json json = message("session.denied");
    json["agentId"] = text(agentId);
    json["sessionId"] = text(sessionId);
    return json;
}

// The id is taken as Json and stored untouched: an id that came as the number 42 goes back as 42,
// not as "42".
Json sessionDeniedWhileActive(const QString &agentId, const Json &sessionIdAsItCame)
{
    Json json = message("session.denied");
    json["agentId"] = text(agentId);
    json["sessionId"] = sessionIdAsItCame;
    json["reason"] = "session_already_active";
    return json;
}

Json sessionUpdated(const QString &agentId, const QString &sessionId, const QString &mode)
{
    Json json = message("session.updated");
    json["agentId"] = text(agentId);
    json["sessionId"] = text(sessionId);
    json["mode"] = text(mode);
    return json;
}

Json sessionEnded(const QString &agentId, const QString &sessionId, const QString &reason)
{
    Json json = message("session.ended");
    json["agentId"] = text(agentId);
    json["sessionId"] = text(sessionId);
    json["reason"] = text(reason);
    return json;
}

// The part shared by the tunnel messages. The ids are Json so that a caller can either wrap its
// own strings with text() or pass on values just as the broker sent them.
Json tunnelMessage(const char *type, const QString &agentId, const Json &sessionId, const Json &tunnelId)
{
    Json json = message(type);
    json["agentId"] = text(agentId);
    json["sessionId"] = sessionId;
    json["tunnelId"] = tunnelId;
    return json;
}

Json tunnelOpened(const QString &agentId, const QString &sessionId, const QString &tunnelId, const QString &deviceId)
{
    Json json = tunnelMessage("tunnel.opened", agentId, text(sessionId), text(tunnelId));
    json["deviceId"] = text(deviceId);
    return json;
}

Json tunnelError(const QString &agentId, const Json &sessionId, const Json &tunnelId, const QString &errorText)
{
    Json json = tunnelMessage("tunnel.error", agentId, sessionId, tunnelId);
    json["message"] = text(errorText);
    return json;
}

Json tunnelClosed(const QString &agentId, const QString &sessionId, const QString &tunnelId, const QString &reason)
{
    Json json = tunnelMessage("tunnel.closed", agentId, text(sessionId), text(tunnelId));
    json["reason"] = text(reason);
    return json;
}

// The result is deliberately unfinished JSON, ending just after the opening quote of data. It
// depends only on the ids, so one envelope serves all chunks of a tunnel.
QString tunnelDataEnvelope(const QString &agentId, const Json &sessionId, const Json &tunnelId)
{
    // Base64 never needs JSON escaping: the encoded bytes go between the quotes of an empty `data`
    // instead of through the writer's character-by-character escaping.
    Json json = tunnelMessage("tunnel.data", agentId, sessionId, tunnelId);
    // Has to be the last key in the written object, because the cut below removes whatever two
    // characters end it.
    json["data"] = "";
    const std::string envelope = json.dump();
    // Drops the closing quote and brace, turning "data":""} into "data":". Both are single bytes
    // in UTF-8, so the cut cannot split a character.
    return QString::fromUtf8(envelope.data(), qsizetype(envelope.size()) - 2);
}

// Overwrites the whole frame with envelope, Base64 text and ending, so nothing of an earlier chunk
// survives. With an envelope of 100 characters and 3 bytes, the frame gets 100 + 4 + 2 = 106.
// Frame and envelope must be different strings, since the frame is resized before the envelope is
// copied.
void writeTunnelData(QString &frame, const QString &envelope, QByteArrayView bytes)
{
    static constexpr char16_t ending[] = u"\"}";
    // Resizing keeps the frame's memory, so a tunnel's chunks reuse one buffer; the encoding goes
    // straight into it.
    frame.resize(envelope.size() + Base64Codec::encodedSize(bytes.size()) + 2);
    // Taken after the resize, which may move the buffer. Base64 is written directly as UTF-16
    // units, with no conversion in between.
    char16_t *out = reinterpret_cast<char16_t *>(frame.data());
    out = std::copy(envelope.utf16(), envelope.utf16() + envelope.size(), out);
    Base64Codec::encode(out, bytes);
    // The array also holds a terminating zero, so exactly two units are copied.
    std::copy(ending, ending + 2, out + Base64Codec::encodedSize(bytes.size()));
}

// For a single message; it builds envelope and buffer anew on each call, which a stream of chunks
// avoids by keeping both and calling writeTunnelData.
QString tunnelData(const QString &agentId, const Json &sessionId, const Json &tunnelId, QByteArrayView bytes)
{
    QString frame;
    writeTunnelData(frame, tunnelDataEnvelope(agentId, sessionId, tunnelId), bytes);
    return frame;
}

// Judges by wording, so the phrases here must stay lower case to match the lowered text. "Setup
// code is required" sets setupCodeRejected, while "Setup code expired" does not, as it has neither
// of the second phrases.
BrokerErrorKind classifyBrokerError(const QString &text)
{
    const QString lower = text.toLower();
    return {.setupCodeRejected = lower.contains(QLatin1String("setup code"))
                                 && (lower.contains(QLatin1String("required"))
                                     || lower.contains(QLatin1String("not accepted"))),
            .agentRemoved = lower.contains(QLatin1String("removed by an administrator"))};
}

// Removal needs both the policy code 1008 and the exact reason, ignoring case; a longer sentence
// containing it does not count. Codes 1002, 1003, 1007 and 1009 mean a protocol failure whatever
// the reason says, and a normal close with 1000 sets neither flag.
BrokerErrorKind classifyBrokerClose(int closeCode, const QString &reason)
{
    return {.agentRemoved = closeCode == QWebSocketProtocol::CloseCodePolicyViolated
                            && reason.toLower() == QLatin1String("agent removed"),
            .protocolFailure = closeCode == QWebSocketProtocol::CloseCodeProtocolError
                               || closeCode == QWebSocketProtocol::CloseCodeDatatypeNotSupported
                               || closeCode == QWebSocketProtocol::CloseCodeWrongDatatype
                               || closeCode == QWebSocketProtocol::CloseCodeTooMuchData};
}

} // namespace BrokerWireProtocol

} // namespace kestrova
