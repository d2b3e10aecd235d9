#pragma once

#include <QCoroTask>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>

class QWindow;

namespace kestrova {

// Application information offered by the native host.
class ApplicationInfoService
{
public:
    virtual ~ApplicationInfoService() = default;
    // The running application's version text; fails (throws) when the host cannot answer.
    virtual QCoro::Task<QString> version() = 0;
};

// Opens a URL in the application that handles its scheme.
class UrlOpenerService
{
public:
    virtual ~UrlOpenerService() = default;
    virtual QCoro::Task<bool> openUrl(QUrl url) = 0;
};

// The desktop's light or dark preference, where the platform tells it.
class ColourSchemeService
{
public:
    virtual ~ColourSchemeService() = default;
    // Asks without waiting for the answer: `prefersDark` hears the answer when one comes, and every
    // later change. No answer means light.
    virtual void follow(std::function<void(bool prefersDark)> prefersDark) = 0;
};

// Draws the customer to the window when something waits for an answer there.
class AttentionService
{
public:
    virtual ~AttentionService() = default;
    // The platform's urgency hint on the window, until the customer activates it.
    virtual void alert(QWindow *window) = 0;
    // A desktop notification, sent without waiting; dropped where the desktop offers none.
    virtual void notify(const QString &summary, const QString &body) = 0;
};

struct HostServices {
    std::shared_ptr<ApplicationInfoService> applicationInfo;
    std::shared_ptr<UrlOpenerService> urlOpener;
    std::shared_ptr<ColourSchemeService> colourScheme;
    std::shared_ptr<AttentionService> attention;
};

} // namespace kestrova
