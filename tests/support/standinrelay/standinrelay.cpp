#include "tests/support/standinrelay/standinrelay.h"

#include "server/dtlspsk.h"
#include "server/framereader.h"
#include "server/packetcodec.h"
#include "server/packettcp.h"
#include "server/packetudp.h"

#include <QDataStream>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslPreSharedKeyAuthenticator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>

namespace {

// A payload as a log line shows it: the cloud login ("YA") is never printed.
QByteArray shownPayload(const QByteArray &payload)
{
    QJsonObject object = QJsonDocument::fromJson(payload).object();
    if (!object.contains(QStringLiteral("YA")))
        return payload;
    object.insert(QStringLiteral("YA"), QStringLiteral("***"));
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

StandInRelay::StandInRelay(QObject *parent)
    : QObject(parent)
    , preSharedKey(DtlsPsk::key())
{
    qRegisterMetaType<StandInRelay::Received>("StandInRelay::Received");
}

StandInRelay::~StandInRelay()
{
    close();
}

QList<QHostAddress> StandInRelay::defaultAddresses()
{
    return {QHostAddress(QStringLiteral("127.0.0.1")), QHostAddress(QStringLiteral("127.0.0.2")),
            QHostAddress(QStringLiteral("127.0.0.3"))};
}

bool StandInRelay::isLoopback(const QHostAddress &address) const
{
    bool v4 = false;
    const quint32 a = address.toIPv4Address(&v4);
    return v4 && (a >> 24) == 127;
}

bool StandInRelay::listenDtls(const QList<QHostAddress> &addresses, quint16 port)
{
    for (const QHostAddress &address : addresses) {
        if (!isLoopback(address))
            return false;
        auto endpoint = std::make_unique<DtlsEndpoint>();
        endpoint->address = address;
        endpoint->socket = new QUdpSocket(this);
        endpoint->verifier = std::make_unique<QDtlsClientVerifier>();
        if (!endpoint->socket->bind(address, port)) {
            emit logLine(QStringLiteral("DTLS bind %1:%2 failed: %3")
                             .arg(address.toString())
                             .arg(port)
                             .arg(endpoint->socket->errorString()));
            delete endpoint->socket;
            return false;
        }
        port = endpoint->socket->localPort();
        DtlsEndpoint *raw = endpoint.get();
        connect(endpoint->socket, &QUdpSocket::readyRead, this,
                [this, raw] { dtlsReadyRead(raw); });
        dtlsEndpoints.push_back(std::move(endpoint));
    }
    m_dtlsPort = port;
    return true;
}

bool StandInRelay::listenTcp(const QList<QHostAddress> &addresses, quint16 port)
{
    for (const QHostAddress &address : addresses) {
        if (!isLoopback(address))
            return false;
        auto *server = new QTcpServer(this);
        if (!server->listen(address, port)) {
            emit logLine(QStringLiteral("TCP listen %1:%2 failed: %3")
                             .arg(address.toString())
                             .arg(port)
                             .arg(server->errorString()));
            delete server;
            return false;
        }
        port = server->serverPort();
        connect(server, &QTcpServer::newConnection, this,
                [this, server] { tcpNewConnection(server, false); });
        tcpServers.append(server);
    }
    m_tcpPort = port;
    return true;
}

void StandInRelay::close()
{
    for (auto &endpoint : dtlsEndpoints) {
        for (auto &session : endpoint->sessions)
            if (session->dtls->isConnectionEncrypted())
                session->dtls->shutdown(endpoint->socket);
        endpoint->sessions.clear();
        delete endpoint->socket;
    }
    dtlsEndpoints.clear();
    dropTcpConnections();
    qDeleteAll(tcpServers);
    tcpServers.clear();
}

int StandInRelay::count(qint8 code) const
{
    int n = 0;
    for (const Received &r : received)
        n += r.code == code ? 1 : 0;
    return n;
}

int StandInRelay::encryptedSessions() const
{
    int n = 0;
    for (const auto &endpoint : dtlsEndpoints)
        for (const auto &session : endpoint->sessions)
            n += session->dtls->isConnectionEncrypted() ? 1 : 0;
    return n;
}

void StandInRelay::pskRequired(QSslPreSharedKeyAuthenticator *auth)
{
    identities.append(auth->identity());
    auth->setPreSharedKey(preSharedKey);
}

void StandInRelay::dtlsReadyRead(DtlsEndpoint *endpoint)
{
    QUdpSocket *socket = endpoint->socket;
    while (socket->hasPendingDatagrams()) {
        const qint64 size = socket->pendingDatagramSize();
        QByteArray datagram(int(qMax<qint64>(size, 1)), Qt::Uninitialized);
        QHostAddress peer;
        quint16 peerPort = 0;
        const qint64 read =
            socket->readDatagram(datagram.data(), datagram.size(), &peer, &peerPort);
        if (read <= 0)
            continue;
        datagram.resize(int(read));
        Session *session = nullptr;
        for (auto &s : endpoint->sessions)
            if (s->peer == peer && s->peerPort == peerPort)
                session = s.get();
        if (!session) {
            if (!endpoint->verifier->verifyClient(socket, datagram, peer, peerPort))
                continue;
            auto fresh = std::make_unique<Session>();
            fresh->dtls = std::make_unique<QDtls>(QSslSocket::SslServerMode);
            QSslConfiguration config = DtlsPsk::configuration();
            config.setPreSharedKeyIdentityHint(DtlsPsk::identityHint());
            fresh->dtls->setDtlsConfiguration(config);
            fresh->dtls->setPeer(peer, peerPort);
            fresh->peer = peer;
            fresh->peerPort = peerPort;
            connect(fresh->dtls.get(), &QDtls::pskRequired, this, &StandInRelay::pskRequired);
            session = fresh.get();
            endpoint->sessions.push_back(std::move(fresh));
        }
        QDtls *dtls = session->dtls.get();
        if (!dtls->isConnectionEncrypted()) {
            if (!dtls->doHandshake(socket, datagram))
                emit logLine(QStringLiteral("handshake error: ") + dtls->dtlsErrorString());
            continue;
        }
        const QByteArray plain = dtls->decryptDatagram(socket, datagram);
        if (dtls->dtlsError() == QDtlsError::RemoteClosedConnectionError) {
            for (auto it = endpoint->sessions.begin(); it != endpoint->sessions.end(); ++it)
                if (it->get() == session) {
                    endpoint->sessions.erase(it);
                    break;
                }
            continue;
        }
        if (!plain.isEmpty())
            handleDatagram(endpoint, session, plain);
    }
}

void StandInRelay::handleDatagram(DtlsEndpoint *endpoint, Session *session, const QByteArray &plain)
{
    datagrams.append(plain);
    if (plain.size() < packetUdp::headerSize) {
        emit logLine(QStringLiteral("short datagram"));
        return;
    }
    QDataStream in(plain);
    packetUdp packet;
    in >> packet;
    quint16 count = 0, number = 0, length = 0;
    qint8 interval = 0, ping = 0;
    quint32 declared = 0;
    in >> count >> interval >> ping >> number >> length >> declared;
    if (!packet.hasValidMagic() || count != 1 || number != 0 ||
        plain.size() != packetUdp::headerSize + int(length)) {
        emit logLine(QStringLiteral("datagram dropped (not a single whole part)"));
        return;
    }
    const QByteArray payload = PacketCodec::uncompress(plain.mid(packetUdp::headerSize));
    handleMessage(false, endpoint->address.toString(), endpoint->socket->localPort(),
                  endpoint->data, packet.code, packet.subcode, packet.clientId, payload,
                  [this, endpoint, session](qint8 code, const QByteArray &answer) {
                      sendTo(endpoint, session, code, answer);
                  });
}

void StandInRelay::sendTo(DtlsEndpoint *endpoint, Session *session, qint8 code,
                          const QByteArray &payload)
{
    const QList<QByteArray> datagrams = packetUdp(code, 0, payload).toDatagrams(1, 50);
    for (const QByteArray &d : datagrams)
        session->dtls->writeDatagramEncrypted(endpoint->socket, d);
}

QByteArray StandInRelay::dockAnswerFor(bool overTcp, const QHostAddress &address)
{
    if (!dataChannel)
        return dockAnswer;
    quint16 port = 0;
    if (deadDataChannel) {
        // A port that was free a moment ago: nobody answers there.
        QUdpSocket probe;
        QTcpServer probeTcp;
        if (overTcp && probeTcp.listen(address, 0))
            port = probeTcp.serverPort();
        else if (!overTcp && probe.bind(address, 0))
            port = probe.localPort();
    } else if (overTcp) {
        auto *server = new QTcpServer(this);
        if (server->listen(address, 0)) {
            port = server->serverPort();
            connect(server, &QTcpServer::newConnection, this,
                    [this, server] { tcpNewConnection(server, true); });
            tcpServers.append(server);
        } else {
            delete server;
        }
    } else {
        auto endpoint = std::make_unique<DtlsEndpoint>();
        endpoint->address = address;
        endpoint->data = true;
        endpoint->socket = new QUdpSocket(this);
        endpoint->verifier = std::make_unique<QDtlsClientVerifier>();
        if (endpoint->socket->bind(address, 0)) {
            port = endpoint->socket->localPort();
            DtlsEndpoint *raw = endpoint.get();
            connect(endpoint->socket, &QUdpSocket::readyRead, this,
                    [this, raw] { dtlsReadyRead(raw); });
            dtlsEndpoints.push_back(std::move(endpoint));
        } else {
            delete endpoint->socket;
        }
    }
    QJsonObject answer = QJsonDocument::fromJson(dockAnswer).object();
    answer.insert(overTcp ? QStringLiteral("TP") : QStringLiteral("UP"), QString::number(port));
    return QJsonDocument(answer).toJson(QJsonDocument::Compact);
}

void StandInRelay::handleMessage(bool overTcp, const QString &localAddress, quint16 localPort,
                                 bool data, qint8 code, qint8 subcode, quint8 clientId,
                                 const QByteArray &payload,
                                 const std::function<void(qint8, const QByteArray &)> &reply)
{
    Received r;
    r.overTcp = overTcp;
    r.localAddress = localAddress;
    r.localPort = localPort;
    r.code = code;
    r.subcode = subcode;
    r.clientId = clientId;
    r.payload = payload;
    received.append(r);
    emit logLine(QStringLiteral("%1 %2:%3 code %4 %5")
                     .arg(overTcp ? QStringLiteral("tcp") : QStringLiteral("dtls"), localAddress)
                     .arg(localPort)
                     .arg(code)
                     .arg(QString::fromUtf8(shownPayload(payload).left(200))));
    emit messageReceived(r);

    switch (code) {
    case 100:
        // On a data channel the hello carries the name only and gets no answer.
        if (!data && !silentHello.contains(localAddress))
            reply(100, helloByAddress.value(localAddress, helloAnswer));
        break;
    case 101:
        reply(101, dockAnswerFor(overTcp, QHostAddress(localAddress)));
        break;
    case 102:
        if (answerHeartbeat)
            reply(102, QByteArrayLiteral("102"));
        break;
    case 109:
        if (overTcp)
            reply(109, QByteArrayLiteral("109"));
        break;
    default:
        break;
    }
}

bool StandInRelay::sendRawDatagram(const QString &localAddress, const QByteArray &datagram)
{
    for (auto it = dtlsEndpoints.rbegin(); it != dtlsEndpoints.rend(); ++it) {
        DtlsEndpoint *endpoint = it->get();
        if (!localAddress.isEmpty() && endpoint->address.toString() != localAddress)
            continue;
        for (auto s = endpoint->sessions.rbegin(); s != endpoint->sessions.rend(); ++s)
            if ((*s)->dtls->isConnectionEncrypted()) {
                (*s)->dtls->writeDatagramEncrypted(endpoint->socket, datagram);
                return true;
            }
    }
    return false;
}

bool StandInRelay::sendDatagramMessage(const QString &localAddress, qint8 code,
                                       const QByteArray &payload)
{
    bool sent = false;
    const QList<QByteArray> datagrams = packetUdp(code, 0, payload).toDatagrams(1, 50);
    for (const QByteArray &d : datagrams)
        sent = sendRawDatagram(localAddress, d);
    return sent;
}

void StandInRelay::tcpNewConnection(QTcpServer *server, bool data)
{
    while (QTcpSocket *socket = server->nextPendingConnection()) {
        TcpConnection connection;
        connection.socket = socket;
        connection.data = data;
        tcpConnections.insert(socket, connection);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { tcpReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            tcpConnections.remove(socket);
            socket->deleteLater();
        });
    }
}

void StandInRelay::tcpReadyRead(QTcpSocket *socket)
{
    auto it = tcpConnections.find(socket);
    if (it == tcpConnections.end())
        return;
    QByteArray body;
    for (;;) {
        const FrameReader::Status status = FrameReader::readFrame(*socket, it->pending, body);
        if (status == FrameReader::Status::Incomplete)
            return;
        if (status == FrameReader::Status::Invalid) {
            socket->abort();
            return;
        }
        QDataStream in(body);
        in.setVersion(QDataStream::Qt_5_2);
        packetTcp packet;
        in >> packet;
        if (!packet.hasValidMagic())
            continue;
        const bool data = it->data;
        handleMessage(true, socket->localAddress().toString(), socket->localPort(), data,
                      packet.code, packet.subcode, packet.clientId, packet.payload,
                      [socket](qint8 code, const QByteArray &answer) {
                          socket->write(packetTcp(code, 0, answer).toFrame());
                          socket->flush();
                      });
        it = tcpConnections.find(socket);
        if (it == tcpConnections.end())
            return;
    }
}

bool StandInRelay::sendRawTcp(const QString &localAddress, const QByteArray &bytes)
{
    for (auto it = tcpConnections.begin(); it != tcpConnections.end(); ++it)
        if (localAddress.isEmpty() || it.key()->localAddress().toString() == localAddress) {
            it.key()->write(bytes);
            it.key()->flush();
            return true;
        }
    return false;
}

void StandInRelay::dropTcpConnections()
{
    const QList<QTcpSocket *> sockets = tcpConnections.keys();
    tcpConnections.clear();
    for (QTcpSocket *socket : sockets) {
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
}
