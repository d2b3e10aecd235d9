#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

namespace kestrova {

// A Modbus request or answer as an inverter understands it, without the framing that carries it
// (the adapter's transparent frame, or a Modbus TCP header): the function code, then what that
// function carries. The register functions name a first register and then a count of registers,
// or for a single write the value written; a multiple write follows them with a byte count and the
// values. An answer whose function has the exception bit set is a refusal of the request.
// The one definition of these: the guard, the session record, the engineer's tool, the simulated
// inverter and the sandbox's gateway all read and build them through here.
// Inline: the guard and the session record read the function of every frame an engineer sends.
class ModbusPdu
{
public:
    static constexpr quint8 readHoldingRegisters = 3;
    static constexpr quint8 readInputRegisters = 4;
    static constexpr quint8 writeSingleRegister = 6;
    static constexpr quint8 writeMultipleRegisters = 16;
    static constexpr quint8 exceptionBit = 0x80;
    // The exception codes given or read here. 01: the function is not an allowable action for
    // the server in its current state; 02: a register outside what it holds; 03: a request whose
    // size or count does not fit its function; 06: the server is busy with earlier requests.
    static constexpr quint8 illegalFunction = 0x01;
    static constexpr quint8 illegalDataAddress = 0x02;
    static constexpr quint8 illegalDataValue = 0x03;
    static constexpr quint8 serverDeviceBusy = 0x06;

    // Where a register request's fields lie, from its function code.
    static constexpr int registerOffset = 1;
    static constexpr int countOffset = 3; // the value, in a single write
    static constexpr int byteCountOffset = 5;
    static constexpr int valuesOffset = 6;
    // A read or a single write: function, register, count or value.
    static constexpr int registerRequestSize = 5;
    // The most registers one multiple write may carry.
    static constexpr int maxWriteCount = 123;

    static int wordAt(QByteArrayView bytes, qsizetype index)
    {
        return quint8(bytes[index]) << 8 | quint8(bytes[index + 1]);
    }
    static void appendWord(QByteArray &bytes, int word)
    {
        bytes.append(char((word >> 8) & 0xFF)).append(char(word & 0xFF));
    }

    static bool readsRegisters(quint8 function)
    {
        return function == readHoldingRegisters || function == readInputRegisters;
    }
    static bool writesRegisters(quint8 function)
    {
        return function == writeSingleRegister || function == writeMultipleRegisters;
    }
    // The function of the request that an answer, or a refusal, answers.
    static quint8 answeredFunction(quint8 answerFunction) { return quint8(answerFunction & ~exceptionBit); }
    static bool isException(quint8 answerFunction) { return answerFunction & exceptionBit; }

    // A register request's fields; the caller makes sure that the request is long enough.
    static int firstRegister(QByteArrayView pdu) { return wordAt(pdu, registerOffset); }
    static int countOrValue(QByteArrayView pdu) { return wordAt(pdu, countOffset); }
    static quint16 valueAt(QByteArrayView pdu, int index) { return quint16(wordAt(pdu, valuesOffset + 2 * index)); }
    // Whether a multiple write's byte count is what its count says and all its values are there.
    static bool carriesItsValues(QByteArrayView pdu)
    {
        if (pdu.size() < valuesOffset)
            return false;
        const int count = countOrValue(pdu);
        return quint8(pdu[byteCountOffset]) == 2 * count && pdu.size() >= valuesOffset + 2 * qsizetype(count);
    }

    // A read (function 3 or 4) of `count` registers, or a single write (6) of one value.
    static QByteArray registerRequest(quint8 function, int firstRegister, int countOrValue)
    {
        QByteArray pdu;
        pdu.reserve(registerRequestSize);
        pdu.append(char(function));
        appendWord(pdu, firstRegister);
        appendWord(pdu, countOrValue);
        return pdu;
    }
    static QByteArray writeMultipleRequest(int firstRegister, const QList<quint16> &values)
    {
        QByteArray pdu = registerRequest(writeMultipleRegisters, firstRegister, int(values.size()));
        pdu.append(char(2 * values.size()));
        for (const quint16 value : values)
            appendWord(pdu, value);
        return pdu;
    }
    static QByteArray exception(quint8 function, quint8 code)
    {
        QByteArray pdu;
        pdu.append(char(function | exceptionBit)).append(char(code));
        return pdu;
    }
};

} // namespace kestrova
