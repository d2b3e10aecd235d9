/*
 * Builds the set of services the app gets from its host, with the desktop-dependent ones chosen at
 * compile time.
 */
#include "desktop_host_services.h"
#include "kestrova_version.h"

#ifdef KESTROVA_PORTAL_COLOUR_SCHEME
#include "services/portal_colour_scheme.h"
#endif
#ifdef KESTROVA_FREEDESKTOP_NOTIFICATIONS
#include "services/freedesktop_attention.h"
#endif

#include <QDesktopServices>

namespace kestrova {

QCoro::Task<QString> HostApplicationInfo::version()
{
    // QStringLiteral needs the macro to expand to a string literal, not a variable.
    co_return QStringLiteral(KESTROVA_VERSION);
}

QCoro::Task<bool> DesktopUrlOpener::openUrl(QUrl url)
{
    // True means the desktop accepted the request, not that the page loaded.
    co_return QDesktopServices::openUrl(url);
}

HostServices makeHostServices()
{
    // The null entries stay null in builds without the macros below.
    HostServices services{std::make_shared<HostApplicationInfo>(), std::make_shared<DesktopUrlOpener>(), nullptr, nullptr};
#ifdef KESTROVA_PORTAL_COLOUR_SCHEME
    services.colourScheme = std::make_shared<PortalColourScheme>();
#endif
#ifdef KESTROVA_FREEDESKTOP_NOTIFICATIONS
    services.attention = std::make_shared<FreedesktopAttention>();
#endif
    return services;
}

} // namespace kestrova
