#include "modbus_tcp_gateway.h"

namespace kestrova {

namespace {

// Transaction id, protocol id (0), length (unit id and PDU), unit id.
constexpr int mbapHeaderSize = 7;
constexpr int maxPduSize = 253;

} // namespace

std::optional<ModbusTcpGateway::Translation> ModbusTcpGateway::fromClient(const QByteArray &bytes)
{
    m_fromClient += bytes;
    Translation translation;
    while (m_fromClient.size() >= mbapHeaderSize) {
        const int length = ModbusPdu::wordAt(m_fromClient, 4);
        if (ModbusPdu::wordAt(m_fromClient, 2) != 0 || length < 2 || length > maxPduSize + 1)
            return std::nullopt;
        if (m_fromClient.size() < 6 + length)
            break;
        const Pending request{quint16(ModbusPdu::wordAt(m_fromClient, 0)), quint8(m_fromClient.at(6)), quint8(m_fromClient.at(7))};
        const QByteArray pdu = m_fromClient.mid(mbapHeaderSize, length - 1);
        m_fromClient.remove(0, 6 + length);

        if (!ModbusPdu::readsRegisters(request.function) && !ModbusPdu::writesRegisters(request.function))
            translation.toClient += exception(request, illegalFunction);
        else if (!fitsFunction(pdu))
            translation.toClient += exception(request, illegalDataValue);
        else if (m_unreachable)
            translation.toClient += exception(request, *m_unreachable);
        else if (m_pending.size() >= maxPending)
            translation.toClient += exception(request, serverDeviceBusy);
        else {
            m_pending.append(request);
            translation.toDevice += EngineerModbus::request(QByteArray(1, char(request.unit)) + pdu);
        }
    }
    return translation;
}

QByteArray ModbusTcpGateway::fromDevice(const QByteArray &bytes)
{
    m_fromDevice.append(bytes);
    QByteArray answers;
    while (const auto deviceAnswer = m_fromDevice.takeAnswer())
        answers += translateAnswer(*deviceAnswer);
    return answers;
}

QByteArray ModbusTcpGateway::writeBlocked()
{
    for (qsizetype i = 0; i < m_pending.size(); ++i) {
        if (ModbusPdu::writesRegisters(m_pending[i].function))
            return exception(m_pending.takeAt(i), illegalFunction);
    }
    return {};
}

QByteArray ModbusTcpGateway::setUnreachable(std::optional<quint8> code)
{
    m_unreachable = code;
    if (!code)
        return {};
    QByteArray answers;
    for (const Pending &request : std::as_const(m_pending))
        answers += exception(request, *code);
    m_pending.clear();
    // Part of an answer from a tunnel that has gone belongs to none of the requests to come.
    m_fromDevice = EngineerModbus();
    return answers;
}

// The device answers in order: an answer belongs to the oldest request of its function, and
// requests before that one will not be answered any more.
QByteArray ModbusTcpGateway::translateAnswer(const EngineerModbus::Answer &deviceAnswer)
{
    const quint8 function = ModbusPdu::answeredFunction(deviceAnswer.function);
    qsizetype index = 0;
    while (index < m_pending.size() && m_pending[index].function != function)
        ++index;
    if (index == m_pending.size())
        return {}; // nobody asked: an answer to a request the client gave up on, or noise
    const Pending request = m_pending.at(index);
    m_pending.remove(0, index + 1);

    if (ModbusPdu::isException(deviceAnswer.function))
        return exception(request, illegalDataAddress);
    QByteArray pdu(1, char(function));
    if (ModbusPdu::writesRegisters(function)) {
        pdu += deviceAnswer.data.left(4); // register and value, or first register and count
    } else {
        pdu.append(char(2 * deviceAnswer.registers.size()));
        for (const quint16 value : deviceAnswer.registers)
            ModbusPdu::appendWord(pdu, value);
    }
    return answer(request, pdu);
}

// Reads and single writes carry four bytes; a multiple write its count, byte count and values.
bool ModbusTcpGateway::fitsFunction(const QByteArray &pdu)
{
    if (quint8(pdu.at(0)) != ModbusPdu::writeMultipleRegisters)
        return pdu.size() == ModbusPdu::registerRequestSize;
    if (pdu.size() < ModbusPdu::valuesOffset)
        return false;
    const int count = ModbusPdu::countOrValue(pdu);
    return count >= 1 && count <= ModbusPdu::maxWriteCount && ModbusPdu::carriesItsValues(pdu)
           && pdu.size() == ModbusPdu::valuesOffset + 2 * count;
}

QByteArray ModbusTcpGateway::answer(const Pending &request, const QByteArray &pdu)
{
    QByteArray bytes;
    ModbusPdu::appendWord(bytes, request.transaction);
    ModbusPdu::appendWord(bytes, 0);
    ModbusPdu::appendWord(bytes, int(pdu.size()) + 1);
    bytes.append(char(request.unit));
    return bytes + pdu;
}

QByteArray ModbusTcpGateway::exception(const Pending &request, quint8 code)
{
    return answer(request, ModbusPdu::exception(request.function, code));
}

} // namespace kestrova
