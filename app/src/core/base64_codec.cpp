#include "core/base64_codec.h"

#include <array>
#include <cstring>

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
    for (qsizetype group = 0; group < wholeGroups; ++group, in += 4, out += 3) {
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

} // namespace

void encode(char16_t *out, QByteArrayView bytes)
{
    const auto *in = reinterpret_cast<const uchar *>(bytes.data());
    const qsizetype size = bytes.size();
    qsizetype at = 0;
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
