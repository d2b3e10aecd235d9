// The texts of the screens, from the edge cases customers meet.

#include "ui/screen_formatters.h"

#include <QTest>
#include <QTimeZone>
#include <limits>

using namespace kestrova;
using namespace std::chrono_literals;

namespace {

AgentDevice deviceNamed(const QString &name, const QString &serial = {}, const QString &firmware = {})
{
    return AgentDevice(QStringLiteral("192.168.1.40"), QStringLiteral("192.168.1"), QDateTime::currentDateTime(),
                       {name, serial, 2, firmware});
}

} // namespace

// Qt Test calls each slot named with _data first, then runs the slot of the same name once per
// row. QFETCH looks a column up by name and type, so a renamed or retyped column must change in
// both slots.
class ScreenFormattersTest : public QObject
{
    Q_OBJECT

private slots:
    void accessCode_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("shown");
        // Twelve ASCII letters and digits remain once the blank and the dash are gone, so they are
        // upper-cased and cut into fours.
        QTest::newRow("spaces and dashes") << "ab12 cd34-ef56" << "AB12-CD34-EF56";
        QTest::newRow("already formatted") << "AB12-CD34-EF56" << "AB12-CD34-EF56";
        // Only six letters and digits are left, not twelve, so the text comes back as it was, with
        // its lower case and its dash.
        QTest::newRow("six: unchanged") << "abc-123" << "abc-123";
        QTest::newRow("thirteen: unchanged") << "ab12cd34ef56g" << "ab12cd34ef56g";
        // Letters outside ASCII are not letters of a code: eleven remain, so it stays as sent.
        QTest::newRow("non-ASCII letter") << "\u00E9b12cd34ef56" << "\u00E9b12cd34ef56";
        // The last character is a digit in Unicode but not in ASCII. Twelve ASCII characters
        // remain without it, so the code is formatted and that digit is gone from the result.
        QTest::newRow("non-ASCII digit dropped") << "ab12cd34ef56\u0663" << "AB12-CD34-EF56";
        QTest::newRow("empty") << "" << "";
    }
    void accessCode()
    {
        QFETCH(QString, code);
        QFETCH(QString, shown);
        QCOMPARE(formatAccessCode(code), shown);
    }

    // What a screen reader is given to say: one character at a time, a pause between groups.
    void spokenAccessCode_data()
    {
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("spoken");
        QTest::newRow("three groups") << "YX8W-K3PQ-7M2D" << "Y X 8 W, K 3 P Q, 7 M 2 D";
        QTest::newRow("as the broker sent it") << "abc 12" << "a b c, 1 2";
        // Separators at either end, or two in a row, make no empty group: only the gap between AB
        // and CD becomes a pause.
        QTest::newRow("separators at the ends") << "-AB--CD " << "A B, C D";
        QTest::newRow("empty") << "" << "";
    }
    void spokenAccessCode()
    {
        QFETCH(QString, shown);
        QFETCH(QString, spoken);
        // The namespace is needed here: inside the class the plain name finds this slot, which
        // takes no arguments, and hides the function under test.
        QCOMPARE(kestrova::spokenAccessCode(shown), spoken);
    }

    void remaining_data()
    {
        QTest::addColumn<qint64>("milliseconds");
        QTest::addColumn<QString>("shown");
        // Part seconds are cut off, not rounded: 59900 ms is 59 whole seconds.
        QTest::newRow("59.9 s") << qint64(59900) << "00:00:59";
        QTest::newRow("3661 s") << qint64(3661000) << "01:01:01";
        // Hours don't roll over into days, and the field grows past two digits.
        QTest::newRow("100 h") << qint64(100) * 3600 * 1000 << "100:00:00";
        QTest::newRow("zero") << qint64(0) << "00:00:00";
        QTest::newRow("just negative") << qint64(-1) << "00:00:00";
        // Integer division alone would turn -1 ms into zero seconds, but not a whole hour, so this
        // row is the one that needs negative times held at zero.
        QTest::newRow("an hour negative") << qint64(-3600000) << "00:00:00";
    }
    void remaining()
    {
        QFETCH(qint64, milliseconds);
        QFETCH(QString, shown);
        QCOMPARE(formatRemaining(std::chrono::milliseconds(milliseconds)), shown);
    }

    void bytes_data()
    {
        QTest::addColumn<qint64>("count");
        QTest::addColumn<QString>("shown");
        QTest::newRow("0") << qint64(0) << "0 B";
        QTest::newRow("1023") << qint64(1023) << "1023 B";
        QTest::newRow("1024") << qint64(1024) << "1.0 KiB";
        QTest::newRow("1.5 KiB") << qint64(1024 + 512) << "1.5 KiB";
        // 1280 / 1024 is exactly 1.25, a tie that must go up; rounding ties to even would show
        // 1.2.
        QTest::newRow("1.25 KiB rounds up") << qint64(1024 + 256) << "1.3 KiB";
        // The unit follows the byte count, not the rounded figure: one byte short of a MiB stays
        // in KiB even though 1023.999 rounds to 1024.0.
        QTest::newRow("just under a MiB") << qint64(1048575) << "1024.0 KiB";
        QTest::newRow("1 MiB") << qint64(1048576) << "1.0 MiB";
        QTest::newRow("a GiB in MiB") << qint64(1024) * 1024 * 1024 << "1024.0 MiB";
        QTest::newRow("5 GiB in MiB") << qint64(5) * 1024 * 1024 * 1024 << "5120.0 MiB";
        // Sizes from the update manifest reach 64 bits: no overflow on the way to the tenths.
        QTest::newRow("largest count") << std::numeric_limits<qint64>::max() << "8796093022208.0 MiB";
        // 2^60 bytes are 2^40 MiB, and the 104857 bytes added are just under a tenth of one. Ten
        // times this count is about 1.15e19, more than a qint64 holds, so multiplying by ten
        // before dividing would overflow.
        QTest::newRow("a tenth past 2^60") << (qint64(1) << 60) + (qint64(1) << 20) / 10 << "1099511627776.1 MiB";
    }
    void bytes()
    {
        QFETCH(qint64, count);
        QFETCH(QString, shown);
        QCOMPARE(formatBytes(count), shown);
    }

    void time_data()
    {
        QTest::addColumn<QDateTime>("time");
        QTest::addColumn<QString>("shown");
        const QDateTime local(QDate(2025, 3, 1), QTime(9, 5, 3));
        QTest::newRow("local") << local << "09:05:03";
        QTest::newRow("midnight") << QDateTime(QDate(2025, 3, 1), QTime(0, 0, 0)) << "00:00:00";
        // A UTC time shows as the same instant in local time.
        QTest::newRow("UTC") << local.toUTC() << "09:05:03";
        // The offset is 5 h 30 min. Since the value is derived from the local time, the expected
        // text doesn't depend on the time zone of the machine.
        QTest::newRow("offset") << local.toOffsetFromUtc(5 * 3600 + 1800) << "09:05:03";
    }
    void time()
    {
        QFETCH(QDateTime, time);
        QFETCH(QString, shown);
        QCOMPARE(formatTime(time), shown);
    }

    void date_data()
    {
        QTest::addColumn<QDateTime>("time");
        QTest::addColumn<QString>("shown");
        // Day and month differ and both have one digit, so a swapped order or a lost leading zero
        // would show.
        const QDateTime fifthOfMarch(QDate(2025, 3, 5), QTime(10, 0));
        QTest::newRow("fifth of March") << fifthOfMarch << "05/03/2025";
        QTest::newRow("as UTC") << fifthOfMarch.toUTC() << "05/03/2025";
        QTest::newRow("last day of the year") << QDateTime(QDate(2024, 12, 31), QTime(23, 59)) << "31/12/2024";
        // Day and month are padded to two digits, but the year isn't padded to four.
        QTest::newRow("short year") << QDateTime(QDate(987, 1, 9), QTime(12, 0)) << "09/01/987";
    }
    void date()
    {
        QFETCH(QDateTime, time);
        QFETCH(QString, shown);
        QCOMPARE(formatDate(time), shown);
    }

    void stripPrefix_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("shown");
        QTest::newRow("all-in-one") << "GivEnergy All-in-one" << "All-in-one";
        QTest::newRow("any case, many blanks") << "givenergy   Hybrid Gen 3" << "Hybrid Gen 3";
        QTest::newRow("tab") << "GIVENERGY\tAC" << "AC";
        QTest::newRow("inverter") << "GivEnergy inverter" << "Inverter";
        // Removing the prefix would leave nothing to show, so the name stays.
        QTest::newRow("alone") << "GivEnergy" << "GivEnergy";
        QTest::newRow("alone, trailing blank") << "GivEnergy  " << "GivEnergy";
        QTest::newRow("upper INVERTER") << "INVERTER" << "INVERTER";
        QTest::newRow("only the first") << "GivEnergy GivEnergy EMS" << "GivEnergy EMS";
        QTest::newRow("not at the start") << "My GivEnergy box" << "My GivEnergy box";
        // Without a blank after it, the word is part of a longer name and not a prefix.
        QTest::newRow("joined") << "GivEnergyHybrid" << "GivEnergyHybrid";
    }
    void stripPrefix()
    {
        QFETCH(QString, name);
        QFETCH(QString, shown);
        QCOMPARE(stripGivEnergyPrefix(name), shown);
    }

    void deviceTexts_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("serial");
        QTest::addColumn<QString>("firmware");
        QTest::addColumn<QString>("title");
        QTest::newRow("all parts") << "GivEnergy Hybrid" << " SA1234 " << "D0.449" << "Hybrid \u00B7 SA1234 \u00B7 D0.449";
        // A part that is empty or only blanks is left out together with its separator.
        QTest::newRow("blank serial and firmware") << "GivEnergy Hybrid" << "  " << "" << "Hybrid";
        QTest::newRow("no serial") << "GivEnergy inverter" << "" << "D0.1" << "Inverter \u00B7 D0.1";
    }
    void deviceTexts()
    {
        QFETCH(QString, name);
        QFETCH(QString, serial);
        QFETCH(QString, firmware);
        QFETCH(QString, title);
        const AgentDevice device = deviceNamed(name, serial, firmware);
        QCOMPARE(deviceTitle(device), title);
        // The expected label is built with stripGivEnergyPrefix() itself, so this checks the
        // address and port; the prefix rules rest on stripPrefix().
        QCOMPARE(deviceTunnelLabel(device), stripGivEnergyPrefix(name) + QStringLiteral(" (192.168.1.40:8899)"));
    }

    void statusLine_data()
    {
        // Empty: no subnet being scanned.
        QTest::addColumn<QString>("currentSubnet");
        QTest::addColumn<double>("progress");
        QTest::addColumn<QString>("shown");
        QTest::newRow("37 %") << QStringLiteral("192.168.1") << 0.37 << "Scanning 192.168.1.x (37%)";
        QTest::newRow("0.125 rounds to 13") << QStringLiteral("192.168.1") << 0.125
                                             << "Scanning 192.168.1.x (13%)";
        // The missing subnet decides this, not the progress: even at 1.0 no percentage is added.
        QTest::newRow("done: no percentage") << QString() << 1.0 << "Scanning 192.168.1.x";
    }
    void statusLine()
    {
        QFETCH(QString, currentSubnet);
        QFETCH(double, progress);
        QFETCH(QString, shown);
        // The table marks "no subnet" with an empty string, which is turned into the empty
        // optional here.
        QCOMPARE(scanStatusLine(QStringLiteral("Scanning 192.168.1.x"),
                                currentSubnet.isEmpty() ? std::nullopt : std::optional(currentSubnet), progress), shown);
    }

    void subnetLines()
    {
        const QStringList two{QStringLiteral("192.168.1"), QStringLiteral("10.0.0")};
        QCOMPARE(lastScannedLine(two), QStringLiteral("Last scanned: 192.168.1.x, 10.0.0.x"));
        // With nothing scanned the line is empty, whereas the detected interfaces line says in
        // words that there are none.
        QCOMPARE(lastScannedLine({}), QString());
        QCOMPARE(detectedInterfacesLine(two), QStringLiteral("Detected interfaces: 192.168.1.x, 10.0.0.x"));
        QCOMPARE(detectedInterfacesLine({}), QStringLiteral("No private IPv4 subnets detected"));
    }
};

// The texts need no window, so the test runs on a QCoreApplication and no display is required.
QTEST_GUILESS_MAIN(ScreenFormattersTest)
#include "screen_formatters_test.moc"
