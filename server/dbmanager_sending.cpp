// The answer paths: a TCP frame to a LAN TCP client, datagrams to a LAN datagram client, a
// code-106 wrapper to the relay for an internet client.

#include "server/dbmanager.h"

#include "server/relayconnection.h"

#include "server/dtlsserver.h"
#include "server/packettcp.h"
#include "server/packetudp.h"
#include "server/tcpclient.h"
#include "server/virtclient.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

namespace {
bool keepsAsLastAnswer(qint8 code)
{
    return code != Enums::RC_Ping && code != 23;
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
            currentRelaySocket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            currentRelaySocket->write(
                packetTcp(Enums::RC_ToClient, code, clientPN, clientId, dataUtf8).toFrame());
            currentRelaySocket->flush();
        }
        return;
    }
    // A LAN client is answered on the transport it came by: the table that holds it tells, not
    // the transport mode (both LAN listeners are open in either mode).
    if (VirtClient *client = lanClients.value(clientId)) {
        sendToLanClient(clientId, code, clientPN, dataUtf8, client->sendInterval);
        return;
    }
    if (TcpClient *connection = tcpClients.value(clientId)) {
        connection->write(packetTcp(code, clientPN, dataUtf8).toFrame());
        if (!connection->flush())
            Logger::write(name, QStringLiteral("*** !FLUSH"));
    }
}

void DBManager::sendToMidClient(qint8 code, qint8 subcode, quint8 clientPN, quint8 clientId,
                                const QByteArray &data, quint8 sendInterval)
{
    // Without a relay association there is no way to the relay.
    if (!datagramTap && !(relay && relay->currentAssociationPtr()))
        return;
    packetUdp packet(code, subcode, clientPN, clientId, data);
    if (code == Enums::RC_ToClient)
        if (VirtClient *client = midClients.value(clientId))
            client->lastAnswer = packet;
    if (datagramTap)
        datagramTap(DatagramPath::Relay, packet, QString(), 0, sendInterval, {});
    else
        refuseUnservable(clientId, true, relay->sendDatagram(packet, sendInterval, {}));
}

void DBManager::sendToLanClient(quint8 clientId, qint8 code, quint8 clientPN,
                                const QByteArray &data, quint8 sendInterval)
{
    VirtClient *client = lanClients.value(clientId);
    if (!client)
        return;
    packetUdp packet(code, 0, clientPN, clientId, data);
    if (keepsAsLastAnswer(code))
        client->lastAnswer = packet;
    if (datagramTap)
        datagramTap(DatagramPath::Lan, packet, client->address, client->port, sendInterval, {});
    else if (dtlsServer)
        refuseUnservable(
            clientId, false,
            dtlsServer->sendToPeer(packet, client->address, client->port, sendInterval, {}));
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
    if (datagramTap)
        datagramTap(DatagramPath::Lan, packet, address, port, sendInterval, parts);
    else if (dtlsServer)
        refuseUnservable(lanClientAt(address, port), false,
                         dtlsServer->sendToPeer(packet, address, port, sendInterval, parts));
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

void DBManager::refuseUnservable(quint8 clientId, bool isInet, SendQueue::Admission admission)
{
    if (admission == SendQueue::Admission::Queued)
        return;
    VirtClient *client = (isInet ? midClients : lanClients).value(clientId);
    const QString reason =
        admission == SendQueue::Admission::OverClientLimit
            ? QStringLiteral("more than %1 bytes would wait to be sent to it")
                  .arg(sendQueue.clientLimit)
            : QStringLiteral("the project's send queue would hold more than %1 bytes")
                  .arg(sendQueue.totalLimit);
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
    const QString who = QStringLiteral("%1 (%2, #%3)")
                            .arg(client->displayName(), client->addressText())
                            .arg(clientId);
    Logger::write(
        name, QStringLiteral("Client %1 cannot be served: %2; its session ends").arg(who, reason));
    monitor(QStringLiteral("Client %1 cannot be served, its session ends").arg(who), reason);
    // The session ends once the request being answered is done with the client.
    QPointer<VirtClient> guard(client);
    QTimer::singleShot(0, this, [this, guard, key] {
        unservable.remove(key);
        if (!guard || stopping)
            return;
        if (key.second && midClients.value(key.first) == guard)
            cleanMidClient(key.first, true, true);
        else if (!key.second && lanClients.value(key.first) == guard)
            cleanLANClient(key.first, true, true);
    });
}
