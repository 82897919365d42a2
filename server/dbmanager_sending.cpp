// The answer paths: a TCP frame to a LAN TCP client, datagrams to a LAN datagram client, a
// code-106 wrapper to the relay for an internet client. Every answer goes through the answer
// builder (large ones and files made in its workers), in the order of its client's requests;
// a TCP frame is written from the compressed bytes, to the client's connection or, for an
// internet client in TCP relay mode, into its lane of the relay's connection (relayLanes).

#include "server/dbmanager.h"

#include "server/relayconnection.h"

#include "core/clock.h"
#include "core/translator.h"
#include "server/dtlsserver.h"
#include "server/packettcp.h"
#include "server/packetudp.h"
#include "server/readbudget.h"
#include "server/streamlanes.h"
#include "server/tcpclient.h"
#include "server/virtclient.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

namespace {
bool keepsAsLastAnswer(qint8 code)
{
    return code != Enums::RC_Ping && code != 23;
}
// Control messages leave at once, ahead of the answers still being built, and keep their
// payload (the send queue tells repeated acknowledgements and echoes apart by it); an answer
// waits for the client's earlier ones.
bool leavesAtOnce(const packetUdp &packet, qint64 largeBytes)
{
    return packet.payload.size() < largeBytes && packet.isControl();
}

} // namespace

void DBManager::send(uchar clientId, bool isInet, uchar clientPN, Enums::RCode code,
                     QString textUtf8)
{
    send(clientId, isInet, clientPN, code, textUtf8.toUtf8());
}

void DBManager::send(uchar clientId, bool isInet, uchar clientPN, Enums::RCode code,
                     QByteArray dataUtf8)
{
    if (isInet) {
        // Internet clients are reached through the relay, on the path of the transport mode.
        VirtClient *client = midClients.value(clientId);
        if (!client)
            return;
        if (relayOverDtls) {
            sendToMidClient(Enums::RC_ToClient, code, clientPN, clientId, dataUtf8,
                            client->sendInterval);
        } else if (currentRelaySocket) {
            const packetUdp packet(Enums::RC_ToClient, code, clientPN, clientId, dataUtf8);
            sendToRelayStream(clientId, packet);
            // The answer of a request that changed data, and the login's, is kept for its
            // repeat; nothing else is kept on this path.
            if (client->handled.keepsNewAnswer(clientPN, code))
                keepAnswer(client, true, packet);
        }
        return;
    }
    // A LAN client is answered on the transport it came by: the table that holds it tells, not
    // the transport mode (both LAN listeners are open in either mode).
    if (VirtClient *client = lanClients.value(clientId)) {
        sendToLanClient(clientId, code, clientPN, dataUtf8, client->sendInterval);
        return;
    }
    if (TcpClient *connection = tcpClients.value(clientId))
        sendToTcpClient(clientId, connection, packetUdp(code, 0, clientPN, 0, dataUtf8));
}

void DBManager::sendToTcpClient(quint8 clientId, TcpClient *connection, const packetUdp &packet)
{
    // Every answer in the client's order, acknowledgements too, as the frames went before;
    // nothing is said per answer that cannot leave: the connection says once what it did not
    // deliver.
    if (!answers.submit({clientId, false}, packet, 1))
        refuseTcpClient(connection);
}

namespace {

// The frame of a compressed packet: its head, then the compressed bytes as they are shared.
void writeFrame(StreamSocket *socket, const packetUdp &packet, bool answer)
{
    const QByteArray compressed = packet.compressedBytes();
    socket->writeFrame(packetTcp::frameHead(packet, compressed), compressed, -1, answer);
}

} // namespace

bool DBManager::answersRequest(const packetUdp &packet)
{
    const qint8 own = packet.code == Enums::RC_ToClient ? packet.subcode : packet.code;
    return SessionLife::isAnswer(own, packet.clientPN);
}

void DBManager::setRelaySocket(QTcpSocket *socket)
{
    currentRelaySocket = socket;
    // A frame still arriving on the connection before goes with it.
    relayFrameUpload.release();
    relayLanes.setStream(qobject_cast<StreamSocket *>(socket));
    // Nothing of the internet clients is on a new connection yet.
    for (VirtClient *client : qAsConst(midClients))
        client->life.forgetStream();
}

void DBManager::sendToRelayStream(quint8 clientId, const packetUdp &packet)
{
    if (!answers.submit({clientId, true}, packet, 1))
        refuseUnservable(clientId, true, SendQueue::Admission::OverClientLimit);
}

void DBManager::writeToRelayStream(quint8 clientId, const packetUdp &packet)
{
    const QByteArray compressed = packet.compressedBytes();
    const QByteArray head = packetTcp::frameHead(packet, compressed);
    // The relay's stream sockets send with the low-delay option from their connection on.
    if (relayLanes.stream()) {
        // Only an answer keeps its session served while the relay takes it (SessionLife).
        const bool answer = answersRequest(packet);
        relayLanes.push(clientId, head, compressed, answer);
        if (VirtClient *client = answer ? midClients.value(clientId) : nullptr)
            client->life.answerHanded();
    } else if (currentRelaySocket &&
               currentRelaySocket->state() == QAbstractSocket::ConnectedState) {
        // A plain socket (tests): the frame as it stands.
        currentRelaySocket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        currentRelaySocket->write(head + compressed);
        currentRelaySocket->flush();
    }
    updateRelayClient(clientId);
}

qint64 DBManager::relayUnsentBytes(quint8 clientId) const
{
    return relayLanes.laneBytes(clientId) + answers.waitingBytes({clientId, true});
}

void DBManager::serveRelayRequest(quint8 clientId, qint8 code, quint8 clientPN,
                                  const QByteArray &payload)
{
    if (relayLanes.holdsRequests(clientId) || relayUnsentBytes(clientId) > TcpClient::unsentLimit) {
        // Held in its order, charged to the budget with what the lanes hold (streamedBytes).
        PacketFields request(code, 0, clientPN, clientId, payload);
        if (!relayLanes.holdRequest(clientId, request))
            refuseUnservable(clientId, true,
                             QStringLiteral("more than %1 bytes of its requests would wait to be "
                                            "served while its answers wait to be sent")
                                 .arg(relayLanes.maxHeldBytes));
        return;
    }
    processRequest(clientId, true, code, clientPN, payload);
}

void DBManager::updateRelayClient(quint8 clientId)
{
    if (!relayLanes.holdsRequests(clientId) || relayUnsentBytes(clientId) > TcpClient::resumeBelow)
        return;
    relayResumes.insert(clientId);
    if (!relayResumeTurn.isActive())
        relayResumeTurn.start(0);
}

void DBManager::serveHeldRelayRequests(quint8 clientId)
{
    if (!relayLanes.holdsRequests(clientId) || relayUnsentBytes(clientId) > TcpClient::resumeBelow)
        return;
    std::deque<PacketFields> held = relayLanes.takeHeld(clientId);
    ReadBudget budget;
    while (!held.empty() && midClients.contains(clientId) && !stopping) {
        if (relayUnsentBytes(clientId) > TcpClient::unsentLimit || !budget.take())
            break;
        const PacketFields request = std::move(held.front());
        held.pop_front();
        // What is due in the send queue leaves between two requests served.
        sendQueue.serviceDue();
        processRequest(clientId, true, request.code, request.clientPN, request.payload);
    }
    if (held.empty() || !midClients.contains(clientId) || stopping)
        return;
    // The rest waits, in its order, for the next turn.
    for (const PacketFields &request : held)
        relayLanes.holdRequest(clientId, request);
    updateRelayClient(clientId);
}

void DBManager::sendToMidClient(qint8 code, qint8 subcode, quint8 clientPN, quint8 clientId,
                                const QByteArray &data, quint8 sendInterval)
{
    // Without a relay association there is no way to the relay.
    if (!datagramTap && !(relay && relay->currentAssociationPtr()))
        return;
    packetUdp packet(code, subcode, clientPN, clientId, data);
    VirtClient *client = code == Enums::RC_ToClient ? midClients.value(clientId) : nullptr;
    if (datagramTap) {
        if (client && keepsAsLastAnswer(subcode))
            keepAnswer(client, true, packet);
        datagramTap(DatagramPath::Relay, packet, QString(), 0, sendInterval, {});
        return;
    }
    if (!client || leavesAtOnce(packet, answers.largeBytes)) {
        deliverAnswer(clientId, true, packet, sendInterval);
    } else if (!answers.submit({clientId, true}, packet, sendInterval)) {
        refuseUnservable(clientId, true, SendQueue::Admission::OverClientLimit);
    }
}

void DBManager::sendToLanClient(quint8 clientId, qint8 code, quint8 clientPN,
                                const QByteArray &data, quint8 sendInterval)
{
    VirtClient *client = lanClients.value(clientId);
    if (!client)
        return;
    packetUdp packet(code, 0, clientPN, clientId, data);
    if (datagramTap) {
        if (keepsAsLastAnswer(code))
            keepAnswer(client, false, packet);
        datagramTap(DatagramPath::Lan, packet, client->address, client->port, sendInterval, {});
        return;
    }
    if (!dtlsServer)
        return;
    if (leavesAtOnce(packet, answers.largeBytes)) {
        deliverAnswer(clientId, false, packet, sendInterval);
    } else if (!answers.submit({clientId, false}, packet, sendInterval)) {
        refuseUnservable(clientId, false, SendQueue::Admission::OverClientLimit);
    }
}

void DBManager::deliverAnswer(quint8 clientId, bool isInet, const packetUdp &packet,
                              quint8 sendInterval)
{
    if (!isInet) {
        if (TcpClient *connection = tcpClients.value(clientId)) {
            // Only an answer keeps its session served while its peer takes it (SessionLife).
            const bool answer = answersRequest(packet);
            writeFrame(connection, packet, answer);
            if (answer)
                connection->life.answerHanded();
            updateTcpReading(connection);
            return;
        }
    }
    if (isInet && !relayOverDtls) {
        if (midClients.contains(clientId))
            writeToRelayStream(clientId, packet);
        return;
    }
    // Not queued and not kept: no part of it could be sent, and a resend request gets nothing.
    if (packet.exceedsPartCount()) {
        refuseOversized(clientId, isInet, isInet ? packet.subcode : packet.code,
                        QStringLiteral("it is too large for 65535 datagram parts"));
        return;
    }
    if (isInet) {
        if (!relay || !relay->currentAssociationPtr())
            return;
        VirtClient *client =
            packet.code == Enums::RC_ToClient ? midClients.value(clientId) : nullptr;
        const SendQueue::Admission admission = relay->sendDatagram(packet, sendInterval, {});
        if (client && admission == SendQueue::Admission::Queued && answersRequest(packet))
            client->answerMessage = packet.serial();
        // Kept as a LAN client's: not a ping echo or a change notification, which would take
        // the place of the answer a resend or a repeat is for.
        if (client && admission == SendQueue::Admission::Queued &&
            keepsAsLastAnswer(packet.subcode))
            keepAnswer(client, true, packet);
        refuseUnservable(clientId, true, admission);
        return;
    }
    VirtClient *client = lanClients.value(clientId);
    if (!client || !dtlsServer)
        return;
    const SendQueue::Admission admission =
        dtlsServer->sendToPeer(packet, client->address, client->port, sendInterval, {});
    if (admission == SendQueue::Admission::Queued && answersRequest(packet))
        client->answerMessage = packet.serial();
    // Kept once queued: its charge is made after its own datagrams were admitted, and from then
    // on its datagrams still waiting charge only their headers beside it.
    if (admission == SendQueue::Admission::Queued && keepsAsLastAnswer(packet.code))
        keepAnswer(client, false, packet);
    refuseUnservable(clientId, false, admission);
}

void DBManager::answerFile(quint8 clientId, bool isInet, quint8 clientPN, int code,
                           const QByteArray &header, const QString &path, qint64 fileSize)
{
    // A file that could never be held within the budget is not read at all.
    const qint64 bytes = header.size() + qMax<qint64>(0, fileSize);
    const qint64 largest = qMin(sendQueue.totalLimit, answers.maxBytes);
    if (bytes > largest) {
        refuseOversized(clientId, isInet, code,
                        QStringLiteral("its %1 bytes are more than the %2 bytes that the "
                                       "project's answers may hold")
                            .arg(bytes)
                            .arg(largest));
        return;
    }
    // The file is read and compressed in the worker; a test's tap gets it read here.
    if (isInet && !relayOverDtls) {
        if (midClients.contains(clientId) && currentRelaySocket)
            if (!answers.submitFile(
                    {clientId, true},
                    packetUdp(Enums::RC_ToClient, qint8(code), clientPN, clientId, header), path,
                    fileSize, 1))
                refuseUnservable(clientId, true, SendQueue::Admission::OverClientLimit);
        return;
    }
    if (!isInet) {
        if (TcpClient *connection = tcpClients.value(clientId)) {
            if (!answers.submitFile({clientId, false},
                                    packetUdp(qint8(code), 0, clientPN, 0, header), path, fileSize,
                                    1))
                refuseTcpClient(connection);
            return;
        }
    }
    VirtClient *client = (isInet ? midClients : lanClients).value(clientId);
    const bool datagrams =
        client && !datagramTap && (isInet ? relayOverDtls : dtlsServer != nullptr);
    if (!datagrams) {
        RequestHost::answerFile(clientId, isInet, clientPN, code, header, path, fileSize);
        return;
    }
    const packetUdp packet =
        isInet ? packetUdp(Enums::RC_ToClient, qint8(code), clientPN, clientId, header)
               : packetUdp(qint8(code), 0, clientPN, clientId, header);
    if (!answers.submitFile({clientId, isInet}, packet, path, fileSize, client->sendInterval))
        refuseUnservable(clientId, isInet, SendQueue::Admission::OverClientLimit);
}

void DBManager::setUpAnswers()
{
    answers.clientLimit = sendQueue.clientLimit;
    answers.deliver = [this](const AnswerBuilder::Client &client, const packetUdp &packet,
                             quint8 sendInterval) {
        deliverAnswer(client.first, client.second, packet, sendInterval);
    };
    // The clients whose held requests may be served now, a batch each.
    relayResumeTurn.setSingleShot(true);
    connect(&relayResumeTurn, &QTimer::timeout, this, [this] {
        const QSet<quint8> due = std::exchange(relayResumes, {});
        for (quint8 clientId : due)
            if (!stopping)
                serveHeldRelayRequests(clientId);
    });
    // A frame of an internet client left its lane for the relay's connection: its held requests
    // may be served.
    relayLanes.frameSent = [this](quint8 clientId) { updateRelayClient(clientId); };
    // An answer's last byte went to the system: the client is served until the relay has taken
    // it (a position no drop of other frames renumbers).
    relayLanes.answerLeft = [this](quint8 clientId, qint64 end, qint64 sent) {
        if (VirtClient *client = midClients.value(clientId))
            client->life.markStream(end, sent);
    };
    // A TCP client's last answer made: its reading may go on, or its connection finish.
    answers.drained = [this](const AnswerBuilder::Client &client) {
        if (client.second)
            updateRelayClient(client.first);
        else if (TcpClient *connection = tcpClients.value(client.first))
            updateTcpReading(connection);
    };
    answers.admits = [this](const AnswerBuilder::Client &client, qint64 bytes, bool alone) {
        return makeRoomForAnswer(client.first, client.second, bytes, alone);
    };
}

qint64 DBManager::keptAnswerBytes() const
{
    qint64 bytes = 0;
    for (const ClientTable *clients : {&lanClients, &midClients})
        for (const VirtClient *client : *clients)
            bytes += client->lastAnswer.heldBytes();
    return bytes;
}

int DBManager::queuedDatagramsOf(const VirtClient *client, bool isInet) const
{
    if (isInet)
        return relay ? relay->queuedDatagrams(client->id) : 0;
    return dtlsServer ? dtlsServer->queuedDatagrams(client->address, client->port) : 0;
}

bool DBManager::queuedAnswerOf(const VirtClient *client, bool isInet) const
{
    if (isInet)
        return relay && relay->holdsMessage(client->id, client->answerMessage);
    return dtlsServer &&
           dtlsServer->holdsMessage(client->address, client->port, client->answerMessage);
}

bool DBManager::makeRoomForAnswer(quint8 clientId, bool isInet, qint64 bytes, bool alone)
{
    qint64 kept = keptAnswerBytes();
    // Kept answers given up below have nothing queued: only their own bytes go. What the TCP
    // connections hold does not change meanwhile.
    const qint64 streamed = streamedBytes();
    const auto fits = [&] {
        return sendQueue.totalBytes() + streamed + kept + answers.inFlightBytes() + bytes <=
               sendQueue.totalLimit;
    };
    if (fits())
        return true;
    struct Candidate
    {
        VirtClient *client;
        bool isInet;
        qint64 since; // idle since; the asking client's own sorts first
    };
    std::vector<Candidate> candidates;
    const qint64 now = Clock::elapsed();
    for (bool inet : {false, true}) {
        for (VirtClient *client : inet ? midClients : lanClients) {
            if (client->lastAnswer.isEmpty())
                continue;
            // Still leaving: its window runs from when it has left.
            if (queuedDatagramsOf(client, inet) > 0) {
                client->lastAnswerActive = now;
                continue;
            }
            if (keptAnswerHeld(client))
                continue;
            const bool own = inet == isInet && client->id == clientId;
            if (!own && now - client->lastAnswerActive < keptGraceMs)
                continue;
            candidates.push_back(
                {client, inet,
                 own ? std::numeric_limits<qint64>::min() : client->lastAnswerActive});
        }
    }
    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate &a, const Candidate &b) { return a.since < b.since; });
    for (const Candidate &candidate : candidates) {
        if (fits())
            break;
        log(QStringLiteral("kept answer of client %1 released to make room for a large answer")
                .arg(candidate.client->id));
        kept -= candidate.client->lastAnswer.heldBytes();
        releaseAnswer(candidate.client, candidate.isInet);
    }
    if (fits())
        return true;
    // Alone: nothing at all waits to be sent, neither datagrams nor what the TCP connections and
    // the relay's lanes hold, so that a file that fits only alone is let in once, not once per
    // transport.
    return alone && sendQueue.totalBytes() == 0 && streamed == 0 && kept < sendQueue.shareFloor;
}

void DBManager::sendTcpSocket(QTcpSocket *socket, qint8 code, qint8 subcode, quint8 clientId,
                              const QByteArray &data)
{
    // Not while the relay's data channel is still being connected: the frame would leave
    // before the channel's hello.
    if (!socket || socket->state() != QAbstractSocket::ConnectedState)
        return;
    const QByteArray frame = packetTcp(code, subcode, 0, clientId, data).toFrame();
    if (code != Enums::RC_Heartbeat)
        log(QStringLiteral("sendTcpSocket %1/%2").arg(code).arg(subcode));
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    socket->write(frame);
    socket->flush();
}

void DBManager::sendToRelay(qint8 code, quint8 clientPN, const QByteArray &data,
                            quint8 sendInterval)
{
    if (!datagramTap) {
        if (relay)
            relay->sendDatagram(packetUdp(code, clientPN, data), sendInterval, {});
        return;
    }
    datagramTap(DatagramPath::Relay, packetUdp(code, clientPN, data), QString(), 0, sendInterval,
                {});
}

void DBManager::resendToLanClient(const packetUdp &packet, const QString &address, quint16 port,
                                  quint8 sendInterval, const QList<quint16> &parts)
{
    if (datagramTap) {
        datagramTap(DatagramPath::Lan, packet, address, port, sendInterval, parts);
    } else if (dtlsServer) {
        const SendQueue::Admission admission =
            dtlsServer->sendToPeer(packet, address, port, sendInterval, parts);
        // The client is looked up only when the queue refused it.
        if (admission != SendQueue::Admission::Queued)
            refuseUnservable(lanClientAt(address, port), false, admission);
    }
}

void DBManager::resendToRelay(const packetUdp &packet, quint8 sendInterval,
                              const QList<quint16> &parts, int lane)
{
    if (!datagramTap) {
        if (relay)
            refuseUnservable(quint8(lane < 0 ? packet.clientId : lane), true,
                             relay->sendDatagram(packet, sendInterval, parts, lane));
        return;
    }
    datagramTap(DatagramPath::Relay, packet, QString(), 0, sendInterval, parts);
}

void DBManager::sendErrorToMidClient(quint8 clientId, qint8 code, quint8 clientPN,
                                     const QByteArray &data)
{
    if (relayOverDtls)
        sendToMidClient(Enums::RC_ToClient, code, clientPN, clientId, data, 1);
    else
        sendTcpSocket(currentRelaySocket, Enums::RC_ToClient, code, clientId, data);
}

void DBManager::keepAnswer(VirtClient *client, bool isInet, const packetUdp &packet)
{
    // The held answer of a write or of the login stays for its repeat: a message, notice or
    // echo sent meanwhile does not take its place.
    const qint8 own = packet.code == Enums::RC_ToClient ? packet.subcode : packet.code;
    // Made before the session began (for an ended session under the same id): never its.
    if (!client->handled.ofSession(packet.serial()))
        return;
    if (keptAnswerHeld(client) && !client->handled.keepsNewAnswer(packet.clientPN, own))
        return;
    client->lastAnswer = packet;
    client->lastAnswerActive = Clock::elapsed();
    client->handled.answerKept(packet);
    chargeKeptAnswer(client, isInet);
}

void DBManager::chargeKeptAnswer(VirtClient *client, bool isInet)
{
    // The compressed form it was sent from (the payload too, where the tap keeps it).
    const qint64 bytes = client->lastAnswer.heldBytes();
    const quint64 message = client->lastAnswer.serial();
    if (isInet) {
        if (relay)
            relay->setRetained(client->id, bytes, message);
    } else if (dtlsServer) {
        dtlsServer->setRetained(client->address, client->port, bytes, message);
    }
}

void DBManager::releaseAnswer(VirtClient *client, bool isInet)
{
    if (client->lastAnswer.isEmpty())
        return;
    // A new packet, so that the compressed form goes too.
    client->lastAnswer = packetUdp();
    chargeKeptAnswer(client, isInet);
}

int DBManager::releaseStaleAnswers()
{
    const qint64 now = Clock::elapsed();
    int released = 0;
    for (bool isInet : {false, true}) {
        const QHash<quint8, VirtClient *> &clients = isInet ? midClients : lanClients;
        for (VirtClient *client : clients) {
            if (client->lastAnswer.isEmpty())
                continue;
            // The window runs from when the answer has left: a long answer may still be going.
            if (queuedDatagramsOf(client, isInet) > 0) {
                client->lastAnswerActive = now;
                continue;
            }
            if (now - client->lastAnswerActive < resendWindowMs || keptAnswerHeld(client))
                continue;
            releaseAnswer(client, isInet);
            ++released;
        }
    }
    return released;
}

void DBManager::refuseOversized(quint8 clientId, bool isInet, int code, const QString &reason)
{
    const QString event = QStringLiteral("An answer of code %1 to client %2%3 is not sent: %4")
                              .arg(code)
                              .arg(clientId)
                              .arg(isInet ? QStringLiteral(" (internet)") : QString(), reason);
    Logger::write(name, event);
    monitor(event);
}

void DBManager::refuseUnservable(quint8 clientId, bool isInet, SendQueue::Admission admission)
{
    if (admission == SendQueue::Admission::Queued)
        return;
    refuseUnservable(
        clientId, isInet,
        admission == SendQueue::Admission::OverClientLimit
            ? QStringLiteral("more than %1 bytes would wait to be sent to it")
                  .arg(sendQueue.clientLimit)
            : QStringLiteral("the project's send queue would hold more than %1 bytes, and "
                             "more than its share would wait to be sent to it")
                  .arg(sendQueue.totalLimit));
}

void DBManager::refuseUnservable(quint8 clientId, bool isInet, const QString &reason)
{
    VirtClient *client = (isInet ? midClients : lanClients).value(clientId);
    if (!client) {
        Logger::write(
            name,
            QStringLiteral("A message (client id %1) was not sent: %2").arg(clientId).arg(reason));
        return;
    }
    const QPair<quint8, bool> key(clientId, isInet);
    if (unservable.contains(key))
        return;
    unservable.insert(key);
    const QString who =
        QStringLiteral("%1 (%2, #%3)")
            .arg(client->displayName(), client->addressText(), QString::number(clientId));
    Logger::write(
        name, QStringLiteral("Client %1 cannot be served: %2; its session ends").arg(who, reason));
    monitor(Translator::tr(QStringLiteral("Client %1 cannot be served, its session ends")).arg(who),
            reason);
    // The client is told first: the notice that ends a session, a control message that goes
    // ahead of the answer parts still waiting and leaves before the session's lane is dropped.
    const QByteArray notice =
        QStringLiteral("16||;%1")
            .arg(Translator::tr("The server cannot send this much data now; the session ends"))
            .toUtf8();
    if (isInet && !relayOverDtls)
        // Onto the relay's connection itself, between whole frames: the client's lane, with
        // the answers that could not be sent, is dropped with its session.
        sendTcpSocket(currentRelaySocket, Enums::RC_ToClient, 3, clientId, notice);
    else if (isInet)
        sendToMidClient(Enums::RC_ToClient, 3, 0, clientId, notice, client->sendInterval);
    else
        sendToLanClient(clientId, 3, 0, notice, client->sendInterval);
    // The session ends once the request being answered is done with the client.
    QPointer<VirtClient> guard(client);
    QTimer::singleShot(0, this, [this, guard, key] {
        if (guard && !stopping) {
            if (key.second && midClients.value(key.first) == guard)
                cleanMidClient(key.first, true, true, EndReason::Told);
            else if (!key.second && lanClients.value(key.first) == guard)
                cleanLANClient(key.first, true, true, EndReason::Told);
        }
        // Only now: what the session end itself sends is not refused twice.
        unservable.remove(key);
    });
}
