#include "core/base64_codec.h"

#include <array>

namespace kestrova::Base64Codec {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of each character, -1 for characters outside the alphabet.
constexpr std::array<qint8, 256> decodingTable = [] {
    std::array<qint8, 256> table{};
    table.fill(-1);
    for (int value = 0; value < 64; ++value)
        table[uchar(alphabet[value])] = qint8(value);
    return table;
}();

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

// The 6-bit value of a character, -1 outside the alphabet.
int valueOf(uchar c)
{
    return decodingTable[c];
}

int valueOf(char16_t c)
{
    return c < 256 ? decodingTable[c] : -1;
}

// Plain padded base64 decoded by table; none for anything else, which Qt then judges.
template <typename Char>
std::optional<QByteArray> decodePlain(const Char *in, qsizetype size, qsizetype padding)
{
    QByteArray bytes(size / 4 * 3 - padding, Qt::Uninitialized);
    auto *out = reinterpret_cast<uchar *>(bytes.data());

    // All groups but a padded last one; a character outside the alphabet turns `invalid` negative.
    const qsizetype wholeGroups = size / 4 - (padding > 0 ? 1 : 0);
    int invalid = 0;
    for (qsizetype group = 0; group < wholeGroups; ++group, in += 4, out += 3) {
        const int a = valueOf(in[0]), b = valueOf(in[1]), c = valueOf(in[2]), d = valueOf(in[3]);
        invalid |= a | b | c | d;
        const quint32 value = quint32(a) << 18 | quint32(b) << 12 | quint32(c) << 6 | quint32(d);
        out[0] = uchar(value >> 16);
        out[1] = uchar(value >> 8);
        out[2] = uchar(value);
    }
    if (padding > 0) {
        const int a = valueOf(in[0]), b = valueOf(in[1]);
        const int c = padding == 1 ? valueOf(in[2]) : 0;
        invalid |= a | b | c;
        const quint32 value = quint32(a) << 18 | quint32(b) << 12 | quint32(c) << 6;
        out[0] = uchar(value >> 16);
        if (padding == 1)
            out[1] = uchar(value >> 8);
    }
    if (invalid < 0)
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
        out[0] = char16_t(alphabet[group >> 18]);
        out[1] = char16_t(alphabet[(group >> 12) & 63]);
        out[2] = char16_t(alphabet[(group >> 6) & 63]);
        out[3] = char16_t(alphabet[group & 63]);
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
