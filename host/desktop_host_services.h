#pragma once

#include "core/host_services.h"

namespace kestrova {

// The running program's version, as built.
class HostApplicationInfo : public ApplicationInfoService
{
public:
    QCoro::Task<QString> version() override;
};

// Opens URLs with the desktop's handler for their scheme.
class DesktopUrlOpener : public UrlOpenerService
{
public:
    QCoro::Task<bool> openUrl(QUrl url) override;
};

// What this host offers the app.
HostServices makeHostServices();

} // namespace kestrova
