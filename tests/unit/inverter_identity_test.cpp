/*
 * Checks how a reply holding an inverter's first registers becomes the identity shown for it: a
 * model name, a serial, a device type code and a firmware text. The naming and formatting rules
 * are tested first on bare numbers. Then whole frames, built by the simulator from a block of
 * registers, go through the parser, which has to combine those rules and refuse replies it cannot
 * rely on. Each test function takes its rows from the function of the same name ending in _data,
 * and no state passes from one row to the next.
 */
#include "captured_frames.h"
#include "identity_printing.h"
#include "inverter_simulator.h"
#include "services/givenergy_identity_probe.h"

#include <QTest>

using namespace kestrova;
using Probe = GivEnergyIdentityProbe;

// The macro specialises a Qt template, so it has to stand at global scope, outside the unnamed
// namespace, and before the tests that use the type as a column.
Q_DECLARE_METATYPE(std::optional<AgentDeviceIdentity>)

namespace {
// Holding registers 0-59 with the identity fields set and the rest zero.
QList<quint16> identityBlock(quint16 deviceTypeCode, quint16 dspFirmware, quint16 armFirmware, int count = 60)
{
    // A list index is the register number, as the block begins at register 0. The count must be at
    // least 22, because register 21 is written below.
    QList<quint16> registers(count, 0);
    registers[0] = deviceTypeCode;
    registers[19] = dspFirmware;
    registers[21] = armFirmware;
    return registers;
}

// The defaults, base register 0 and function 3, describe the reply the parser accepts. A test
// overrides one of them to get a reply for other registers or another function.
QByteArray answer(const QString &serial, const QList<quint16> &registers, quint16 baseRegister = 0, quint8 function = 3)
{
    return InverterSimulator::buildReadResponse(QStringLiteral("WF2125G316"), 0x11, function, serial, baseRegister,
                                                registers);
}
} // namespace

class InverterIdentityTest : public QObject
{
    Q_OBJECT

private slots:
    void inverterModelName_data()
    {
        QTest::addColumn<int>("deviceTypeCode");
        QTest::addColumn<int>("armFirmware");
        QTest::addColumn<QString>("name");
        // For this device type the ARM firmware decides the generation by its hundreds: 449 gives
        // 4 and so Gen 1, 318 gives 3 and so Gen 3, 812 and 912 give 8 and 9 and so Gen 2.
        QTest::newRow("20 Gen 1") << 0x2001 << 449 << "GivEnergy Hybrid Gen 1";
        QTest::newRow("20 Gen 1 below 300") << 0x2001 << 199 << "GivEnergy Hybrid Gen 1";
        QTest::newRow("20 Gen 3") << 0x2001 << 318 << "GivEnergy Hybrid Gen 3";
        QTest::newRow("20 Gen 2 8xx") << 0x2001 << 812 << "GivEnergy Hybrid Gen 2";
        QTest::newRow("20 Gen 2 9xx") << 0x2001 << 912 << "GivEnergy Hybrid Gen 2";
        QTest::newRow("21") << 0x2101 << 449 << "GivEnergy Polar hybrid inverter";
        // The firmware is 318 here too, yet the name is "Gen 3+" by the device type alone, not the
        // "Gen 3" that type 20 gets.
        QTest::newRow("22") << 0x2201 << 318 << "GivEnergy Hybrid Gen 3+";
        QTest::newRow("23") << 0x2301 << 0 << "GivEnergy PV inverter";
        QTest::newRow("30") << 0x3001 << 0 << "GivEnergy AC coupled inverter";
        QTest::newRow("40") << 0x4001 << 0 << "GivEnergy 3-phase hybrid inverter";
        QTest::newRow("41") << 0x4101 << 0 << "GivEnergy Commercial all-in-one";
        QTest::newRow("50") << 0x5001 << 0 << "GivEnergy Energy management system";
        QTest::newRow("51") << 0x5101 << 0 << "GivEnergy Commercial energy management system";
        QTest::newRow("60") << 0x6001 << 0 << "GivEnergy 3-phase AC coupled inverter";
        QTest::newRow("70") << 0x7001 << 0 << "GivEnergy Gateway";
        QTest::newRow("80") << 0x8001 << 0 << "GivEnergy All-in-one";
        QTest::newRow("81") << 0x8101 << 0 << "GivEnergy HV hybrid inverter";
        QTest::newRow("82") << 0x8201 << 0 << "GivEnergy All-in-one hybrid";
        QTest::newRow("83") << 0x8301 << 0 << "GivEnergy Hybrid Gen 4";
        // The prefix is taken after padding to four hex digits: 0x0201 is "02", not "20".
        QTest::newRow("02") << 0x0201 << 318 << "GivEnergy inverter";
        // Padded to "0020" the prefix is "00". Firmware 318 would show a mistake, since a prefix
        // read as "20" would give Gen 3 instead of the plain name.
        QTest::newRow("0020") << 0x0020 << 318 << "GivEnergy inverter";
        // A prefix with a hex letter is looked up like the others, finds no name and falls back to
        // the general one.
        QTest::newRow("2a") << 0x2A01 << 0 << "GivEnergy inverter";
        QTest::newRow("ff") << 0xFFFF << 0 << "GivEnergy inverter";
    }
    void inverterModelName()
    {
        QFETCH(int, deviceTypeCode);
        QFETCH(int, armFirmware);
        QFETCH(QString, name);
        QCOMPARE(Probe::inverterModelName(deviceTypeCode, armFirmware), name);
    }

    void legacyHybridGeneration_data()
    {
        QTest::addColumn<int>("armFirmware");
        QTest::addColumn<QString>("generation");
        // Both sides of each boundary: 300 to 399 is Gen 3, 800 to 999 is Gen 2, the rest is Gen
        // 1. 1000 and 3050 show that the whole number counts and not its first digit, which would
        // make 3050 a Gen 3.
        for (const auto &[firmware, generation] : std::initializer_list<std::pair<int, const char *>>{
                 {0, "Gen 1"}, {299, "Gen 1"}, {300, "Gen 3"}, {399, "Gen 3"}, {400, "Gen 1"}, {799, "Gen 1"},
                 {800, "Gen 2"}, {999, "Gen 2"}, {1000, "Gen 1"}, {3050, "Gen 1"}})
            QTest::addRow("%d", firmware) << firmware << QString::fromLatin1(generation);
    }
    void legacyHybridGeneration()
    {
        QFETCH(int, armFirmware);
        QFETCH(QString, generation);
        QCOMPARE(Probe::legacyHybridGeneration(armFirmware), generation);
    }

    void firmwareSummary_data()
    {
        QTest::addColumn<int>("arm");
        QTest::addColumn<int>("dsp");
        QTest::addColumn<QString>("summary");
        // The columns give ARM first, but the text puts DSP first: 449 and 5 become
        // "D0.005-A0.449".
        QTest::newRow("padded") << 449 << 5 << "D0.005-A0.449";
        // Three digits are a minimum width: 1234 is neither cut nor refused.
        QTest::newRow("long kept whole") << 449 << 1234 << "D0.1234-A0.449";
        QTest::newRow("zero") << 0 << 0 << "D0.000-A0.000";
        QTest::newRow("arm padded too") << 12 << 345 << "D0.345-A0.012";
    }
    void firmwareSummary()
    {
        QFETCH(int, arm);
        QFETCH(int, dsp);
        QFETCH(QString, summary);
        QCOMPARE(Probe::firmwareSummary(arm, dsp), summary);
    }

    void parseInverterIdentity_data()
    {
        // The one good block behind most rows below, so that a refused row differs from the
        // accepted one in a single respect.
        const QList<quint16> block = identityBlock(0x2001, 5, 449);
        // 8193 is 0x2001 in decimal, the device type code the block carries.
        const AgentDeviceIdentity hybrid{QStringLiteral("GivEnergy Hybrid Gen 1"), QStringLiteral("SA2114G047"), 8193,
                                         QStringLiteral("D0.005-A0.449")};
        const std::optional<AgentDeviceIdentity> none;
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<std::optional<AgentDeviceIdentity>>("identity");
        QTest::newRow("hybrid") << answer("SA2114G047", block) << std::optional(hybrid);
        // Function 4 in place of 3: the same registers read as input registers give the same
        // identity.
        QTest::newRow("input registers") << answer("SA2114G047", block, 0, 4) << std::optional(hybrid);
        // 62 registers: the two extra ones at the end change nothing.
        QTest::newRow("more than 60 registers") << answer("SA2114G047", block + QList<quint16>{7, 7}) << std::optional(hybrid);
        // The serial is accepted and kept as it came, not turned into upper case.
        QTest::newRow("lower-case serial")
            << answer("sa2114g047", block)
            << std::optional(AgentDeviceIdentity{hybrid.displayName, QStringLiteral("sa2114g047"), 8193, hybrid.firmware});
        QTest::newRow("gateway, long DSP firmware")
            << answer("GW2301G001", identityBlock(0x7001, 1234, 7))
            << std::optional(AgentDeviceIdentity{QStringLiteral("GivEnergy Gateway"), QStringLiteral("GW2301G001"),
                                                 0x7001, QStringLiteral("D0.1234-A0.007")});
        QTest::newRow("nine-character serial") << answer("SA2114G04", block) << none;
        QTest::newRow("serial with a hyphen") << answer("SA2114-047", block) << none;
        QTest::newRow("serial with a space") << answer("SA2114 047", block) << none;
        // The last character is a letter in Unicode, so a check for letters that was not limited
        // to ASCII would let it through.
        QTest::newRow("serial not ASCII") << answer(QStringLiteral("SA2114G04\u00e9"), block) << none;
        // The values are the good ones, but they claim to start at register 60, so the first of
        // them is not register 0 and must not be read as the type code.
        QTest::newRow("another block") << answer("SA2114G047", block, 60) << none;
        // One register short of a full block. Refused although the fields used, up to register 21,
        // are all present.
        QTest::newRow("59 registers") << answer("SA2114G047", block.first(59)) << none;
        QTest::newRow("a request") << GivEnergyFrameCodec::buildTransparentRequest() << none;
    }
    void parseInverterIdentity()
    {
        QFETCH(QByteArray, frame);
        QFETCH(std::optional<AgentDeviceIdentity>, identity);
        // The optionals are compared whole: a refused frame has to give no identity at all, not
        // one with empty fields.
        QCOMPARE(Probe::parseInverterIdentity(frame), identity);
    }
};

QTEST_GUILESS_MAIN(InverterIdentityTest)
#include "inverter_identity_test.moc"
