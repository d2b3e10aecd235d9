/*
 * Turns single JSON values into text, with matching readings for two libraries: nlohmann's
 * order-keeping type and Qt's parser types. A lookup falls back to a second name when the first is
 * absent or null, and the value found is then turned into text. A recursive conversion carries
 * whole Qt values over to the order-keeping type. No state is kept between calls.
 */
#include "core/json_text.h"

#include <QCborValue>
#include <QJsonArray>
#include <QJsonObject>

namespace kestrova {

std::optional<QString> textOf(const Json &value)
{
    switch (value.type()) {
    case Json::value_t::string:
        return fromStd(value.get_ref<const std::string &>());
    case Json::value_t::number_integer:
        return QString::number(value.get<std::int64_t>());
    // Read unsigned on its own: 18446744073709551615 would come out as -1 from the signed reading.
    case Json::value_t::number_unsigned:
        return QString::number(value.get<std::uint64_t>());
    case Json::value_t::number_float:
        // A float keeps its fraction here, so 5.0 gives "5.0", where the Qt overload gives "5".
        return fromStd(value.dump());
    case Json::value_t::boolean:
        return value.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
    default:
        return std::nullopt;
    }
}

// The result points into `object`, so it holds only while that object lives unchanged.
const Json *aliasedValue(const Json &object, const char *key, const char *alias)
{
    if (!object.is_object())
        return nullptr;
    const auto found = object.find(key);
    if (found != object.end() && !found->is_null())
        return &*found;
    if (alias) {
        const auto aliased = object.find(alias);
        if (aliased != object.end())
            return &*aliased;
    }
    // A null under `key` still counts as found when the alias is missing; an absent key gives
    // nullptr.
    return found != object.end() ? &*found : nullptr;
}

// Integral numbers give their decimal digits; other numbers the shortest text that reads back
// the same, as the order-keeping writer would print them.
std::optional<QString> textOf(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Double: {
        const QCborValue number = QCborValue::fromJsonValue(value);
        if (number.isInteger())
            return QString::number(number.toInteger());
        return fromStd(Json(value.toDouble()).dump());
    }
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    default:
        return std::nullopt;
    }
}

QJsonValue aliasedValue(const QJsonObject &object, QLatin1StringView key, QLatin1StringView alias)
{
    const QJsonValue value = object.value(key);
    if (!value.isNull() && !value.isUndefined())
        return value;
    if (!alias.isEmpty() && object.contains(alias))
        return object.value(alias);
    return value;
}

std::optional<QString> aliasedText(const QJsonObject &object, QLatin1StringView key, QLatin1StringView alias)
{
    return textOf(aliasedValue(object, key, alias));
}

Json toJson(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Bool:
        return value.toBool();
    case QJsonValue::Double: {
        const QCborValue number = QCborValue::fromJsonValue(value);
        return number.isInteger() ? Json(number.toInteger()) : Json(number.toDouble());
    }
    case QJsonValue::String:
        return toStd(value.toString());
    case QJsonValue::Array: {
        Json array = Json::array();
        for (const QJsonValue &item : value.toArray())
            array.push_back(toJson(item));
        return array;
    }
    case QJsonValue::Object: {
        Json object = Json::object();
        const QJsonObject source = value.toObject();
        // Qt walks an object in sorted key order, so that is the order the result keeps, not the
        // sender's.
        for (auto it = source.begin(); it != source.end(); ++it)
            object[toStd(it.key())] = toJson(it.value());
        return object;
    }
    // Null and undefined both become JSON null.
    default:
        return Json();
    }
}

std::optional<QString> aliasedText(const Json &object, const char *key, const char *alias)
{
    const Json *value = aliasedValue(object, key, alias);
    return value ? textOf(*value) : std::nullopt;
}

} // namespace kestrova
