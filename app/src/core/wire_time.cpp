/*
 * Converts between QDateTime and timestamp text, going through UTC in both directions.
 */
#include "core/wire_time.h"

#include <QRegularExpression>

namespace kestrova {

QString toWireTime(const QDateTime &time, int extraMicroseconds)
{
    const QDateTime utc = time.toUTC();
    QString text = utc.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    // Padded to three digits so the fraction keeps its place value: 45 after .123 gives .123045.
    // Whole milliseconds in the argument are dropped, so 1045 also adds 045.
    if (extraMicroseconds > 0)
        text += QStringLiteral("%1").arg(extraMicroseconds % 1000, 3, 10, QLatin1Char('0'));
    return text + QLatin1Char('Z');
}

std::optional<QDateTime> parseWireTime(const QString &text)
{
    if (text.isEmpty())
        return std::nullopt;
    QDateTime parsed = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!parsed.isValid()) {
        // Qt reads at most milliseconds; drop further fraction digits and read again.
        static const QRegularExpression fraction(QStringLiteral("(\\.\\d{3})\\d+"));
        QString trimmed = text;
        // For example, 09:30:00.123456Z becomes 09:30:00.123Z: cut, not rounded.
        trimmed.replace(fraction, QStringLiteral("\\1"));
        parsed = QDateTime::fromString(trimmed, Qt::ISODateWithMs);
    }
    if (!parsed.isValid())
        return std::nullopt;
    // Text without an offset is read as local time, so this can shift the clock reading.
    return parsed.toUTC();
}

} // namespace kestrova
