#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>

namespace kestrova {

// Wire and file JSON keep their key order.
using Json = nlohmann::ordered_json;

// Text form of an incoming value: text as is, a number as its decimal text, a boolean as
// "true"/"false"; none for null, absent, arrays and objects.
std::optional<QString> textOf(const Json &value);

// The value under `key`, or under its snake_case `alias` when `key` is absent or null.
const Json *aliasedValue(const Json &object, const char *key, const char *alias = nullptr);

// textOf(aliasedValue(...)), none when both keys are missing.
std::optional<QString> aliasedText(const Json &object, const char *key, const char *alias = nullptr);

// The same readings for JSON read with Qt's parser (what arrives from the broker).
std::optional<QString> textOf(const QJsonValue &value);
QJsonValue aliasedValue(const QJsonObject &object, QLatin1StringView key, QLatin1StringView alias = {});
std::optional<QString> aliasedText(const QJsonObject &object, QLatin1StringView key, QLatin1StringView alias = {});

// A value read with Qt's parser, to be written again in order-keeping JSON (integers stay exact).
Json toJson(const QJsonValue &value);

inline std::string toStd(const QString &text) { return text.toStdString(); }
inline QString fromStd(const std::string &text) { return QString::fromStdString(text); }

} // namespace kestrova
