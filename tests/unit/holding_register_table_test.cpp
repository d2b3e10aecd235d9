// The inverter's register table as shipped, and what the loader makes of a table that is wrong.
#include "models/holding_register_table.h"

#include <QFile>
#include <QTest>

using namespace kestrova;

namespace {

const QByteArray header = "# a comment\nregister\tkey\tlabel\tformat\tnotes\n";

} // namespace

class HoldingRegisterTableTest : public QObject
{
    Q_OBJECT

private slots:
    // Every row of the shipped table reads, and the program finds them all.
    void theShippedTableReadsWhole()
    {
        QFile file(HoldingRegisterTable::shippedPath);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        const Outcome<HoldingRegisterTable> parsed = HoldingRegisterTable::parse(text);
        QVERIFY2(parsed.ok(), qPrintable(parsed.error()));
        int rows = 0;
        // The rows are counted here by a plain filter of the raw text, so a row the loader lost in
        // silence would make the two counts differ.
        for (const QByteArray &line : text.split('\n')) {
            if (!line.isEmpty() && !line.startsWith('#') && !line.startsWith("register\t"))
                ++rows;
        }
        int found = 0;
        const HoldingRegisterTable &shipped = HoldingRegisterTable::shipped();
        // The size bounds the register numbers and is not the number of rows: a register without a
        // row gives nothing from find() and adds 0.
        for (int reg = 0; reg < shipped.size(); ++reg)
            found += shipped.find(reg) ? 1 : 0;
        QCOMPARE(found, rows);
        QCOMPARE(shipped.find(318)->valueText(1), QStringLiteral("charge paused"));
        QCOMPARE(shipped.find(27)->valueText(0), QStringLiteral("export (discharge at maximum power)"));
    }

    void aBadRowIsRefusedByLine_data()
    {
        QTest::addColumn<QByteArray>("rows");
        QTest::addColumn<QString>("error");
        // The last tab of a row leaves an empty fifth column, so the format is the one thing wrong
        // here.
        QTest::newRow("unknown format") << QByteArray("116\tx\tCharge target SOC\tpercentage\t\n")
                                        << "line 3: register 116 has an unknown format \"percentage\"";
        // Leading digits are not enough: "11six" must not be read as register 11.
        QTest::newRow("register not a number") << QByteArray("11six\tx\tLabel\tnumber\t\n")
                                               << "line 3: \"11six\" is not a register number";
        // One past 65535, the highest number a 16-bit register address can hold.
        QTest::newRow("register too large") << QByteArray("65536\tx\tLabel\tnumber\t\n")
                                            << "line 3: \"65536\" is not a register number";
        // The label is a single space, which counts as no label.
        QTest::newRow("no label") << QByteArray("7\tx\t \ton/off\t\n") << "line 3: register 7 has no label";
        // Two tabs make three columns. Rows of four or five are taken, as the message says.
        QTest::newRow("columns missing") << QByteArray("7\tx\tEnable ammeter\n") << "line 3: 3 columns instead of 4 or 5";
        QTest::newRow("listed twice") << QByteArray("7\tx\tA\ton/off\t\n7\ty\tB\ton/off\t\n")
                                      << "line 4: register 7 is listed twice";
        QTest::newRow("enumeration without values") << QByteArray("318\tx\tBattery pause mode\tenum\t\n")
                                                    << "line 3: register 318 lists its values unreadably: \"\"";
        // The first value has its number and the second has none, so one bad value refuses the
        // whole list, and the message quotes the notes column entire.
        QTest::newRow("enumeration value without a number")
            << QByteArray("318\tx\tBattery pause mode\tenum\t0 not paused, charge paused\n")
            << "line 3: register 318 lists its values unreadably: \"0 not paused, charge paused\"";
    }

    void aBadRowIsRefusedByLine()
    {
        QFETCH(QByteArray, rows);
        QFETCH(QString, error);
        const Outcome<HoldingRegisterTable> parsed = HoldingRegisterTable::parse(header + rows);
        QVERIFY(!parsed.ok());
        QCOMPARE(parsed.error(), error);
    }

    void withoutItsHeaderNothingReads()
    {
        const Outcome<HoldingRegisterTable> parsed = HoldingRegisterTable::parse("7\tx\tEnable ammeter\ton/off\t\n");
        QVERIFY(!parsed.ok());
        QCOMPARE(parsed.error(), QStringLiteral("line 1: not the table's header"));
    }
};

QTEST_MAIN(HoldingRegisterTableTest)
#include "holding_register_table_test.moc"
