#pragma once

#include "models/agent_device.h"
#include "models/agent_session.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <chrono>
#include <optional>

namespace kestrova {

// The texts the screens show, as pure functions so that tables of cases reach them.

// A code as a screen reader is to say it: its letters and digits one at a time, the groups apart
// ("AB12-CD34" as "A B 1 2, C D 3 4"). Read as it is shown, "YX8W" would be spoken as a word.
QString spokenAccessCode(const QString &shownCode);
// Whole seconds as H:MM:SS with at least two digits per part; negative counts as zero.
QString formatRemaining(std::chrono::milliseconds remaining);
// B below 1024, else KiB or MiB with one decimal, an exact half rounding up.
QString formatBytes(qint64 count);
// Local time as HH:MM:SS.
QString formatTime(const QDateTime &time);
// Local date as DD/MM/YYYY, the year as it is, without leading zeros.
QString formatDate(const QDateTime &time);
// A device name without its leading "GivEnergy " and a bare "inverter" capitalised.
QString stripGivEnergyPrefix(const QString &name);
// "<name> (<host>:<port>)": the device an open tunnel reaches.
QString deviceTunnelLabel(const AgentDevice &device);
// "<model> <serial>" as the scan listed the device (the serial only when not blank).
QString deviceModelAndSerial(const AgentDevice &device);
// Which devices an engineer reaches through `deviceId` (none: every device listed): the device
// as the scan listed it, its id alone when the scan did not list it, or "every device found".
QString reachableDevicesText(const std::optional<QString> &deviceId, const AgentDeviceList &devices);

// The devices panel.
// The first line of a device: name, serial and firmware (the last two only when not blank).
QString deviceTitle(const AgentDevice &device);
// The scan status with its percentage while a subnet is being scanned.
QString scanStatusLine(const QString &statusMessage, const std::optional<QString> &currentSubnet, double progress);
// "Last scanned: a.x, b.x", or empty before the first scan.
QString lastScannedLine(const QStringList &subnetBases);
// "Detected interfaces: a.x, b.x", or the sentence for none.
QString detectedInterfacesLine(const QStringList &subnetBases);

} // namespace kestrova
