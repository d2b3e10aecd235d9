#include "core/display_name.h"

#include <QList>

#include <algorithm>

namespace kestrova {

namespace {

// What steers the text rather than being part of it: without these, a name could draw lines of
// its own into a record ("Session ended: …") or turn the rest of a line around.
bool isControl(QChar c)
{
    const char16_t u = c.unicode();
    return u < 0x20 || (u >= 0x7f && u <= 0x9f) || (u >= 0x202a && u <= 0x202e) || (u >= 0x2066 && u <= 0x2069);
}

// Every kind of blank (line breaks, tabs, U+2028, U+2029 included) as a space, so that the words
// on either side stay apart; controls and unpaired surrogates dropped.
QString withoutControls(QStringView raw)
{
    QString kept;
    kept.reserve(raw.size());
    for (qsizetype i = 0; i < raw.size(); ++i) {
        const QChar c = raw[i];
        if (c.isHighSurrogate() && i + 1 < raw.size() && raw[i + 1].isLowSurrogate()) {
            kept.append(c).append(raw[++i]);
        } else if (c.isSpace()) {
            kept.append(u' ');
        } else if (!c.isSurrogate() && !isControl(c)) {
            kept.append(c);
        }
    }
    return kept;
}

} // namespace

QString cleanDisplayName(QStringView raw, qsizetype maxCharacters)
{
    const QString name = withoutControls(raw).simplified();
    const QList<uint> characters = name.toUcs4();
    if (characters.size() <= maxCharacters)
        return name;
    const qsizetype kept = std::max<qsizetype>(maxCharacters - 1, 0);
    return QString::fromUcs4(reinterpret_cast<const char32_t *>(characters.constData()), kept).trimmed() + u'\u2026';
}

} // namespace kestrova
