/*
 * Builds the JSON inventory entry of a device from its address, its last sighting and the identity
 * it reported. The entry nests the identity's own JSON and derives the id from host and port, so
 * neither is stored twice.
 */
#include "models/agent_device.h"

#include "core/wire_time.h"

namespace kestrova {

QString agentDeviceKindName(AgentDeviceKind kind)
{
    // With no default case, compilers can warn here when a kind is added without a name.
    switch (kind) {
    case AgentDeviceKind::inverter:
        break;
    }
    return QStringLiteral("inverter");
}

Json AgentDeviceIdentity::toJson() const
{
    Json json;
    json["displayName"] = toStd(displayName);
    json["serial"] = toStd(serial);
    json["modelCode"] = modelCode;
    json["firmware"] = toStd(firmware);
    return json;
}

AgentDevice::AgentDevice(QString host, QString subnet, QDateTime lastSeen, AgentDeviceIdentity identity)
    : m_host(std::move(host)), m_subnet(std::move(subnet)), m_lastSeen(std::move(lastSeen)),
      m_identity(std::move(identity))
{
}

QString AgentDevice::id() const
{
    // A host named solar gives solar:8899. The port is a constant, so the host alone tells devices
    // apart.
    return m_host + QLatin1Char(':') + QString::number(port());
}

Json AgentDevice::toJson() const
{
    Json json;
    json["id"] = toStd(id());
    json["host"] = toStd(m_host);
    json["port"] = port();
    json["kind"] = toStd(agentDeviceKindName(kind()));
    // The same text as displayName in the nested identity, repeated at the top level.
    json["label"] = toStd(m_identity.displayName);
    json["subnet"] = toStd(m_subnet);
    json["lastSeen"] = toStd(toWireTime(m_lastSeen));
    json["identity"] = m_identity.toJson();
    json["online"] = true;
    return json;
}

AgentDevice AgentDevice::copyWith(AgentDeviceIdentity identity, QDateTime lastSeen, QString subnet) const
{
    // The host is carried over, so the copy keeps its id.
    return AgentDevice(m_host, std::move(subnet), std::move(lastSeen), std::move(identity));
}

} // namespace kestrova
