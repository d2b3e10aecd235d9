#include "native_frame_passage.h"

#include "core/givenergy_frame_codec.h"

namespace kestrova {

namespace {

using Codec = GivEnergyFrameCodec;

// Slave address, function, then two words: a write's register and its value or register count.
constexpr qsizetype requestSize = Codec::modbusOffset + 6;
// Every answer of the device carries the inverter's serial after slave address and function.
constexpr qsizetype serialSize = 10;
constexpr qsizetype answerSerialOffset = Codec::modbusOffset + 2;

int wordAt(const QByteArray &bytes, qsizetype at)
{
    return (quint8(bytes.at(at)) << 8) | quint8(bytes.at(at + 1));
}

bool isWrite(quint8 function)
{
    return function == Codec::writeSingleFunction || function == Codec::writeMultipleFunction;
}

bool isTransparent(const QByteArray &frame, qsizetype size)
{
    return frame.size() >= size && quint8(frame.at(Codec::frameFunctionOffset)) == Codec::transparentFrameFunction;
}

} // namespace

const QByteArray &NativeFramePassage::fromClient(const QByteArray &bytes)
{
    m_fromClient.append(bytes);
    while (const auto frame = Codec::takeGivEnergyFrame(m_fromClient))
        noteClientFrame(*frame);
    return bytes;
}

const QByteArray &NativeFramePassage::fromDevice(const QByteArray &bytes)
{
    m_fromDevice.append(bytes);
    while (const auto frame = Codec::takeGivEnergyFrame(m_fromDevice))
        noteDeviceFrame(*frame);
    return bytes;
}

void NativeFramePassage::noteClientFrame(const QByteArray &frame)
{
    if (!isTransparent(frame, requestSize) || !isWrite(quint8(frame.at(Codec::modbusFunctionOffset))))
        return;
    const quint8 function = quint8(frame.at(Codec::modbusFunctionOffset));
    m_writes.append({frame.sliced(Codec::headerSize, Codec::adapterSerialSize), quint8(frame.at(Codec::modbusOffset)),
                     function, wordAt(frame, Codec::modbusOffset + 2),
                     function == Codec::writeSingleFunction ? 1 : wordAt(frame, Codec::modbusOffset + 4)});
}

// The device answers in order: its answer to a write, taken or refused, is the oldest write's.
void NativeFramePassage::noteDeviceFrame(const QByteArray &frame)
{
    if (!isTransparent(frame, answerSerialOffset + serialSize))
        return;
    m_adapterSerial = frame.sliced(Codec::headerSize, Codec::adapterSerialSize);
    m_inverterSerial = frame.sliced(answerSerialOffset, serialSize);
    const quint8 function = quint8(frame.at(Codec::modbusFunctionOffset)) & ~Codec::refusalBit;
    const auto write = std::find_if(m_writes.cbegin(), m_writes.cend(),
                                    [function](const Write &write) { return write.function == function; });
    if (write != m_writes.cend())
        m_writes.erase(m_writes.cbegin(), write + 1);
}

QByteArray NativeFramePassage::writeBlocked()
{
    if (m_writes.isEmpty())
        return {};
    const Write write = m_writes.takeFirst();
    QByteArray modbus;
    modbus.append(char(write.slave)).append(char(write.function | Codec::refusalBit));
    modbus.append(m_inverterSerial.isEmpty() ? QByteArray(serialSize, '\0') : m_inverterSerial);
    for (const int word : {write.firstRegister, write.count})
        modbus.append(char((word >> 8) & 0xFF)).append(char(word & 0xFF));
    return Codec::buildTransparentFrame(m_adapterSerial.isEmpty() ? write.adapterSerial : m_adapterSerial, modbus);
}

} // namespace kestrova
