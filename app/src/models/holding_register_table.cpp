/*
 * Turns tab-separated text into an index of registers, and a raw 16-bit value into words for a
 * person. parse() goes line by line: rowProblem() fills one entry with the help of formatOf() and
 * choicesOf(), and the first problem it reports ends the parse. shipped() runs parse() over the
 * resource and keeps the result for the life of the program. valueText() works from an entry's own
 * format and choices, so it needs no table.
 */
#include "models/holding_register_table.h"

#include "core/logging_categories.h"

#include <QFile>
#include <QRegularExpression>

namespace kestrova {

namespace {

std::optional<RegisterFormat> formatOf(QStringView name)
{
    // "hex (read-only identity)": what is in brackets only explains.
    if (const qsizetype bracket = name.indexOf(QLatin1StringView(" (")); bracket >= 0)
        name = name.first(bracket);
    static const QList<std::pair<QLatin1StringView, RegisterFormat>> names{
        {QLatin1StringView("number"), RegisterFormat::number},
        {QLatin1StringView("number/10"), RegisterFormat::tenths},
        {QLatin1StringView("number/100"), RegisterFormat::hundredths},
        {QLatin1StringView("on/off"), RegisterFormat::onOff},
        {QLatin1StringView("percent"), RegisterFormat::percent},
        {QLatin1StringView("time HHMM"), RegisterFormat::timeOfDay},
        {QLatin1StringView("enum"), RegisterFormat::enumeration},
        {QLatin1StringView("hex"), RegisterFormat::hex}};
    // Compared whole, so "number/10" cannot pass for "number".
    for (const auto &[text, format] : names) {
        if (name == text)
            return format;
    }
    return std::nullopt;
}

// "0 not paused, 1 charge paused": a value and its name, a comma before each next value.
std::optional<QList<std::pair<int, QString>>> choicesOf(const QString &notes)
{
    // Splits only at a comma that a number and a space follow. The lookahead leaves that number in
    // the next part: "0 off, 1 on" gives "0 off" and "1 on".
    static const QRegularExpression separator(QStringLiteral(",\\s*(?=\\d+\\s)"));
    // A name holds no comma: one would be a value whose number is missing.
    static const QRegularExpression choice(QStringLiteral("^(\\d+)\\s+([^,\\s][^,]*)$"));
    QList<std::pair<int, QString>> choices;
    // Empty notes split into one empty part, which does not match: an enumeration without values
    // is refused.
    for (const QString &part : notes.split(separator)) {
        const QRegularExpressionMatch match = choice.match(part.trimmed());
        bool ok = false;
        const int value = match.hasMatch() ? match.captured(1).toInt(&ok) : 0;
        // ok is false both when nothing matched and when the digits exceed an int; 0xFFFF is the
        // most a 16-bit register holds.
        if (!ok || value > 0xFFFF)
            return std::nullopt;
        choices.append({value, match.captured(2)});
    }
    return choices;
}

// Fills entry as it goes and stops at the first problem, so entry is complete only when nothing is
// returned.
std::optional<QString> rowProblem(const QStringList &fields, HoldingRegister &entry)
{
    // The at() calls below rely on this check. The fifth column may be missing, which is why it is
    // read with value().
    if (fields.size() < 4 || fields.size() > 5)
        return QStringLiteral("%1 columns instead of 4 or 5").arg(fields.size());
    bool ok = false;
    entry.number = fields.at(0).toInt(&ok);
    if (!ok || entry.number < 0 || entry.number > 0xFFFF)
        return QStringLiteral("\"%1\" is not a register number").arg(fields.at(0));
    entry.label = fields.at(2).trimmed();
    if (entry.label.isEmpty())
        return QStringLiteral("register %1 has no label").arg(entry.number);
    const std::optional<RegisterFormat> format = formatOf(fields.at(3));
    if (!format)
        return QStringLiteral("register %1 has an unknown format \"%2\"").arg(entry.number).arg(fields.at(3));
    entry.format = *format;
    if (entry.format != RegisterFormat::enumeration)
        return std::nullopt;
    const std::optional<QList<std::pair<int, QString>>> choices = choicesOf(fields.value(4));
    if (!choices)
        return QStringLiteral("register %1 lists its values unreadably: \"%2\"").arg(entry.number).arg(fields.value(4));
    entry.choices = *choices;
    return std::nullopt;
}

// divisor and decimals must agree: 5025 with 100 and 2 gives "50.25".
QString fixedPoint(quint16 value, int divisor, int decimals)
{
    return QString::number(double(value) / divisor, 'f', decimals);
}

} // namespace

const QString HoldingRegisterTable::shippedPath = QStringLiteral(":/kestrova/data/inverter_holding_registers.tsv");

QString HoldingRegister::valueText(quint16 value) const
{
    switch (format) {
    case RegisterFormat::number: break;
    case RegisterFormat::tenths: return fixedPoint(value, 10, 1);
    case RegisterFormat::hundredths: return fixedPoint(value, 100, 2);
    case RegisterFormat::onOff:
        if (value <= 1)
            return value ? QStringLiteral("on") : QStringLiteral("off");
        break;
    case RegisterFormat::percent: return QStringLiteral("%1 %").arg(value);
    case RegisterFormat::timeOfDay:
        // The time is packed in decimal: 430 splits into 4 and 30 and shows as "04:30", while 2570
        // fails the check and stays "2570".
        if (value / 100 < 24 && value % 100 < 60)
            return QStringLiteral("%1:%2").arg(value / 100, 2, 10, QLatin1Char('0')).arg(value % 100, 2, 10, QLatin1Char('0'));
        break;
    case RegisterFormat::enumeration:
        for (const auto &[choice, name] : choices) {
            if (choice == value)
                return name;
        }
        break;
    case RegisterFormat::hex: return QStringLiteral("0x%1").arg(value, 4, 16, QLatin1Char('0'));
    }
    return QString::number(value);
}

Outcome<HoldingRegisterTable> HoldingRegisterTable::parse(QByteArrayView text)
{
    HoldingRegisterTable table;
    bool header = true;
    int lineNumber = 0;
    for (const QString &line : QString::fromUtf8(text).split(u'\n')) {
        // Counted before blank lines and comments are skipped, so that a message gives the line's
        // place in the whole text.
        ++lineNumber;
        if (line.trimmed().isEmpty() || line.startsWith(u'#'))
            continue;
        const QStringList fields = line.split(u'\t');
        if (std::exchange(header, false)) {
            // value() yields an empty string for a missing column, so a short header is refused
            // too. Columns 1 and 4 are not compared.
            if (fields.value(0) != QLatin1StringView("register") || fields.value(2) != QLatin1StringView("label")
                || fields.value(3) != QLatin1StringView("format"))
                return Outcome<HoldingRegisterTable>::failure(QStringLiteral("line %1: not the table's header").arg(lineNumber));
            continue;
        }
        HoldingRegister entry;
        if (const std::optional<QString> problem = rowProblem(fields, entry))
            return Outcome<HoldingRegisterTable>::failure(QStringLiteral("line %1: %2").arg(lineNumber).arg(*problem));
        // Without this check a second row would silently replace the first.
        if (table.find(entry.number))
            return Outcome<HoldingRegisterTable>::failure(
                QStringLiteral("line %1: register %2 is listed twice").arg(lineNumber).arg(entry.number));
        // Rows may come in any order. Numbers skipped by the resize hold empty optionals, for
        // which find() returns null.
        if (entry.number >= table.m_registers.size())
            table.m_registers.resize(entry.number + 1);
        table.m_registers[entry.number] = std::move(entry);
    }
    // Still set when the text held only blank lines and comments. A header without rows passes and
    // gives an empty table.
    if (header)
        return Outcome<HoldingRegisterTable>::failure(QStringLiteral("no header line"));
    return table;
}

const HoldingRegisterTable &HoldingRegisterTable::shipped()
{
    // A local static is initialised once, even if several threads arrive together. A failed read
    // is kept as well and not tried again.
    static const HoldingRegisterTable table = [] {
        QFile file(shippedPath);
        Outcome<HoldingRegisterTable> parsed = file.open(QIODevice::ReadOnly)
                                                   ? parse(file.readAll())
                                                   : Outcome<HoldingRegisterTable>::failure(file.errorString());
        if (parsed.ok())
            return parsed.takeValue();
        qCWarning(lcTunnel).noquote() << "The holding register table cannot be read:" << shippedPath << parsed.error();
        return HoldingRegisterTable();
    }();
    return table;
}

} // namespace kestrova
