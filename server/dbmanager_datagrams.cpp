// LAN datagram clients: header checks, acknowledgement, packet-number rules, reassembly of
// multi-part messages with resend requests, and the hand-over of complete packets.
//
// Reassembly of one client (VirtClient::parts):
//   idle        parts empty
//   collecting  parts has one slot per part of the message, some filled; a part of a message
//               with another part count restarts it ("***rdc"); reassemblyTimeout asks for the
//               empty slots with code 99 on every tick once the deadline has passed
//   complete    every slot filled: joined in slot order, parts emptied, clientSockRR
// Messages of more than maxMessageParts parts are dropped, so one client holds at most
// maxMessageParts x 1000 bytes of parts.

#include "server/dbmanager.h"

#include "core/clock.h"
#include "core/constants.h"
#include "server/dtlsserver.h"
#include "server/packetcodec.h"
#include "server/packetudp.h"
#include "server/virtclient.h"

#include <QDataStream>
#include <QTimer>

namespace {

// The message header after the eight packet bytes, and the part it carries.
struct DatagramPart
{
    quint16 count = 0;
    quint8 pingTime = 0;
    quint16 number = 0;
    quint16 length = 0;
    QByteArray data;
};

} // namespace

void DBManager::lanDatagramReceived(QByteArray data, QString clientIP, ushort port)
{
    if (stopping)
        return;
    if (data.size() < packetUdp::headerSize) {
        log(QStringLiteral("short datagram %1").arg(data.size()));
        return;
    }
    QDataStream in(data);
    packetUdp packet;
    in >> packet;
    if (!packet.hasValidMagic()) {
        log(QStringLiteral("read dg not from %1 %2 %3")
                .arg(quint8(packet.magic[0]))
                .arg(quint8(packet.magic[1]))
                .arg(quint8(packet.magic[2])));
        return;
    }
    if (packet.code < 0) {
        log(QStringLiteral("invalid rcode %1/%2").arg(packet.code).arg(packet.subcode));
        return;
    }

    DatagramPart part;
    qint8 interval = 0;
    quint32 declared = 0;
    in >> part.count >> interval >> part.pingTime >> part.number >> part.length >> declared;
    if (part.count == 0 || part.length > PacketCodec::maxPartSize || part.number >= part.count) {
        log(QStringLiteral("! packetNumber >= packetCount %1/%2").arg(part.number).arg(part.count));
        return;
    }
    // The part's byte array must be whole and agree with its length field.
    if (declared != part.length || data.size() != packetUdp::headerSize + int(part.length)) {
        log(QStringLiteral("malformed datagram part %1/%2").arg(part.number).arg(part.count));
        return;
    }
    part.data = data.mid(packetUdp::headerSize);

    const QString address = QString(clientIP).remove(QStringLiteral("::ffff:"));
    VirtClient *client = lanClients.value(packet.clientId);
    // A datagram that claims the id of a client at another address or port is not its.
    if (client && (client->address != address || client->port != port))
        return;

    if (part.count == 1) {
        if (packet.clientPN != 0 && client) {
            if (packet.clientPN < client->lastPacketNumber)
                return;
            if (packet.clientPN == client->lastPacketNumber && packet.code == Enums::RC_Ack)
                return;
            // The client has the previous answer once it asks something newer.
            if (packet.clientPN > client->lastPacketNumber && packet.code != Enums::RC_Resend)
                client->lastAnswer.payload.clear();
        }
        if (packet.code != Enums::RC_Login && packet.code != Enums::RC_Ack &&
            packet.code != Enums::RC_Ping)
            resendToLanClient(
                packetUdp(Enums::RC_Ack, 0, packet.clientPN, 0, QByteArrayLiteral("110")), address,
                port, 1, {});
        packet.payload = PacketCodec::uncompress(part.data);
        if (client)
            client->pingTime = part.pingTime;
        if (packet.code != Enums::RC_Ack)
            clientSockRR(packet, address, port);
        return;
    }

    if (packet.clientId == 0) {
        log(QStringLiteral("p.Id==0, packetCount: %1").arg(part.count));
        return;
    }
    if (!client)
        return;
    if (part.count > maxMessageParts) {
        log(QStringLiteral("message of %1 parts refused").arg(part.count));
        return;
    }
    if (packet.clientPN != 0) {
        if (packet.clientPN < client->lastPacketNumber)
            return;
        if (packet.clientPN == client->lastPacketNumber && packet.code == Enums::RC_Ack) {
            client->lastAnswer.payload.clear();
            return;
        }
        if (packet.clientPN > client->lastPacketNumber)
            client->lastAnswer.payload.clear();
    }
    client->pingTime = part.pingTime;

    std::vector<std::optional<QByteArray>> &stored = client->parts;
    qint64 received = 0;
    const bool continuing =
        stored.size() == size_t(part.count) &&
        std::any_of(stored.begin(), stored.end(), [](const auto &slot) { return bool(slot); });
    if (continuing) {
        received = std::count_if(stored.begin(), stored.end(),
                                 [](const auto &slot) { return bool(slot); });
    } else {
        if (!stored.empty())
            Logger::write(name, QStringLiteral("***rdc %1 != %2").arg(0).arg(stored.size()));
        stored.assign(size_t(part.count), std::nullopt);
    }
    stored[part.number] = part.data;

    const QDateTime now = Clock::now().toUTC();
    const qint64 ping = part.pingTime;
    const qint64 count = part.count;
    if (received == 0) {
        client->reassemblyStart = now;
        client->reassemblyDeadline = now.addMSecs(3 * ping);
        if (reassemblyTimer && !reassemblyTimer->isActive())
            reassemblyTimer->start(50);
    } else {
        const qint64 elapsed = client->reassemblyStart.msecsTo(now);
        if (received == 1)
            client->reassemblyDeadline = now.addMSecs(elapsed * count + 2 * ping);
        else
            client->reassemblyDeadline = now.addMSecs((elapsed / received) * count + ping);
    }

    if (std::any_of(stored.begin(), stored.end(), [](const auto &slot) { return !slot; }))
        return;
    QByteArray joined;
    for (const auto &slot : stored)
        joined += *slot;
    stored.clear();
    packet.payload = PacketCodec::uncompress(joined);
    clientSockRR(packet, address, port);
}

void DBManager::reassemblyTimeout()
{
    if (stopping)
        return;
    const QDateTime now = Clock::now().toUTC();
    auto missingParts = [&now](const VirtClient *client) {
        QStringList missing;
        if (client->parts.empty() || !(client->reassemblyDeadline < now))
            return missing;
        for (size_t n = 0; n < client->parts.size(); ++n)
            if (!client->parts[n])
                missing.append(QString::number(n));
        return missing;
    };
    QList<quint8> ids = lanClients.keys();
    std::sort(ids.begin(), ids.end());
    for (quint8 id : qAsConst(ids)) {
        const VirtClient *client = lanClients.value(id);
        const QStringList missing = missingParts(client);
        if (missing.isEmpty())
            continue;
        resendToLanClient(
            packetUdp(Enums::RC_Resend, 0, 99, 0, missing.join(QLatin1Char(',')).toUtf8()),
            client->address, client->port, client->sendInterval, {});
    }
    ids = midClients.keys();
    std::sort(ids.begin(), ids.end());
    for (quint8 id : qAsConst(ids)) {
        const VirtClient *client = midClients.value(id);
        const QStringList missing = missingParts(client);
        if (missing.isEmpty())
            continue;
        // The relay forwards it to the client its id names.
        resendToRelay(
            packetUdp(Enums::RC_Resend, 0, 99, id, missing.join(QLatin1Char(',')).toUtf8()),
            client->sendInterval, {});
    }
}

void DBManager::clientSockRR(const packetUdp &packet, const QString &address, quint16 port)
{
    VirtClient *client = lanClients.value(packet.clientId);
    if (!client) {
        if (packet.code == Enums::RC_Login)
            loginLanClient(packet, address, port);
        return;
    }
    const quint8 id = client->id;
    if (packet.code == Enums::RC_Login) {
        log(QStringLiteral("code == RC_Login, clean"));
        cleanLANClient(id, false, true);
        return;
    }
    if (packet.code == Enums::RC_ClientGoodbye) {
        log(QStringLiteral("code == RC_ClientGoodbye, clean"));
        cleanLANClient(id, true, false);
        return;
    }

    client->lastPacket = Clock::now();
    client->lastPacketNumber = packet.clientPN;
    if (packet.code == Enums::RC_Ping) {
        sendToLanClient(id, Enums::RC_Ping, 0, packet.payload, 1);
        emit ClientParamsChanged(name, id, false, client->sendInterval, client->pingTime);
        return;
    }
    client->lastRequest = client->lastPacket;

    if (packet.code == Enums::RC_Resend) {
        QList<quint16> wanted;
        const QStringList numbers =
            QString::fromUtf8(packet.payload).split(QLatin1Char(','), Qt::SkipEmptyParts);
        for (const QString &number : numbers)
            wanted.append(quint16(number.toUInt()));
        if (wanted.isEmpty() || client->lastAnswer.payload.isEmpty())
            return;
        client->requestCount = 0;
        if (client->sendInterval <= 31) {
            client->sendInterval = quint8(client->sendInterval * 2);
            emit ClientParamsChanged(name, id, false, client->sendInterval, client->pingTime);
        }
        resendToLanClient(client->lastAnswer, client->address, client->port, client->sendInterval,
                          wanted);
        return;
    }

    if (++client->requestCount > 19) {
        client->requestCount = 0;
        if (client->sendInterval > 1)
            client->sendInterval = quint8(client->sendInterval / 2);
    }
    const qint8 requestCode = packet.code == Enums::RC_FromClient ? packet.subcode : packet.code;
    processRequest(id, false, requestCode, packet.clientPN, packet.payload);
}

void DBManager::sendError(quint8 clientId, qint8 code, quint8 clientPN, const QByteArray &payload,
                          const QString &address, quint16 port)
{
    log(QStringLiteral("sendError %1 to #%2").arg(code).arg(clientId));
    resendToLanClient(packetUdp(code, code, clientPN, clientId, payload), address, port, 1, {});
}
