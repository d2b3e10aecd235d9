// The walk through a message's strings: the eight-at-a-time SSE2 search gives the answers of its
// own one-at-a-time loop for a special character at every place of a block and beyond, and for
// characters that only look special in one of their bytes.

#include "core/json_string_walk.h"

#include <QTest>

using namespace kestrova;
namespace Walk = JsonStringWalk;

class JsonStringWalkTest : public QObject
{
    Q_OBJECT

private slots:
    void vectorSearchFindsWhatTheLoopFinds_data()
    {
        QTest::addColumn<QString>("text");
        // Special characters, and characters next to them or sharing a byte with them (a search
        // that compared bytes, or signed words, would take them for special).
        const struct {
            const char *name;
            char16_t c;
        } characters[] = {
            {"quote", u'"'},        {"backslash", u'\\'},  {"nul", 0x00},          {"unit separator", 0x1F},
            {"line feed", u'\n'},   {"space", u' '},       {"bang", u'!'},         {"hash", u'#'},
            {"bracket", u'['},      {"close bracket", u']'}, {"low byte quote", 0x0122}, {"high byte quote", 0x2200},
            {"low byte backslash", 0x015C}, {"low byte control", 0x011F}, {"high byte control", 0x1F00},
            {"highest", 0xFFFF},    {"signed low", 0x8000}, {"surrogate", 0xD800},
        };
        // 40 characters: five blocks of eight, two of sixteen and a tail.
        const QString plain(40, u'a');
        for (const auto &[name, c] : characters) {
            for (qsizetype at = 0; at < plain.size(); ++at) {
                QString text = plain;
                text[at] = QChar(c);
                QTest::addRow("%s at %lld", name, qlonglong(at)) << text;
            }
        }
        QTest::newRow("empty") << QString();
        QTest::newRow("plain") << plain;
        QTest::newRow("every special in one block") << QStringLiteral("ab\"c\\d\x01" "e") + plain;
        QString two(40, u'a');
        two[9] = u'\\';
        two[30] = u'"';
        QTest::newRow("two hits in different blocks") << two;
    }
    void vectorSearchFindsWhatTheLoopFinds()
    {
        QFETCH(QString, text);
        // From every start, so that every alignment of the blocks to the hit is met.
        for (qsizetype from = 0; from <= text.size(); ++from)
            QCOMPARE(Walk::nextSpecialCharacterVector(text, from), Walk::nextSpecialCharacterPortable(text, from));
    }

    void stringIsWalkedToItsClosingQuote_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qsizetype>("end");
        QTest::addColumn<bool>("escaped");
        QTest::addColumn<bool>("control");
        QTest::newRow("plain") << QStringLiteral("\"abcdefghijklmnopqrs\",") << qsizetype(20) << false << false;
        QTest::newRow("escaped quote") << QStringLiteral("\"abcdefghij\\\"klmnop\"") << qsizetype(19) << true << false;
        QTest::newRow("escaped backslash before the end") << QStringLiteral("\"abcdefghijklmnop\\\\\"") << qsizetype(19)
                                                          << true << false;
        QTest::newRow("control") << QStringLiteral("\"abcdefghijk\tlmnopqr\"") << qsizetype(20) << false << true;
        QTest::newRow("unclosed") << QStringLiteral("\"abcdefghijklmnopqrstuvwxyz") << qsizetype(-1) << false << false;
        QTest::newRow("unclosed after an escape") << QStringLiteral("\"abcdefghijklmnop\\\"") << qsizetype(-1) << true
                                                  << false;
    }
    void stringIsWalkedToItsClosingQuote()
    {
        QFETCH(QString, text);
        QFETCH(qsizetype, end);
        QFETCH(bool, escaped);
        QFETCH(bool, control);
        const Walk::StringToken token = Walk::stringAt(text, 0);
        QCOMPARE(token.begin, 1);
        QCOMPARE(token.end, end);
        QCOMPARE(token.escaped, escaped);
        QCOMPARE(token.control, control);
    }
};

QTEST_APPLESS_MAIN(JsonStringWalkTest)
#include "json_string_walk_test.moc"
