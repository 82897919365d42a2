/*
 * Exchanges framed packets with a server over one QTcpSocket. Outgoing packets are built by
 * frameOf and leave through sendBytes, which a frozen session turns into a no-op. Incoming bytes
 * are cut into frames in readyRead, with pendingLength kept between calls. The id from a login
 * answer is stored in clientId and goes into later requests, so the login must be answered before
 * requests can carry it.
 */
#include "tools/zidoclient/tcpsession.h"

#include "core/types.h"
#include "server/framereader.h"
#include "server/packettcp.h"

#include <QDataStream>
#include <QJsonDocument>

TcpSession::TcpSession(QObject *parent)
    : QObject(parent)
{
    connect(&socket, &QTcpSocket::connected, this, &TcpSession::connected);
    connect(&socket, &QTcpSocket::disconnected, this, &TcpSession::closed);
    connect(&socket, &QTcpSocket::readyRead, this, &TcpSession::readyRead);
    connect(&socket, &QAbstractSocket::errorOccurred, this, [this] {
        // Errors of a connection once made end it (closed); these end its making.
        if (socket.state() != QAbstractSocket::ConnectedState && !wasConnected)
            emit failed(socket.errorString());
    });
    connect(&socket, &QTcpSocket::connected, this, [this] { wasConnected = true; });
}

TcpSession::~TcpSession()
{
    // The socket closes after this object: its last signals must not reach it.
    socket.disconnect(this);
}

void TcpSession::connectToServer(const QHostAddress &address, quint16 port)
{
    // A length left over from a frame cut short on the last connection would misread the start of
    // the new stream. packetNumber is kept, so numbering runs on across connections.
    pendingLength = 0;
    clientId = 0;
    wasConnected = false;
    socket.connectToHost(address, port);
}

void TcpSession::close()
{
    socket.abort();
}

void TcpSession::finish(int ms)
{
    if (socket.state() != QAbstractSocket::ConnectedState)
        return;
    socket.disconnectFromHost();
    // With nothing left to write the socket can be unconnected already, a state in which
    // waitForDisconnected must not be called. Otherwise this blocks the thread for up to ms.
    if (socket.state() != QAbstractSocket::UnconnectedState)
        socket.waitForDisconnected(ms);
}

void TcpSession::freeze()
{
    // The flag silences readyRead and sendBytes. The buffer limit below is 1 because QTcpSocket
    // takes 0 as unlimited.
    frozen = true;
    // A full buffer stops the socket's reading; the peer's window closes once the system's is
    // full too.
    socket.setReadBufferSize(1);
}

bool TcpSession::isConnected() const
{
    return socket.state() == QAbstractSocket::ConnectedState;
}

quint16 TcpSession::localPort() const
{
    return socket.localPort();
}

QByteArray TcpSession::frameOf(qint8 code, qint8 subcode, quint8 clientPN, quint8 id,
                               const QByteArray &payload)
{
    return packetTcp(code, subcode, clientPN, id, payload).toFrame();
}

void TcpSession::sendFrame(qint8 code, qint8 subcode, quint8 clientPN, quint8 id,
                           const QByteArray &payload)
{
    sendBytes(frameOf(code, subcode, clientPN, id, payload));
}

void TcpSession::sendBytes(const QByteArray &bytes)
{
    if (frozen)
        return;
    socket.write(bytes);
    socket.flush();
}

void TcpSession::sendLogin(const QJsonObject &request)
{
    sendFrame(Enums::RC_Login, 0, 0, 0, QJsonDocument(request).toJson(QJsonDocument::Compact));
}

quint8 TcpSession::sendRequest(qint8 code, const QByteArray &payload, qint8 subcode)
{
    // Runs 254, 255, 1: 0 is skipped because the login and the server's acknowledgements use it.
    packetNumber = packetNumber == 255 ? 1 : quint8(packetNumber + 1);
    sendFrame(code, subcode, packetNumber, clientId, payload);
    return packetNumber;
}

void TcpSession::sendGoodbye()
{
    sendFrame(Enums::RC_ClientGoodbye, 0, 0, clientId, QByteArray());
}

void TcpSession::readyRead()
{
    if (frozen)
        return;
    QByteArray body;
    FrameReader::Status status;
    // One signal can cover several frames, so reading goes on until no whole frame is left.
    while ((status = FrameReader::readFrame(socket, pendingLength, body)) ==
           FrameReader::Status::Frame) {
        QDataStream in(body);
        packetTcp packet;
        in >> packet;
        if (!packet.hasValidMagic())
            continue;
        ClientSession::Answer answer;
        answer.code = packet.code;
        answer.subcode = packet.subcode;
        answer.clientPN = packet.clientPN;
        answer.clientId = packet.clientId;
        answer.payload = packet.payload;
        // Stored before the signal goes out, so a receiver can send a request with the new id from
        // its slot.
        if (packet.code == Enums::RC_Login)
            clientId = ClientSession::acceptedClientId(packet.payload);
        emit answerReceived(answer);
    }
    if (status == FrameReader::Status::Invalid)
        socket.abort();
}
