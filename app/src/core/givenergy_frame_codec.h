#pragma once

#include "core/receive_buffer.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <optional>

namespace kestrova {

// What a read-registers response carries.
struct GivEnergyRegisterResponse {
    QString inverterSerial;
    int baseRegister = 0;
    QList<quint16> registers;
};

// What the first bytes of a frame say about it: its marker, its protocol and, through its length
// field, its size.
struct GivEnergyFrameStart {
    bool hasMarker = false;   // 0x59 0x59
    bool hasProtocol = false; // 0x00 0x01 after the marker
    int length = 0;           // the bytes that follow the length field
    qsizetype frameSize() const { return length + 6; }
};

// The GivEnergy transparent framing that inverters' data adapters speak on port 8899: an 8-byte
// header (marker, protocol, length, unit, frame function) and a payload that, in a transparent
// frame, carries one Modbus RTU message behind the adapter's serial and the Modbus part's length.
// The one definition of the framing: the identity probe, the read-only tunnel guard and the
// inverter simulator all read and write frames through here.
class GivEnergyFrameCodec
{
public:
    static constexpr quint8 headerByte = 0x59;
    static constexpr int headerSize = 8;
    // Marker, protocol and length: what it takes to know a frame's size.
    static constexpr int frameStartSize = 6;
    static constexpr int frameFunctionOffset = 7;
    static constexpr quint8 transparentFrameFunction = 0x02;
    // Transparent payload: adapter serial (10 bytes), then the Modbus part's length (8 bytes,
    // big-endian), then the Modbus part: slave address, function code, ..., CRC low byte first.
    static constexpr int adapterSerialSize = 10;
    static constexpr int modbusLengthOffset = 18;
    static constexpr int modbusOffset = 26;
    // Where the Modbus part's function code, and so its PDU, begins.
    static constexpr int modbusFunctionOffset = 27;
    static constexpr int crcSize = 2;
    // The device's answers carry its inverter serial after the function code, then the register
    // and the count (a read's values follow) or value.
    static constexpr int inverterSerialSize = 10;
    static constexpr int answerRegisterOffset = modbusFunctionOffset + 1 + inverterSerialSize;
    // The adapter's own heartbeat: frame function 1, its serial and a byte of its own.
    static constexpr quint8 heartbeatFrameFunction = 0x01;
    static constexpr qsizetype heartbeatSize = 19;
    // The unit and the frame function follow the length field in every frame; a length field
    // promising more than the largest frame worth waiting for is not a frame.
    static constexpr int minLength = 2;
    static constexpr qsizetype maxFrameSize = 4096;

    static quint16 crcModbus(QByteArrayView bytes);
    static QByteArray buildGivEnergyFrame(QByteArrayView payload);
    // A transparent frame from the adapter serial (10 bytes) and a Modbus message without its
    // CRC: the Modbus part's length and the CRC are filled in.
    static QByteArray buildTransparentFrame(QByteArrayView adapterSerial, QByteArrayView modbus);
    static QByteArray buildTransparentRequest();

    // What the frame that begins at the front of `bytes` says about itself; none while fewer than
    // frameStartSize bytes are there to read.
    // Inline: the read-only guard reads the start of every frame an engineer sends.
    static std::optional<GivEnergyFrameStart> readFrameStart(QByteArrayView bytes)
    {
        if (bytes.size() < frameStartSize)
            return std::nullopt;
        const auto byte = [bytes](qsizetype index) { return int(quint8(bytes[index])); };
        return GivEnergyFrameStart{byte(0) == headerByte && byte(1) == headerByte, (byte(2) << 8 | byte(3)) == 0x0001,
                                   byte(4) << 8 | byte(5)};
    }
    // Whether a frame that begins so is one: marker, protocol 1 and a length within the bounds.
    // The read-only guard lets no other frame through, and the session record reads the device's
    // answers by the same rule.
    static bool isFrameStart(const GivEnergyFrameStart &start)
    {
        return start.hasMarker && start.hasProtocol && start.length >= minLength && start.frameSize() <= maxFrameSize;
    }
    // Whether a whole frame is the adapter's heartbeat.
    static bool isHeartbeat(QByteArrayView frame)
    {
        return frame.size() == heartbeatSize && quint8(frame[frameFunctionOffset]) == heartbeatFrameFunction
               && readFrameStart(frame)->hasProtocol;
    }
    // Whether a whole transparent frame's Modbus part is what its length field and CRC say.
    static bool hasIntactModbusPart(QByteArrayView frame);

    static qsizetype indexOfHeader(QByteArrayView buffer);
    static std::optional<QByteArray> takeGivEnergyFrame(ReceiveBuffer &buffer);
    static std::optional<GivEnergyRegisterResponse> parseGivEnergyRegisters(QByteArrayView frame);
};

} // namespace kestrova
