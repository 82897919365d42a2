#include "server/tcpserver.h"

#include "core/clock.h"
#include "server/tcpclient.h"

#include <algorithm>

TcpServer::TcpServer(QObject *parent)
    : QTcpServer(parent)
{
    sweepTimer.setInterval(sweepIntervalMs);
    connect(&sweepTimer, &QTimer::timeout, this, &TcpServer::expireConnections);
}

bool TcpServer::listenOnPort(quint16 port)
{
    const bool ok = listen(QHostAddress::Any, port);
    if (ok)
        sweepTimer.start();
    return ok;
}

void TcpServer::closeListener()
{
    sweepTimer.stop();
    close();
}

QList<TcpClient *> TcpServer::connections() const
{
    // Connections already aborted wait for their deletion; they count no more.
    QList<TcpClient *> alive;
    for (TcpClient *c : findChildren<TcpClient *>(QString(), Qt::FindDirectChildrenOnly))
        if (c->state() != QAbstractSocket::UnconnectedState)
            alive.append(c);
    return alive;
}

int TcpServer::waitingCount() const
{
    int n = 0;
    for (const TcpClient *c : connections())
        n += c->id == 1;
    return n;
}

int TcpServer::connectionCount() const
{
    return connections().size();
}

static_assert(TcpServer::waitingLimit == UploadBudget::waitingLimit,
              "the strangers' upload room is sized for the connections waiting");

namespace {

// A frame begun and not yet read whole (its length read, or some of its bytes in).
bool frameBegun(const TcpClient *c)
{
    return c->pendingLength != 0 || c->bytesAvailable() > 0;
}

// Which of two waiting connections gives way first past the cap: one without a login held by
// the login throttle (that one counts as logging in), then the older.
bool givesWayFirst(const TcpClient *a, const TcpClient *b)
{
    if (a->heldLogin.isEmpty() != b->heldLogin.isEmpty())
        return a->heldLogin.isEmpty();
    return a->connectedAt < b->connectedAt;
}

} // namespace

void TcpServer::dropWaiting(TcpClient *connection)
{
    connection->upload.release();
    connection->abort();
    connection->deleteLater();
}

int TcpServer::expireConnections()
{
    const QDateTime now = Clock::now();
    int expired = 0;
    for (TcpClient *c : connections()) {
        if (c->id != 1)
            continue;
        if (c->connectedAt.msecsTo(now) > loginLimitMs) {
            emit connectionExpired(c);
        } else if (frameBegun(c) && c->lastByteAt.msecsTo(now) > stallLimitMs) {
            ++stalled;
        } else {
            continue;
        }
        dropWaiting(c);
        ++expired;
    }
    // A session ended on its connection leaves it waiting for the next login: past the cap, the
    // oldest waiting go here too.
    QList<TcpClient *> waiting;
    for (TcpClient *c : connections())
        if (c->id == 1)
            waiting.append(c);
    if (waiting.size() > waitingLimit) {
        std::sort(waiting.begin(), waiting.end(), givesWayFirst);
        for (int i = 0; i < waiting.size() - waitingLimit; ++i) {
            ++pushedOut;
            dropWaiting(waiting.at(i));
            ++expired;
        }
    }
    checkInvariants();
    return expired;
}

void TcpServer::checkInvariants() const
{
#ifndef QT_NO_DEBUG
    const QDateTime now = Clock::now();
    int waiting = 0;
    for (const TcpClient *c : connections()) {
        if (c->id != 1)
            continue;
        ++waiting;
        Q_ASSERT(c->connectedAt.msecsTo(now) <= loginLimitMs);
        Q_ASSERT(!frameBegun(c) || c->lastByteAt.msecsTo(now) <= stallLimitMs);
    }
    Q_ASSERT(waiting <= waitingLimit);
#endif
}

void TcpServer::incomingConnection(qintptr socketDescriptor)
{
    // Past the cap, the oldest waiting connection makes room (one whose login the login throttle
    // holds last): one that holds its connection open keeps no newer login out, and a client's
    // login takes a round trip.
    TcpClient *oldest = nullptr;
    int waiting = 0;
    for (TcpClient *c : connections()) {
        if (c->id != 1)
            continue;
        ++waiting;
        if (!oldest || givesWayFirst(c, oldest))
            oldest = c;
    }
    if (oldest && waiting >= waitingLimit) {
        ++pushedOut;
        dropWaiting(oldest);
    }
    auto *connection = new TcpClient(this);
    if (!connection->setSocketDescriptor(socketDescriptor, QAbstractSocket::ConnectedState,
                                         QIODevice::ReadWrite)) {
        delete connection;
        return;
    }
    connection->connectedAt = Clock::now();
    connection->lastRequest = connection->connectedAt;
    connection->lastByteAt = connection->connectedAt;
    emit newClient(connection);
}
