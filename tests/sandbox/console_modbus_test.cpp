// The Modbus that the engineer console speaks through a tunnel: its requests must be what the
// agent's guard classifies them as, and it must read the device's answers, and nothing else.

#include "captured_frames.h"
#include "identity_printing.h"
#include "console_modbus.h"
#include "engineer_modbus.h"
#include "inverter_simulator.h"
#include "core/givenergy_frame_codec.h"
#include "services/read_only_tunnel_guard.h"

#include <QTest>

using namespace kestrova;
using Codec = GivEnergyFrameCodec;
using Kind = EngineerAnswer::Kind;

namespace {

const QString adapter = QStringLiteral("WF2125G316");
// Both serials have ten characters. In answer() the words therefore start at byte 12 of the Modbus
// part, after the address, the function and the serial.
const QString inverter = QStringLiteral("SA2114G047");

// A device's answer whose Modbus part is `function`, the inverter serial, then `words`.
QByteArray answer(quint8 function, const QList<quint16> &words)
{
    QByteArray modbus;
    modbus.append(char(0x11)).append(char(function)).append(inverter.toLatin1());
    // Modbus sends the high byte first: 1234 is 0x04D2 and goes out as 04, then D2.
    for (const quint16 word : words)
        modbus.append(char(word >> 8)).append(char(word & 0xFF));
    return Codec::buildTransparentFrame(adapter.toLatin1(), modbus);
}

} // namespace

// The tests share no fixture or state and open no connection. Requests are checked byte by byte
// and passed through the guard, while answers come from the simulator, the captured frames or the
// answer() helper.
class ConsoleModbusTest : public QObject
{
    Q_OBJECT

private slots:
    // The requests are whole frames with an intact Modbus part, and the agent's read-only guard
    // passes the reads and drops the write: the console shows exactly what a real tool would get.
    void requestsAreWhatTheGuardSeesThemAs_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("function");
        QTest::addColumn<int>("firstRegister");
        // The meaning depends on the function: the number of registers for reads (3 and 4) and for
        // a multiple write (16), the value itself for a single write (6).
        QTest::addColumn<int>("word");
        QTest::addColumn<bool>("blockedWhenReadOnly");

        QTest::newRow("identity block") << EngineerModbus::readRequest(3, 0, 60) << 3 << 0 << 60 << false;
        QTest::newRow("live values") << EngineerModbus::readRequest(4, 0, 60) << 4 << 0 << 60 << false;
        QTest::newRow("read back") << EngineerModbus::readRequest(3, 300, 1) << 3 << 300 << 1 << false;
        // The two bytes of 0xBEEF differ and both have the top bit set, so swapped bytes or a sign
        // extension would show.
        QTest::newRow("write") << EngineerModbus::writeRequest(20, 0xBEEF) << 6 << 20 << 0xBEEF << true;
        // Two values are written, so the word compared is the count 2, not 0xBEEF.
        QTest::newRow("write of several") << EngineerModbus::writeMultipleRequest(20, {0xBEEF, 1}) << 16 << 20 << 2 << true;
    }
    void requestsAreWhatTheGuardSeesThemAs()
    {
        QFETCH(QByteArray, request);
        QFETCH(int, function);
        QFETCH(int, firstRegister);
        QFETCH(int, word);
        QFETCH(bool, blockedWhenReadOnly);
        QVERIFY(Codec::hasIntactModbusPart(request));
        QCOMPARE(int(quint8(request[Codec::modbusFunctionOffset])), function);
        // The casts matter where char is signed, since a byte such as 0xBE would otherwise turn
        // negative and spoil the result. Register 300 arrives as 1 and 44, and 1 * 256 + 44 gives
        // 300.
        QCOMPARE(quint8(request[28]) << 8 | quint8(request[29]), firstRegister);
        QCOMPARE(quint8(request[30]) << 8 | quint8(request[31]), word);

        ReadOnlyTunnelGuard guard;
        const TunnelFilterResult result = guard.filter(request, true);
        QCOMPARE(result.blockedWrite, blockedWhenReadOnly);
        // A blocked request leaves nothing to forward, and one that passes must come out unchanged
        // byte for byte.
        QCOMPARE(result.bytes, result.blockedWrite ? QByteArray() : request);
    }

    void parseAnswer_data()
    {
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("function");
        QTest::addColumn<int>("firstRegister");
        QTest::addColumn<QList<quint16>>("values");

        const QByteArray block = InverterSimulator::buildReadResponse(adapter, 0x11, 4, inverter, 0, {1, 3150, 2980});
        QTest::newRow("input block") << block << true << int(Kind::registers) << 4 << 0 << QList<quint16>{1, 3150, 2980};
        QTest::newRow("holding register read back")
            << InverterSimulator::buildReadResponse(adapter, 0x11, 3, inverter, 20, {1234}) << true
            << int(Kind::registers) << 3 << 20 << QList<quint16>{1234};
        // A write is acknowledged by echoing the register and the value, so 20 becomes the first
        // register and 1234 the only entry in values.
        QTest::newRow("write acknowledged") << answer(6, {20, 1234}) << true << int(Kind::written) << 6 << 20
                                            << QList<quint16>{1234};
        // A refusal sets the top bit of the function: 0x86 is 0x80 + 6, and the parser must report
        // 6. The word after the register does not appear in values.
        QTest::newRow("write refused") << answer(0x86, {400, 1}) << true << int(Kind::refused) << 6 << 400
                                       << QList<quint16>{};
        QTest::newRow("read refused") << answer(0x83, {350, 60}) << true << int(Kind::refused) << 3 << 350
                                      << QList<quint16>{};

        // Rows that must not parse carry zeros in the remaining columns, which are never compared.
        QTest::newRow("cut short") << block.first(block.size() - 3) << false << 0 << 0 << 0 << QList<quint16>{};
        QTest::newRow("trailing bytes") << block + "xx" << false << 0 << 0 << 0 << QList<quint16>{};
        // This is a copy, so changing a byte in it leaves block intact.
        QByteArray notTransparent = block;
        notTransparent[Codec::frameFunctionOffset] = 0x01;
        QTest::newRow("not transparent") << notTransparent << false << 0 << 0 << 0 << QList<quint16>{};
        // The frame announces 60 registers but holds only two values, so the count must be checked
        // against the bytes present before any value is read.
        QTest::newRow("count beyond the frame") << answer(3, {0, 60, 1, 2}) << false << 0 << 0 << 0 << QList<quint16>{};
        QTest::newRow("ack without its value") << answer(6, {}) << false << 0 << 0 << 0 << QList<quint16>{};
    }
    void parseAnswer()
    {
        QFETCH(QByteArray, frame);
        QFETCH(bool, valid);
        QFETCH(int, kind);
        QFETCH(int, function);
        QFETCH(int, firstRegister);
        QFETCH(QList<quint16>, values);
        const auto parsed = ConsoleModbus::parseAnswer(frame);
        QCOMPARE(parsed.has_value(), valid);
        // For a rejected frame the empty result is the whole expectation, and reading through an
        // empty optional would be undefined.
        if (!parsed)
            return;
        QCOMPARE(int(parsed->kind), kind);
        QCOMPARE(parsed->function, function);
        QCOMPARE(parsed->firstRegister, firstRegister);
        QCOMPARE(parsed->values, values);
    }

    void writeBlockedIsRecognised_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("blocked");
        // The rows fix the rule: the phrase must open the message, in upper or lower case. Qt Test
        // stores these literals as QString, which matches the column type.
        QTest::newRow("the guard's answer") << "Write blocked: the customer granted read-only access." << true;
        QTest::newRow("other case") << "WRITE BLOCKED: read-only" << true;
        QTest::newRow("connect failure") << "Could not connect to 192.168.77.20:8899" << false;
        QTest::newRow("mentioned later") << "Tunnel closed. Write blocked earlier" << false;
        QTest::newRow("empty") << "" << false;
    }
    void writeBlockedIsRecognised()
    {
        QFETCH(QString, message);
        QFETCH(bool, blocked);
        QCOMPARE(ConsoleModbus::isWriteBlocked(message), blocked);
    }

    // Every captured identity block reads as the agent's own identity probe reads it.
    void identityRowsOfCapturedBlocks()
    {
        int checked = 0;
        for (const CapturedFrame &captured : loadCapturedFrames()) {
            // Captures without an expected identity have nothing to compare with.
            if (!captured.expectedIdentity)
                continue;
            const QList<ConsoleRow> rows = ConsoleModbus::identityRows(captured.bytes);
            // The size is checked first because at() below needs those rows to exist.
            QCOMPARE(rows.size(), 4);
            // The extra parentheses keep the comma inside the braces from splitting the macro's
            // arguments.
            QCOMPARE(rows.at(0), (ConsoleRow{QStringLiteral("Model"), captured.expectedIdentity->displayName}));
            QCOMPARE(rows.at(1), (ConsoleRow{QStringLiteral("Serial number"), captured.expectedIdentity->serial}));
            QCOMPARE(rows.at(3), (ConsoleRow{QStringLiteral("Firmware"), captured.expectedIdentity->firmware}));
            ++checked;
        }
        // Without this count the test would pass even if no capture had an expected identity.
        QVERIFY(checked > 0);
        // A well-formed block of 60 holding registers is not enough: this one starts at register
        // 60 instead of 0, and it must give no rows.
        QVERIFY(ConsoleModbus::identityRows(InverterSimulator::buildReadResponse(adapter, 0x11, 3, inverter, 60,
                                                                                  QList<quint16>(60, 0)))
                    .isEmpty());
    }

    void liveValueRowsScaleAndName()
    {
        // The block starts at register 0, so an index in this list is also the register number,
        // and 59 is the last one.
        QList<quint16> registers(60, 0);
        registers[0] = 1;
        registers[1] = 3150;
        registers[13] = 4998;
        registers[42] = 610;
        registers[59] = 76;
        const QList<ConsoleRow> rows = ConsoleModbus::liveValueRows(registers);
        QVERIFY(rows.contains(ConsoleRow{QStringLiteral("Status"), QStringLiteral("Normal")}));
        // Scaling differs by register: 3150 is in tenths and gives 315.0 V, 4998 below is in
        // hundredths and gives 49.98 Hz, while load power and battery charge are shown as they
        // are.
        QVERIFY(rows.contains(ConsoleRow{QStringLiteral("PV1 voltage"), QStringLiteral("315.0 V")}));
        QVERIFY(rows.contains(ConsoleRow{QStringLiteral("Grid frequency"), QStringLiteral("49.98 Hz")}));
        QVERIFY(rows.contains(ConsoleRow{QStringLiteral("Load power"), QStringLiteral("610 W")}));
        QVERIFY(rows.contains(ConsoleRow{QStringLiteral("Battery charge"), QStringLiteral("76 %")}));
        // A short block shows only what it holds.
        QCOMPARE(ConsoleModbus::liveValueRows(registers.first(3)).size(), 3);
    }
};

// The guiless variant creates a QCoreApplication, so these tests need no display.
QTEST_GUILESS_MAIN(ConsoleModbusTest)
#include "console_modbus_test.moc"
