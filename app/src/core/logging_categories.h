#pragma once

#include <QLoggingCategory>
#include <QString>
#include <QStringList>

// Diagnostics for support. Quiet below warnings until turned on, for example with
// QT_LOGGING_RULES="kestrova.*=true"; they go to standard error and so to the journal.
// No line may carry an access code, a setup code, a signature, a private key or tunnel bytes.
Q_DECLARE_LOGGING_CATEGORY(lcBroker)
Q_DECLARE_LOGGING_CATEGORY(lcTunnel)
Q_DECLARE_LOGGING_CATEGORY(lcScan)
Q_DECLARE_LOGGING_CATEGORY(lcUpdate)
Q_DECLARE_LOGGING_CATEGORY(lcIdentity)

namespace kestrova {

// `text` with every occurrence of each given secret replaced, for a diagnostic line.
QString withSecretsHidden(QString text, const QStringList &secrets);

} // namespace kestrova
