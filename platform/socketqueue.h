#pragma once

#include <QtGlobal>

// What the system holds of a stream socket's sent bytes: those not sent yet and those sent but
// not acknowledged by the peer. It shrinks exactly as the peer takes bytes, however slowly, while
// the room a sender sees comes back only in large steps.
namespace SocketQueue {

// The bytes of the socket descriptor's send queue in the system; -1 when the system does not
// tell (the caller then knows only what it handed over).
qint64 unsentBytes(qintptr descriptor);

} // namespace SocketQueue
