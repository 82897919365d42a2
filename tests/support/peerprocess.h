#pragma once

// What the tests' real peers (SMTP and WebDAV servers started as child processes) share: a
// loopback port to hand them, and their end when the test is done.

#include <QProcess>
#include <QString>

// A port of 127.0.0.1 where nothing listens at the moment of the call; 0 and `error` set when
// the system gives none.
quint16 freeLoopbackPort(QString *error = nullptr);

// A port of 127.0.0.1 that refuses every connection for as long as the object lives: a socket
// bound to it that never listens, so that no other program (a test running beside) can take it
// meanwhile. 0 when the system gives none.
class RefusingPort
{
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort &) = delete;
    RefusingPort &operator=(const RefusingPort &) = delete;
    quint16 port() const { return number; }
    // The port goes back to the system (a server of the test's may take it then).
    void release();

private:
    int fd = -1;
    quint16 number = 0;
};

// How a peer is asked to end before it is killed: a peer that reads its standard input ends
// when that closes; others are sent SIGTERM.
enum class PeerEnd { CloseInput, Terminate };

// Ends a running peer: asks it as `how` says, waits up to `graceMs`, then kills it.
void endPeerProcess(QProcess &process, PeerEnd how, int graceMs = 3000);
