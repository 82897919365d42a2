#include "platform/socketbuffer.h"

#ifdef Q_OS_UNIX
#include <sys/socket.h>
#endif

namespace SocketBuffer {

qint64 raiseReceiveBuffer(qintptr descriptor, qint64 bytes)
{
#ifdef Q_OS_UNIX
    if (descriptor < 0)
        return -1;
    const int fd = int(descriptor);
    const int wanted = int(qBound<qint64>(0, bytes, 1 << 30));
#ifdef SO_RCVBUFFORCE
    // Only a privileged process may force; otherwise the ordinary request, capped by the system.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &wanted, sizeof wanted) != 0)
#endif
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted);
    int granted = 0;
    socklen_t length = sizeof granted;
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &length) != 0)
        return -1;
    return granted;
#else
    Q_UNUSED(descriptor)
    Q_UNUSED(bytes)
    return -1;
#endif
}

} // namespace SocketBuffer
