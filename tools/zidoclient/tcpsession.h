#pragma once

#include "tools/zidoclient/clientsession.h"

#include <QByteArray>
#include <QHostAddress>
#include <QJsonObject>
#include <QObject>
#include <QTcpSocket>

// The client end of the LAN TCP transport: one connection to a project server's TCP listener,
// over which every packet is one length-prefixed frame (packetTcp).
//
// States: unconnected -> connectToServer -> connecting -> connected (signal connected) ->
// the server or close() ends the connection -> unconnected (signal closed). A connection that
// cannot be made (refused: nothing listens on the port) goes from connecting back to
// unconnected with the signal failed. A logged-in client
// knows its id (clientId, from the accept answer's "CID"); requests carry it, the login and the
// frames of a connection that has not logged in carry 0. Requests are numbered 1..255 (wrapping
// to 1). Every complete frame from the server is one answerReceived; the server acknowledges
// each request with code 110 and packet number 0 before its answer.
class TcpSession : public QObject
{
    Q_OBJECT
public:
    explicit TcpSession(QObject *parent = nullptr);
    ~TcpSession() override;

    void connectToServer(const QHostAddress &address, quint16 port);
    void close();
    // Stops reading and writing, as a client whose machine froze: what arrives stays in the
    // system's buffers, nothing more is sent, and the connection stays open until close().
    void freeze();
    bool isFrozen() const { return frozen; }
    // Sends what is queued and closes the connection politely, waiting at most ms.
    void finish(int ms);
    bool isConnected() const;
    quint16 localPort() const;

    // The login request (code 2, client id 0).
    void sendLogin(const QJsonObject &request);
    // A request with the next packet number and the client's id; returns the number.
    quint8 sendRequest(qint8 code, const QByteArray &payload, qint8 subcode = 0);
    // The goodbye (code 105).
    void sendGoodbye();
    // A ready frame, or any bytes, as they stand.
    void sendFrame(qint8 code, qint8 subcode, quint8 clientPN, quint8 id,
                   const QByteArray &payload);
    void sendBytes(const QByteArray &bytes);
    static QByteArray frameOf(qint8 code, qint8 subcode, quint8 clientPN, quint8 id,
                              const QByteArray &payload);

    quint8 clientId = 0;
    quint8 packetNumber = 0;

signals:
    void connected();
    void closed();
    void failed(QString message);
    void answerReceived(ClientSession::Answer answer);

private slots:
    void readyRead();

private:
    QTcpSocket socket;
    qint32 pendingLength = 0;
    bool wasConnected = false;
    bool frozen = false;
};
