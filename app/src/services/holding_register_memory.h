#pragma once

#include <QByteArrayView>
#include <QList>
#include <optional>
#include <vector>

namespace kestrova {

// The last value a device gave for each holding register the register table names: a flat array
// with a "seen" bit per register, so that remembering a read answer costs a copy of its words.
class HoldingRegisterMemory
{
public:
    explicit HoldingRegisterMemory(int size) : m_values(size_t(size)), m_seen(size_t(size)) {}

    // `count` big-endian words from `words`, for the registers from `first` (those past the table
    // are not kept).
    void rememberWords(int first, QByteArrayView words, int count);
    void remember(int first, const QList<quint16> &values);
    // Registers whose value is no longer known (written, but not kept in the record).
    void forget(int first, int count);
    std::optional<quint16> value(int reg) const
    {
        return reg >= 0 && size_t(reg) < m_seen.size() && m_seen[size_t(reg)] ? std::optional(m_values[size_t(reg)])
                                                                             : std::nullopt;
    }
    int size() const { return int(m_values.size()); }

private:
    std::vector<quint16> m_values;
    std::vector<bool> m_seen;
};

} // namespace kestrova
