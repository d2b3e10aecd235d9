#pragma once

#include "core/agent_settings.h"
#include "models/agent_device.h"

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QString>
#include <optional>

namespace kestrova {

// Bytes received from a stream, consumed from the front. Taking bytes only moves a read offset;
// the consumed prefix is released once it outweighs what is still unread, so cutting every frame
// out of a stream costs time in proportion to the stream's length, not to its square.
class ReceiveBuffer
{
public:
    ReceiveBuffer() = default;
    explicit ReceiveBuffer(QByteArray bytes) : m_bytes(std::move(bytes)) {}

    void append(const QByteArray &bytes);
    qsizetype size() const { return m_bytes.size() - m_offset; }
    bool isEmpty() const { return size() == 0; }
    quint8 at(qsizetype index) const { return quint8(m_bytes.at(m_offset + index)); }
    // The unread bytes, without copying them.
    QByteArrayView view() const { return QByteArrayView(m_bytes).sliced(m_offset); }
    QByteArray toByteArray() const { return m_bytes.sliced(m_offset); }

    // Removes the first `count` unread bytes and returns them.
    QByteArray take(qsizetype count);
    void drop(qsizetype count);
    void clear();

private:
    QByteArray m_bytes;
    qsizetype m_offset = 0;
};

// What a read-registers response carries.
struct GivEnergyRegisterResponse {
    QString inverterSerial;
    int baseRegister = 0;
    QList<quint16> registers;
};

// Asks a host whether a GivEnergy inverter answers on it and who it is, with one short exchange
// of GivEnergy transparent frames: a read of holding registers 0-59, whose answer carries the
// serial number, the device type code and the firmware numbers. Also the one definition of that
// framing, which the read-only tunnel guard reads too.
class GivEnergyIdentityProbe
{
public:
    // `extraWait`: how much longer than the connect time-out an answer is waited for.
    explicit GivEnergyIdentityProbe(Milliseconds extraWait = AgentSettings().identityExtraWait);

    // The identity of the inverter at host:port, or none for anything else: refused, silent,
    // closed, or a foreign answer. Never throws.
    QCoro::Task<std::optional<AgentDeviceIdentity>> probe(QString host, int port, Milliseconds timeout) const;

    // The frame codec.
    static constexpr quint8 headerByte = 0x59;
    static constexpr int headerSize = 8;

    static quint16 crcModbus(QByteArrayView bytes);
    static QByteArray buildGivEnergyFrame(QByteArrayView payload);
    static QByteArray buildTransparentRequest();
    static qsizetype indexOfHeader(QByteArrayView buffer);
    static std::optional<QByteArray> takeGivEnergyFrame(ReceiveBuffer &buffer);
    static std::optional<GivEnergyRegisterResponse> parseGivEnergyRegisters(QByteArrayView frame);

    // From an answer to an identity.
    static std::optional<AgentDeviceIdentity> parseInverterIdentity(QByteArrayView frame);
    static QString inverterModelName(int deviceTypeCode, int armFirmware);
    static QString legacyHybridGeneration(int armFirmware);
    static QString firmwareSummary(int armFirmware, int dspFirmware);

private:
    static QCoro::Task<std::optional<AgentDeviceIdentity>> probeInverter(QString host, int port, Milliseconds timeout,
                                                                         Milliseconds answerWait);

    Milliseconds m_extraWait;
};

} // namespace kestrova
