#pragma once

#include "server/handledrequest.h"
#include "server/packetudp.h"
#include "server/reassembly.h"
#include "server/sessionlife.h"
#include "server/uploadbudget.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>

class DBManager;

// The session record of a datagram client: a LAN client of the DTLS listener, or an internet
// client reached through the relay. The project server owns it (Qt parent) and keeps it in its
// LAN datagram table or its internet table, by client id.
class VirtClient : public QObject
{
public:
    // The address is kept without any "::ffff:" (IPv4-mapped form).
    VirtClient(quint8 id, const QString &address, quint16 port, DBManager *parent = nullptr);

    // login, else "(osUser)", else empty.
    QString displayName() const;
    // login, else "computer\osUser", else computer.
    QString accountName() const;
    // "address:port".
    QString addressText() const;
    // "[W] computer" and the like (Util::osTag).
    QString deviceText() const;

    quint8 id;
    QString address;
    quint16 port;
    QDateTime lastPacket;
    QDateTime lastRequest;
    // When it counts as active, and its end.
    SessionLife life;
    QString login;
    QString password;
    QDateTime connectedAt;
    QString version;
    int os = 1;
    QString computer;
    QString osUser;
    quint8 requestCount = 0;
    // Milliseconds the sender pauses after each datagram to this client.
    quint8 sendInterval = 16;
    quint8 pingTime = 100;
    quint8 lastPacketNumber = 0;
    // The last answer sent, kept whole for the client's resend requests and its repeat of the
    // request, until the client's next request or the resend window after its last activity
    // (Clock::elapsed, ms: when it was made, last asked for, or last found still leaving); the
    // answer of a request that changed data stays until the next request (`handled`).
    packetUdp lastAnswer;
    qint64 lastAnswerActive = 0;
    // The part numbers of `wanted` (a resend request's list) that the kept answer has, each once,
    // in increasing order, at the part size in force: what a resend sends again. Empty when no
    // answer is kept or the list names none of its parts.
    QList<quint16> keptParts(const QList<quint16> &wanted) const;
    // The message (serial) of the last answer it asked for that was queued for it: its session
    // is served while a datagram of it waits (pushes queued behind it do not count).
    quint64 answerMessage = 0;
    // Packet order, the multi-part message in progress and the last handled request.
    Reassembly reassembly;
    // What the message in progress holds of the project's upload budget (DBManager::takePart).
    UploadBudget::Charge upload;
    // What the last handled request got, for its repeat.
    HandledRequest handled;
};
