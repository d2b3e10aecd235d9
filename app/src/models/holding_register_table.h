#pragma once

#include "core/outcome.h"

#include <QByteArrayView>
#include <QList>
#include <QString>
#include <optional>

namespace kestrova {

// How a holding register's value reads to a person.
enum class RegisterFormat { number, tenths, hundredths, onOff, percent, timeOfDay, enumeration, hex };

// One holding register of the inverter: its label ("Charge target SOC"), how its value reads, and
// for an enumeration the name of each value.
struct HoldingRegister {
    int number = 0;
    QString label;
    RegisterFormat format = RegisterFormat::number;
    QList<std::pair<int, QString>> choices;

    // "90 %", "00:30", "charge paused", "on"; a value the format cannot show (a time of 25:70, a
    // choice not listed) as its number.
    QString valueText(quint16 value) const;
};

// The holding registers of single-phase inverters, by register number: a flat list from 0 to the
// highest one, so that looking a register up costs an index.
class HoldingRegisterTable
{
public:
    // The table as tab-separated text: lines starting with '#' are comments, the first other line
    // names the columns (register, key, label, format, notes), then one register a line. Any row
    // that does not read fails the whole table, naming its line.
    static Outcome<HoldingRegisterTable> parse(QByteArrayView text);
    // The table shipped in the program's resources, read once on first use; empty (and logged)
    // if it could not be read, so that writes then show their numbers.
    static const HoldingRegisterTable &shipped();
    static const QString shippedPath;

    // One past the highest register listed.
    int size() const { return int(m_registers.size()); }
    const HoldingRegister *find(int number) const
    {
        return number >= 0 && number < m_registers.size() && m_registers.at(number) ? &*m_registers.at(number) : nullptr;
    }

private:
    QList<std::optional<HoldingRegister>> m_registers;
};

} // namespace kestrova
