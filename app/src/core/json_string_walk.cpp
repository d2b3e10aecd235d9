#include "core/json_string_walk.h"

#include "core/simd_paths.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestrova::JsonStringWalk {

namespace {

bool isSpecialInString(char16_t c)
{
    return c == u'"' || c == u'\\' || c < 0x20;
}

} // namespace

qsizetype nextSpecialCharacterPortable(QStringView text, qsizetype from)
{
    const char16_t *chars = text.utf16();
    for (qsizetype at = from; at < text.size(); ++at) {
        if (isSpecialInString(chars[at]))
            return at;
    }
    return -1;
}

// Tunnel data makes strings of many kilobytes, so where SSE2 is at hand (every x86-64) eight
// characters are tested at a time and only the eight with the hit are walked.
qsizetype nextSpecialCharacterVector(QStringView text, qsizetype from)
{
    qsizetype at = from;
#if defined(__SSE2__)
    const char16_t *chars = text.utf16();
    const __m128i quote = _mm_set1_epi16(u'"');
    const __m128i backslash = _mm_set1_epi16(u'\\');
    const __m128i lastControl = _mm_set1_epi16(0x1F);
    for (; at + 8 <= text.size(); at += 8) {
        const __m128i eight = _mm_loadu_si128(reinterpret_cast<const __m128i *>(chars + at));
        // A saturating subtraction leaves zero exactly where a character is 0x1F or less.
        const __m128i control = _mm_cmpeq_epi16(_mm_subs_epu16(eight, lastControl), _mm_setzero_si128());
        const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi16(eight, quote), _mm_cmpeq_epi16(eight, backslash)),
                                          control);
        if (_mm_movemask_epi8(hits) != 0)
            break;
    }
#endif
    return nextSpecialCharacterPortable(text, at);
}

qsizetype nextSpecialCharacter(QStringView text, qsizetype from)
{
    return vectorPathsAllowed() ? nextSpecialCharacterVector(text, from) : nextSpecialCharacterPortable(text, from);
}

StringToken stringAt(QStringView text, qsizetype quote)
{
    StringToken token{quote + 1};
    qsizetype at = token.begin;
    for (;;) {
        at = nextSpecialCharacter(text, at);
        if (at < 0)
            return token;
        if (text[at] == u'"') {
            token.end = at;
            return token;
        }
        if (text[at] == u'\\')
            break;
        token.control = true;
        ++at;
    }
    token.escaped = true;
    for (; at < text.size(); ++at) {
        if (text[at] == u'\\')
            ++at;
        else if (text[at] == u'"') {
            token.end = at;
            break;
        }
    }
    return token;
}

} // namespace kestrova::JsonStringWalk
