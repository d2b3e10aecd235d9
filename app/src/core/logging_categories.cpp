/*
 * Defines the diagnostic categories, silent below warnings by default, and masks secrets in text
 * meant for a log line.
 */
#include "core/logging_categories.h"

Q_LOGGING_CATEGORY(lcBroker, "kestrova.broker", QtWarningMsg)
Q_LOGGING_CATEGORY(lcTunnel, "kestrova.tunnel", QtWarningMsg)
Q_LOGGING_CATEGORY(lcScan, "kestrova.scan", QtWarningMsg)
Q_LOGGING_CATEGORY(lcUpdate, "kestrova.update", QtWarningMsg)
Q_LOGGING_CATEGORY(lcIdentity, "kestrova.identity", QtWarningMsg)

namespace kestrova {

QString withSecretsHidden(QString text, const QStringList &secrets)
{
    // An empty secret is skipped, as it would match between all characters.
    for (const QString &secret : secrets)
        if (!secret.isEmpty())
            text.replace(secret, QStringLiteral("[hidden]"));
    return text;
}

} // namespace kestrova
