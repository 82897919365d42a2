// LAN datagram clients: header checks, acknowledgement, and the hand-over of complete packets.
// The packet order and the reassembly of multi-part messages are each client's Reassembly
// (server/reassembly.h); this reader decodes the datagram, asks it, and acts on its verdict (a
// repeat of the last handled request is answered by answerRepeat, dbmanager_repeats.cpp).

#include "server/dbmanager.h"

#include "core/clock.h"
#include "core/constants.h"
#include "core/translator.h"
#include "server/datagrampart.h"
#include "server/dtlsserver.h"
#include "server/packetcodec.h"
#include "server/packetudp.h"
#include "server/virtclient.h"

#include <QDataStream>
#include <QTimer>

namespace {

QByteArray partList(const QList<quint16> &numbers)
{
    QStringList texts;
    for (quint16 n : numbers)
        texts.append(QString::number(n));
    return texts.join(QLatin1Char(',')).toUtf8();
}

} // namespace

void DBManager::lanDatagramReceived(QByteArray data, QString clientIP, ushort port)
{
    if (stopping)
        return;
    DatagramPart read;
    const QString fault = readDatagramPart(data, read);
    if (!fault.isEmpty()) {
        log(fault);
        return;
    }
    packetUdp &packet = read.packet;
    const Reassembly::Part &part = read.part;

    const QString address = QString(clientIP).remove(QStringLiteral("::ffff:"));
    VirtClient *client = lanClients.value(packet.clientId);
    // A datagram that claims the id of a client at another address or port is not its. A login
    // that does is taken as one without an id (the session at its own peer, if any, decides).
    if (client && (client->address != address || client->port != port)) {
        if (packet.code != Enums::RC_Login || part.count != 1)
            return;
        packet.clientId = 0;
        client = nullptr;
    }
    const bool single = part.count == 1;
    if (!single && packet.clientId == 0) {
        log(QStringLiteral("p.Id==0, packetCount: %1").arg(part.count));
        // A login in more than one part can never be taken: nothing is put together before
        // the login. Told once, at its first part, in the message it reads before the login.
        if (packet.code == Enums::RC_Login && part.number == 0) {
            tellLoginTooLong(QStringLiteral("%1|%2").arg(address).arg(port), packet.clientPN,
                             part.count);
            resendToLanClient(packetUdp(3, 0, packet.clientPN, 0, tooLongNotice()), address, port,
                              1, {});
        }
        return;
    }

    // Without a session (a login, or an id that names none) only single parts pass, unordered.
    QByteArray message = part.data;
    if (client) {
        const std::optional<Reassembly::Outcome> outcome = takePart(client, part, Clock::nowUtc());
        if (!outcome)
            return;
        client->pingTime = part.pingTime;
        if (outcome->abandonedSlots > 0)
            Logger::write(name,
                          QStringLiteral("***rdc %1 != %2").arg(0).arg(outcome->abandonedSlots));
        if (outcome->verdict == Reassembly::Verdict::Waiting)
            return;
        if (outcome->verdict == Reassembly::Verdict::Repeat &&
            answerRepeat(client, false, single, packet.clientPN))
            return;
        message = outcome->message;
    } else if (!single) {
        return;
    }

    // Single-part messages are acknowledged, multi-part ones are not.
    if (single && packet.code != Enums::RC_Login && packet.code != Enums::RC_Ack &&
        packet.code != Enums::RC_Ping)
        resendToLanClient(packetUdp(Enums::RC_Ack, 0, packet.clientPN, 0, QByteArrayLiteral("110")),
                          address, port, 1, {});
    packet.payload = PacketCodec::uncompress(message);
    if (!single || packet.code != Enums::RC_Ack)
        clientSockRR(packet, address, port);
}

void DBManager::dtlsPeerRestarted(QString clientIP, ushort port)
{
    // The client lost its state and handshook again from the same address and port: its old
    // session ends as a lost connection's does, and its next login is a new one. The listener
    // has already forgotten the old DTLS session and gives the address without "::ffff:".
    if (const quint8 id = lanClientAt(clientIP, port))
        endLanSession(id, true, false, false);
}

void DBManager::dtlsSessionEnding(QString clientIP, ushort port)
{
    // The listener ends the DTLS session of a client that logged in (it flooded, or fell silent):
    // the session ends through the one end path as the server's own end, the client told; the
    // listener writes the close alert behind the notice and forgets the DTLS session itself.
    const quint8 id = lanClientAt(clientIP, port);
    if (!lanClients.value(id))
        return;
    endLanSession(id, true, true, false, EndReason::Removed);
}

void DBManager::dtlsLogMessage(QString message)
{
    Logger::write(name, message);
}

void DBManager::reassemblyTimeout()
{
    // Each client's missing parts, as its reassembly backs off: while nothing new of the message
    // comes, each request waits twice as long as the one before, and a bounded number go out
    // (Reassembly::askMissing); the line that ends the session counts them.
    if (stopping)
        return;
    const QDateTime now = Clock::nowUtc();
    QList<quint8> ids = lanClients.keys();
    std::sort(ids.begin(), ids.end());
    for (quint8 id : qAsConst(ids)) {
        VirtClient *client = lanClients.value(id);
        const QList<quint16> missing = client->reassembly.askMissing(now);
        if (missing.isEmpty())
            continue;
        resendToLanClient(packetUdp(Enums::RC_Resend, 0, 99, 0, partList(missing)), client->address,
                          client->port, client->sendInterval, {});
    }
    ids = midClients.keys();
    std::sort(ids.begin(), ids.end());
    for (quint8 id : qAsConst(ids)) {
        VirtClient *client = midClients.value(id);
        const QList<quint16> missing = client->reassembly.askMissing(now);
        if (missing.isEmpty())
            continue;
        // The relay forwards it to the client its id names.
        resendToRelay(packetUdp(Enums::RC_Resend, 0, 99, id, partList(missing)),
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
        // Under the session's id from its peer: as a login without an id from there (the
        // repeat of the session's login answered in it, any other ending it and answered).
        packetUdp login(packet);
        login.clientId = 0;
        loginLanClient(login, address, port);
        return;
    }
    if (packet.code == Enums::RC_ClientGoodbye) {
        log(QStringLiteral("code == RC_ClientGoodbye, clean"));
        cleanLANClient(id, true, false);
        return;
    }

    client->lastPacket = Clock::nowUtc();
    client->lastPacketNumber = packet.clientPN;
    // A resend request asks for parts of the kept answer: work only when the session still
    // keeps one that has some of them.
    QList<quint16> wanted;
    QList<quint16> resent;
    if (packet.code == Enums::RC_Resend) {
        const QStringList numbers =
            QString::fromUtf8(packet.payload).split(QLatin1Char(','), Qt::SkipEmptyParts);
        for (const QString &number : numbers)
            wanted.append(quint16(number.toUInt()));
        resent = client->keptParts(wanted);
    }
    if (SessionLife::isWork(packet.code, resent.size()))
        client->lastRequest = client->lastPacket;
    if (packet.code == Enums::RC_Ping) {
        sendToLanClient(id, Enums::RC_Ping, 0, packet.payload, 1);
        emit ClientParamsChanged(name, id, false, client->sendInterval, client->pingTime);
        return;
    }

    if (packet.code == Enums::RC_Resend) {
        if (wanted.isEmpty() || client->lastAnswer.isEmpty())
            return;
        client->requestCount = 0;
        if (client->sendInterval <= 31) {
            client->sendInterval = quint8(client->sendInterval * 2);
            emit ClientParamsChanged(name, id, false, client->sendInterval, client->pingTime);
        }
        client->lastAnswerActive = Clock::elapsed();
        resendToLanClient(client->lastAnswer, client->address, client->port, client->sendInterval,
                          wanted);
        // The resend made the compressed form: the kept answer holds more now.
        if (lanClients.value(id) == client)
            chargeKeptAnswer(client, false);
        return;
    }

    if (++client->requestCount > 19) {
        client->requestCount = 0;
        if (client->sendInterval > 1)
            client->sendInterval = quint8(client->sendInterval / 2);
    }
    const qint8 requestCode = packet.code == Enums::RC_FromClient ? packet.subcode : packet.code;
    noteHandled(client, false, packet.clientPN, requestCode, packet.payload);
    processRequest(id, false, requestCode, packet.clientPN, packet.payload);
}

void DBManager::sendError(quint8 clientId, qint8 code, quint8 clientPN, const QByteArray &payload,
                          const QString &address, quint16 port)
{
    log(QStringLiteral("sendError %1 to #%2").arg(code).arg(clientId));
    resendToLanClient(packetUdp(code, code, clientPN, clientId, payload), address, port, 1, {});
}
