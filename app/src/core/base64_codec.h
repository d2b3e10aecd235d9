#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QStringView>
#include <optional>

namespace kestrova {

// Standard base64 (RFC 4648 alphabet, '=' padding) for tunnel data, where it was the agent's main
// cost per message: Qt's coder spends some 17-22 instructions a byte and libsodium's constant-time
// one several times more, while tunnel bytes are no secret. The results are exactly Qt's.
namespace Base64Codec {

// The length of the text of `byteCount` bytes.
constexpr qsizetype encodedSize(qsizetype byteCount)
{
    return (byteCount + 2) / 3 * 4;
}

// Writes encodedSize(bytes.size()) characters, the same text as QByteArray::toBase64().
void encode(char16_t *out, QByteArrayView bytes);

// The bytes that QByteArray::fromBase64Encoding(text, AbortOnBase64DecodingErrors) gives, none
// where it reports an error.
std::optional<QByteArray> decode(QByteArrayView text);
// The same for text as a message carries it: what decode(text.toLatin1()) gives, without the copy.
std::optional<QByteArray> decode(QStringView text);

} // namespace Base64Codec

} // namespace kestrova
