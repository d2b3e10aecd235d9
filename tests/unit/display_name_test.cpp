/*
 * Feeds raw names to cleanDisplayName and compares the result exactly. The rows cover four things:
 * blanks and line breaks folded into single spaces, controls and direction marks removed, unpaired
 * surrogates dropped, and long names cut to 100 characters with an ellipsis. Several rows also fix
 * the order of the steps, since the length counts after folding and a removed control must not
 * split a run of blanks.
 */
#include "core/display_name.h"

#include <QTest>

#include <initializer_list>

using namespace kestrova;

namespace {

// Text given by its UTF-16 code units: controls and lone surrogates as they are.
QString units(std::initializer_list<char16_t> codes)
{
    // The size is passed along because a unit may be 0, which would end a plain string. QString
    // copies the units, so the list may go afterwards.
    return QString(reinterpret_cast<const QChar *>(codes.begin()), qsizetype(codes.size()));
}

// One character outside the Basic Multilingual Plane: two UTF-16 code units.
const QString grinning = QString::fromUcs4(U"\U0001F600", 1);
const QString ellipsis = QStringLiteral("\u2026");

} // namespace

class DisplayNameTest : public QObject
{
    Q_OBJECT

private slots:
    void cleaned_data()
    {
        QTest::addColumn<QString>("raw");
        QTest::addColumn<QString>("shown");

        QTest::newRow("plain") << "Ada Lovelace" << "Ada Lovelace";
        QTest::newRow("letters of any script") << QStringLiteral("Zoë Ωmega 山田 ") + grinning
                                               << QStringLiteral("Zoë Ωmega 山田 ") + grinning;
        QTest::newRow("ends trimmed") << "  Ada \t" << "Ada";
        QTest::newRow("blank runs folded") << "Ada \t\t  Lovelace" << "Ada Lovelace";
        QTest::newRow("line feed is a space") << "Bob\nSession ended: ended by the customer"
                                              << "Bob Session ended: ended by the customer";
        QTest::newRow("CR LF is one space") << "Bob\r\n\r\nSmith" << "Bob Smith";
        QTest::newRow("vertical tab and form feed") << "Bob\vSmith\fCo" << "Bob Smith Co";
        // U+0085 lies in the C1 range whose other members vanish two rows below, yet it is a line
        // break and has to become a space.
        QTest::newRow("next line U+0085") << units({'B', 'o', 'b', 0x85, 'S', 'm', 'i', 't', 'h'}) << "Bob Smith";
        QTest::newRow("line and paragraph separators") << QStringLiteral("Bob\u2028Smith\u2029Co") << "Bob Smith Co";
        // Only the escape character goes; the "[2J" after it is ordinary text and stays.
        QTest::newRow("other C0 controls removed")
            << units({'A', 0, 'd', 0x1b, '[', '2', 'J', 'a', 0x1f}) << "Ad[2Ja";
        QTest::newRow("DEL and C1 removed")
            << units({'A', 0x7f, 'd', 0x80, 'a', 0x9b, 0x9f}) << "Ada";
        QTest::newRow("bidi override turns nothing around")
            << QStringLiteral("\u202Etxt.exe\u202C Smith") << "txt.exe Smith";
        QTest::newRow("every embedding, override and isolate removed")
            << QStringLiteral("\u202AA\u202Bd\u202Ca\u202D \u2066L\u2067o\u2068v\u2069e\u202E") << "Ada Love";
        // D800 is followed by a letter and DC00 follows one, so neither has its other half.
        QTest::newRow("unpaired surrogates removed")
            << units({'A', 0xd800, 'd', 'a', 0xdc00}) << "Ada";
        QTest::newRow("a control between blanks leaves one space") << units({'A', 'd', 'a', ' ', 7, ' ', 'L'})
                                                                    << "Ada L";
        QTest::newRow("nothing but controls is empty") << QStringLiteral("\n\u202E\t\u2029") << "";
        QTest::newRow("empty") << "" << "";

        const QString hundred = QStringLiteral("a").repeated(100);
        QTest::newRow("100 characters kept whole") << hundred << hundred;
        // The ellipsis counts towards the limit: 99 letters and the ellipsis make 100.
        QTest::newRow("101 characters end in an ellipsis")
            << hundred + QStringLiteral("b") << QStringLiteral("a").repeated(99) + ellipsis;
        // 105 characters come in, 100 are left after trimming, so nothing is cut.
        QTest::newRow("counted after folding")
            << QString(QStringLiteral("  ") + hundred + QStringLiteral(" \n ")) << hundred;
        QTest::newRow("a surrogate pair counts as one character")
            << grinning.repeated(100) << grinning.repeated(100);
        // 103 characters: the first 99 are 98 letters and one pair, then comes the ellipsis.
        QTest::newRow("the cut keeps a surrogate pair whole")
            << QStringLiteral("a").repeated(98) + grinning.repeated(5)
            << QStringLiteral("a").repeated(98) + grinning + ellipsis;
        // The 99th character is the blank, which is dropped, so the result is one shorter than the
        // limit allows.
        QTest::newRow("no blank before the ellipsis")
            << QStringLiteral("a").repeated(98) + QStringLiteral(" bbbb")
            << QStringLiteral("a").repeated(98) + ellipsis;
        // 24 times "Bob " is 96 characters, and "Bob" makes 99.
        QTest::newRow("any length") << QStringLiteral("Bob ").repeated(100000) + QStringLiteral("x")
                                    << QStringLiteral("Bob ").repeated(24) + QStringLiteral("Bob") + ellipsis;
    }
    void cleaned()
    {
        QFETCH(QString, raw);
        QFETCH(QString, shown);
        QCOMPARE(cleanDisplayName(raw), shown);
    }
};

// No application object is created; the function under test works on strings alone.
QTEST_APPLESS_MAIN(DisplayNameTest)
#include "display_name_test.moc"
