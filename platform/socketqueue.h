#pragma once

#include <QtGlobal>

// What the system holds of a stream socket's sent bytes: those not sent yet and those sent but
// not acknowledged by the peer. It shrinks exactly as the peer takes bytes, however slowly, while
// the room a sender sees comes back only in large steps.
namespace SocketQueue {

// The bytes of the socket descriptor's send queue in the system; -1 when the system does not
// tell (the caller then knows only what it handed over).
qint64 unsentBytes(qintptr descriptor);

// Of those, the bytes not sent yet: the ones sent and awaiting the peer's acknowledgement, which
// a link's round trip keeps in flight, are left out. Where the system does not tell them apart,
// the whole queue (unsentBytes); -1 when it tells nothing.
qint64 notSentBytes(qintptr descriptor);

} // namespace SocketQueue
