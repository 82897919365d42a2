// Internet clients reached through the relay: the relay's datagrams (acknowledged, put in order
// and together by each client's Reassembly, the same as LAN datagram clients), the relay's TCP
// frames, the internet login and the relay's client list. Answers leave wrapped in code 106 on
// the answer paths (dbmanager_sending.cpp).
//
// An internet client's record keeps the relay's address and port, not the client's. Its id is
// the one the relay gave it: the header's over DTLS, the frame's over TCP. A repeat of a client's
// last handled request, on either transport, is answered by answerRepeat (dbmanager_repeats.cpp).
// A login under the id of a running session (loginOverMidSession) is the repeat of its accepted
// login before any other request, answered in it, or a new client's: the relay gives an id again
// once its client has gone, so the session ends, told, and the login is answered on its own.
//
// Messages of the relay read here (the relay connection reads hello, dock, heartbeat and the
// answer to new LAN addresses itself):
//   107  a client's packet, its own code in the subcode (2 login, 105 goodbye, 112 ping, ...)
//   105  a client's goodbye (TCP)
//   99   a client asks for parts of its last answer, "1,3" (DTLS)
//   108  the ids of the clients the relay still has, "3,5" (DTLS)

#include "server/dbmanager.h"

#include "core/clock.h"
#include "core/constants.h"
#include "server/datagrampart.h"
#include "server/packetcodec.h"
#include "server/packetudp.h"
#include "server/relayconnection.h"
#include "server/virtclient.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>

namespace {

// The numbers of a comma-separated list, "1, 3": each item as an unsigned number cut to T (an
// item that is no number counts as 0); empty items are skipped.
template<typename T> QList<T> numberList(const QByteArray &payload)
{
    QList<T> numbers;
    const QStringList texts =
        QString::fromUtf8(payload).split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString &text : texts)
        numbers.append(T(text.trimmed().toUInt()));
    return numbers;
}

} // namespace

quint8 DBManager::relayPingTime() const
{
    return relay ? relay->pingTime() : quint8(100);
}

std::optional<Reassembly::Outcome>
DBManager::takePart(VirtClient *client, const Reassembly::Part &part, const QDateTime &now)
{
    // Any acknowledgement says the client is there (code 110, or wrapped in 107), whatever its
    // number: before the packet order, which drops one under the number it acknowledged already.
    if (Reassembly::ownCode(part.code, part.subcode) == Enums::RC_Ack)
        client->lastPacket = Clock::nowUtc();
    Reassembly::Outcome outcome = client->reassembly.take(part, client->lastPacketNumber, now);
    const bool isInet = midClients.value(client->id) == client;
    if (outcome.answerDelivered)
        releaseAnswer(client, isInet);
    // The upload budget: a message in progress holds the most its parts may hold, from its first
    // part taken until it is whole, given up or replaced (or its session ends with the record).
    if (outcome.started &&
        !chargeUpload(client->upload, Reassembly::heldBound(part.count),
                      UploadBudget::Sender::Session, client->id, isInet, part.packetNumber)) {
        client->reassembly.refuseInProgress();
        // A message it replaced is no more either: nothing of the client is held.
        client->life.uploadGivenUp(now);
        return std::nullopt;
    }
    // No message in progress (whole, refused, or given up by the request that followed it):
    // nothing of it is held.
    if (client->reassembly.idle()) {
        client->upload.release();
        if (part.count == 1 && outcome.abandonedSlots > 0)
            client->life.uploadGivenUp(now);
    }
    if (outcome.verdict == Reassembly::Verdict::Refused) {
        // The later parts of a refused message: it was answered once.
        if (outcome.refusal == Reassembly::Refusal::TooManyParts)
            tellTooLong(client->id, isInet, part.packetNumber,
                        QStringLiteral("message of %1 parts (at most %2)")
                            .arg(part.count)
                            .arg(Reassembly::maxParts));
        else if (outcome.refusal != Reassembly::Refusal::Busy)
            log(QStringLiteral("message of %1 parts refused").arg(part.count));
        return std::nullopt;
    }
    if (outcome.verdict == Reassembly::Verdict::Duplicate)
        return std::nullopt;
    // A part of a multi-part message, taken: the client is there and at work (SessionLife's
    // uploads), however long its message takes to come; a part that came again is no news.
    if (part.count > 1)
        client->life.pieceTaken(now, outcome.started,
                                qint64(part.count) * Reassembly::maxPartLength,
                                outcome.fresh ? part.data.size() : 0,
                                outcome.verdict == Reassembly::Verdict::Complete ||
                                    outcome.verdict == Reassembly::Verdict::Repeat);
    if (outcome.started && reassemblyTimer && !reassemblyTimer->isActive())
        reassemblyTimer->start(50);
    return outcome;
}

void DBManager::relayDatagramReceived(const QByteArray &datagram, const QString &senderIp,
                                      quint16 senderPort)
{
    DatagramPart read;
    const QString fault = readDatagramPart(datagram, read);
    if (!fault.isEmpty()) {
        log(QStringLiteral("relay: ") + fault);
        return;
    }
    relayDatagramReceived(read, senderIp, senderPort);
}

void DBManager::relayDatagramReceived(const DatagramPart &read, const QString &senderIp,
                                      quint16 senderPort)
{
    if (stopping)
        return;
    const packetUdp &packet = read.packet;
    const Reassembly::Part &part = read.part;

    const bool single = part.count == 1;
    VirtClient *client = packet.clientId == 0 ? nullptr : midClients.value(packet.clientId);
    if (!single) {
        if (packet.clientId == 0) {
            log(QStringLiteral("p.Id==0, packetCount: %1").arg(part.count));
            return;
        }
        if (!client) {
            // Its client must repeat it once logged in; a login in more than one part can never
            // be taken, and is told so once, at its first part.
            if (Reassembly::ownCode(part.code, part.subcode) == Enums::RC_Login &&
                part.number == 0) {
                tellLoginTooLong(QStringLiteral("internet client %1").arg(packet.clientId),
                                 packet.clientPN, part.count);
                tellStranger(packet.clientId, packet.clientPN, tooLongNotice());
            }
            return;
        }
    }

    QByteArray message = part.data;
    if (client) {
        // A number of 0 is no number: such packets skip the order (a client that never numbered
        // a packet yet has 0 as its last one, and every number is newer).
        const QDateTime now = Clock::nowUtc();
        const std::optional<Reassembly::Outcome> outcome = takePart(client, part, now);
        if (!outcome)
            return;
        if (outcome->verdict == Reassembly::Verdict::Waiting)
            return;
        if (outcome->verdict == Reassembly::Verdict::Repeat &&
            answerRepeat(client, true, single, packet.clientPN))
            return;
        message = outcome->message;
    }

    if (single) {
        if (packet.code == Enums::RC_Ack)
            return; // an acknowledgement: nothing to hand on
        if (packet.code != 98 && packet.code != Enums::RC_Heartbeat)
            resendToRelay(packetUdp(Enums::RC_Ack, 0, packet.clientPN, 0, QByteArrayLiteral("110")),
                          1, {}, packet.clientId);
    }
    packetUdp whole(packet);
    whole.payload = PacketCodec::uncompress(message);
    relayMessage(whole, senderIp, senderPort);
}

void DBManager::relayMessage(const packetUdp &packet, const QString &senderIp, quint16 senderPort)
{
    if (packet.code == Enums::RC_ClientList) {
        const QList<quint8> kept = numberList<quint8>(packet.payload);
        const QList<quint8> ids = midClients.keys();
        for (quint8 id : ids)
            if (!kept.contains(id))
                cleanMidClient(id, false, false);
        return;
    }
    if (packet.code != Enums::RC_FromClient && packet.code != Enums::RC_Resend)
        return;

    const quint8 id = packet.clientId;
    VirtClient *client = midClients.value(id);
    if (!client) {
        if (packet.subcode == Enums::RC_Login && id != 0)
            loginMidClient(id, packet.clientPN, packet.payload, senderIp, senderPort, true);
        return;
    }
    if (packet.subcode == Enums::RC_Login) {
        loginOverMidSession(client, packet.clientPN, packet.payload, senderIp, senderPort, true);
        return;
    }
    if (packet.subcode == Enums::RC_ClientGoodbye) {
        cleanMidClient(id, true, false);
        return;
    }
    // An acknowledgement (its sign of life counted as it came) is no request: it leaves the last
    // handled request and its kept answer as they were.
    if (packet.code == Enums::RC_FromClient && packet.subcode == Enums::RC_Ack)
        return;
    const QDateTime now = Clock::nowUtc();
    client->lastPacket = now;
    emit ClientParamsChanged(name, id, true, client->sendInterval, relayPingTime());
    client->lastPacketNumber = packet.clientPN;
    const bool resend = packet.code == Enums::RC_Resend;
    const qint8 ownCode = resend ? qint8(Enums::RC_Resend) : packet.subcode;
    // A resend request asks for parts of the kept answer: work only when the session still
    // keeps one that has some of them.
    const QList<quint16> wanted = resend ? numberList<quint16>(packet.payload) : QList<quint16>();
    const QList<quint16> resent = client->keptParts(wanted);
    if (SessionLife::isWork(ownCode, resent.size()))
        client->lastRequest = now;
    if (ownCode == Enums::RC_Ping)
        return; // a ping keeps the session alive; nothing answers it

    if (resend) {
        if (wanted.isEmpty())
            return;
        client->requestCount = 0;
        if (client->sendInterval <= 31)
            client->sendInterval = quint8(client->sendInterval * 2);
        emit ClientParamsChanged(name, id, true, client->sendInterval, relayPingTime());
        if (!client->lastAnswer.isEmpty()) {
            client->lastAnswerActive = Clock::elapsed();
            resendToRelay(client->lastAnswer, client->sendInterval, wanted);
            chargeKeptAnswer(client, true);
        }
        return;
    }
    if (++client->requestCount > 19) {
        client->requestCount = 0;
        if (client->sendInterval > 1)
            client->sendInterval = quint8(client->sendInterval / 2);
    }
    noteHandled(client, true, packet.clientPN, packet.subcode, packet.payload);
    processRequest(id, true, packet.subcode, packet.clientPN, packet.payload);
}

void DBManager::relayFrameReceived(const PacketFields &packet, QTcpSocket *socket)
{
    relayFrameUpload.release();
    relayFrameNews = QDateTime();
    if (stopping)
        return;
    if (packet.code != Enums::RC_Heartbeat)
        log(QStringLiteral("tcpMidReadyRead %1/%2").arg(packet.code).arg(packet.subcode));
    if (packet.code != Enums::RC_FromClient && packet.code != Enums::RC_ClientGoodbye)
        return;

    const quint8 id = packet.clientId;
    VirtClient *client = midClients.value(id);
    if (!client) {
        if (packet.subcode == Enums::RC_Login && id != 0 && socket)
            loginMidClient(
                id, packet.clientPN, packet.payload,
                QString(socket->peerAddress().toString()).remove(QStringLiteral("::ffff:")),
                socket->peerPort(), false);
        return;
    }
    if (packet.subcode == Enums::RC_Login) {
        if (socket)
            loginOverMidSession(
                client, packet.clientPN, packet.payload,
                QString(socket->peerAddress().toString()).remove(QStringLiteral("::ffff:")),
                socket->peerPort(), false);
        return;
    }
    // A goodbye, wrapped or as the relay's own code, ends the session (handed on as a request
    // it would be answered by nothing and the session would wait for the idle cleaning).
    if (packet.subcode == Enums::RC_ClientGoodbye || packet.code == Enums::RC_ClientGoodbye) {
        cleanMidClient(id, true, false);
        return;
    }
    client->lastPacket = Clock::nowUtc();
    // In the client's order with its answers, as the frames went before.
    send(id, true, 0, Enums::RC_Ack, Str::loremIpsum().toUtf8());
    const qint8 requestCode = packet.subcode;
    // An acknowledgement is no request: it leaves the last handled request as it was.
    if (requestCode == Enums::RC_Ack)
        return;
    // The packet-number rule of the datagram paths, on whole frames: a request older than the
    // last handled one was handled already and is dropped; a repeat of the last handled
    // request is answered from what the first one got.
    const Reassembly::Verdict verdict = client->reassembly.takeMessage(
        packet.clientPN, packet.code, packet.subcode, packet.payload);
    if (verdict == Reassembly::Verdict::Duplicate) {
        log(QStringLiteral("request %1 (packet %2) of client %3 is older than its last one: "
                           "dropped")
                .arg(requestCode)
                .arg(packet.clientPN)
                .arg(id));
        return;
    }
    if (verdict == Reassembly::Verdict::Repeat &&
        answerRepeat(client, true, false, packet.clientPN))
        return;
    // A ping is no request: it leaves the last handled one as it was.
    if (requestCode != Enums::RC_Ping) {
        client->lastRequest = client->lastPacket;
        noteHandled(client, true, packet.clientPN, requestCode, packet.payload);
    }
    serveRelayRequest(id, requestCode, packet.clientPN, packet.payload);
}

void DBManager::relayFrameArriving(quint8 clientId, qint8 code, qint8 subcode, qint32 length,
                                   qint64 bytes, bool started, bool whole)
{
    // Whole: nothing of it is held any more, whether it is handed on or dropped.
    if (whole) {
        relayFrameUpload.release();
        relayFrameNews = QDateTime();
    }
    if (stopping || (code != Enums::RC_FromClient && code != Enums::RC_ClientGoodbye))
        return;
    // The upload budget: the frame holds its length until it is whole (relayFrameReceived) or the
    // next one begins; refused, the relay connection skips its bytes. A client without a session
    // (its login on its way) is a stranger: its frame goes to the strangers' room.
    if (started) {
        const QByteArray head = currentRelaySocket ? currentRelaySocket->peek(8) : QByteArray();
        const quint8 clientPN = head.size() > 3 ? quint8(head.at(3)) : 0;
        const UploadBudget::Sender sender = midClients.contains(clientId)
                                                ? UploadBudget::Sender::Session
                                                : UploadBudget::Sender::Stranger;
        if (!chargeUpload(relayFrameUpload, length, sender, clientId, true, clientPN)) {
            if (relay)
                relay->skipArrivingFrame();
            return;
        }
        relayFrameClient = clientId;
        relayFramePN = clientPN;
    }
    // What stops (giveUpStoppedUploads): the frame brought nothing new for the silence limit.
    if (started || bytes > 0)
        relayFrameNews = Clock::nowUtc();
    VirtClient *client = midClients.value(clientId);
    // A ping or an acknowledgement is no work, however it comes; a login or a goodbye ends the
    // session once whole.
    if (!client || subcode == Enums::RC_Ping || subcode == Enums::RC_Ack)
        return;
    client->life.pieceTaken(Clock::nowUtc(), started, length, bytes, whole);
}

void DBManager::loginOverMidSession(VirtClient *client, quint8 clientPN, const QByteArray &payload,
                                    const QString &relayAddress, quint16 relayPort, bool overDtls)
{
    // The login that opened the session, repeated before any other request: answered in it.
    if (answerLoginRepeat(client, true, clientPN, payload))
        return;
    LoginFields fields;
    if (!parseLogin(payload, fields)) {
        log(QStringLiteral("login (packet %1) of client %2 is not a JSON object: dropped")
                .arg(clientPN)
                .arg(client->id));
        return;
    }
    // Any other login under the id is a new client's (the relay gives an id again once its
    // client has gone, also before its client list said so; over DTLS and TCP no copy of an
    // old login comes late): the session ends through the one end path, told, and the login
    // is answered on its own. The relay hears the client list once, after the answer.
    const quint8 id = client->id;
    log(QStringLiteral("login (packet %1) under the id of client %2, whose session it replaces")
            .arg(clientPN)
            .arg(id));
    cleanMidClient(id, false, true, EndReason::Replaced);
    loginMidClient(id, clientPN, payload, relayAddress, relayPort, overDtls);
    // Refused or dropped: the list without the ended session.
    if (!midClients.contains(id))
        sendClientList();
}

void DBManager::loginMidClient(quint8 clientId, quint8 clientPN, const QByteArray &payload,
                               const QString &relayAddress, quint16 relayPort, bool overDtls)
{
    LoginFields fields;
    if (!parseLogin(payload, fields))
        return; // not a JSON object: no answer
    if (!overDtls) {
        // The frame names the client; a login that claims another id is not its.
        const QJsonObject request = QJsonDocument::fromJson(payload).object();
        if (request.contains(QStringLiteral("CID")) &&
            request.value(QStringLiteral("CID")).toVariant().toInt() != clientId) {
            log(QStringLiteral("login of client %1 with another CID refused").arg(clientId));
            return;
        }
    }
    if (fields.login.isEmpty() && fields.password.isEmpty())
        log(QStringLiteral("Auth empty creds"));
    QString forms;
    QString data;
    const int verdict = loginVerdict(fields, forms, data);
    fields.password.clear();
    if (verdict == -103) {
        sendErrorToMidClient(clientId, -103, clientPN,
                             acceptedVersions.join(QLatin1Char(',')).toUtf8());
        return;
    }
    if (verdict == databaseFailedCode) {
        log(QStringLiteral("Auth not checked %1: the database failed").arg(fields.login));
        sendErrorToMidClient(clientId, databaseFailedCode, clientPN, databaseFailedText());
        return;
    }
    if (verdict != Enums::RC_Login) {
        log(QStringLiteral("Auth Fail %1").arg(fields.login));
        sendErrorToMidClient(clientId, qint8(verdict), clientPN, QByteArray::number(verdict));
        return;
    }
    log(QStringLiteral("Auth OK %1").arg(fields.login));

    auto *client = new VirtClient(clientId, relayAddress, relayPort, this);
    if (overDtls)
        client->requestCount = 1;
    client->login = fields.login;
    client->version = fields.version;
    client->os = fields.os;
    client->computer = fields.computer;
    client->osUser = fields.osUser;
    client->lastPacket = client->lastRequest = Clock::nowUtc();
    client->handled.loggedIn(clientPN, payload);
    midClients.insert(clientId, client);
    logger.logSession(client->deviceText(), client->displayName(), client->addressText(), 2);
    sendLoginAccepted(clientId, true, clientPN, forms, data);
    emit ClientEnter(name);
    sendClientList();
}
