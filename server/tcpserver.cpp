#include "server/tcpserver.h"

#include "core/clock.h"
#include "server/tcpclient.h"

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

int TcpServer::expireConnections()
{
    const QDateTime now = Clock::now();
    int expired = 0;
    for (TcpClient *c : connections()) {
        if (c->id != 1 || c->connectedAt.msecsTo(now) <= loginLimitMs)
            continue;
        emit connectionExpired(c);
        c->abort();
        c->deleteLater();
        ++expired;
    }
    checkInvariants();
    return expired;
}

void TcpServer::checkInvariants() const
{
#ifndef QT_NO_DEBUG
    const QDateTime now = Clock::now();
    for (const TcpClient *c : connections())
        Q_ASSERT(c->id != 1 || c->connectedAt.msecsTo(now) <= loginLimitMs);
#endif
}

void TcpServer::incomingConnection(qintptr socketDescriptor)
{
    auto *connection = new TcpClient(this);
    if (!connection->setSocketDescriptor(socketDescriptor, QAbstractSocket::ConnectedState,
                                         QIODevice::ReadWrite)) {
        delete connection;
        return;
    }
    connection->connectedAt = Clock::now();
    connection->lastRequest = connection->connectedAt;
    emit newClient(connection);
}
