#pragma once

#include <QString>

namespace kestrova {

// The per-user directory for the agent's files, worked out from the environment on every call.
// When neither HOME nor XDG_CONFIG_HOME is usable, a fresh temporary directory whose name starts
// with `temporaryPrefix` is created; a file kept there is not found again later.
QString agentStorageDirectory(const QString &temporaryPrefix);

} // namespace kestrova
