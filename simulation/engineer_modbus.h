#pragma once

#include "core/modbus_pdu.h"
#include "core/receive_buffer.h"

#include <QByteArray>
#include <QList>
#include <optional>

namespace kestrova {

// What an engineer's Modbus tool says to an inverter through the tunnel, in the device's own
// transparent framing, and how its answers are read back out of the byte stream.
class EngineerModbus
{
public:
    // Requests to the inverter's slave address; the functions are ModbusPdu's.
    static QByteArray readRequest(quint8 function, int firstRegister, int count);
    static QByteArray writeRequest(int registerIndex, quint16 value);
    static QByteArray writeMultipleRequest(int firstRegister, const QList<quint16> &values);
    // Any Modbus request (slave address, function, data; no CRC) in the device's framing.
    static QByteArray request(QByteArrayView modbus);

    // An answer of the device: its Modbus function (with the high bit set when the device refused
    // the request), and the register values of a read.
    struct Answer {
        quint8 function = 0;
        int baseRegister = 0;
        QList<quint16> registers;
        // What follows the inverter's serial, without the CRC: a write's register and value (or
        // count), a refusal's register and count.
        QByteArray data;
    };
    // Adds bytes from the device; whole answers come out of takeAnswer() in order.
    void append(const QByteArray &bytes);
    std::optional<Answer> takeAnswer();

private:
    ReceiveBuffer m_buffer;
};

} // namespace kestrova
