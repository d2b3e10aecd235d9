// The tunnel's base64 coder against Qt's, whose answers it must give: the texts it writes, the
// bytes it reads, and every text Qt refuses.

#include "core/base64_codec.h"

#include <QRandomGenerator>
#include <QTest>

using namespace kestrova;

namespace {

// The string starts uninitialised at exactly encodedSize characters, so encode has to write each
// of them; one left out would show up as a mismatch.
QString encoded(const QByteArray &bytes)
{
    QString text(Base64Codec::encodedSize(bytes.size()), Qt::Uninitialized);
    Base64Codec::encode(reinterpret_cast<char16_t *>(text.data()), bytes);
    return text;
}

// The reference answer. Without the abort flag Qt skips characters it does not know; with it, such
// text is refused. None therefore means refused, which differs from an empty result.
std::optional<QByteArray> decodedByQt(const QByteArray &text)
{
    auto result = QByteArray::fromBase64Encoding(text, QByteArray::Base64Encoding
                                                           | QByteArray::AbortOnBase64DecodingErrors);
    return result ? std::optional(result.decoded) : std::nullopt;
}

} // namespace

class Base64CodecTest : public QObject
{
    Q_OBJECT

private slots:
    void encodesLikeQt()
    {
        // A fixed seed gives the same bytes on each run, so a failure can be repeated.
        QRandomGenerator random(7);
        QList<int> sizes;
        // Sizes 0 to 69 meet each remainder of division by three many times, and so each form of
        // padding. Of the large ones, 4095 divides evenly, while 4096 and 65536 leave one byte
        // over and end in two padding signs.
        for (int size = 0; size < 70; ++size)
            sizes.append(size);
        sizes << 4095 << 4096 << 65536;
        for (const int size : sizes) {
            QByteArray bytes(size, Qt::Uninitialized);
            for (char &byte : bytes)
                byte = char(random.bounded(256));
            QCOMPARE(encoded(bytes), QString::fromLatin1(bytes.toBase64()));
        }
    }

    void decodesLikeQt_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("whole groups") << QByteArray("WVkAAUFC");
        QTest::newRow("one padding") << QByteArray("QUI=");
        QTest::newRow("two padding") << QByteArray("QQ==");
        // R is 17, binary 010001, and just its top two bits belong to the single byte. The low
        // four should be zero, and whether that matters is left to Qt's answer.
        QTest::newRow("unused bits set") << QByteArray("QR==");
        QTest::newRow("unpadded") << QByteArray("QQ");
        QTest::newRow("one character too many") << QByteArray("QUJDR");
        QTest::newRow("padding inside") << QByteArray("QQ==QUJD");
        QTest::newRow("padding alone") << QByteArray("====");
        QTest::newRow("three padding") << QByteArray("Q===");
        QTest::newRow("padding then a character") << QByteArray("QQ=A");
        QTest::newRow("url alphabet") << QByteArray("-_-_");
        QTest::newRow("space") << QByteArray("QU I=");
        QTest::newRow("line break") << QByteArray("QUJD\nQUJD");
        // Qt's conversion to Latin-1 puts a question mark where a character does not fit, so this
        // is what such text may look like as bytes.
        QTest::newRow("a question mark (a character Latin-1 could not carry)") << QByteArray("QUJ?");
        QTest::newRow("high byte") << QByteArray("QUJ\xc3");
        // The length is given because the constructor would otherwise stop at the zero byte.
        QTest::newRow("nul") << QByteArray("QU\0D", 4);
    }
    void decodesLikeQt()
    {
        QFETCH(QByteArray, text);
        QCOMPARE(Base64Codec::decode(text), decodedByQt(text));
        // Latin-1 maps each byte to the character of the same number, so both overloads must
        // agree.
        QCOMPARE(Base64Codec::decode(QString::fromLatin1(text)), decodedByQt(text));
    }

    // Message text may hold any character: one beyond Latin-1 is refused, even where its low byte
    // is a letter of the alphabet.
    void textBeyondLatin1IsRefused_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("L with stroke (low byte 'A')") << QStringView(u"QUJ\u0141").toString();
        QTest::newRow("in the padded group") << QStringView(u"QUJDQ\u0151==").toString();
        QTest::newRow("unpadded") << QStringView(u"QU\u0142").toString();
        QTest::newRow("inside a long text") << QStringView(u"QUJDQUJDQUJDQUJDQUJ\u0141QUJDQUJDQUJD").toString();
        // The low byte is again 'A', but as a signed 16-bit number this character is negative, so
        // a signed check against an upper limit alone would let it through.
        QTest::newRow("above U+7FFF") << QStringView(u"QUJDQUJDQUJDQUJDQUJ\uff41QUJDQUJDQUJD").toString();
    }
    void textBeyondLatin1IsRefused()
    {
        QFETCH(QString, text);
        QCOMPARE(Base64Codec::decode(text), std::nullopt);
    }

    // Random bytes round trip, and random damage to their text is read exactly as Qt reads it. The
    // damage includes the characters on either side of each range of the alphabet.
    void randomTextsDecodeLikeQt()
    {
        QRandomGenerator random(11);
        // The zero is appended separately, since a literal ends at its first zero byte.
        const QByteArray damage = QByteArray("=+/A\n -_?\x80@[`{Zaz09:.,*\xff") + '\0';
        for (int round = 0; round < 4000; ++round) {
            QByteArray bytes(random.bounded(100), Qt::Uninitialized);
            for (char &byte : bytes)
                byte = char(random.bounded(256));
            QByteArray text = bytes.toBase64();
            QCOMPARE(Base64Codec::decode(text), std::optional(bytes));
            // Empty text has no position to damage.
            if (text.isEmpty())
                continue;
            // The new character may be valid or even the one already there, so the outcome is
            // compared with Qt's and not assumed to be a refusal.
            text[random.bounded(text.size())] = damage[random.bounded(damage.size())];
            QCOMPARE(Base64Codec::decode(text), decodedByQt(text));
            QCOMPARE(Base64Codec::decode(QString::fromLatin1(text)), decodedByQt(text));
        }
    }
};

QTEST_GUILESS_MAIN(Base64CodecTest)
#include "base64_codec_test.moc"
