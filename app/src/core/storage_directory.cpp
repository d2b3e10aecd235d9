/*
 * Tries the base directories in order of preference: on macOS the library folder under HOME, then
 * XDG_CONFIG_HOME, then .config under HOME, and last a new temporary directory. Only the temporary
 * one is created here.
 */
#include "core/storage_directory.h"

#include <QDir>
#include <QTemporaryDir>

namespace kestrova {

namespace {
QString environmentText(const char *name)
{
    // Unset and empty variables both give an empty string, so callers treat them alike.
    return qEnvironmentVariable(name);
}
} // namespace

QString agentStorageDirectory(const QString &temporaryPrefix)
{
    const QString home = environmentText("HOME");
#ifdef Q_OS_MACOS
    if (!home.isEmpty())
        return home + QStringLiteral("/Library/Application Support/Kestrova Agent");
#endif
    const QString xdgConfig = environmentText("XDG_CONFIG_HOME");
    if (!xdgConfig.isEmpty())
        return xdgConfig + QStringLiteral("/kestrova-agent");
    if (!home.isEmpty())
        return home + QStringLiteral("/.config/kestrova-agent");

    QTemporaryDir directory(QDir::tempPath() + QLatin1Char('/') + temporaryPrefix + QStringLiteral("XXXXXX"));
    // Otherwise the directory would be deleted on return, before the caller could use its path.
    directory.setAutoRemove(false);
    return directory.path();
}

} // namespace kestrova
