/*
 * Draws the user's attention in two independent ways, through Qt's window alert and through a
 * D-Bus notification, neither of which reports failure to the caller.
 */
#include "services/freedesktop_attention.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantMap>
#include <QWindow>

namespace kestrova {

namespace {

const QString notificationsService = QStringLiteral("org.freedesktop.Notifications");
const QString notificationsPath = QStringLiteral("/org/freedesktop/Notifications");
// Kept as uchar so that it travels as a D-Bus byte, the type the urgency hint requires.
constexpr uchar normalUrgency = 1;
constexpr int serverDefaultTimeout = -1;

} // namespace

void FreedesktopAttention::alert(QWindow *window)
{
    // 0: the hint stays until the window is activated.
    if (window)
        window->alert(0);
}

void FreedesktopAttention::notify(const QString &summary, const QString &body)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(notificationsService, notificationsPath, notificationsService,
                                                       QStringLiteral("Notify"));
    const QVariantMap hints{{QStringLiteral("urgency"), QVariant::fromValue(normalUrgency)},
                            {QStringLiteral("desktop-entry"), QStringLiteral("kestrova-agent")}};
    // Order and C++ types together form the D-Bus signature: a plain 0 would go out as a signed
    // integer and no longer match. The zero id means no earlier notification is replaced.
    call << QStringLiteral("Kestrova Agent") << uint(0) << QStringLiteral("kestrova-agent") << summary << body
         << QStringList() << hints << serverDefaultTimeout;
    // Sent, not called: no reply is awaited, so a missing service costs nothing.
    bus.send(call);
}

} // namespace kestrova
