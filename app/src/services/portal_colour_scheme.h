#pragma once

#include "core/host_services.h"

#include <QObject>

class QDBusPendingCallWatcher;
class QDBusVariant;

namespace kestrova {

// The freedesktop portal's "color-scheme" setting over the session bus: 1 means the desktop
// prefers dark. Asked asynchronously, so the window never waits for the bus; a desktop without the
// portal, or any answer that is not clearly a preference for dark, leaves the window light.
class PortalColourScheme : public QObject, public ColourSchemeService
{
    Q_OBJECT

public:
    using QObject::QObject;
    void follow(std::function<void(bool prefersDark)> prefersDark) override;

    // The setting's value as the portal sends it (older portals wrap it once more); true only for 1.
    static bool prefersDark(const QVariant &value);

private slots:
    void settingChanged(const QString &group, const QString &key, const QDBusVariant &value);

private:
    void read(const QString &method);
    void answered(QDBusPendingCallWatcher *call, const QString &method);

    std::function<void(bool)> m_prefersDark;
};

} // namespace kestrova
