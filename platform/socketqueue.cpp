/*
 * Asks the kernel by ioctl how many bytes a socket's send queue still holds. notSentBytes falls
 * back to unsentBytes when the finer count is not to be had, so its caller then gets the larger
 * figure.
 */
#include "platform/socketqueue.h"

#if defined(Q_OS_LINUX)
#include <linux/sockios.h>
#include <sys/ioctl.h>
#elif defined(Q_OS_UNIX)
#include <sys/ioctl.h>
#include <termios.h>
#endif

namespace SocketQueue {

qint64 unsentBytes(qintptr descriptor)
{
    if (descriptor < 0)
        return -1;
#if defined(Q_OS_LINUX)
    int bytes = 0;
    if (::ioctl(int(descriptor), SIOCOUTQ, &bytes) != 0)
        return -1;
    return bytes;
#elif defined(Q_OS_UNIX) && defined(TIOCOUTQ)
    int bytes = 0;
    if (::ioctl(int(descriptor), TIOCOUTQ, &bytes) != 0)
        return -1;
    return bytes;
#else
    return -1;
#endif
}

qint64 notSentBytes(qintptr descriptor)
{
#if defined(Q_OS_LINUX) && defined(SIOCOUTQNSD)
    if (descriptor < 0)
        return -1;
    int bytes = 0;
    // A refused request still yields the whole-queue count, or -1 if that fails too.
    if (::ioctl(int(descriptor), SIOCOUTQNSD, &bytes) != 0)
        return unsentBytes(descriptor);
    return bytes;
#else
    return unsentBytes(descriptor);
#endif
}

} // namespace SocketQueue
