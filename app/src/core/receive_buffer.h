#pragma once

#include <QByteArray>
#include <QByteArrayView>

namespace kestrova {

// Bytes received from a stream, consumed from the front. Taking bytes only moves a read offset;
// the consumed prefix is released once it outweighs what is still unread, so cutting every frame
// out of a stream costs time in proportion to the stream's length, not to its square.
class ReceiveBuffer
{
public:
    ReceiveBuffer() = default;
    explicit ReceiveBuffer(QByteArray bytes) : m_bytes(std::move(bytes)) {}

    void append(const QByteArray &bytes);
    qsizetype size() const { return m_bytes.size() - m_offset; }
    bool isEmpty() const { return size() == 0; }
    quint8 at(qsizetype index) const { return quint8(m_bytes.at(m_offset + index)); }
    // The unread bytes, without copying them.
    QByteArrayView view() const { return QByteArrayView(m_bytes).sliced(m_offset); }
    QByteArray toByteArray() const { return m_bytes.sliced(m_offset); }

    // Removes the first `count` unread bytes and returns them.
    QByteArray take(qsizetype count);
    void drop(qsizetype count);
    void clear();

private:
    QByteArray m_bytes;
    qsizetype m_offset = 0;
};

} // namespace kestrova
