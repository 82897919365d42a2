#pragma once

#include <QTcpServer>

class TcpClient;

// The LAN TCP listener of a project server. Every accepted connection becomes a TcpClient
// owned by the listener and is announced with newClient; the queue of pending connections is
// not used.
class TcpServer : public QTcpServer
{
    Q_OBJECT
public:
    explicit TcpServer(QObject *parent = nullptr);

    // Listens on any address; port 0 lets the system choose.
    bool listenOnPort(quint16 port);
    void closeListener();

signals:
    void newClient(TcpClient *connection);

protected:
    void incomingConnection(qintptr socketDescriptor) override;
};
