/*
 * Wraps Modbus requests in the device's transparent frames and reads answers back from a buffered
 * stream. Bytes go in through append and leave one answer at a time through takeAnswer. A caller
 * repeats takeAnswer until it returns nothing, as one append may complete several frames.
 */
#include "engineer_modbus.h"

#include "core/givenergy_frame_codec.h"

namespace kestrova {

namespace {

using Codec = GivEnergyFrameCodec;

// The engineer's tool names itself with the same placeholder adapter serial as the agent's probe.
const QByteArray toolSerial = QByteArrayLiteral("AB1234G567");
constexpr char slaveAddress = 0x11;

} // namespace

QByteArray EngineerModbus::readRequest(quint8 function, int firstRegister, int count)
{
    return request(slaveAddress + ModbusPdu::registerRequest(function, firstRegister, count));
}

QByteArray EngineerModbus::writeRequest(int registerIndex, quint16 value)
{
    // The value travels where a read carries its count.
    return request(slaveAddress + ModbusPdu::registerRequest(ModbusPdu::writeSingleRegister, registerIndex, value));
}

QByteArray EngineerModbus::writeMultipleRequest(int firstRegister, const QList<quint16> &values)
{
    return request(slaveAddress + ModbusPdu::writeMultipleRequest(firstRegister, values));
}

QByteArray EngineerModbus::request(QByteArrayView modbus)
{
    return Codec::buildTransparentFrame(toolSerial, modbus);
}

void EngineerModbus::append(const QByteArray &bytes)
{
    m_buffer.append(bytes);
}

std::optional<EngineerModbus::Answer> EngineerModbus::takeAnswer()
{
    while (const auto frame = Codec::takeGivEnergyFrame(m_buffer)) {
        // Other frames are already out of the buffer and are passed over. The size test comes
        // first, as at() needs a valid index.
        if (frame->size() <= Codec::modbusFunctionOffset
            || quint8(frame->at(Codec::frameFunctionOffset)) != Codec::transparentFrameFunction)
            continue;
        Answer answer{quint8(frame->at(Codec::modbusFunctionOffset)), 0, {}, {}};
        // Slave address, function, the inverter's serial, the data, the CRC.
        constexpr qsizetype dataOffset = Codec::answerRegisterOffset;
        // With nothing between serial and CRC, data stays empty and the length cannot become
        // negative.
        if (frame->size() > dataOffset + Codec::crcSize)
            answer.data = frame->sliced(dataOffset, frame->size() - dataOffset - Codec::crcSize);
        // Without register values, baseRegister stays 0 and the list empty.
        if (const auto read = Codec::parseGivEnergyRegisters(*frame)) {
            answer.baseRegister = read->baseRegister;
            answer.registers = read->registers;
        }
        return answer;
    }
    return std::nullopt;
}

} // namespace kestrova
