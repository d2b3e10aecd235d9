#include "desktop_host_services.h"

#include <QDesktopServices>

namespace kestrova {

QCoro::Task<QString> HostApplicationInfo::version()
{
    co_return QStringLiteral(KESTROVA_VERSION);
}

QCoro::Task<bool> DesktopUrlOpener::openUrl(QUrl url)
{
    co_return QDesktopServices::openUrl(url);
}

HostServices makeHostServices()
{
    return {std::make_shared<HostApplicationInfo>(), std::make_shared<DesktopUrlOpener>()};
}

} // namespace kestrova
