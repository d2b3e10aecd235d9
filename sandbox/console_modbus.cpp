/*
 * Turns the bytes of an inverter's answer into what the engineer console shows. parseAnswer()
 * first sorts a frame into a register block, an accepted write or a refusal; identityRows() then
 * reads the whole frame again, while liveValueRows() works on the register values alone. All
 * functions are static and keep no state, so matching an answer to its request is left to the
 * caller. Input that cannot be read gives an empty optional or an empty list.
 */
#include "console_modbus.h"

#include "core/givenergy_frame_codec.h"
#include "core/modbus_pdu.h"
#include "services/givenergy_identity_probe.h"

namespace kestrova {

namespace {
using Codec = GivEnergyFrameCodec;
using Pdu = ModbusPdu;

// Slave, function, inverter serial: then the register number and a count or value.
constexpr int registerOffset = Codec::answerRegisterOffset;
// The register number is a 16-bit word, so what follows it starts two bytes later.
constexpr int wordAfterRegisterOffset = Codec::answerRegisterOffset + 2;

// A whole transparent frame from the device, up to the word after the register number.
bool isWholeTransparentFrame(QByteArrayView frame)
{
    // The size checks come before any byte is indexed: the length must equal the one the frame
    // announces, and must also reach past the word after the register number, which parseAnswer()
    // reads.
    const auto start = Codec::readFrameStart(frame);
    return start && start->hasMarker && frame.size() == start->frameSize()
        && frame.size() >= wordAfterRegisterOffset + 2
        && quint8(frame[Codec::frameFunctionOffset]) == Codec::transparentFrameFunction;
}

// inputRegister doubles as the index into a block read from register 0. The raw number is
// multiplied by scale and shown with the given decimals: 2405 with 0.1 and 1 becomes 240.5.
struct LiveValue {
    int inputRegister;
    const char *label;
    double scale;
    const char *unit;
    int decimals;
};

// Where a hybrid inverter reports what it is doing now.
constexpr LiveValue liveValues[] = {
    {1, "PV1 voltage", 0.1, "V", 1},  {2, "PV2 voltage", 0.1, "V", 1},  {5, "Grid voltage", 0.1, "V", 1},
    {13, "Grid frequency", 0.01, "Hz", 2}, {18, "PV1 power", 1, "W", 0}, {20, "PV2 power", 1, "W", 0},
    {42, "Load power", 1, "W", 0},    {59, "Battery charge", 1, "%", 0},
};

QString statusText(quint16 code)
{
    switch (code) {
    case 0: return QStringLiteral("Waiting");
    case 1: return QStringLiteral("Normal");
    case 2: return QStringLiteral("Warning");
    case 3: return QStringLiteral("Fault");
    default: return QStringLiteral("Code %1").arg(code);
    }
}
} // namespace

std::optional<EngineerAnswer> ConsoleModbus::parseAnswer(QByteArrayView frame)
{
    if (!isWholeTransparentFrame(frame))
        return std::nullopt;
    // A refusal carries an extra bit in its function, so it is tested before the comparison with
    // the write function, which it would not equal.
    const int function = quint8(frame[Codec::modbusFunctionOffset]);
    EngineerAnswer answer;
    answer.function = Pdu::answeredFunction(quint8(function));
    answer.firstRegister = Pdu::wordAt(frame, registerOffset);
    // A deep copy: the answer stays valid after the buffer behind the view changes.
    answer.frame = frame.toByteArray();
    if (Pdu::isException(quint8(function))) {
        answer.kind = EngineerAnswer::Kind::refused;
        return answer;
    }
    if (function == Pdu::writeSingleRegister) {
        answer.kind = EngineerAnswer::Kind::written;
        answer.values = {quint16(Pdu::wordAt(frame, wordAfterRegisterOffset))};
        return answer;
    }
    const auto block = Codec::parseGivEnergyRegisters(frame);
    if (!block)
        return std::nullopt;
    answer.kind = EngineerAnswer::Kind::registers;
    answer.values = block->registers;
    return answer;
}

bool ConsoleModbus::isWriteBlocked(const QString &tunnelError)
{
    // Only the start of the message counts, in upper or lower case, so this depends on the agent's
    // wording.
    return tunnelError.startsWith(QLatin1String("Write blocked"), Qt::CaseInsensitive);
}

QList<ConsoleRow> ConsoleModbus::identityRows(QByteArrayView frame)
{
    const auto identity = GivEnergyIdentityProbe::parseInverterIdentity(frame);
    if (!identity)
        return {};
    // The type code is padded to four hexadecimal digits, and only these are put in upper case:
    // 0x1a shows as 0x001A.
    return {
        {QStringLiteral("Model"), identity->displayName},
        {QStringLiteral("Serial number"), identity->serial},
        {QStringLiteral("Device type code"),
         QStringLiteral("0x") + QStringLiteral("%1").arg(identity->modelCode, 4, 16, QLatin1Char('0')).toUpper()},
        {QStringLiteral("Firmware"), identity->firmware},
    };
}

QList<ConsoleRow> ConsoleModbus::liveValueRows(const QList<quint16> &inputRegisters)
{
    QList<ConsoleRow> rows;
    if (inputRegisters.isEmpty())
        return rows;
    rows.append({QStringLiteral("Status"), statusText(inputRegisters.first())});
    for (const LiveValue &live : liveValues) {
        // A short block loses only the rows it does not reach: with 42 values, registers 0 to 41,
        // load power and battery charge are left out.
        if (live.inputRegister >= inputRegisters.size())
            continue;
        const double value = inputRegisters.at(live.inputRegister) * live.scale;
        rows.append({QString::fromLatin1(live.label),
                     QStringLiteral("%1 %2").arg(value, 0, 'f', live.decimals).arg(QLatin1String(live.unit))});
    }
    return rows;
}

} // namespace kestrova
