#include "tools/zidoclient/clientsession.h"

#include "core/types.h"
#include "server/dtlspsk.h"
#include "server/packetcodec.h"

#include <QDataStream>
#include <QJsonDocument>
#include <QNetworkDatagram>
#include <QSslPreSharedKeyAuthenticator>

#include <algorithm>

ClientSession::ClientSession(QObject *parent)
    : QObject(parent)
    , socket(this)
    , preSharedKey(DtlsPsk::defaultKey())
    , identity(QByteArrayLiteral("Zido"))
{
    qRegisterMetaType<ClientSession::Answer>();
    connect(&socket, &QUdpSocket::readyRead, this, &ClientSession::readyRead);
    retransmitTimer.setSingleShot(true);
    connect(&retransmitTimer, &QTimer::timeout, this, &ClientSession::retransmitTick);
    reassemblyTimer.setSingleShot(true);
    connect(&reassemblyTimer, &QTimer::timeout, this, &ClientSession::reassemblyTick);
    paceTimer.setSingleShot(true);
    paceTimer.setTimerType(Qt::PreciseTimer);
    connect(&paceTimer, &QTimer::timeout, this, &ClientSession::paceTick);
    paceClock.start();
}

ClientSession::~ClientSession()
{
    close();
}

void ClientSession::setPreSharedKey(const QByteArray &key)
{
    preSharedKey = key;
}

void ClientSession::setIdentity(const QByteArray &id)
{
    identity = id;
}

bool ClientSession::connectToServer(const QHostAddress &address, quint16 port)
{
    close();
    serverAddress = address;
    serverPort = port;
    const QHostAddress local =
        address.isLoopback() ? QHostAddress(QHostAddress::LocalHost) : QHostAddress::Any;
    if (!socket.bind(local, localPortWanted)) {
        fail(socket.errorString());
        return false;
    }
    dtls = std::make_unique<QDtls>(QSslSocket::SslClientMode);
    dtls->setDtlsConfiguration(DtlsPsk::configuration());
    dtls->setPeer(address, port);
    connect(dtls.get(), &QDtls::pskRequired, this, [this](QSslPreSharedKeyAuthenticator *auth) {
        auth->setIdentity(identity);
        auth->setPreSharedKey(preSharedKey);
    });
    connect(dtls.get(), &QDtls::handshakeTimeout, this, &ClientSession::handshakeTimeout);
    handshakeTimeouts = 0;
    current = State::Handshaking;
    if (!dtls->doHandshake(&socket, QByteArray())) {
        fail(dtls->dtlsErrorString());
        return false;
    }
    return true;
}

void ClientSession::close()
{
    retransmitTimer.stop();
    reassemblyTimer.stop();
    dropOutgoing();
    if (dtls && dtls->isConnectionEncrypted())
        dtls->shutdown(&socket);
    dtls.reset();
    socket.close();
    if (current != State::Idle)
        current = State::Closed;
}

void ClientSession::abandon()
{
    retransmitTimer.stop();
    reassemblyTimer.stop();
    dropOutgoing();
    dtls.reset();
    socket.close();
    if (current != State::Idle)
        current = State::Closed;
}

ClientSession::State ClientSession::state() const
{
    return current;
}

QString ClientSession::errorText() const
{
    return lastError;
}

quint16 ClientSession::localPort() const
{
    return socket.localPort();
}

void ClientSession::fail(const QString &message)
{
    lastError = message;
    current = State::Failed;
    retransmitTimer.stop();
    emit failed(message);
}

void ClientSession::handshakeTimeout()
{
    if (!dtls || current != State::Handshaking)
        return;
    if (++handshakeTimeouts > DtlsPsk::maxHandshakeTimeouts) {
        // A wrong key never fails the handshake outright; it only goes unanswered.
        dtls->abortHandshake(&socket);
        fail(QStringLiteral("handshake timed out"));
        return;
    }
    dtls->handleTimeout(&socket);
}

void ClientSession::readyRead()
{
    while (socket.hasPendingDatagrams()) {
        const QNetworkDatagram datagram = socket.receiveDatagram();
        if (!dtls || datagram.senderPort() != serverPort ||
            !datagram.senderAddress().isEqual(serverAddress, QHostAddress::TolerantConversion))
            continue;
        const QByteArray data = datagram.data();
        if (current == State::Handshaking) {
            if (!dtls->doHandshake(&socket, data)) {
                fail(dtls->dtlsErrorString());
                continue;
            }
            if (dtls->isConnectionEncrypted()) {
                current = State::Encrypted;
                emit encrypted();
            }
            continue;
        }
        if (current != State::Encrypted)
            continue;
        const QByteArray plain = dtls->decryptDatagram(&socket, data);
        if (dtls->dtlsError() == QDtlsError::RemoteClosedConnectionError) {
            retransmitTimer.stop();
            reassemblyTimer.stop();
            dropOutgoing();
            current = State::Closed;
            emit closedByServer();
            return;
        }
        if (plain.isEmpty())
            continue;
        emit datagramReceived(plain);
        Part part;
        if (decodePart(plain, part) && !(losePart && losePart(part)))
            handlePart(part);
    }
}

bool ClientSession::decodePart(const QByteArray &datagram, Part &part)
{
    if (datagram.size() < packetUdp::headerSize)
        return false;
    QDataStream in(datagram);
    packetUdp header;
    in >> header;
    if (!header.hasValidMagic())
        return false;
    quint16 count = 0, number = 0, len = 0;
    qint8 interval = 0;
    quint8 ping = 0;
    quint32 len2 = 0;
    in >> count >> interval >> ping >> number >> len >> len2;
    if (in.status() != QDataStream::Ok || count == 0 || number >= count ||
        len > PacketCodec::maxPartSize || len2 != len ||
        datagram.size() != packetUdp::headerSize + int(len))
        return false;
    part.header.code = header.code;
    part.header.subcode = header.subcode;
    part.header.clientPN = header.clientPN;
    part.header.clientId = header.clientId;
    part.header.partCount = count;
    part.header.sendInterval = interval;
    part.header.pingTime = ping;
    part.partNumber = number;
    part.data = datagram.mid(packetUdp::headerSize, len);
    return true;
}

void ClientSession::handlePart(const Part &part)
{
    // A part of the answer to the last request, or the server's request for parts of it, says
    // that the server has the request: it is not sent again while the rest arrives.
    const qint8 code = part.header.code;
    if (lastRequest && awaitingAck && code != Enums::RC_Ping &&
        (code == Enums::RC_Resend || part.header.clientPN == lastRequest->clientPN)) {
        awaitingAck = false;
        retransmitTimer.stop();
    }
    if (part.header.partCount == 1) {
        Answer answer = part.header;
        answer.payload = PacketCodec::uncompress(part.data);
        handleAnswer(answer);
        return;
    }
    const bool sameMessage = !parts.empty() && int(parts.size()) == part.header.partCount &&
                             reassemblyPN == part.header.clientPN &&
                             reassemblyCode == part.header.code;
    if (!sameMessage) {
        parts.assign(size_t(part.header.partCount), std::nullopt);
        partsHeld = 0;
        reassemblyPN = part.header.clientPN;
        reassemblyCode = part.header.code;
    }
    reassemblyHeader = part.header;
    std::optional<QByteArray> &slot = parts[size_t(part.partNumber)];
    if (!slot)
        ++partsHeld;
    slot = part.data;
    // Counted, not searched: a message of tens of thousands of parts costs each part O(1).
    if (partsHeld < parts.size()) {
        reassemblyTimer.start(reassemblyWaitMs);
        return;
    }
    reassemblyTimer.stop();
    QByteArray joined;
    for (const auto &held : parts)
        joined += *held;
    parts.clear();
    Answer answer = reassemblyHeader;
    answer.payload = PacketCodec::uncompress(joined);
    handleAnswer(answer);
}

void ClientSession::reassemblyTick()
{
    if (parts.empty() || !autoRequestMissing)
        return;
    QStringList missing;
    for (size_t n = 0; n < parts.size(); ++n)
        if (!parts[n])
            missing.append(QString::number(n));
    if (missing.isEmpty())
        return;
    packetUdp request(Enums::RC_Resend, 0, reassemblyPN, clientId,
                      missing.join(QLatin1Char(',')).toUtf8());
    writeEncrypted(request.toDatagrams(sendInterval, pingTime, {}, partSize));
    reassemblyTimer.start(reassemblyWaitMs);
}

void ClientSession::handleAnswer(const Answer &answer)
{
    if (answer.code == Enums::RC_Ack) {
        // The login's acknowledgement carries the new client id.
        if (answer.subcode == Enums::RC_Ack && answer.clientId != 0)
            clientId = answer.clientId;
        if (lastRequest && answer.clientPN == lastRequest->clientPN) {
            awaitingAck = false;
            retransmitTimer.stop();
        }
    } else if (answer.code == Enums::RC_Resend) {
        if (autoResendParts && lastRequest) {
            QList<quint16> wanted;
            const QList<QByteArray> numbers = answer.payload.split(',');
            for (const QByteArray &n : numbers)
                if (!n.isEmpty())
                    wanted.append(quint16(n.toUInt()));
            if (!wanted.isEmpty())
                writeEncrypted(lastRequest->toDatagrams(sendInterval, pingTime, wanted, partSize));
        }
    } else if (answer.code != Enums::RC_Ping) {
        if (lastRequest && answer.clientPN == lastRequest->clientPN) {
            awaitingAck = false;
            retransmitTimer.stop();
        }
        if (answer.code == Enums::RC_Login && clientId == 0)
            clientId = acceptedClientId(answer.payload);
        if (autoAcknowledge && answer.clientPN != 0 && clientId != 0) {
            packetUdp ack(Enums::RC_Ack, 0, answer.clientPN, clientId, QByteArrayLiteral("110"));
            writeEncrypted(ack.toDatagrams(1, pingTime, {}, partSize));
        }
    }
    emit answerReceived(answer);
}

quint8 ClientSession::acceptedClientId(const QByteArray &payload)
{
    const QJsonObject accept = QJsonDocument::fromJson(payload).object();
    const int cid = accept.value(QStringLiteral("CID")).toString().toInt();
    return cid > 0 && cid < 256 ? quint8(cid) : 0;
}

quint8 ClientSession::nextPacketNumber()
{
    packetNumber = packetNumber == 255 ? 1 : quint8(packetNumber + 1);
    return packetNumber;
}

quint8 ClientSession::sendRequest(qint8 code, const QByteArray &payload)
{
    const quint8 pn = nextPacketNumber();
    sendPacket(packetUdp(code, 0, pn, clientId, payload));
    return pn;
}

quint8 ClientSession::sendLogin(const QJsonObject &request)
{
    clientId = 0;
    const quint8 pn = nextPacketNumber();
    sendPacket(packetUdp(Enums::RC_Login, 0, pn, 0,
                         QJsonDocument(request).toJson(QJsonDocument::Compact)));
    return pn;
}

QJsonObject ClientSession::loginRequest(const QString &login, const QString &password,
                                        const QString &version, const QString &computer, int os,
                                        bool authEmpty)
{
    QJsonObject request;
    request.insert(QStringLiteral("Login"), login);
    request.insert(QStringLiteral("Password"), password);
    request.insert(QStringLiteral("Comp"), computer);
    request.insert(QStringLiteral("AuthEmpty"),
                   authEmpty ? QStringLiteral("1") : QStringLiteral("0"));
    request.insert(QStringLiteral("V"), version);
    request.insert(QStringLiteral("OS"), QString::number(os));
    return request;
}

void ClientSession::sendPing(const QByteArray &payload)
{
    packetUdp ping(Enums::RC_Ping, 0, 0, clientId, payload);
    writeEncrypted(ping.toDatagrams(sendInterval, pingTime, {}, partSize));
}

void ClientSession::sendPacket(const packetUdp &packet, const QList<quint16> &partList)
{
    lastRequest.emplace(packet);
    if (partList.isEmpty()) {
        awaitingAck = true;
        retransmits = 0;
        if (maxRetransmits > 0)
            retransmitTimer.start(retransmitMs);
    }
    writeEncrypted(packet.toDatagrams(sendInterval, pingTime, partList, partSize));
}

void ClientSession::retransmitTick()
{
    if (!awaitingAck || !lastRequest || current != State::Encrypted)
        return;
    if (retransmits >= maxRetransmits) {
        awaitingAck = false;
        return;
    }
    ++retransmits;
    writeEncrypted(lastRequest->toDatagrams(sendInterval, pingTime, {}, partSize));
    retransmitTimer.start(retransmitMs);
}

void ClientSession::writeEncrypted(const QList<QByteArray> &datagrams)
{
    if (!dtls || current != State::Encrypted)
        return;
    for (const QByteArray &datagram : datagrams) {
        qint64 key = -1;
        if (lastRequest) {
            key = partKey(datagram);
            const qint64 request =
                (qint64(quint8(lastRequest->code)) << 24) | (qint64(lastRequest->clientPN) << 16);
            if ((key & ~qint64(0xffff)) != request)
                key = -1;
            else if (queuedParts.contains(key))
                continue; // still waiting to leave: it goes once
            else
                queuedParts.insert(key);
        }
        outgoing.push_back({datagram, key});
    }
    if (!paceTimer.isActive())
        paceTick();
}

qint64 ClientSession::partKey(const QByteArray &datagram)
{
    Part part;
    if (!decodePart(datagram, part))
        return -1;
    return (qint64(quint8(part.header.code)) << 24) | (qint64(part.header.clientPN) << 16) |
           qint64(part.partNumber);
}

void ClientSession::paceTick()
{
    if (outgoing.empty())
        return;
    const qint64 pauseNs = qint64(std::max(1, sendInterval)) * 1000000;
    const qint64 now = paceClock.nsecsElapsed();
    if (lastSentNs < 0 || now - lastSentNs >= pauseNs) {
        const QByteArray datagram = std::move(outgoing.front().datagram);
        if (outgoing.front().part >= 0) {
            queuedParts.remove(outgoing.front().part);
            requestLeftNs = now;
        }
        outgoing.pop_front();
        lastSentNs = now;
        sendDatagram(datagram);
        // A request still leaving is not yet late: its time-out counts from its last datagram.
        if (awaitingAck && retransmitTimer.isActive())
            retransmitTimer.start(retransmitMs);
        if (outgoing.empty())
            return;
    }
    const qint64 waitNs = pauseNs - (paceClock.nsecsElapsed() - lastSentNs);
    paceTimer.start(int(std::max<qint64>(1, (waitNs + 999999) / 1000000)));
}

void ClientSession::dropOutgoing()
{
    paceTimer.stop();
    outgoing.clear();
    queuedParts.clear();
}

bool ClientSession::sendDatagram(const QByteArray &plain)
{
    if (!dtls || current != State::Encrypted)
        return false;
    return dtls->writeDatagramEncrypted(&socket, plain) >= 0;
}

bool ClientSession::sendPlainDatagram(const QByteArray &bytes)
{
    return socket.writeDatagram(bytes, serverAddress, serverPort) >= 0;
}
