/*
 * Supplies the built-in endpoint addresses from build-time macros and the platform name, which is
 * "linux" on every system other than macOS.
 */
#include "core/agent_settings.h"

namespace kestrova {

QString AgentSettings::defaultBrokerUrl()
{
    return QStringLiteral(KESTROVA_BROKER_URL);
}

QString AgentSettings::defaultUpdateManifestUrl()
{
    return QStringLiteral(KESTROVA_UPDATE_MANIFEST_URL);
}

QString AgentSettings::defaultPlatform()
{
#ifdef Q_OS_MACOS
    return QStringLiteral("macos");
#else
    return QStringLiteral("linux");
#endif
}

} // namespace kestrova
