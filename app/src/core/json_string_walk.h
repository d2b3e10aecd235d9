#pragma once

#include <QStringView>

namespace kestrova {

// The walk through a JSON string in a message: where it ends and what it holds, without decoding it.
namespace JsonStringWalk {

// Where the text of a string starts (after its opening quote at `quote`) and ends (at its closing
// quote), and whether it holds an escape or a control character.
struct StringToken {
    qsizetype begin = 0;
    qsizetype end = -1; // -1: the text ends inside the string
    bool escaped = false;
    bool control = false;
};

// The string whose opening quote is at `quote`.
StringToken stringAt(QStringView text, qsizetype quote);

// The first quote, backslash or control character at or after `from`, -1 when there is none.
qsizetype nextSpecialCharacter(QStringView text, qsizetype from);

// The two ways nextSpecialCharacter() goes, each on its own, so that they can be held to the same
// answers: eight characters at a time with SSE2 (the portable loop where the build has no SSE2),
// and one at a time.
qsizetype nextSpecialCharacterVector(QStringView text, qsizetype from);
qsizetype nextSpecialCharacterPortable(QStringView text, qsizetype from);

} // namespace JsonStringWalk

} // namespace kestrova
