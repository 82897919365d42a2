#pragma once

#include <QtGlobal>

// Socket buffers. The receive buffer of a datagram socket. The system caps what an unprivileged
// process may ask for (on Linux net.core.rmem_max); a privileged one may go past the cap
// (SO_RCVBUFFORCE).
namespace SocketBuffer {

// Asks for `bytes` of receive buffer on the socket descriptor, past the system's cap when the
// process may, and returns what the system granted as it reports it (Linux reports twice the
// usable size); -1 when the descriptor does not take the option.
qint64 raiseReceiveBuffer(qintptr descriptor, qint64 bytes);

// What a TCP socket's peer has taken of what was sent: the bytes it acknowledged since the
// connection began, and the bytes the system still holds for it (unsent or unacknowledged).
struct SendProgress
{
    quint64 acknowledged = 0;
    qint64 held = 0;
};
// False where the system does not tell (not Linux, not a TCP socket).
bool sendProgress(qintptr descriptor, SendProgress &progress);

} // namespace SocketBuffer
