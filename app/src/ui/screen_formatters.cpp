/*
 * Turns counts, durations, times, device identities and scan results into the strings the screens
 * show. The functions keep no state beyond constant regular expressions built on first use, so
 * each result depends on the arguments and, for times and dates, on the local time zone. Device
 * texts take the name through stripGivEnergyPrefix, so a change there reaches tunnel labels,
 * titles and the reachable-device text alike. Sizes share tenthsOf and the two subnet lines share
 * subnetList.
 */
#include "ui/screen_formatters.h"

#include <QRegularExpression>
#include <cmath>

namespace kestrova {

namespace {

constexpr qint64 kibibyte = 1024;
constexpr qint64 mebibyte = 1024 * 1024;

// count / unit to one decimal, an exact half rounding up; integer arithmetic keeps 1.25 at 1.3.
// The whole units and the remainder are rounded apart, so that no count overflows on the way: a
// download size comes from the update manifest and may be as large as a 64-bit count.
QString tenthsOf(qint64 count, qint64 unit)
{
    // 1280 bytes in KiB give 1 * 10 + (2560 + 512) / 1024 = 13, shown as 1.3. A remainder may
    // round up to 10 tenths and carry: 2047 gives 10 + 10 = 20, shown as 2.0.
    const qint64 tenths = count / unit * 10 + (count % unit * 10 + unit / 2) / unit;
    return QStringLiteral("%1.%2").arg(tenths / 10).arg(tenths % 10);
}

QString subnetList(const QStringList &subnetBases)
{
    QStringList shown;
    for (const QString &base : subnetBases)
        shown.append(base + QStringLiteral(".x"));
    return shown.join(QStringLiteral(", "));
}

} // namespace

QString spokenAccessCode(const QString &shownCode)
{
    // A run of several separators counts as one break, and letters outside ASCII belong to a group
    // too.
    static const QRegularExpression betweenGroups(QStringLiteral("[^\\p{L}\\p{N}]+"));
    QStringList groups;
    for (const QString &group : shownCode.split(betweenGroups, Qt::SkipEmptyParts)) {
        QStringList characters;
        for (const QChar c : group)
            characters.append(c);
        groups.append(characters.join(u' '));
    }
    return groups.join(QStringLiteral(", "));
}

QString formatRemaining(std::chrono::milliseconds remaining)
{
    // Part seconds are dropped, not rounded: 59999 ms shows 00:00:59.
    const qint64 seconds = std::max<qint64>(0, remaining.count() / 1000);
    const auto twoDigits = [](qint64 value) { return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0')); };
    // Hours do not wrap into days, so 100 hours show as 100:00:00.
    return twoDigits(seconds / 3600) + u':' + twoDigits(seconds % 3600 / 60) + u':' + twoDigits(seconds % 60);
}

QString formatBytes(qint64 count)
{
    if (count < kibibyte)
        return QString::number(count) + QStringLiteral(" B");
    if (count < mebibyte)
        return tenthsOf(count, kibibyte) + QStringLiteral(" KiB");
    // MiB is the largest unit: 1073741824 bytes show as 1024.0 MiB.
    return tenthsOf(count, mebibyte) + QStringLiteral(" MiB");
}

QString formatTime(const QDateTime &time)
{
    return time.toLocalTime().toString(QStringLiteral("HH:mm:ss"));
}

QString formatDate(const QDateTime &time)
{
    // The day is read after the conversion to local time, since near midnight the local date can
    // differ from the UTC one.
    const QDate date = time.toLocalTime().date();
    const auto twoDigits = [](int value) { return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0')); };
    return twoDigits(date.day()) + u'/' + twoDigits(date.month()) + u'/' + QString::number(date.year());
}

QString stripGivEnergyPrefix(const QString &name)
{
    // Blanks must follow the word, so a name that is nothing but the prefix stays whole instead of
    // becoming empty.
    static const QRegularExpression prefix(QStringLiteral("^givenergy\\s+"),
                                           QRegularExpression::CaseInsensitiveOption);
    const QString stripped = name.trimmed().remove(prefix);
    // The comparison is case-sensitive: only the all-lowercase word is replaced, other spellings
    // stay as they came.
    return stripped == u"inverter" ? QStringLiteral("Inverter") : stripped;
}

QString deviceTunnelLabel(const AgentDevice &device)
{
    return stripGivEnergyPrefix(device.identity().displayName) + QStringLiteral(" (") + device.id() + u')';
}

QString deviceModelAndSerial(const AgentDevice &device)
{
    const QString serial = device.identity().serial.trimmed();
    const QString model = stripGivEnergyPrefix(device.identity().displayName);
    return serial.isEmpty() ? model : model + u' ' + serial;
}

QString reachableDevicesText(const std::optional<QString> &deviceId, const AgentDeviceList &devices)
{
    if (!deviceId)
        return QStringLiteral("every device found");
    for (const AgentDevice &device : devices) {
        if (device.id() == *deviceId)
            return deviceModelAndSerial(device);
    }
    // The id was given but matches no listed device, so it stands in for model and serial.
    return *deviceId;
}

QString deviceTitle(const AgentDevice &device)
{
    QStringList parts{stripGivEnergyPrefix(device.identity().displayName)};
    // The name is the first part even when empty; only serial and firmware are left out when
    // blank.
    for (const QString &part : {device.identity().serial.trimmed(), device.identity().firmware.trimmed()})
        if (!part.isEmpty())
            parts.append(part);
    return parts.join(QStringLiteral(" \u00B7 "));
}

QString scanStatusLine(const QString &statusMessage, const std::optional<QString> &currentSubnet, double progress)
{
    if (!currentSubnet)
        return statusMessage;
    // std::round takes halves away from zero: 0.125 shows 13.
    return statusMessage + QStringLiteral(" (%1%)").arg(qint64(std::round(progress * 100)));
}

QString lastScannedLine(const QStringList &subnetBases)
{
    return subnetBases.isEmpty() ? QString() : QStringLiteral("Last scanned: ") + subnetList(subnetBases);
}

QString detectedInterfacesLine(const QStringList &subnetBases)
{
    return subnetBases.isEmpty() ? QStringLiteral("No private IPv4 subnets detected")
                                 : QStringLiteral("Detected interfaces: ") + subnetList(subnetBases);
}

} // namespace kestrova
