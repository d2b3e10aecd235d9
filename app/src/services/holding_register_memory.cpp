/*
 * Copies register values into a flat table and marks them seen or unseen, clipping ranges at the
 * table's end.
 */
#include "services/holding_register_memory.h"

#include <algorithm>

namespace kestrova {

void HoldingRegisterMemory::rememberWords(int first, QByteArrayView words, int count)
{
    // With 100 registers, five words from 98 fill only 98 and 99.
    const int end = std::min(first + count, size());
    for (int reg = first; reg < end; ++reg) {
        const qsizetype at = 2 * qsizetype(reg - first);
        // The quint8 casts prevent sign extension: bytes 0x12, 0xF4 give 0x12F4.
        m_values[size_t(reg)] = quint16(quint8(words[at]) << 8 | quint8(words[at + 1]));
        m_seen[size_t(reg)] = true;
    }
}

void HoldingRegisterMemory::remember(int first, const QList<quint16> &values)
{
    const int end = std::min(first + int(values.size()), size());
    for (int reg = first; reg < end; ++reg) {
        m_values[size_t(reg)] = values.at(reg - first);
        m_seen[size_t(reg)] = true;
    }
}

void HoldingRegisterMemory::forget(int first, int count)
{
    const int end = std::min(first + count, size());
    for (int reg = first; reg < end; ++reg)
        m_seen[size_t(reg)] = false;
}

} // namespace kestrova
