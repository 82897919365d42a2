// The list of connected clients for the relay (code 108), the idle cleaning of sessions and the
// refresh of the server's own LAN addresses. The sessions themselves end in cleanLANClient and
// cleanMidClient (dbmanager_lifecycle.cpp).
//
// Idle rules, checked on every tick of timerCleanIdle (started by work every
// defaultIdleCleaningMs; the relay connection re-arms it with setIdleCleaningInterval). A
// session is active while its request is handled or an answer is on its way to it (built,
// waiting, or leaving: answerLeaving); each tick that finds one notes it (lastServed), and the
// inactivity counts from the later of its last request and that tick:
//   LAN datagram client: ended when its last packet (pings and acknowledgements count) is more
//                        than heartbeatLimitSeconds old, or it is inactive for longer than the
//                        project's inactivity limit;
//   LAN TCP client and internet client: ended when inactive for longer than the limit.
// A client that stops taking its answer is ended by the transport's own rules instead: the TCP
// stall limit, the datagram heartbeat limit, the relay's client list. Every end here is told
// (EndReason::Idle). All three tables are walked in every mode. Time is Clock::now().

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

void DBManager::cleanIdleClients()
{
    if (stopping)
        return;
    refreshLanAddresses();
    if (relay)
        relay->updateLanAddresses(lanIpv4Blob(), lanIpv6Blob(), lanAddressesChanged());
    releaseStaleAnswers();
    const QDateTime now = Clock::now();
    bool ended = false;

    // Seconds since the client's last request or the last tick that found it served.
    const auto inactive = [&](QDateTime &lastServed, const QDateTime &lastRequest, quint8 id,
                              bool isInet) {
        if (answerLeaving(id, isInet))
            lastServed = now;
        const QDateTime last =
            lastServed.isValid() && lastServed > lastRequest ? lastServed : lastRequest;
        return last.secsTo(now);
    };
    const QHash<quint8, VirtClient *> datagramClients = lanClients;
    for (auto it = datagramClients.cbegin(); it != datagramClients.cend(); ++it) {
        VirtClient *client = it.value();
        const qint64 heartbeat = client->lastPacket.secsTo(now);
        const qint64 work = inactive(client->lastServed, client->lastRequest, it.key(), false);
        if (heartbeat <= heartbeatLimitSeconds && work <= idleLimit)
            continue;
        log(QStringLiteral("clean LAN UDP client - delta hb/work: %1/%2.")
                .arg(heartbeat)
                .arg(work));
        cleanLANClient(it.key(), false, true, EndReason::Idle);
        ended = true;
    }
    const QHash<quint8, TcpClient *> connections = tcpClients;
    for (auto it = connections.cbegin(); it != connections.cend(); ++it) {
        TcpClient *connection = it.value();
        const qint64 age =
            inactive(connection->lastServed, connection->lastRequest, it.key(), false);
        if (age <= idleLimit)
            continue;
        log(QStringLiteral("clean LAN TCP client - deltaSecs: %1").arg(age));
        cleanLANClient(it.key(), false, true, EndReason::Idle);
        ended = true;
    }
    const QHash<quint8, VirtClient *> internetClients = midClients;
    for (auto it = internetClients.cbegin(); it != internetClients.cend(); ++it) {
        VirtClient *client = it.value();
        if (inactive(client->lastServed, client->lastRequest, it.key(), true) <= idleLimit)
            continue;
        log(QStringLiteral("clean mid client - lat: %1")
                .arg(client->lastRequest.toString(QStringLiteral("HH:mm:ss"))));
        cleanMidClient(it.key(), false, true, EndReason::Idle);
        ended = true;
    }
    if (ended)
        sendClientList();
}

bool DBManager::answerLeaving(quint8 clientId, bool isInet) const
{
    if (answers.isWaiting({clientId, isInet}))
        return true;
    if (isInet) {
        if (!relayOverDtls)
            return relayUnsentBytes(clientId) > 0;
        const VirtClient *client = midClients.value(clientId);
        return client && queuedDatagramsOf(client, true) > 0;
    }
    if (const VirtClient *client = lanClients.value(clientId))
        return queuedDatagramsOf(client, false) > 0;
    if (const TcpClient *connection = tcpClients.value(clientId))
        return tcpUnsentBytes(connection) > 0;
    return false;
}
