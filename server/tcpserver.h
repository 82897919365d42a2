#pragma once

#include "server/uploadbudget.h"

#include <QTcpServer>
#include <QTimer>

class TcpClient;

// The LAN TCP listener of a project server. Every accepted connection becomes a TcpClient
// owned by the listener and is announced with newClient; the queue of pending connections is
// not used.
//
// States of one connection (a child TcpClient):
//   accepted   -> incomingConnection: id 1, connectedAt = now                    waiting
//                 (waitingLimit connections waiting already: the oldest of them, one
//                 whose login the login throttle holds last, is aborted first, so that
//                 holding connections open keeps no login out)
//   waiting    -> its login is accepted (the project server gives it an id >= 2)  logged in
//              -> not logged in loginLimitMs after connectedAt, at a sweep:
//                 aborted and deleted later (expired)                          (gone)
//              -> a frame begun (bytes of it in, or its length) and no new byte for
//                 stallLimitMs, at a sweep: aborted (stalled), what its frame held
//                 of the strangers' upload room given back at once             (gone)
//              -> more than waitingLimit waiting at a sweep (a session ended on its
//                 connection waits again): the oldest aborted                  (gone)
//              -> the project server aborts it                                 (gone)
//   logged in  -> the project server ends its session (aborted, deleted later)  (gone)
//   either     -> the peer's end of stream (a close, a reset or a half-close): the frames
//                 read before it are served, the answers sent as far as the peer takes them,
//                 then the session ends                                         (gone)
// A connection past its peer's end of stream is no longer connected (QTcpSocket state) and is
// left out of connections(); its sending side (StreamSocket) is open until its last answer.
// The sweep (expireConnections, every sweepIntervalMs while listening) reads Clock::now(), so
// tests move time instead of waiting. Invariants (checkInvariants): every connection that has
// not logged in was accepted within loginLimitMs of the last sweep's time, and none with a frame
// begun had its last byte more than stallLimitMs before it, and at most waitingLimit wait for
// their login, once a sweep ran.
// So a connection that has not logged in holds room of the strangers' upload bound
// (UploadBudget) only while its bytes come, stallLimitMs after its last one at the most (and the
// sweep's interval), and the login limit in all.
class TcpServer : public QTcpServer
{
    Q_OBJECT
public:
    explicit TcpServer(QObject *parent = nullptr);

    // Listens on any address; port 0 lets the system choose.
    bool listenOnPort(quint16 port);
    void closeListener();

    // Connections that have not logged in yet (id 1), and all connections alive.
    int waitingCount() const;
    int connectionCount() const;
    // The connections alive: those aborted and awaiting their deletion are left out.
    QList<TcpClient *> connections() const;

    // A connection that has not logged in this long after it was accepted is closed (the
    // project's login time limit, Settings::loginLimit).
    qint64 loginLimitMs = 60000;
    static constexpr int sweepIntervalMs = 1000;
    // A login frame stopped this long before its end: a real client sends its login at once,
    // whole, a few hundred bytes in one segment; 5 s outlasts a retransmission or two.
    static constexpr qint64 stallLimitMs = 5000;
    // The most connections waiting for their login (UploadBudget::waitingLimit).
    static constexpr int waitingLimit = 255;

    // Waiting connections closed since the start: a login frame stopped, or pushed out by a
    // newer connection past waitingLimit.
    quint64 stalledCount() const { return stalled; }
    quint64 pushedOutCount() const { return pushedOut; }

public slots:
    // Closes the connections that outstayed the login limit or whose login frame stopped;
    // returns how many.
    int expireConnections();

signals:
    void newClient(TcpClient *connection);
    // A connection closed by the sweep, just before it is aborted.
    void connectionExpired(TcpClient *connection);

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    void checkInvariants() const;
    // Aborts a waiting connection (deleted later), its upload charge given back at once.
    void dropWaiting(TcpClient *connection);

    quint64 stalled = 0;
    quint64 pushedOut = 0;

    QTimer sweepTimer;
};
