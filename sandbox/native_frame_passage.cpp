/*
 * Passes both streams on byte for byte while taking complete frames out of copies of them, so that
 * a refusal can be built in the device's name. Client frames that write registers join a queue; a
 * device answer with the same function removes the oldest match and whatever is ahead of it.
 * writeBlocked() takes the front of that queue and turns it into an answer, with the serials that
 * the latest device answer carried.
 */
#include "native_frame_passage.h"

#include "core/givenergy_frame_codec.h"
#include "core/modbus_pdu.h"

namespace kestrova {

namespace {

using Codec = GivEnergyFrameCodec;
using Pdu = ModbusPdu;

// Slave address, function, then two words: a write's register and its value or register count.
constexpr qsizetype requestSize = Codec::modbusOffset + 6;
// Every answer of the device carries the inverter's serial after slave address and function.
constexpr qsizetype serialSize = Codec::inverterSerialSize;
constexpr qsizetype answerSerialOffset = Codec::modbusFunctionOffset + 1;

bool isTransparent(const QByteArray &frame, qsizetype size)
{
    // The size test comes first because it also guards the read of the function byte. Callers pass
    // a size that covers the fields they read afterwards.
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
    if (!isTransparent(frame, requestSize) || !Pdu::writesRegisters(quint8(frame.at(Codec::modbusFunctionOffset))))
        return;
    const quint8 function = quint8(frame.at(Codec::modbusFunctionOffset));
    m_writes.append({frame.sliced(Codec::headerSize, Codec::adapterSerialSize), quint8(frame.at(Codec::modbusOffset)),
                     function, Pdu::wordAt(frame, Codec::modbusFunctionOffset + Pdu::registerOffset),
                     function == Pdu::writeSingleRegister ? 1
                                                          : Pdu::wordAt(frame, Codec::modbusFunctionOffset + Pdu::countOffset)});
}

// The device answers in order: its answer to a write, taken or refused, is the oldest write's.
void NativeFramePassage::noteDeviceFrame(const QByteArray &frame)
{
    if (!isTransparent(frame, answerSerialOffset + serialSize))
        return;
    m_adapterSerial = frame.sliced(Codec::headerSize, Codec::adapterSerialSize);
    m_inverterSerial = frame.sliced(answerSerialOffset, serialSize);
    // With the refusal bit cleared, a refused write matches its request: 0x86 becomes 0x06, the
    // function that was queued.
    const quint8 function = quint8(frame.at(Codec::modbusFunctionOffset)) & ~Pdu::exceptionBit;
    const auto write = std::find_if(m_writes.cbegin(), m_writes.cend(),
                                    [function](const Write &write) { return write.function == function; });
    // Writes ahead of the match go with it: with functions 6, 16, 16 in flight, an answer to 16
    // drops the first two and leaves one.
    if (write != m_writes.cend())
        m_writes.erase(m_writes.cbegin(), write + 1);
}

QByteArray NativeFramePassage::writeBlocked()
{
    if (m_writes.isEmpty())
        return {};
    const Write write = m_writes.takeFirst();
    QByteArray modbus;
    modbus.append(char(write.slave)).append(char(write.function | Pdu::exceptionBit));
    // NUL bytes stand in for a serial not seen yet, so the register and count keep their offsets.
    modbus.append(m_inverterSerial.isEmpty() ? QByteArray(serialSize, '\0') : m_inverterSerial);
    Pdu::appendWord(modbus, write.firstRegister);
    Pdu::appendWord(modbus, write.count);
    return Codec::buildTransparentFrame(m_adapterSerial.isEmpty() ? write.adapterSerial : m_adapterSerial, modbus);
}

} // namespace kestrova
