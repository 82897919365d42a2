// Messages of clients that do not come whole: a message in progress whose pieces stopped
// (SessionLife::uploadStopped, the one rule for every transport), given up at the idle tick so
// that nothing of the project's upload bound stays held for it, and a message longer than its
// transport takes. Each is told to its client as an answer (code 3, kind 17) under the message's
// packet number, in the client's language, and the session goes on: the client sends the message
// again (or a shorter one).
//
// What a given-up message held goes on every transport the same way: its Charge is released,
// and what of it the server had is dropped, as is what of it still comes:
//   LAN datagrams, the relay's datagrams  the reassembly refuses the message (its later parts
//                                         are dropped unanswered; its part 0 begins it anew)
//   LAN TCP frame                         the frame is skipped: the bytes of it in and still to
//                                         come are dropped, the next frame read after them
//   the relay's TCP frame                 the same on the relay's connection (its other
//                                         clients' frames follow it)
// A connection whose reading the server holds (its answers wait unsent) is not the one that
// stopped: its frame is kept until its reading resumes.

#include "server/dbmanager.h"

#include "core/constants.h"
#include "core/translator.h"
#include "server/framereader.h"
#include "server/relayconnection.h"
#include "server/tcpclient.h"
#include "server/virtclient.h"

QByteArray DBManager::givenUpNotice()
{
    return QStringLiteral("17||;%1")
        .arg(Translator::tr(
            QStringLiteral("Your request stopped arriving and was not taken; send it again")))
        .toUtf8();
}

QByteArray DBManager::tooLongNotice()
{
    return QStringLiteral("17||;%1")
        .arg(Translator::tr(
            QStringLiteral("Your request is longer than the server accepts and was not taken")))
        .toUtf8();
}

void DBManager::tellGivenUp(quint8 clientId, bool isInet, quint8 clientPN, const QString &client,
                            const QString &what)
{
    Logger::write(name, QStringLiteral("Client %1: its request (packet %2, %3) brought nothing new "
                                       "for %4 s and is given up; told to send it again")
                            .arg(client, QString::number(clientPN), what,
                                 QString::number(SessionLife::uploadGapMs / 1000)));
    send(clientId, isInet, clientPN, Enums::RCode(3), givenUpNotice());
}

void DBManager::tellTooLong(quint8 clientId, bool isInet, quint8 clientPN, const QString &what)
{
    Logger::write(name, QStringLiteral("%1 client %2: its %3 (packet %4) is longer than the "
                                       "server accepts: refused and told")
                            .arg(isInet ? QStringLiteral("internet") : QStringLiteral("LAN"))
                            .arg(clientId)
                            .arg(what, QString::number(clientPN)));
    send(clientId, isInet, clientPN, Enums::RCode(3), tooLongNotice());
}

void DBManager::tellLoginTooLong(const QString &client, quint8 clientPN, int parts)
{
    Logger::write(name, QStringLiteral("%1: its login (packet %2) comes in %3 datagram parts, and "
                                       "only a single part is taken before the login: refused, "
                                       "told that its request is longer than the server accepts")
                            .arg(client, QString::number(clientPN), QString::number(parts)));
}

void DBManager::giveUpStoppedUploads(const QDateTime &now)
{
    // Datagram clients: the message in progress of their reassembly.
    const auto giveUpDatagrams = [&](VirtClient *client, bool isInet, const QString &who) {
        if (!client->life.uploadStopped(now))
            return;
        client->life.uploadGivenUp(now);
        Reassembly &reassembly = client->reassembly;
        if (reassembly.idle()) {
            client->upload.release();
            return;
        }
        const quint8 pn = reassembly.packetNumber();
        const QString what = QStringLiteral("%1 of its %2 parts in")
                                 .arg(reassembly.filledCount())
                                 .arg(reassembly.slotCount());
        reassembly.refuseInProgress();
        client->upload.release();
        tellGivenUp(client->id, isInet, pn, who, what);
    };
    const QHash<quint8, VirtClient *> datagramClients = lanClients;
    for (VirtClient *client : datagramClients)
        giveUpDatagrams(client, false,
                        QStringLiteral("%1 (LAN, #%2)").arg(client->addressText()).arg(client->id));
    const QHash<quint8, VirtClient *> internetClients = midClients;
    for (VirtClient *client : internetClients) {
        // A frame of the relay's TCP connection is the relay's frame's (below).
        if (client->reassembly.idle() && relayFrameUpload.held() && relayFrameClient == client->id)
            continue;
        giveUpDatagrams(
            client, true,
            QStringLiteral("%1 (internet, #%2)").arg(client->displayName()).arg(client->id));
    }

    // LAN TCP connections: the frame still arriving.
    const QHash<quint8, TcpClient *> connections = tcpClients;
    for (TcpClient *connection : connections) {
        if (!connection->life.uploadStopped(now) || connection->readingHeld())
            continue;
        connection->life.uploadGivenUp(now);
        if (connection->pendingLength <= 0) {
            connection->upload.release();
            continue;
        }
        const QByteArray head = connection->peek(8);
        const quint8 pn = head.size() > 3 ? quint8(head.at(3)) : 0;
        const QString what = QStringLiteral("%1 of its %2 bytes in")
                                 .arg(connection->bytesAvailable())
                                 .arg(connection->pendingLength);
        FrameReader::skipFrame(connection->pendingLength);
        connection->frameSeen = 0;
        connection->upload.release();
        // What of it is in goes now, not at its next bytes.
        readTcpFramesLater(connection);
        tellGivenUp(
            connection->id, false, pn,
            QStringLiteral("%1 (LAN TCP, #%2)").arg(connection->addressText()).arg(connection->id),
            what);
    }

    // The relay's TCP frame still arriving, whoever's it is (a client it does not know yet too).
    if (relayFrameUpload.held() && SessionLife::stoppedSince(relayFrameNews, now)) {
        const qint64 bytes = relayFrameUpload.bytes();
        relayFrameUpload.release();
        relayFrameNews = QDateTime();
        if (relay)
            relay->skipArrivingFrame();
        VirtClient *client = midClients.value(relayFrameClient);
        const QString what = QStringLiteral("a frame of %1 bytes").arg(bytes);
        if (client) {
            client->life.uploadGivenUp(now);
            tellGivenUp(
                client->id, true, relayFramePN,
                QStringLiteral("%1 (internet, #%2)").arg(client->displayName()).arg(client->id),
                what);
        } else {
            Logger::write(name, QStringLiteral("relay: a frame (%1) for client %2, not logged "
                                               "in, brought nothing new for %3 s and is given up")
                                    .arg(what)
                                    .arg(relayFrameClient)
                                    .arg(SessionLife::uploadGapMs / 1000));
        }
    }
}
