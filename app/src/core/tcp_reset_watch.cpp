#include "core/tcp_reset_watch.h"

#ifdef Q_OS_LINUX
#include <fcntl.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace kestrova {

void TcpResetWatch::watch(qintptr descriptor)
{
    release();
#ifdef Q_OS_LINUX
    // Close-on-exec: a program the agent starts (the browser of a download) must not hold the
    // connection open past its end, which would keep a revoke's reset from the device.
    if (descriptor >= 0)
        m_descriptor = ::fcntl(int(descriptor), F_DUPFD_CLOEXEC, 0);
#else
    Q_UNUSED(descriptor);
#endif
}

TcpResetWatch::~TcpResetWatch()
{
    release();
}

// After the peer's FIN the connection waits in CLOSE_WAIT for our side to close; a reset moves it
// straight to CLOSE.
bool TcpResetWatch::peerReset() const
{
#ifdef Q_OS_LINUX
    if (m_descriptor < 0)
        return false;
    tcp_info info{};
    socklen_t size = sizeof(info);
    if (::getsockopt(m_descriptor, IPPROTO_TCP, TCP_INFO, &info, &size) != 0)
        return false;
    return info.tcpi_state == TCP_CLOSE;
#else
    return false;
#endif
}

qint64 TcpResetWatch::unsentBytes() const
{
#ifdef Q_OS_LINUX
    int unsent = 0;
    if (m_descriptor >= 0 && ::ioctl(m_descriptor, SIOCOUTQNSD, &unsent) == 0)
        return unsent;
#endif
    return 0;
}

void TcpResetWatch::discardUnsentOnClose()
{
#ifdef Q_OS_LINUX
    const linger abortive{1, 0};
    if (m_descriptor >= 0)
        ::setsockopt(m_descriptor, SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive));
#endif
}

void TcpResetWatch::release()
{
#ifdef Q_OS_LINUX
    if (m_descriptor >= 0)
        ::close(m_descriptor);
#endif
    m_descriptor = -1;
}

} // namespace kestrova
