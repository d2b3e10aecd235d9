#include "modbus_tcp_gateway.h"

namespace kestrova {

namespace {

// Transaction id, protocol id (0), length (unit id and PDU), unit id.
constexpr int mbapHeaderSize = 7;
constexpr int maxPduSize = 253;
constexpr quint8 writeMultiple = 16;

int wordAt(const QByteArray &bytes, qsizetype at)
{
    return (quint8(bytes.at(at)) << 8) | quint8(bytes.at(at + 1));
}

void appendWord(QByteArray &bytes, int word)
{
    bytes.append(char((word >> 8) & 0xFF)).append(char(word & 0xFF));
}

bool isWrite(quint8 function)
{
    return function == EngineerModbus::writeSingle || function == writeMultiple;
}

} // namespace

std::optional<ModbusTcpGateway::Translation> ModbusTcpGateway::fromClient(const QByteArray &bytes)
{
    m_fromClient += bytes;
    Translation translation;
    while (m_fromClient.size() >= mbapHeaderSize) {
        const int length = wordAt(m_fromClient, 4);
        if (wordAt(m_fromClient, 2) != 0 || length < 2 || length > maxPduSize + 1)
            return std::nullopt;
        if (m_fromClient.size() < 6 + length)
            break;
        const Pending request{quint16(wordAt(m_fromClient, 0)), quint8(m_fromClient.at(6)), quint8(m_fromClient.at(7))};
        const QByteArray pdu = m_fromClient.mid(mbapHeaderSize, length - 1);
        m_fromClient.remove(0, 6 + length);

        if (request.function != EngineerModbus::readHolding && request.function != EngineerModbus::readInput
            && !isWrite(request.function))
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
        if (isWrite(m_pending[i].function))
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
    const quint8 function = deviceAnswer.function & 0x7F;
    qsizetype index = 0;
    while (index < m_pending.size() && m_pending[index].function != function)
        ++index;
    if (index == m_pending.size())
        return {}; // nobody asked: an answer to a request the client gave up on, or noise
    const Pending request = m_pending.at(index);
    m_pending.remove(0, index + 1);

    if (deviceAnswer.function & 0x80)
        return exception(request, illegalDataAddress);
    QByteArray pdu(1, char(function));
    if (isWrite(function)) {
        pdu += deviceAnswer.data.left(4); // register and value, or first register and count
    } else {
        pdu.append(char(2 * deviceAnswer.registers.size()));
        for (const quint16 value : deviceAnswer.registers)
            appendWord(pdu, value);
    }
    return answer(request, pdu);
}

// Reads and single writes carry four bytes; a multiple write its count, byte count and values.
bool ModbusTcpGateway::fitsFunction(const QByteArray &pdu)
{
    if (quint8(pdu.at(0)) != writeMultiple)
        return pdu.size() == 5;
    if (pdu.size() < 6)
        return false;
    const int count = wordAt(pdu, 3);
    return count >= 1 && count <= 123 && quint8(pdu.at(5)) == 2 * count && pdu.size() == 6 + 2 * count;
}

QByteArray ModbusTcpGateway::answer(const Pending &request, const QByteArray &pdu)
{
    QByteArray bytes;
    appendWord(bytes, request.transaction);
    appendWord(bytes, 0);
    appendWord(bytes, int(pdu.size()) + 1);
    bytes.append(char(request.unit));
    return bytes + pdu;
}

QByteArray ModbusTcpGateway::exception(const Pending &request, quint8 code)
{
    QByteArray pdu;
    pdu.append(char(request.function | 0x80)).append(char(code));
    return answer(request, pdu);
}

} // namespace kestrova
