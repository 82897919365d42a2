#pragma once

// Whether a TCP socket sends with the low-delay option (TCP_NODELAY), read back from the system
// itself: a socket without it holds a small write until the peer has acknowledged the one
// before it, which the peer's delayed acknowledgement makes some 40 ms.

#include <QtGlobal>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

inline bool sendsWithoutDelay(qintptr descriptor)
{
    int on = 0;
    socklen_t length = sizeof on;
    return descriptor >= 0 &&
           ::getsockopt(int(descriptor), IPPROTO_TCP, TCP_NODELAY, &on, &length) == 0 && on != 0;
}
