#pragma once

#include <QByteArray>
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

// Reads one JSON object from UTF-8 text. Parsing goes through Qt's reader, several times faster
// than nlohmann's on the long base64 strings of tunnel data; integers stay exact. Answers none
// and sets `error` when the text is not JSON or not an object.
std::optional<Json> parseJsonObject(const QByteArray &utf8, QString *error);

inline std::string toStd(const QString &text) { return text.toStdString(); }
inline QString fromStd(const std::string &text) { return QString::fromStdString(text); }

} // namespace kestrova
