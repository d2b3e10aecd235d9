#pragma once

#include <QtGlobal>

namespace kestrova {

// Tells, once Qt has reported that the peer ended a TCP connection, whether the peer reset it
// rather than closing it in order: Qt reads a reset as an orderly end of the stream and closes its
// descriptor before saying so. The watch keeps a second descriptor of the same connection, so its
// kernel state can still be read then. On platforms where that state cannot be read, every end
// counts as orderly.
class TcpResetWatch
{
public:
    TcpResetWatch() = default;
    ~TcpResetWatch();
    TcpResetWatch(const TcpResetWatch &) = delete;
    TcpResetWatch &operator=(const TcpResetWatch &) = delete;

    // Starts watching the connection behind `descriptor`, letting go of any other.
    void watch(qintptr descriptor);
    bool peerReset() const;
    // Lets the connection go: the kernel closes it once Qt has closed its own descriptor too.
    void release();

private:
    int m_descriptor = -1;
};

} // namespace kestrova
