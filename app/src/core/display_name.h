#pragma once

#include <QString>
#include <QStringView>

namespace kestrova {

// The most characters a name from outside is shown with, its ellipsis included.
inline constexpr qsizetype displayNameMaxCharacters = 100;

// A name from outside (an engineer's, a company's) as one plain line that every view, the log,
// the session record and its text export can show as it is: line breaks and the Unicode line and
// paragraph separators become spaces, other control characters (C0, DEL, C1) and the bidi
// embeddings, overrides and isolates are removed, whitespace runs become one space, the ends are
// trimmed, and a name longer than `maxCharacters` (counted in Unicode characters, a surrogate pair
// as one) ends in "…" within that count.
QString cleanDisplayName(QStringView raw, qsizetype maxCharacters = displayNameMaxCharacters);

} // namespace kestrova
