// The list of connected clients for the relay (code 108), the idle cleaning of sessions and the
// refresh of the server's own LAN addresses. The sessions themselves end in cleanLANClient and
// cleanMidClient (dbmanager_lifecycle.cpp).
//
// Idle rules, checked on every tick of timerCleanIdle (started by work every
// defaultIdleCleaningMs; the relay connection re-arms it with setIdleCleaningInterval). The rule
// itself is the session's (SessionLife::verdict, server/sessionlife.h), the same for every
// transport; the transports say only whether an answer the client asked for is on its way to it
// (servedAtTick): in the answer builder, in the send queue's lane, in the relay's lane, or on
// the TCP connection (its queue and the system's buffers under it) or the relay's until its
// peer has taken it, while that peer takes bytes. Change notices, the window's messages and
// the other pushes behind it never count: a client that asks nothing is not kept alive by them.
// A request still arriving counts as the client's (SessionLife's uploads): the datagram readers
// tell each part they take (takePart), the TCP reader each piece of a frame still coming
// (readTcpFrames), the relay connection each piece of a relay frame still coming
// (relayFrameArriving). An upload that comes too slowly (Trickle) or for too long (Overlong)
// ends its session at once, told why, with a text-log line that names the reason (uploadEnd);
// one whose pieces stopped in a session that goes on is given up after the verdicts, its room in
// the project's upload bound returned and its client told (giveUpStoppedUploads).
//   LAN datagram client: the heartbeat limit (heartbeatLimitSeconds: nothing heard, no answer
//                        on its way) and the project's inactivity limit;
//   LAN TCP client and internet client: the inactivity limit.
// A client that stops taking its answer is ended by the transport's own rules instead: the TCP
// stall limit, the relay's client list. Every end here is told (EndReason::Idle, or the
// upload's reason). All three
// tables are walked in every mode. Time is Clock::nowUtc().

#include "server/dbmanager.h"

#include "core/clock.h"
#include "core/constants.h"
#include "server/compactjson.h"
#include "server/relayconnection.h"
#include "server/tcpclient.h"
#include "server/virtclient.h"

#include <QTimer>

#include <algorithm>

QByteArray DBManager::clientListText() const
{
    QList<quint8> ids = midClients.keys();
    std::sort(ids.begin(), ids.end());
    QStringList internet;
    for (quint8 id : qAsConst(ids))
        internet.append(QString::number(id));
    // Both LAN tables are served in either mode, so both count.
    QVariantMap list;
    list.insert(QStringLiteral("N"), name);
    list.insert(QStringLiteral("CL"), QString::number(lanClients.size() + tcpClients.size()));
    list.insert(QStringLiteral("CI"), internet.join(QLatin1Char(',')));
    return compactJson(list);
}

void DBManager::sendClientList()
{
    const QByteArray list = clientListText();
    emit clientListReady(list);
    // The relay's path of the transport mode; without a relay nothing leaves.
    if (relayOverDtls)
        sendToRelay(Enums::RC_ClientList, 0, list, 1);
    else
        sendTcpSocket(currentRelaySocket, Enums::RC_ClientList, 0, 0, list);
}

void DBManager::setIdleCleaningInterval(int ms)
{
    if (timerCleanIdle)
        timerCleanIdle->start(ms);
}

int DBManager::idleCleaningInterval() const
{
    return timerCleanIdle && timerCleanIdle->isActive() ? timerCleanIdle->interval() : 0;
}

void DBManager::setHostAddressSource(std::function<QList<QHostAddress>()> source)
{
    hostAddresses = std::move(source);
}

void DBManager::refreshLanAddresses()
{
    lanAddresses.refresh(hostAddresses ? hostAddresses() : LanAddresses::machineAddresses());
}

namespace {

// What an end at the verdict tells the client.
SessionLife::EndReason endReasonOf(SessionLife::Verdict verdict)
{
    switch (verdict) {
    case SessionLife::Verdict::Trickle:
        return SessionLife::EndReason::Trickle;
    case SessionLife::Verdict::Overlong:
        return SessionLife::EndReason::Overlong;
    default:
        return SessionLife::EndReason::Idle;
    }
}

} // namespace

bool DBManager::uploadEnd(const SessionLife &life, SessionLife::Verdict verdict,
                          const QString &client) const
{
    if (verdict == SessionLife::Verdict::Trickle) {
        Logger::write(name,
                      QStringLiteral("Client %1 sends its request more slowly than %2 bytes a "
                                     "second (%3 bytes in %4 s): its session ends")
                          .arg(client, QString::number(SessionLife::slowestBytesPerSecond),
                               QString::number(life.uploadBytes()),
                               QString::number(life.uploadSeconds())));
        return true;
    }
    if (verdict == SessionLife::Verdict::Overlong) {
        Logger::write(name, QStringLiteral("Client %1 has been sending its request for %2 s "
                                           "(%3 bytes), longer than the %4 s it may take: its "
                                           "session ends")
                                .arg(client, QString::number(life.uploadSeconds()),
                                     QString::number(life.uploadBytes()),
                                     QString::number(life.uploadAllowanceSeconds())));
        return true;
    }
    return false;
}

void DBManager::cleanIdleClients()
{
    if (stopping)
        return;
    refreshLanAddresses();
    if (relay)
        relay->updateLanAddresses(lanIpv4Blob(), lanIpv6Blob(), lanAddressesChanged());
    releaseStaleAnswers();
    const QDateTime now = Clock::nowUtc();
    bool ended = false;

    // The rule is the session's own (SessionLife::verdict); the transports say whether an
    // answer is on its way (servedAtTick).
    const QHash<quint8, VirtClient *> datagramClients = lanClients;
    for (auto it = datagramClients.cbegin(); it != datagramClients.cend(); ++it) {
        VirtClient *client = it.value();
        const SessionLife::Verdict verdict =
            client->life.verdict(now, client->lastPacket, client->lastRequest,
                                 servedAtTick(it.key(), false), idleLimit, heartbeatLimitSeconds);
        if (verdict == SessionLife::Verdict::Keep)
            continue;
        if (!uploadEnd(client->life, verdict,
                       QStringLiteral("%1 (LAN, #%2)").arg(client->addressText()).arg(it.key())))
            log(QStringLiteral("clean LAN UDP client - delta hb/work: %1/%2.")
                    .arg(client->life.heartbeatAge())
                    .arg(client->life.workAge()));
        cleanLANClient(it.key(), false, true, endReasonOf(verdict));
        ended = true;
    }
    const QHash<quint8, TcpClient *> connections = tcpClients;
    for (auto it = connections.cbegin(); it != connections.cend(); ++it) {
        TcpClient *connection = it.value();
        const SessionLife::Verdict verdict =
            connection->life.verdict(now, connection->lastRequest, connection->lastRequest,
                                     servedAtTick(it.key(), false), idleLimit, 0);
        if (verdict == SessionLife::Verdict::Keep)
            continue;
        if (!uploadEnd(
                connection->life, verdict,
                QStringLiteral("%1 (LAN TCP, #%2)").arg(connection->addressText()).arg(it.key())))
            log(QStringLiteral("clean LAN TCP client - deltaSecs: %1")
                    .arg(connection->life.workAge()));
        cleanLANClient(it.key(), false, true, endReasonOf(verdict));
        ended = true;
    }
    const QHash<quint8, VirtClient *> internetClients = midClients;
    for (auto it = internetClients.cbegin(); it != internetClients.cend(); ++it) {
        VirtClient *client = it.value();
        const SessionLife::Verdict verdict =
            client->life.verdict(now, client->lastPacket, client->lastRequest,
                                 servedAtTick(it.key(), true), idleLimit, 0);
        if (verdict == SessionLife::Verdict::Keep)
            continue;
        if (!uploadEnd(
                client->life, verdict,
                QStringLiteral("%1 (internet, #%2)").arg(client->displayName()).arg(it.key())))
            log(QStringLiteral("clean mid client - lat: %1")
                    .arg(client->lastRequest.toLocalTime().toString(QStringLiteral("HH:mm:ss"))));
        cleanMidClient(it.key(), false, true, endReasonOf(verdict));
        ended = true;
    }
    // The sessions that go on: their messages whose pieces stopped give their room back.
    giveUpStoppedUploads(now);
    if (ended)
        sendClientList();
}

bool DBManager::answerWaiting(quint8 clientId, bool isInet) const
{
    if (answers.holds({clientId, isInet}, &DBManager::answersRequest))
        return true;
    if (isInet) {
        if (!relayOverDtls)
            return relayLanes.holdsAnswer(clientId);
        const VirtClient *client = midClients.value(clientId);
        return client && queuedAnswerOf(client, true);
    }
    if (const VirtClient *client = lanClients.value(clientId))
        return queuedAnswerOf(client, false);
    return false;
}

bool DBManager::answerLeaving(quint8 clientId, bool isInet) const
{
    if (answerWaiting(clientId, isInet))
        return true;
    if (isInet) {
        const VirtClient *client = midClients.value(clientId);
        const StreamSocket *stream = relayOverDtls ? nullptr : relayLanes.stream();
        return client && stream &&
               client->life.onStream(stream->holdsAnswer(clientId), stream->takenBytes());
    }
    if (const TcpClient *connection = tcpClients.value(clientId))
        return connection->life.onStream(connection->holdsAnswer(), connection->takenBytes());
    return false;
}

bool DBManager::servedAtTick(quint8 clientId, bool isInet)
{
    if (answerWaiting(clientId, isInet))
        return true;
    // On a stream: while its peer takes (the relay, for an internet client).
    if (isInet) {
        VirtClient *client = midClients.value(clientId);
        const StreamSocket *stream = relayOverDtls ? nullptr : relayLanes.stream();
        return client && stream &&
               client->life.streamServes(stream->holdsAnswer(clientId), stream->takenBytes(),
                                         stream->sentBytes());
    }
    if (TcpClient *connection = tcpClients.value(clientId))
        return connection->life.streamServes(connection->holdsAnswer(), connection->takenBytes(),
                                             connection->sentBytes());
    return false;
}
