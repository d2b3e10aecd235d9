#include "core/receive_buffer.h"

namespace kestrova {

void ReceiveBuffer::append(const QByteArray &bytes)
{
    // Release the consumed prefix only once it is at least as long as what is left: the bytes
    // moved are then never more than the bytes consumed since the last time, so the total work
    // stays linear in the stream's length.
    if (m_offset > 0 && m_offset >= size()) {
        m_bytes.remove(0, m_offset);
        m_offset = 0;
    }
    m_bytes.append(bytes);
}

QByteArray ReceiveBuffer::take(qsizetype count)
{
    count = qMin(count, size());
    QByteArray taken = m_bytes.mid(m_offset, count);
    drop(count);
    return taken;
}

void ReceiveBuffer::drop(qsizetype count)
{
    m_offset += qMin(count, size());
    if (m_offset == m_bytes.size())
        clear();
}

void ReceiveBuffer::clear()
{
    m_bytes.resize(0); // keeps the capacity for the next bytes
    m_offset = 0;
}

} // namespace kestrova
