// Any bytes, read as text in both forms a message carries (Latin-1 bytes and UTF-16), and as the
// engineer's bytes to encode: the tunnel's base64 coder gives exactly Qt's answers, refusals
// included. A character beyond Latin-1 is refused as Qt refuses the '?' that Latin-1 makes of it.

#include "core/base64_codec.h"
#include "fuzz_support.h"

#include <QString>
#include <cstring>

using namespace kestrova;
using kestrova::fuzz::require;

namespace {

std::optional<QByteArray> decodedByQt(const QByteArray &text)
{
    auto result = QByteArray::fromBase64Encoding(text, QByteArray::Base64Encoding
                                                           | QByteArray::AbortOnBase64DecodingErrors);
    return result ? std::optional(result.decoded) : std::nullopt;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));

    QString encoded(Base64Codec::encodedSize(bytes.size()), Qt::Uninitialized);
    Base64Codec::encode(reinterpret_cast<char16_t *>(encoded.data()), bytes);
    require(encoded == QLatin1StringView(bytes.toBase64()), "encoding gives Qt's text");
    require(Base64Codec::decode(QStringView(encoded)) == std::optional(bytes), "the text of any bytes decodes to them");

    const std::optional<QByteArray> expected = decodedByQt(bytes);
    require(Base64Codec::decode(QByteArrayView(bytes)) == expected, "bytes as text decode as Qt decodes them");
    require(Base64Codec::decode(QString::fromLatin1(bytes)) == expected, "Latin-1 text decodes as Qt decodes it");

    QString wide(bytes.size() / 2, Qt::Uninitialized);
    std::memcpy(wide.data(), bytes.constData(), size_t(wide.size()) * sizeof(char16_t));
    require(Base64Codec::decode(QStringView(wide)) == decodedByQt(wide.toLatin1()),
            "UTF-16 text decodes as Qt decodes its Latin-1 form");
    return 0;
}
