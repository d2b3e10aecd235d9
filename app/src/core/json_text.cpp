#include "core/json_text.h"

namespace kestrova {

std::optional<QString> textOf(const Json &value)
{
    switch (value.type()) {
    case Json::value_t::string:
        return fromStd(value.get_ref<const std::string &>());
    case Json::value_t::number_integer:
        return QString::number(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
        return QString::number(value.get<std::uint64_t>());
    case Json::value_t::number_float:
        return fromStd(value.dump());
    case Json::value_t::boolean:
        return value.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
    default:
        return std::nullopt;
    }
}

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
    return found != object.end() ? &*found : nullptr;
}

std::optional<QString> aliasedText(const Json &object, const char *key, const char *alias)
{
    const Json *value = aliasedValue(object, key, alias);
    return value ? textOf(*value) : std::nullopt;
}

} // namespace kestrova
