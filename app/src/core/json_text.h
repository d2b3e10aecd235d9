#pragma once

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

inline std::string toStd(const QString &text) { return text.toStdString(); }
inline QString fromStd(const std::string &text) { return QString::fromStdString(text); }

} // namespace kestrova
