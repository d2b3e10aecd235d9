/*
 * Asks the desktop portal for its colour preference and follows later changes. follow() stores the
 * callback, subscribes to the change signal and sends an asynchronous read; the reply and the
 * signals both pass through prefersDark() to that callback. An error reply leaves the callback
 * uncalled.
 */
#include "services/portal_colour_scheme.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

namespace kestrova {

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString settingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString appearanceGroup = QStringLiteral("org.freedesktop.appearance");
const QString colourSchemeKey = QStringLiteral("color-scheme");
constexpr uint preferDark = 1;

} // namespace

void PortalColourScheme::follow(std::function<void(bool prefersDark)> prefersDark)
{
    m_prefersDark = std::move(prefersDark);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    // Subscribed before reading, so a change made while the reply is on its way is not missed.
    bus.connect(portalService, portalPath, settingsInterface, QStringLiteral("SettingChanged"), this,
                SLOT(settingChanged(QString, QString, QDBusVariant)));
    read(QStringLiteral("ReadOne"));
}

bool PortalColourScheme::prefersDark(const QVariant &value)
{
    QVariant inner = value;
    // "Read" nests the value in a second variant; two levels are all a portal sends.
    for (int depth = 0; depth < 2 && inner.metaType() == QMetaType::fromType<QDBusVariant>(); ++depth)
        inner = inner.value<QDBusVariant>().variant();
    // The type is checked first because toUInt() would also turn the text "1" into 1.
    return inner.metaType() == QMetaType::fromType<uint>() && inner.toUInt() == preferDark;
}

void PortalColourScheme::settingChanged(const QString &group, const QString &key, const QDBusVariant &value)
{
    // The signal covers other settings too, so group and key must both match.
    if (group == appearanceGroup && key == colourSchemeKey && m_prefersDark)
        m_prefersDark(prefersDark(value.variant()));
}

void PortalColourScheme::read(const QString &method)
{
    QDBusMessage call = QDBusMessage::createMethodCall(portalService, portalPath, settingsInterface, method);
    call << appearanceGroup << colourSchemeKey;
    // Owned by this object, so a call still pending goes with it and cannot answer into a deleted
    // one.
    auto *watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, method](QDBusPendingCallWatcher *finished) { answered(finished, method); });
}

void PortalColourScheme::answered(QDBusPendingCallWatcher *call, const QString &method)
{
    // Deferred, because the watcher is still emitting the signal that led here.
    call->deleteLater();
    const QDBusPendingReply<QDBusVariant> reply = *call;
    if (reply.isError()) {
        // Portals before version 2 of the interface know only "Read".
        if (method == QStringLiteral("ReadOne") && reply.error().type() == QDBusError::UnknownMethod)
            read(QStringLiteral("Read"));
        // A failed "Read" also ends here: the retry above is for "ReadOne" alone, so there is at
        // most one.
        return;
    }
    if (m_prefersDark)
        m_prefersDark(prefersDark(reply.value().variant()));
}

} // namespace kestrova
