#pragma once

#include <QtGlobal>

// The receive buffer of a datagram socket. The system caps what an unprivileged process may ask
// for (on Linux net.core.rmem_max); a privileged one may go past the cap (SO_RCVBUFFORCE).
namespace SocketBuffer {

// Asks for `bytes` of receive buffer on the socket descriptor, past the system's cap when the
// process may, and returns what the system granted as it reports it (Linux reports twice the
// usable size); -1 when the descriptor does not take the option.
qint64 raiseReceiveBuffer(qintptr descriptor, qint64 bytes);

} // namespace SocketBuffer
