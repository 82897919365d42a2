// The answer paths: a TCP frame to a LAN TCP client, datagrams to a LAN datagram client, a
// code-106 wrapper to the relay for an internet client.

#include "server/dbmanager.h"

#include "server/relayconnection.h"

#include "core/clock.h"
#include "core/translator.h"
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
        // A peer that closed: its connection says once what it did not deliver.
        if (!connection->flush() && connection->canSend())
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
            keepAnswer(client, true, packet);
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
        keepAnswer(client, false, packet);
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

void DBManager::keepAnswer(VirtClient *client, bool isInet, const packetUdp &packet)
{
    client->lastAnswer = packet;
    client->lastAnswerActive = Clock::elapsed();
    chargeKeptAnswer(client, isInet);
}

void DBManager::chargeKeptAnswer(VirtClient *client, bool isInet)
{
    // The payload, and the compressed form once a resend has made it.
    const qint64 bytes = client->lastAnswer.heldBytes();
    if (isInet) {
        if (relay)
            relay->setRetained(client->id, bytes);
    } else if (dtlsServer) {
        dtlsServer->setRetained(client->address, client->port, bytes);
    }
}

void DBManager::releaseAnswer(VirtClient *client, bool isInet)
{
    if (client->lastAnswer.payload.isEmpty())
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
            if (client->lastAnswer.payload.isEmpty())
                continue;
            // The window runs from when the answer has left: a long answer may still be going.
            const int waiting =
                isInet
                    ? (relay ? relay->queuedDatagrams(client->id) : 0)
                    : (dtlsServer ? dtlsServer->queuedDatagrams(client->address, client->port) : 0);
            if (waiting > 0) {
                client->lastAnswerActive = now;
                continue;
            }
            if (now - client->lastAnswerActive < resendWindowMs)
                continue;
            releaseAnswer(client, isInet);
            ++released;
        }
    }
    return released;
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
            : QStringLiteral("the project's send queue would hold more than %1 bytes, and "
                             "more than its share would wait to be sent to it")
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
    // The client is told first: the notice that ends a session, a control message that goes
    // ahead of the answer parts still waiting and leaves before the session's lane is dropped.
    const QByteArray notice =
        QStringLiteral("16||;%1")
            .arg(Translator::tr("The server cannot send this much data now; the session ends"))
            .toUtf8();
    if (isInet)
        sendToMidClient(Enums::RC_ToClient, 3, 0, clientId, notice, client->sendInterval);
    else
        sendToLanClient(clientId, 3, 0, notice, client->sendInterval);
    // The session ends once the request being answered is done with the client.
    QPointer<VirtClient> guard(client);
    QTimer::singleShot(0, this, [this, guard, key] {
        if (guard && !stopping) {
            if (key.second && midClients.value(key.first) == guard)
                cleanMidClient(key.first, true, true);
            else if (!key.second && lanClients.value(key.first) == guard)
                cleanLANClient(key.first, true, true);
        }
        // Only now: what the session end itself sends is not refused twice.
        unservable.remove(key);
    });
}
