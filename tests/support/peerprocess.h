#pragma once

// What the tests' real peers (SMTP and WebDAV servers started as child processes) share: a
// loopback port to hand them, and their end when the test is done.

#include <QProcess>
#include <QString>

// A port of 127.0.0.1 where nothing listens at the moment of the call; 0 and `error` set when
// the system gives none.
quint16 freeLoopbackPort(QString *error = nullptr);

// How a peer is asked to end before it is killed: a peer that reads its standard input ends
// when that closes; others are sent SIGTERM.
enum class PeerEnd { CloseInput, Terminate };

// Ends a running peer: asks it as `how` says, waits up to `graceMs`, then kills it.
void endPeerProcess(QProcess &process, PeerEnd how, int graceMs = 3000);
