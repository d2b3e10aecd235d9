/*
 * Describes a device as a value: where it was found, when it was last seen and what it said about
 * itself. An AgentDevice has no setters; a new sighting goes through copyWith, which yields
 * another object with the same host and therefore the same id. Port, kind and online state are
 * constants rather than stored fields.
 */
#pragma once

#include "core/json_text.h"

#include <QDateTime>
#include <QList>
#include <QString>

namespace kestrova {

enum class AgentDeviceKind { inverter };

QString agentDeviceKindName(AgentDeviceKind kind);

// What the device reports about itself, kept apart from its network location so that a new
// sighting can replace it whole.
struct AgentDeviceIdentity {
    QString displayName;
    QString serial;
    int modelCode = 0;
    QString firmware;

    Json toJson() const;
    bool operator==(const AgentDeviceIdentity &) const = default;
};

// One inverter found on the LAN.
class AgentDevice
{
public:
    // Part of every id, so changing it changes the ids of all devices.
    static constexpr int inverterPort = 8899;

    AgentDevice(QString host, QString subnet, QDateTime lastSeen, AgentDeviceIdentity identity);

    const QString &host() const { return m_host; }
    int port() const { return inverterPort; }
    AgentDeviceKind kind() const { return AgentDeviceKind::inverter; }
    const QString &subnet() const { return m_subnet; }
    const QDateTime &lastSeen() const { return m_lastSeen; }
    const AgentDeviceIdentity &identity() const { return m_identity; }
    bool online() const { return true; }

    QString id() const;
    QString endpoint() const { return id(); }

    // The inventory form sent to the broker.
    Json toJson() const;
    // The same device seen again: new identity, time and subnet.
    AgentDevice copyWith(AgentDeviceIdentity identity, QDateTime lastSeen, QString subnet) const;

    // Compares lastSeen and subnet too, so the same device seen again later is unequal. Compare
    // id() to ask whether two entries are the same device.
    bool operator==(const AgentDevice &) const = default;

private:
    QString m_host;
    QString m_subnet;
    QDateTime m_lastSeen;
    AgentDeviceIdentity m_identity;
};

using AgentDeviceList = QList<AgentDevice>;

} // namespace kestrova
