#include "server/tcpserver.h"

#include "core/clock.h"
#include "server/tcpclient.h"

TcpServer::TcpServer(QObject *parent)
    : QTcpServer(parent)
{}

bool TcpServer::listenOnPort(quint16 port)
{
    return listen(QHostAddress::Any, port);
}

void TcpServer::closeListener()
{
    close();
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
