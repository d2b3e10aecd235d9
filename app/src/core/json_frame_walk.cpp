#include "core/json_frame_walk.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <vector>

namespace kestrova::JsonFrameWalk {

namespace {

using JsonStringWalk::StringToken;
using JsonStringWalk::stringAt;

// A key as Qt's parser reads it: its text as it stands when that is plain, else what Qt makes of
// the one string alone, so that keys compare exactly as Qt would merge them. None for a key that
// no parser takes.
std::optional<QString> keyAsRead(QStringView text, const StringToken &token)
{
    const QStringView content = text.sliced(token.begin, token.end - token.begin);
    const bool plain = !token.escaped && !token.control
        && std::none_of(content.begin(), content.end(), [](QChar c) { return c.isSurrogate(); });
    if (plain)
        return QString::fromRawData(content.data(), content.size()); // the frame outlives the walk
    const QByteArray alone = '[' + text.sliced(token.begin - 1, content.size() + 2).toUtf8() + ']';
    const QJsonDocument document = QJsonDocument::fromJson(alone);
    if (!document.isArray() || document.array().size() != 1 || !document.array().first().isString())
        return std::nullopt;
    return document.array().first().toString();
}

// The keys met so far in one open object (an open array has none).
struct OpenContainer {
    bool object = false;
    std::vector<QString> keys;
};

std::optional<QString> repeatedKey(std::vector<QString> &keys)
{
    std::sort(keys.begin(), keys.end());
    const auto repeated = std::adjacent_find(keys.begin(), keys.end());
    if (repeated == keys.end())
        return std::nullopt;
    return QString(repeated->data(), repeated->size()); // a copy: the frame may go before the text
}

} // namespace

Walk walkFrame(QStringView text)
{
    Walk walk;
    std::vector<OpenContainer> open;
    bool keyNext = false; // the next string is a member's key
    bool dataNext = false; // the next token is the value of the top-level `data`
    const auto stop = [&walk] {
        walk.readable = false;
        walk.plainData.reset();
        return walk;
    };
    for (qsizetype at = 0; at < text.size(); ++at) {
        switch (text[at].unicode()) {
        case u'{':
        case u'[':
            if (open.size() == deepestWalk)
                return stop();
            open.push_back({text[at] == u'{', {}});
            keyNext = open.back().object;
            dataNext = false;
            break;
        case u'}':
        case u']':
            if (open.empty())
                return stop();
            if ((walk.repeatedKey = repeatedKey(open.back().keys)))
                return walk;
            open.pop_back();
            keyNext = dataNext = false;
            break;
        case u',':
            keyNext = !open.empty() && open.back().object;
            dataNext = false;
            break;
        case u':':
        case u' ':
        case u'\t':
        case u'\n':
        case u'\r':
            break;
        case u'"': {
            const StringToken token = stringAt(text, at);
            if (token.end < 0)
                return stop();
            if (keyNext && !open.empty()) {
                std::optional<QString> key = keyAsRead(text, token);
                if (!key)
                    return stop();
                dataNext = open.size() == 1 && !token.escaped && QStringView(*key) == u"data";
                open.back().keys.push_back(std::move(*key));
                keyNext = false;
            } else if (dataNext) {
                if (!token.escaped && !token.control)
                    walk.plainData = token;
                dataNext = false;
            }
            at = token.end;
            break;
        }
        default:
            dataNext = false; // a number, true, false or null
        }
    }
    if (!open.empty())
        return stop();
    return walk;
}

} // namespace kestrova::JsonFrameWalk
