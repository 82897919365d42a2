#include "tests/support/standinrelay/standinrelay.h"

#include "server/datagrampart.h"
#include "server/dtlspsk.h"
#include "server/framereader.h"
#include "server/packetcodec.h"
#include "server/packettcp.h"
#include "server/packetudp.h"

#include <QDataStream>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QSslPreSharedKeyAuthenticator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>
#include <algorithm>

#include <sys/socket.h>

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
    toManager = nullptr;
    partial.clear();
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
    DatagramPart read;
    const QString fault = readDatagramPart(plain, read);
    if (!fault.isEmpty() || read.part.count > Reassembly::maxParts) {
        emit logLine(QStringLiteral("datagram dropped: %1")
                         .arg(fault.isEmpty() ? QStringLiteral("too many parts") : fault));
        return;
    }
    const packetUdp &packet = read.packet;
    const quint16 count = read.part.count;
    const quint16 number = read.part.number;
    QByteArray message = read.part.data;
    if (count > 1) {
        const QString key = QStringLiteral("%1/%2/%3/%4/%5")
                                .arg(quintptr(session))
                                .arg(packet.code)
                                .arg(packet.subcode)
                                .arg(packet.clientPN)
                                .arg(packet.clientId);
        QVector<QByteArray> &parts = partial[key];
        if (parts.size() != count)
            parts = QVector<QByteArray>(count);
        parts[number] = message;
        for (const QByteArray &p : qAsConst(parts))
            if (p.isEmpty())
                return;
        message.clear();
        for (const QByteArray &p : qAsConst(parts))
            message += p;
        partial.remove(key);
    }
    if (count == 1 && packet.code == 110 && packet.clientId == 0) {
        // An acknowledgement of one of its own messages (the latest with the number).
        for (auto it = answers.rbegin(); it != answers.rend(); ++it)
            if (it->session == session && it->packetNumber == packet.clientPN) {
                ++it->acknowledgements;
                break;
            }
    }
    const QByteArray payload = PacketCodec::uncompress(message);
    handleMessage(
        false, endpoint->address.toString(), endpoint->socket->localPort(), endpoint->data,
        packet.code, packet.subcode, packet.clientPN, packet.clientId, payload,
        [this, endpoint, session](qint8 code, const QByteArray &answer) {
            sendTo(endpoint, session, code, answer);
        },
        [this, endpoint, session](qint8 code, qint8 subcode, quint8 pn, quint8 id,
                                  const QByteArray &data) {
            // The session may have closed meanwhile.
            DtlsEndpoint *liveEndpoint = nullptr;
            Session *liveSession = nullptr;
            if (!findLive(endpoint, session, &liveEndpoint, &liveSession) ||
                !session->dtls->isConnectionEncrypted())
                return;
            for (const QByteArray &d : packetUdp(code, subcode, pn, id, data).toDatagrams(1, 50))
                session->dtls->writeDatagramEncrypted(endpoint->socket, d);
        });
}

void StandInRelay::sendTo(DtlsEndpoint *endpoint, Session *session, qint8 code,
                          const QByteArray &payload)
{
    session->lastNumber = quint8(session->lastNumber == 255 ? 1 : session->lastNumber + 1);
    Answer answer;
    answer.localAddress = endpoint->address.toString();
    answer.localPort = endpoint->socket->localPort();
    answer.code = code;
    answer.packetNumber = session->lastNumber;
    answer.payload = payload;
    answer.endpoint = endpoint;
    answer.session = session;
    answers.append(answer);
    writeAnswer(endpoint, session, answer);
}

void StandInRelay::writeAnswer(DtlsEndpoint *endpoint, Session *session, const Answer &answer)
{
    const QList<QByteArray> datagrams =
        packetUdp(answer.code, 0, answer.packetNumber, 0, answer.payload).toDatagrams(1, 50);
    for (const QByteArray &d : datagrams)
        session->dtls->writeDatagramEncrypted(endpoint->socket, d);
}

bool StandInRelay::findLive(const DtlsEndpoint *endpoint, const Session *session,
                            DtlsEndpoint **liveEndpoint, Session **liveSession) const
{
    for (const auto &e : dtlsEndpoints)
        for (const auto &s : e->sessions)
            if (e.get() == endpoint && s.get() == session) {
                *liveEndpoint = e.get();
                *liveSession = s.get();
                return true;
            }
    return false;
}

QList<StandInRelay::Answer> StandInRelay::answersOf(qint8 code) const
{
    QList<Answer> list;
    for (const Answer &a : answers)
        if (code == 0 || a.code == code)
            list.append(a);
    return list;
}

QList<StandInRelay::Answer> StandInRelay::unacknowledged(qint8 code) const
{
    QList<Answer> list;
    for (const Answer &a : answersOf(code))
        if (a.code != 102 && a.acknowledgements == 0)
            list.append(a);
    return list;
}

bool StandInRelay::repeatAnswer(const QString &localAddress, qint8 code)
{
    for (auto it = answers.crbegin(); it != answers.crend(); ++it) {
        if (it->code != code || (!localAddress.isEmpty() && it->localAddress != localAddress))
            continue;
        DtlsEndpoint *endpoint = nullptr;
        Session *session = nullptr;
        if (!findLive(it->endpoint, it->session, &endpoint, &session) ||
            !session->dtls->isConnectionEncrypted())
            return false;
        writeAnswer(endpoint, session, *it);
        return true;
    }
    return false;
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
                                 bool data, qint8 code, qint8 subcode, quint8 clientPN,
                                 quint8 clientId, const QByteArray &payload,
                                 const std::function<void(qint8, const QByteArray &)> &reply,
                                 const Link &link)
{
    Received r;
    r.overTcp = overTcp;
    r.localAddress = localAddress;
    r.localPort = localPort;
    r.code = code;
    r.subcode = subcode;
    r.clientId = clientId;
    r.clientPN = clientPN;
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
        if (data) {
            toManager = link;
            managerOverTcp = overTcp;
        }
        break;
    case 101:
        reply(101, dockAnswerFor(overTcp, QHostAddress(localAddress)));
        if (!dataChannel) {
            toManager = link;
            managerOverTcp = overTcp;
        }
        break;
    case 106:
        toClient(clientId, subcode, clientPN, payload);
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

bool StandInRelay::latestSession(const QString &localAddress, DtlsEndpoint **endpoint,
                                 Session **session) const
{
    for (auto it = dtlsEndpoints.rbegin(); it != dtlsEndpoints.rend(); ++it) {
        if (!localAddress.isEmpty() && (*it)->address.toString() != localAddress)
            continue;
        for (auto s = (*it)->sessions.rbegin(); s != (*it)->sessions.rend(); ++s)
            if ((*s)->dtls->isConnectionEncrypted()) {
                *endpoint = it->get();
                *session = s->get();
                return true;
            }
    }
    return false;
}

bool StandInRelay::sendRawDatagram(const QString &localAddress, const QByteArray &datagram)
{
    DtlsEndpoint *endpoint = nullptr;
    Session *session = nullptr;
    if (!latestSession(localAddress, &endpoint, &session))
        return false;
    session->dtls->writeDatagramEncrypted(endpoint->socket, datagram);
    return true;
}

bool StandInRelay::sendDatagramMessage(const QString &localAddress, qint8 code,
                                       const QByteArray &payload)
{
    DtlsEndpoint *endpoint = nullptr;
    Session *session = nullptr;
    if (!latestSession(localAddress, &endpoint, &session))
        return false;
    sendTo(endpoint, session, code, payload);
    return true;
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
        QPointer<QTcpSocket> guarded(socket);
        handleMessage(
            true, socket->localAddress().toString(), socket->localPort(), data, packet.code,
            packet.subcode, packet.clientPN, packet.clientId, packet.payload,
            [socket](qint8 code, const QByteArray &answer) {
                socket->write(packetTcp(code, 0, answer).toFrame());
                socket->flush();
            },
            [this, guarded](qint8 code, qint8 subcode, quint8 pn, quint8 id,
                            const QByteArray &payload) {
                if (!guarded || !tcpConnections.contains(guarded.data()))
                    return;
                guarded->write(packetTcp(code, subcode, pn, id, payload).toFrame());
                guarded->flush();
            });
        if (guarded && ((packet.code == 101 && !dataChannel) || (packet.code == 100 && data)))
            managerSocket = socket;
        it = tcpConnections.find(socket);
        if (it == tcpConnections.end())
            return;
    }
}

bool StandInRelay::sendToManagerThenEnd(const QByteArray &bytes, ChannelEnd end)
{
    QTcpSocket *socket = managerSocket.data();
    if (!socket || !tcpConnections.contains(socket))
        return false;
    socket->write(bytes);
    // All of it in the system's hands before the end (loopback takes it at once).
    while (socket->bytesToWrite() > 0)
        if (!socket->waitForBytesWritten(1000))
            return false;
    if (end == ChannelEnd::None)
        return true;
    if (end == ChannelEnd::HalfClose)
        return ::shutdown(int(socket->socketDescriptor()), SHUT_WR) == 0;
    tcpConnections.remove(socket);
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
    return true;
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

// --- Clients ----------------------------------------------------------------------------------

bool StandInRelay::listenClients(const QHostAddress &address, quint16 port)
{
    if (!isLoopback(address))
        return false;
    if (!clientServer) {
        clientServer = new QTcpServer(this);
        connect(clientServer, &QTcpServer::newConnection, this, &StandInRelay::clientConnection);
    }
    if (!clientServer->listen(address, port))
        return false;
    m_clientPort = clientServer->serverPort();
    return true;
}

QList<quint8> StandInRelay::clientIds() const
{
    QList<quint8> ids = clients.values();
    std::sort(ids.begin(), ids.end());
    return ids;
}

bool StandInRelay::sendToManager(qint8 code, qint8 subcode, quint8 clientPN, quint8 clientId,
                                 const QByteArray &payload)
{
    if (!toManager)
        return false;
    toManager(code, subcode, clientPN, clientId, payload);
    return true;
}

void StandInRelay::clientConnection()
{
    while (QTcpSocket *socket = clientServer->nextPendingConnection()) {
        quint8 id = nextClientId;
        while (clientIds().contains(id) || id < 3)
            id = quint8(id + 1);
        nextClientId = quint8(id + 1);
        clients.insert(socket, id);
        clientPending.insert(socket, 0);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { clientReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] { clientGone(socket); });
        emit logLine(QStringLiteral("client %1 connected").arg(id));
    }
}

void StandInRelay::clientReadyRead(QTcpSocket *socket)
{
    QByteArray body;
    for (;;) {
        if (!clients.contains(socket))
            return;
        qint32 &pending = clientPending[socket];
        const FrameReader::Status status = FrameReader::readFrame(*socket, pending, body);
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
        const quint8 id = clients.value(socket);
        if (!toManager) {
            emit logLine(QStringLiteral("client %1: no project server docked").arg(id));
            continue;
        }
        const bool goodbye = packet.code == 105;
        if (goodbye && managerOverTcp)
            toManager(105, 105, packet.clientPN, id, packet.payload);
        else
            toManager(107, packet.code, packet.clientPN, id, packet.payload);
        // Over DTLS the relay acknowledges the client's packet itself.
        if (!managerOverTcp && packet.code != 2 && !goodbye && packet.code != 112)
            toClient(id, 110, 0, QByteArrayLiteral("110"));
    }
}

void StandInRelay::clientGone(QTcpSocket *socket)
{
    const quint8 id = clients.take(socket);
    clientPending.remove(socket);
    socket->deleteLater();
    emit logLine(QStringLiteral("client %1 gone").arg(id));
    if (!toManager)
        return;
    if (managerOverTcp) {
        toManager(105, 105, 0, id, QByteArray());
        return;
    }
    QStringList ids;
    for (quint8 other : clientIds())
        ids.append(QString::number(other));
    toManager(108, 0, 0, 0, ids.join(QLatin1Char(',')).toUtf8());
}

void StandInRelay::toClient(quint8 clientId, qint8 code, quint8 clientPN, const QByteArray &payload)
{
    for (auto it = clients.cbegin(); it != clients.cend(); ++it) {
        if (it.value() != clientId)
            continue;
        // The server's acknowledgement of a TCP packet: code 110 with packet number 0.
        const bool ack = code == 110;
        it.key()->write(packetTcp(code, 0, ack ? 0 : clientPN, clientId,
                                  ack ? QByteArrayLiteral("110") : payload)
                            .toFrame());
        it.key()->flush();
        return;
    }
}
