// Any broker frame, text or binary: parsing never crashes and gives a typed message or a clear
// refusal. A binary frame is taken exactly when it is strict UTF-8 (checked here by a plain reading
// of RFC 3629) and then reads like the same text; a message's type and its snake_case aliases
// follow the protocol's table, written here on its own. A frame is taken exactly when Qt's parser
// reads it whole as an object that holds no key twice, and then reads as Qt reads it.

#include "fuzz_support.h"
#include "json_oracle.h"
#include "services/broker_wire_protocol.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using namespace kestrova;
using kestrova::fuzz::colonsOutsideStrings;
using kestrova::fuzz::isStrictUtf8;
using kestrova::fuzz::membersKept;
using kestrova::fuzz::require;

namespace {

BrokerMessageType plainType(const QString &type)
{
    using T = BrokerMessageType;
    const std::pair<const char *, T> table[] = {
        {"broker.challenge", T::challenge},       {"broker.authenticated", T::authenticated},
        {"broker.accessCode", T::accessCode},     {"broker.access_code", T::accessCode},
        {"session.request", T::sessionRequest},   {"session.cancelled", T::sessionFinished},
        {"session.ended", T::sessionFinished},    {"tunnel.open", T::tunnelOpen},
        {"tunnel.data", T::tunnelData},           {"tunnel.close", T::tunnelClose},
        {"broker.error", T::error},
    };
    for (const auto &[name, value] : table) {
        if (type == QLatin1StringView(name))
            return value;
    }
    return T::unknown;
}

void checkMessage(const BrokerMessage &message)
{
    const QJsonValue type = message.fields().value(QLatin1StringView("type"));
    require(message.typeText() == textOf(type).value_or(QString()), "the type text is the type field's text");
    require(message.type() == plainType(message.typeText()), "the type follows the protocol's table");

    const std::pair<const char *, const char *> aliases[] = {
        {"sessionId", "session_id"},     {"deviceId", "device_id"},   {"tunnelId", "tunnel_id"},
        {"accessCode", "access_code"},   {"expiresAt", "expires_at"}, {"engineerName", "engineer_name"},
        {"companyName", "company_name"}, {"reason", nullptr},        {"data", nullptr},
    };
    for (const auto &[camelCase, snakeCase] : aliases) {
        const QJsonValue own = message.fields().value(QLatin1StringView(camelCase));
        const bool ownMissing = own.isUndefined() || own.isNull();
        const QJsonValue expected = ownMissing && snakeCase ? message.fields().value(QLatin1StringView(snakeCase)) : own;
        require(message.echoed(QLatin1StringView(camelCase)) == toJson(expected),
                "a camelCase key is read first, its snake_case alias when it is absent or null");
        require(message.text(QLatin1StringView(camelCase)) == textOf(expected), "a field's text is its value's text");
    }
}

void checkOutcome(const Outcome<BrokerMessage> &outcome)
{
    if (outcome.ok())
        checkMessage(outcome.value());
    else
        require(!outcome.error().trimmed().isEmpty(), "a refusal says why");
}

// Tunnel data is cut out of a frame before the rest is parsed: whatever the text, the message must
// be exactly what Qt's parser makes of the whole frame, and a refusal exactly where it refuses.
// Qt's parser takes a key given twice and keeps its last copy; the agent refuses the frame, so that
// it cannot mean one thing to the agent and another to any other reader. A key was given twice
// exactly when Qt kept fewer members than the text has.
void checkAgainstWholeParse(const QString &text, const Outcome<BrokerMessage> &outcome)
{
    const QByteArray utf8 = text.toUtf8();
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(utf8, &error);
    const bool readsAsObject = error.error == QJsonParseError::NoError && document.isObject();
    const bool keyTwice = readsAsObject && membersKept(document.object()) != colonsOutsideStrings(utf8);
    require(outcome.ok() == (readsAsObject && !keyTwice),
            "a frame is taken exactly when it parses whole as a JSON object that holds no key twice");
    if (outcome.ok())
        require(outcome.value().fields() == document.object(), "a frame reads as it parses whole");
    if (keyTwice)
        require(outcome.error().contains(QLatin1StringView("appears twice")), "a key given twice is named as such");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArrayView bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const Outcome<BrokerMessage> binary = BrokerWireProtocol::parseBinary(bytes);
    const Outcome<BrokerMessage> text = BrokerWireProtocol::parseText(QString::fromUtf8(bytes));
    checkOutcome(binary);
    checkOutcome(text);
    checkAgainstWholeParse(QString::fromUtf8(bytes), text);
    if (!isStrictUtf8(bytes)) {
        require(!binary.ok(), "a binary frame that is not strict UTF-8 is refused");
        return 0;
    }
    require(binary.ok() == text.ok(), "a binary frame reads like the same text");
    if (binary.ok())
        require(binary.value().fields() == text.value().fields(), "a binary frame reads like the same text");
    return 0;
}
