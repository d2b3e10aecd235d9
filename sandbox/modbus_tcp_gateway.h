#pragma once

#include "engineer_modbus.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>

namespace kestrova {

// Standard Modbus TCP on one side, the inverter adapter's transparent frames on the other: each
// request of a Modbus TCP client (MBAP header, then the PDU) becomes one transparent frame whose
// slave address is the request's unit id, and each answer of the device goes back as the MBAP
// answer to the request it belongs to. Carries functions 3 and 4 (read holding and input
// registers), 6 (write one register) and 16 (write registers), which the adapter knows.
class ModbusTcpGateway
{
public:
    // Exception codes of the answers the gateway gives itself or translates.
    // A write that the customer's read-only grant kept from the device, and a function the
    // adapter does not carry: 01, "the function is not an allowable action for the server in
    // its current state".
    static constexpr quint8 illegalFunction = ModbusPdu::illegalFunction;
    // The device refused the request (its refusals name no reason; they answer registers or
    // counts outside what it holds).
    static constexpr quint8 illegalDataAddress = ModbusPdu::illegalDataAddress;
    // A request whose PDU does not have the size its function calls for.
    static constexpr quint8 illegalDataValue = ModbusPdu::illegalDataValue;
    // More requests waiting for the device than it is reasonable to keep.
    static constexpr quint8 serverDeviceBusy = ModbusPdu::serverDeviceBusy;
    static constexpr int maxPending = 16;
    // What the gateway answers at once while requests cannot reach the device, rather than leave
    // the client waiting for an answer that will not come: without an approved session there is
    // no path to any device (0A); an approved session without an open tunnel leaves the device
    // unreached (0B).
    static constexpr quint8 gatewayPathUnavailable = 0x0A;
    static constexpr quint8 gatewayTargetFailedToRespond = 0x0B;

    struct Translation {
        QByteArray toDevice; // transparent frames
        QByteArray toClient; // MBAP answers the gateway gave itself
    };

    // Bytes from the client. None when they are not MBAP framing (then the client must go).
    std::optional<Translation> fromClient(const QByteArray &bytes);
    // Bytes from the device: the MBAP answers they complete.
    QByteArray fromDevice(const QByteArray &bytes);
    // The tunnel kept a write from the device: its answer, an exception (illegalFunction).
    QByteArray writeBlocked();
    // From now on requests are answered with exception `code` instead of going to the device; none
    // lets them through again. The requests still waiting for the device get that answer as well:
    // the MBAP answers for them.
    QByteArray setUnreachable(std::optional<quint8> code);
    int pendingCount() const { return int(m_pending.size()); }

private:
    struct Pending {
        quint16 transaction;
        quint8 unit;
        quint8 function;
    };

    static QByteArray answer(const Pending &request, const QByteArray &pdu);
    static QByteArray exception(const Pending &request, quint8 code);
    static bool fitsFunction(const QByteArray &pdu);
    QByteArray translateAnswer(const EngineerModbus::Answer &answer);

    QByteArray m_fromClient;
    EngineerModbus m_fromDevice;
    QList<Pending> m_pending;
    std::optional<quint8> m_unreachable;
};

} // namespace kestrova
