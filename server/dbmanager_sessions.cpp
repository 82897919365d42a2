// The list of connected clients for the relay (code 108), the idle cleaning of sessions and the
// refresh of the server's own LAN addresses. The sessions themselves end in cleanLANClient and
// cleanMidClient (dbmanager_lifecycle.cpp).
//
// Idle rules, checked on every tick of timerCleanIdle (started by work every
// defaultIdleCleaningMs; the relay connection re-arms it with setIdleCleaningInterval):
//   LAN datagram client: ended when its last packet (pings count) is more than
//                        heartbeatLimitSeconds old, or its last request is older than the
//                        project's inactivity limit;
//   LAN TCP client and internet client: ended when the last request is older than the limit.
// All three tables are walked in every mode. Time is Clock::now().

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

    const QHash<quint8, VirtClient *> datagramClients = lanClients;
    for (auto it = datagramClients.cbegin(); it != datagramClients.cend(); ++it) {
        const qint64 heartbeat = it.value()->lastPacket.secsTo(now);
        const qint64 work = it.value()->lastRequest.secsTo(now);
        if (heartbeat <= heartbeatLimitSeconds && work <= idleLimit)
            continue;
        log(QStringLiteral("clean LAN UDP client - delta hb/work: %1/%2.")
                .arg(heartbeat)
                .arg(work));
        cleanLANClient(it.key(), false, true);
        ended = true;
    }
    const QHash<quint8, TcpClient *> connections = tcpClients;
    for (auto it = connections.cbegin(); it != connections.cend(); ++it) {
        const qint64 age = it.value()->lastRequest.secsTo(now);
        if (age <= idleLimit)
            continue;
        log(QStringLiteral("clean LAN TCP client - deltaSecs: %1").arg(age));
        cleanLANClient(it.key(), false, true);
        ended = true;
    }
    const QHash<quint8, VirtClient *> internetClients = midClients;
    for (auto it = internetClients.cbegin(); it != internetClients.cend(); ++it) {
        if (it.value()->lastRequest.secsTo(now) <= idleLimit)
            continue;
        log(QStringLiteral("clean mid client - lat: %1")
                .arg(it.value()->lastRequest.toString(QStringLiteral("HH:mm:ss"))));
        cleanMidClient(it.key(), false, true);
        ended = true;
    }
    if (ended)
        sendClientList();
}
