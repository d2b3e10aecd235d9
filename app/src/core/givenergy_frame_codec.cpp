#include "core/givenergy_frame_codec.h"

#include "core/modbus_pdu.h"

#include <QtEndian>
#include <array>
#include <cstring>

namespace kestrova {

namespace {

int byteAt(QByteArrayView bytes, qsizetype index)
{
    return quint8(bytes[index]);
}

// A read's answer: the register and the count after the inverter serial, then the values.
constexpr int answerCountOffset = GivEnergyFrameCodec::answerRegisterOffset + 2;
constexpr int answerValuesOffset = GivEnergyFrameCodec::answerRegisterOffset + 4;

// CRC-16/MODBUS eight bytes at a time ("slicing by 8"): the guard checks the CRC of every
// transparent frame that an engineer sends. Table k gives the CRC of a byte followed by k zero
// bytes, so eight lookups fold eight bytes into the register at once.
using CrcTables = std::array<std::array<quint16, 256>, 8>;
constexpr CrcTables crcTables = [] {
    CrcTables tables{};
    for (int value = 0; value < 256; ++value) {
        quint16 crc = quint16(value);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? quint16((crc >> 1) ^ 0xA001) : quint16(crc >> 1);
        tables[0][value] = crc;
    }
    for (int k = 1; k < 8; ++k) {
        for (int value = 0; value < 256; ++value)
            tables[k][value] = quint16((tables[k - 1][value] >> 8) ^ tables[0][tables[k - 1][value] & 0xFF]);
    }
    return tables;
}();
} // namespace

quint16 GivEnergyFrameCodec::crcModbus(QByteArrayView bytes)
{
    const auto *byte = reinterpret_cast<const quint8 *>(bytes.data());
    qsizetype left = bytes.size();
    quint16 crc = 0xFFFF;
    const auto &t = crcTables;
    for (; left >= 8; left -= 8, byte += 8) {
        const quint16 head = crc ^ quint16(byte[0] | byte[1] << 8);
        crc = t[7][head & 0xFF] ^ t[6][head >> 8] ^ t[5][byte[2]] ^ t[4][byte[3]] ^ t[3][byte[4]]
            ^ t[2][byte[5]] ^ t[1][byte[6]] ^ t[0][byte[7]];
    }
    for (; left > 0; --left, ++byte)
        crc = quint16((crc >> 8) ^ t[0][(crc ^ *byte) & 0xFF]);
    return crc;
}

QByteArray GivEnergyFrameCodec::buildGivEnergyFrame(QByteArrayView payload)
{
    const qsizetype length = payload.size() + 2;
    QByteArray frame;
    frame.reserve(headerSize + payload.size());
    frame.append(char(headerByte)).append(char(headerByte));
    frame.append(char(0x00)).append(char(0x01));
    frame.append(char((length >> 8) & 0xFF)).append(char(length & 0xFF));
    frame.append(char(0x01)).append(char(transparentFrameFunction));
    frame.append(payload);
    return frame;
}

QByteArray GivEnergyFrameCodec::buildTransparentFrame(QByteArrayView adapterSerial, QByteArrayView modbus)
{
    const quint16 crc = crcModbus(modbus);
    char modbusLength[8];
    qToBigEndian(quint64(modbus.size() + crcSize), modbusLength);

    QByteArray payload;
    payload.reserve(adapterSerialSize + sizeof modbusLength + modbus.size() + crcSize);
    payload.append(adapterSerial).append(modbusLength, sizeof modbusLength).append(modbus);
    payload.append(char(crc & 0xFF)).append(char((crc >> 8) & 0xFF));
    return buildGivEnergyFrame(payload);
}

QByteArray GivEnergyFrameCodec::buildTransparentRequest()
{
    // Read holding registers 0-59 of the inverter behind the adapter (Modbus slave 0x11).
    const QByteArray read = char(0x11) + ModbusPdu::registerRequest(ModbusPdu::readHoldingRegisters, 0, 60);
    return buildTransparentFrame("AB1234G567", read);
}

bool GivEnergyFrameCodec::hasIntactModbusPart(QByteArrayView frame)
{
    if (frame.size() < modbusOffset + crcSize)
        return false;
    const qsizetype modbusSize = frame.size() - modbusOffset;
    if (qFromBigEndian<quint64>(frame.data() + modbusLengthOffset) != quint64(modbusSize))
        return false;
    const quint16 crc = quint16(byteAt(frame, frame.size() - 1) << 8 | byteAt(frame, frame.size() - 2));
    return crcModbus(frame.sliced(modbusOffset, modbusSize - crcSize)) == crc;
}

// A marker byte is rare in most of what a device sends: finding each one (memchr) and looking at
// the byte after it is several times cheaper than a general search for the pair.
qsizetype GivEnergyFrameCodec::indexOfHeader(QByteArrayView buffer)
{
    const char *const data = buffer.data();
    const qsizetype size = buffer.size();
    for (qsizetype from = 0; from + 1 < size;) {
        const void *found = std::memchr(data + from, headerByte, size_t(size - 1 - from));
        if (!found)
            return -1;
        const qsizetype at = static_cast<const char *>(found) - data;
        if (quint8(data[at + 1]) == headerByte)
            return at;
        from = at + 1;
    }
    return -1;
}

std::optional<QByteArray> GivEnergyFrameCodec::takeGivEnergyFrame(ReceiveBuffer &buffer)
{
    if (buffer.size() < frameStartSize)
        return std::nullopt;
    const qsizetype start = indexOfHeader(buffer.view());
    if (start < 0) {
        // Nothing here begins a frame, except perhaps a last marker byte whose pair is still on
        // its way: dropping it would lose the frame whenever the stream is cut between the two.
        const bool lastMayBeginMarker = buffer.at(buffer.size() - 1) == headerByte;
        buffer.drop(buffer.size() - (lastMayBeginMarker ? 1 : 0));
        return std::nullopt;
    }
    buffer.drop(start);
    const auto frameStart = readFrameStart(buffer.view());
    if (!frameStart || buffer.size() < frameStart->frameSize())
        return std::nullopt;
    return buffer.take(frameStart->frameSize());
}

std::optional<GivEnergyRegisterResponse> GivEnergyFrameCodec::parseGivEnergyRegisters(QByteArrayView frame)
{
    if (frame.size() < headerSize)
        return std::nullopt;
    const auto frameStart = readFrameStart(frame);
    if (!frameStart->hasMarker || frame.size() < frameStart->frameSize())
        return std::nullopt;
    if ((byteAt(frame, 6) != 0x00 && byteAt(frame, 6) != 0x01)
        || byteAt(frame, frameFunctionOffset) != transparentFrameFunction)
        return std::nullopt;
    const int function = frame.size() > modbusFunctionOffset ? byteAt(frame, modbusFunctionOffset) : 0;
    if (!ModbusPdu::readsRegisters(quint8(function)))
        return std::nullopt;
    if (frame.size() < answerRegisterOffset)
        return std::nullopt;
    GivEnergyRegisterResponse response;
    response.inverterSerial =
        QString::fromLatin1(frame.sliced(modbusFunctionOffset + 1, inverterSerialSize)).remove(QChar(0)).trimmed();
    if (frame.size() < answerValuesOffset)
        return std::nullopt;
    response.baseRegister = ModbusPdu::wordAt(frame, answerRegisterOffset);
    const int count = ModbusPdu::wordAt(frame, answerCountOffset);
    if (frame.size() < answerValuesOffset + 2 * qsizetype(count))
        return std::nullopt;
    response.registers.resize(count);
    quint16 *values = response.registers.data();
    for (int i = 0; i < count; ++i)
        values[i] = quint16(ModbusPdu::wordAt(frame, answerValuesOffset + 2 * i));
    return response;
}

} // namespace kestrova
