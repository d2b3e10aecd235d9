#pragma once

#include <QDateTime>
#include <QString>
#include <optional>

namespace kestrova {

// Times written to the broker and to files: UTC, milliseconds always, microseconds only when not
// zero, e.g. 2025-03-01T09:30:00.123Z.
QString toWireTime(const QDateTime &time, int extraMicroseconds = 0);

// Times read from the broker and from files: ISO 8601; none when missing or unparsable.
std::optional<QDateTime> parseWireTime(const QString &text);

} // namespace kestrova
