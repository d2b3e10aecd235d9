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

qsizetype paddingOf(QByteArrayView text)
{
    if (text.isEmpty() || text.back() != '=')
        return 0;
    return text[text.size() - 2] == '=' ? 2 : 1;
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
    if (text.size() % 4 != 0)
        return decodeWithQt(text);
    const qsizetype padding = paddingOf(text);
    const auto *in = reinterpret_cast<const uchar *>(text.data());
    QByteArray bytes(text.size() / 4 * 3 - padding, Qt::Uninitialized);
    auto *out = reinterpret_cast<uchar *>(bytes.data());

    // All groups but a padded last one; a character outside the alphabet turns `invalid` negative.
    const qsizetype wholeGroups = text.size() / 4 - (padding > 0 ? 1 : 0);
    int invalid = 0;
    for (qsizetype group = 0; group < wholeGroups; ++group, in += 4, out += 3) {
        const int a = decodingTable[in[0]], b = decodingTable[in[1]], c = decodingTable[in[2]],
                  d = decodingTable[in[3]];
        invalid |= a | b | c | d;
        const quint32 value = quint32(a) << 18 | quint32(b) << 12 | quint32(c) << 6 | quint32(d);
        out[0] = uchar(value >> 16);
        out[1] = uchar(value >> 8);
        out[2] = uchar(value);
    }
    if (padding > 0) {
        const int a = decodingTable[in[0]], b = decodingTable[in[1]];
        const int c = padding == 1 ? decodingTable[in[2]] : 0;
        invalid |= a | b | c;
        const quint32 value = quint32(a) << 18 | quint32(b) << 12 | quint32(c) << 6;
        out[0] = uchar(value >> 16);
        if (padding == 1)
            out[1] = uchar(value >> 8);
    }
    if (invalid < 0)
        return decodeWithQt(text);
    return bytes;
}

} // namespace kestrova::Base64Codec
