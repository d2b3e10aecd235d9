#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>

namespace kestrova::fuzz {

// In valid JSON every colon outside a string ends one member's key.
inline qsizetype colonsOutsideStrings(const QByteArray &json)
{
    qsizetype colons = 0;
    bool inString = false;
    for (qsizetype i = 0; i < json.size(); ++i) {
        if (inString && json[i] == '\\')
            ++i;
        else if (json[i] == '"')
            inString = !inString;
        else if (!inString && json[i] == ':')
            ++colons;
    }
    return colons;
}

// The members Qt's parser kept, in every object at every depth: it keeps one of each key. A key
// was given twice exactly when Qt kept fewer members than the text has.
inline qsizetype membersKept(const QJsonValue &value)
{
    qsizetype members = 0;
    if (value.isObject()) {
        for (const QJsonValue member : value.toObject())
            members += 1 + membersKept(member);
    } else if (value.isArray()) {
        for (const QJsonValue item : value.toArray())
            members += membersKept(item);
    }
    return members;
}

} // namespace kestrova::fuzz
