#pragma once

#include "core/agent_settings.h"
#include "core/givenergy_frame_codec.h"
#include "models/agent_device.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QCoroTask>
#include <QString>
#include <optional>

namespace kestrova {

// Asks a host whether a GivEnergy inverter answers on it and who it is, with one short exchange
// of GivEnergy transparent frames: a read of holding registers 0-59, whose answer carries the
// serial number, the device type code and the firmware numbers. The framing itself is
// GivEnergyFrameCodec's.
class GivEnergyIdentityProbe
{
public:
    // `extraWait`: how much longer than the connect time-out an answer is waited for.
    explicit GivEnergyIdentityProbe(Milliseconds extraWait = AgentSettings().identityExtraWait);

    // The identity of the inverter at host:port, or none for anything else: refused, silent,
    // closed, or a foreign answer. Never throws.
    QCoro::Task<std::optional<AgentDeviceIdentity>> probe(QString host, int port, Milliseconds timeout) const;

    // The request the probe sends: a read of holding registers 0-59.
    static QByteArray buildTransparentRequest() { return GivEnergyFrameCodec::buildTransparentRequest(); }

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
