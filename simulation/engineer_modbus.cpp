#include "engineer_modbus.h"

#include "core/givenergy_frame_codec.h"

namespace kestrova {

namespace {

using Codec = GivEnergyFrameCodec;

// The engineer's tool names itself with the same placeholder adapter serial as the agent's probe.
const QByteArray toolSerial = QByteArrayLiteral("AB1234G567");
constexpr quint8 slaveAddress = 0x11;

QByteArray modbusOf(quint8 function, int first, int second)
{
    QByteArray modbus;
    modbus.append(char(slaveAddress)).append(char(function));
    for (const int word : {first, second})
        modbus.append(char((word >> 8) & 0xFF)).append(char(word & 0xFF));
    return modbus;
}

} // namespace

QByteArray EngineerModbus::readRequest(quint8 function, int firstRegister, int count)
{
    return request(modbusOf(function, firstRegister, count));
}

QByteArray EngineerModbus::writeRequest(int registerIndex, quint16 value)
{
    return request(modbusOf(writeSingle, registerIndex, value));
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
        if (frame->size() <= Codec::modbusFunctionOffset
            || quint8(frame->at(Codec::frameFunctionOffset)) != Codec::transparentFrameFunction)
            continue;
        Answer answer{quint8(frame->at(Codec::modbusFunctionOffset)), 0, {}, {}};
        // Slave address, function, the inverter's serial (10 bytes), the data, the CRC.
        constexpr qsizetype dataOffset = Codec::modbusOffset + 12;
        if (frame->size() > dataOffset + 2)
            answer.data = frame->sliced(dataOffset, frame->size() - dataOffset - 2);
        if (const auto read = Codec::parseGivEnergyRegisters(*frame)) {
            answer.baseRegister = read->baseRegister;
            answer.registers = read->registers;
        }
        return answer;
    }
    return std::nullopt;
}

} // namespace kestrova
