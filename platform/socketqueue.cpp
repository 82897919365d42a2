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

} // namespace SocketQueue
