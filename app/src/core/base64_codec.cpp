#include "core/base64_codec.h"

#include "core/simd_paths.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KESTROVA_BASE64_SSSE3
#include <tmmintrin.h>
#endif

namespace kestrova::Base64Codec {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two characters of every 12 bits: a group of three bytes is written with two lookups.
using EncodedPair = std::array<char16_t, 2>;
constexpr std::array<EncodedPair, 4096> encodingPairs = [] {
    std::array<EncodedPair, 4096> pairs{};
    for (int bits = 0; bits < 4096; ++bits)
        pairs[bits] = {char16_t(alphabet[bits >> 6]), char16_t(alphabet[bits & 63])};
    return pairs;
}();

// A character outside the alphabet: a bit above the 24 of a decoded group.
constexpr quint32 badCharacter = 1u << 24;

// For the character at position `slot` (0-3) of a group: its 6-bit value already shifted to its
// place among the group's 24 bits, so that a group decodes with three ORs.
constexpr std::array<quint32, 256> decodingTable(int slot)
{
    std::array<quint32, 256> table{};
    table.fill(badCharacter);
    for (quint32 value = 0; value < 64; ++value)
        table[uchar(alphabet[value])] = value << (18 - 6 * slot);
    return table;
}

constexpr std::array<std::array<quint32, 256>, 4> decodingTables = {decodingTable(0), decodingTable(1),
                                                                    decodingTable(2), decodingTable(3)};

#if defined(KESTROVA_BASE64_SSSE3)
// Every x86-64 made since 2006 has SSSE3; the plain loops serve the rest, and every processor when
// the portable paths are forced.
bool haveSsse3()
{
    static const bool have = __builtin_cpu_supports("ssse3") && vectorPathsAllowed();
    return have;
}
#endif

// Whatever is not plain padded base64 (unpadded text, stray characters, misplaced '=') is left to
// Qt, so that every such case keeps Qt's answer.
std::optional<QByteArray> decodeWithQt(QByteArrayView text)
{
    auto result = QByteArray::fromBase64Encoding(text.toByteArray(),
                                                 QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        return std::nullopt;
    return std::move(result.decoded);
}

template <typename Text>
qsizetype paddingOf(Text text)
{
    if (text.isEmpty() || text.back() != u'=')
        return 0;
    return text[text.size() - 2] == u'=' ? 2 : 1;
}

// The bits of group position `slot` for a character, read from its low byte: a wider character
// is caught by `wide` (the bits above the low byte of every character, or-ed together).
template <typename Char>
quint32 bitsOf(int slot, Char c, unsigned &wide)
{
    wide |= unsigned(c) & ~0xFFu;
    return decodingTables[slot][uchar(c)];
}

#if defined(KESTROVA_BASE64_SSSE3)
// Sixteen characters as sixteen bytes. A character beyond Latin-1 becomes 0 or 255, which are
// outside the alphabet, so the block is left to the plain loop that refuses it.
__attribute__((target("ssse3"))) inline __m128i sixteenCharacters(const char16_t *in)
{
    return _mm_packus_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in)),
                            _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 8)));
}
__attribute__((target("ssse3"))) inline __m128i sixteenCharacters(const uchar *in)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
}

// The bytes of `c` that lie in [first, last], as 0xFF; the rest 0. Signed compares: a byte above
// 127 lies in no range of the alphabet.
__attribute__((target("ssse3"))) inline __m128i within(__m128i c, char first, char last)
{
    return _mm_and_si128(_mm_cmpgt_epi8(c, _mm_set1_epi8(char(first - 1))),
                         _mm_cmplt_epi8(c, _mm_set1_epi8(char(last + 1))));
}

// Sixteen characters (four groups) to twelve bytes at a time, while the text is plain base64.
// Each character's range (A-Z, a-z, 0-9, '+', '/') gives the amount to add to reach its 6-bit
// value; two multiply-adds then join the four values of a group into its 24 bits and a shuffle
// puts the bytes in order. Returns how many groups it decoded: it stops before the first block
// that holds any other character, which the plain loop then meets.
template <typename Char>
__attribute__((target("ssse3"))) qsizetype decodeWithSsse3(uchar *out, const Char *in, qsizetype groups)
{
    const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    qsizetype group = 0;
    for (; group + 4 <= groups; group += 4, in += 16, out += 12) {
        const __m128i c = sixteenCharacters(in);
        const __m128i upper = within(c, 'A', 'Z');
        const __m128i lower = within(c, 'a', 'z');
        const __m128i digit = within(c, '0', '9');
        const __m128i plus = _mm_cmpeq_epi8(c, _mm_set1_epi8('+'));
        const __m128i slash = _mm_cmpeq_epi8(c, _mm_set1_epi8('/'));
        const __m128i valid = _mm_or_si128(_mm_or_si128(_mm_or_si128(upper, lower), _mm_or_si128(digit, plus)), slash);
        if (_mm_movemask_epi8(valid) != 0xFFFF)
            break;
        const __m128i shift = _mm_or_si128(
            _mm_or_si128(_mm_and_si128(upper, _mm_set1_epi8(-'A')), _mm_and_si128(lower, _mm_set1_epi8(26 - 'a'))),
            _mm_or_si128(_mm_or_si128(_mm_and_si128(digit, _mm_set1_epi8(52 - '0')),
                                      _mm_and_si128(plus, _mm_set1_epi8(62 - '+'))),
                         _mm_and_si128(slash, _mm_set1_epi8(63 - '/'))));
        const __m128i values = _mm_add_epi8(c, shift);
        // Per group: (v0 << 6 | v1) and (v2 << 6 | v3), then v0v1 << 12 | v2v3, first byte highest.
        const __m128i pairs = _mm_maddubs_epi16(values, _mm_set1_epi32(0x01400140));
        const __m128i bits = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
        const __m128i bytes = _mm_shuffle_epi8(bits, order);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out), bytes);
        const quint32 last = quint32(_mm_cvtsi128_si32(_mm_srli_si128(bytes, 8)));
        std::memcpy(out + 8, &last, 4);
    }
    return group;
}
#endif

// Plain padded base64 decoded by table; none for anything else, which Qt then judges.
template <typename Char>
std::optional<QByteArray> decodePlain(const Char *in, qsizetype size, qsizetype padding)
{
    QByteArray bytes(size / 4 * 3 - padding, Qt::Uninitialized);
    auto *out = reinterpret_cast<uchar *>(bytes.data());

    // All groups but a padded last one; every group's bits are or-ed into `seen`, so that one
    // character outside the alphabet leaves its mark there.
    const qsizetype wholeGroups = size / 4 - (padding > 0 ? 1 : 0);
    quint32 seen = 0;
    unsigned wide = 0;
    qsizetype group = 0;
#if defined(KESTROVA_BASE64_SSSE3)
    if (haveSsse3()) {
        group = decodeWithSsse3(out, in, wholeGroups);
        in += group * 4;
        out += group * 3;
    }
#endif
    for (; group < wholeGroups; ++group, in += 4, out += 3) {
        const quint32 value = bitsOf(0, in[0], wide) | bitsOf(1, in[1], wide) | bitsOf(2, in[2], wide)
                            | bitsOf(3, in[3], wide);
        seen |= value;
        out[0] = uchar(value >> 16);
        out[1] = uchar(value >> 8);
        out[2] = uchar(value);
    }
    if (padding > 0) {
        const quint32 value = bitsOf(0, in[0], wide) | bitsOf(1, in[1], wide)
                            | (padding == 1 ? bitsOf(2, in[2], wide) : 0);
        seen |= value;
        out[0] = uchar(value >> 16);
        if (padding == 1)
            out[1] = uchar(value >> 8);
    }
    if ((seen & badCharacter) != 0 || wide != 0)
        return std::nullopt;
    return bytes;
}

#if defined(KESTROVA_BASE64_SSSE3)
// Twelve bytes to sixteen characters at a time (W. Mula's method): a byte shuffle puts each group's
// three bytes in a 32-bit lane, two multiplies move its four 6-bit values into bytes of their own,
// and a second shuffle finds the offset from each value to its character. Returns how many bytes
// it encoded, a multiple of 3; it reads 16 bytes for every 12, so it stops while 16 remain.
__attribute__((target("ssse3"))) qsizetype encodeWithSsse3(char16_t *out, const uchar *in, qsizetype size)
{
    const __m128i spread = _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
    const __m128i offsets = _mm_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
    const __m128i zero = _mm_setzero_si128();
    qsizetype at = 0;
    for (; at + 16 <= size; at += 12, out += 16) {
        const __m128i groups = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in + at)), spread);
        const __m128i high = _mm_mulhi_epu16(_mm_and_si128(groups, _mm_set1_epi32(0x0FC0FC00)), _mm_set1_epi32(0x04000040));
        const __m128i low = _mm_mullo_epi16(_mm_and_si128(groups, _mm_set1_epi32(0x003F03F0)), _mm_set1_epi32(0x01000010));
        const __m128i values = _mm_or_si128(high, low);
        // Each value's place in `offsets`: 0-25 -> 0 ('A'), 26-51 -> 1 ('a' - 26), 52-61 -> 2-11 ('0' - 52),
        // 62 -> 12 ('+' - 62), 63 -> 13 ('/' - 63).
        __m128i range = _mm_subs_epu8(values, _mm_set1_epi8(51));
        range = _mm_sub_epi8(range, _mm_cmpgt_epi8(values, _mm_set1_epi8(25)));
        const __m128i characters = _mm_add_epi8(values, _mm_shuffle_epi8(offsets, range));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_unpacklo_epi8(characters, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 8), _mm_unpackhi_epi8(characters, zero));
    }
    return at;
}
#endif

} // namespace

void encode(char16_t *out, QByteArrayView bytes)
{
    const auto *in = reinterpret_cast<const uchar *>(bytes.data());
    const qsizetype size = bytes.size();
    qsizetype at = 0;
#if defined(KESTROVA_BASE64_SSSE3)
    if (haveSsse3())
        at = encodeWithSsse3(out, in, size);
    out += at / 3 * 4;
#endif
    for (; at + 3 <= size; at += 3) {
        const quint32 group = quint32(in[at]) << 16 | quint32(in[at + 1]) << 8 | in[at + 2];
        std::memcpy(out, encodingPairs[group >> 12].data(), sizeof(EncodedPair));
        std::memcpy(out + 2, encodingPairs[group & 0xFFF].data(), sizeof(EncodedPair));
        out += 4;
    }
    if (at == size)
        return;
    const bool two = size - at == 2;
    const quint32 group = quint32(in[at]) << 16 | (two ? quint32(in[at + 1]) << 8 : 0);
    out[0] = char16_t(alphabet[group >> 18]);
    out[1] = char16_t(alphabet[(group >> 12) & 63]);
    out[2] = two ? char16_t(alphabet[(group >> 6) & 63]) : u'=';
    out[3] = u'=';
}

std::optional<QByteArray> decode(QByteArrayView text)
{
    if (text.size() % 4 == 0) {
        if (auto bytes = decodePlain(reinterpret_cast<const uchar *>(text.data()), text.size(), paddingOf(text)))
            return bytes;
    }
    return decodeWithQt(text);
}

std::optional<QByteArray> decode(QStringView text)
{
    if (text.size() % 4 == 0) {
        if (auto bytes = decodePlain(text.utf16(), text.size(), paddingOf(text)))
            return bytes;
    }
    // A character beyond Latin-1 becomes '?', which Qt refuses as it would refuse the character.
    return decodeWithQt(text.toLatin1());
}

} // namespace kestrova::Base64Codec
