#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QHostAddress>
#include <QString>

#include "server/streamsocket.h"

// A LAN TCP connection that is also the session record of its client. The listener makes one
// per accepted connection (and owns it); the project server keeps those that have logged in in
// its TCP client table, by client id. Id 1 marks a connection that has not logged in: ids
// handed out at login run from 2 to 255.
class TcpClient : public StreamSocket
{
public:
    explicit TcpClient(QObject *parent = nullptr);

    // login, else "(osUser)", else empty.
    QString displayName() const;
    // login, else "computer\osUser", else computer.
    QString accountName() const;
    // "address|port" of the peer.
    QString addressText() const;
    // The peer's address without "::ffff:": the address the login throttle counts.
    QString hostText() const
    {
        return remoteAddress().toString().remove(QStringLiteral("::ffff:"));
    }
    // "[W] computer" and the like (Util::osTag).
    QString deviceText() const;

    QString login;
    QString password;
    QDateTime connectedAt;
    QDateTime lastRequest;
    QString version;
    int os = 1;
    QString computer;
    QString osUser;
    // Body length of the frame being awaited; 0 means the next four bytes are a length.
    qint32 pendingLength = 0;
    // Frames left in the buffer when a read ran out of its budget: a further read is posted.
    bool readPosted = false;
    // The peer's end of stream was read and every frame before it served: the answers go out,
    // then the connection ends.
    bool finishing = false;
    quint8 id = 1;
    // A login held back by the login throttle, checked when its time comes; empty when none.
    QByteArray heldLogin;
};
