// Any text: the quick walk over a broker message stays inside it and agrees with Qt's parser. What
// the parser reads whole, the walk reads to its end; it finds a key given twice exactly when an
// object of the text holds one twice; and the top-level `data` it cuts out is exactly the string
// the parser reads there, between its quotes.

#include "fuzz_support.h"
#include "json_oracle.h"
#include "core/json_frame_walk.h"

#include <QJsonDocument>

using namespace kestrova;
using kestrova::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray utf8(reinterpret_cast<const char *>(data), qsizetype(size));
    const QString text = QString::fromUtf8(utf8);
    const JsonFrameWalk::Walk walk = JsonFrameWalk::walkFrame(text);
    if (walk.plainData) {
        const auto [begin, end, escaped, control] = *walk.plainData;
        require(walk.readable && !escaped && !control, "cut-out data is plain, from a text read to its end");
        require(begin > 0 && begin <= end && end < text.size() && text[begin - 1] == u'"' && text[end] == u'"',
                "cut-out data lies between two quotes of the text");
    }

    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError)
        return 0;
    require(walk.readable, "what the parser reads whole, the walk reads to its end");
    const QJsonValue whole = document.isObject() ? QJsonValue(document.object()) : QJsonValue(document.array());
    const bool keyTwice = fuzz::membersKept(whole) != fuzz::colonsOutsideStrings(text.toUtf8());
    require(walk.repeatedKey.has_value() == keyTwice, "a key given twice is found exactly when one object holds it twice");
    if (walk.plainData && !keyTwice) {
        const QJsonValue value = document.object().value(QLatin1StringView("data"));
        require(value.isString() && value.toString() == QStringView(text).sliced(walk.plainData->begin,
                                                                                 walk.plainData->end - walk.plainData->begin),
                "cut-out data is the top-level data string as the parser reads it");
    }
    return 0;
}
