#pragma once

#include <QtGlobal>

namespace kestrova {

// Tells, once Qt has reported that the peer ended a TCP connection, whether the peer reset it
// rather than closing it in order: Qt reads a reset as an orderly end of the stream and closes its
// descriptor before saying so. The watch keeps a second descriptor of the same connection, so its
// kernel state can still be read then. On platforms where that state cannot be read, every end
// counts as orderly. The same descriptor tells what the kernel still holds for the peer, and can
// have that dropped rather than delivered when the connection goes.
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
    // Bytes handed to the kernel that it has not sent to the peer yet.
    qint64 unsentBytes() const;
    // Makes the connection end with a reset once it is closed: what the kernel has not yet sent
    // is dropped, never delivered.
    void discardUnsentOnClose();
    // Lets the connection go: the kernel closes it once Qt has closed its own descriptor too.
    void release();

private:
    int m_descriptor = -1;
};

} // namespace kestrova
