// A write in the record, in the customer's words: the register table's labels and formats, the
// value before where the device had shown it, and the bare numbers for registers it does not name.
#include "models/session_record.h"

#include <QTest>

using namespace kestrova;

using Previous = QList<std::optional<quint16>>;

// Qt Test runs each private slot as a test, except that a slot ending in _data supplies the rows
// for the slot of the same name. Both tests fill a RecordedWrite by hand and compare the whole
// string from targetText(), so any change to a label, separator or number format shows up here.
class RecordedWriteTest : public QObject
{
    Q_OBJECT

private slots:
    void aWriteReadsAsTheSettingItChanges_data()
    {
        // Columns must exist before the first row, and each row streams its values in this order
        // and with these exact types, which is why the lists are spelled out as QList<quint16> and
        // Previous.
        QTest::addColumn<int>("function");
        QTest::addColumn<int>("first");
        QTest::addColumn<QList<quint16>>("values");
        QTest::addColumn<int>("moreValues");
        QTest::addColumn<Previous>("previous");
        QTest::addColumn<QString>("text");
        QTest::newRow("percent") << 6 << 116 << QList<quint16>{90} << 0 << Previous{} << "Charge target SOC: 90 %";
        QTest::newRow("percent, value before") << 6 << 116 << QList<quint16>{90} << 0 << Previous{100}
                                               << "Charge target SOC: 100 % → 90 %";
        // Times are packed as hours times 100 plus minutes, so 30 is 00:30 and 1630 is 16:30.
        QTest::newRow("time") << 6 << 94 << QList<quint16>{30} << 0 << Previous{} << "Charge slot 1 start: 00:30";
        QTest::newRow("time, value before") << 6 << 95 << QList<quint16>{1630} << 0 << Previous{430}
                                            << "Charge slot 1 end: 04:30 → 16:30";
        // 2475 would split into hour 24 and minute 75, which is no time of day, so the bare number
        // is expected under the same label.
        QTest::newRow("not a time") << 6 << 94 << QList<quint16>{2475} << 0 << Previous{} << "Charge slot 1 start: 2475";
        QTest::newRow("on") << 6 << 96 << QList<quint16>{1} << 0 << Previous{0} << "Enable charge: off → on";
        QTest::newRow("neither on nor off") << 6 << 96 << QList<quint16>{7} << 0 << Previous{} << "Enable charge: 7";
        QTest::newRow("choice") << 6 << 318 << QList<quint16>{1} << 0 << Previous{} << "Battery pause mode: charge paused";
        QTest::newRow("choice, value before") << 6 << 318 << QList<quint16>{0} << 0 << Previous{3}
                                              << "Battery pause mode: both paused → not paused";
        QTest::newRow("choice not listed") << 6 << 318 << QList<quint16>{9} << 0 << Previous{} << "Battery pause mode: 9";
        QTest::newRow("number") << 6 << 30 << QList<quint16>{17} << 0 << Previous{} << "Modbus address: 17";
        QTest::newRow("tenths") << 6 << 138 << QList<quint16>{2305} << 0 << Previous{} << "CEI 0-21 v1s q: 230.5";
        // The raw value is in hundredths and keeps both decimals: 5020 reads 50.20, not 50.2.
        QTest::newRow("hundredths") << 6 << 321 << QList<quint16>{5020} << 0 << Previous{5005}
                                    << "Overfrequency derating start point: 50.05 → 50.20";
        QTest::newRow("hex") << 6 << 0 << QList<quint16>{0x2001} << 0 << Previous{} << "Device type code: 0x2001";
        QTest::newRow("unknown register") << 6 << 115 << QList<quint16>{5} << 0 << Previous{} << "register 115 = 5";
        QTest::newRow("unknown registers") << 16 << 1000 << QList<quint16>{1, 2} << 0 << Previous{} << "registers 1000-1001 = 1, 2";
        // Values and previous values pair up by position from the first register: 94 has nullopt
        // and shows no arrow, 95 goes from 500 to 430, and 96 lies past the end of the shorter
        // previous list, which counts as no value before.
        QTest::newRow("multiple, each register")
            << 16 << 94 << QList<quint16>{30, 430, 1} << 0 << Previous{std::nullopt, 500}
            << "Charge slot 1 start: 00:30; Charge slot 1 end: 05:00 → 04:30; Enable charge: on";
        QTest::newRow("multiple, one register unknown")
            << 16 << 114 << QList<quint16>{4, 5, 80} << 0 << Previous{}
            << "Battery discharge min power reserve: 4; register 115 = 5; Charge target SOC: 80 %";
        // moreValues counts the values that were written but are not in the list, so 30 is added
        // as a count after the two that can be named.
        QTest::newRow("multiple, values not kept") << 16 << 116 << QList<quint16>{80, 10} << 30 << Previous{}
                                                   << "Charge target SOC: 80 %; Charge SOC stop 2: 10 % and 30 more";
    }

    void aWriteReadsAsTheSettingItChanges()
    {
        QFETCH(int, function);
        QFETCH(int, first);
        QFETCH(QList<quint16>, values);
        QFETCH(int, moreValues);
        QFETCH(Previous, previous);
        QFETCH(QString, text);
        RecordedWrite write;
        write.function = function;
        write.firstRegister = first;
        write.values = values;
        write.moreValues = moreValues;
        write.previous = previous;
        QCOMPARE(write.targetText(), text);
    }

    // A damaged request may not say what the engineer meant: its numbers, not a setting.
    void aMalformedRequestKeepsItsNumbers()
    {
        // Register 116 with 90 would read "Charge target SOC: 90 %" in a sound request; the
        // malformed flag alone switches the text to function, register and raw value.
        RecordedWrite write;
        write.function = 6;
        write.malformed = true;
        write.firstRegister = 116;
        write.values = {90};
        QCOMPARE(write.targetText(), QStringLiteral("malformed request, function 6: register 116 = 90"));
    }
};

QTEST_MAIN(RecordedWriteTest)
#include "recorded_write_test.moc"
