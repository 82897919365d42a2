#pragma once

class QThread;

// OpenSSL keeps state for each thread that uses it (its error queue among others) and frees it
// from a destructor of the thread's own storage. A QThread runs those destructors after wait()
// has already returned, so a process that exits right after waiting for such a thread may end
// with that state neither freed nor reachable, or free it while the library is being torn down.
//
// releaseCryptoStateWhenFinished(thread), called before the thread starts, frees the thread's
// OpenSSL state inside the thread as it finishes, before wait() returns. Anything the thread
// still does with OpenSSL afterwards makes a new state, freed the usual way.
void releaseCryptoStateWhenFinished(QThread *thread);
