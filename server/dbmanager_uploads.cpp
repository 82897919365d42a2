// The project's upload budget (server/uploadbudget.h) at the transports: each charges the
// messages of its clients in one place as they begin (the datagram readers in takePart, the LAN
// TCP reader in chargeTcpFrame, the relay's TCP frames in relayFrameArriving), all through
// chargeUpload, and a message that does not fit is refused there: a session, a LAN TCP
// connection that has not logged in, or a client of the relay that has not (on the relay's path
// of the transport mode) is told, in a message it can read before its login as after it (code 3,
// kind 17, under the message's packet number), that the server is busy, or, for a message longer
// than one of its sender may ever hold, that its request is longer than the server accepts
// (never to send again what can never fit). The text log names the room that refused it and its
// figures. A connection that has not logged in is charged to the strangers' room, never the
// sessions'.

#include "server/dbmanager.h"

#include "core/constants.h"
#include "core/translator.h"
#include "server/framereader.h"
#include "server/packettcp.h"
#include "server/tcpclient.h"
#include "server/virtclient.h"

static_assert(DBManager::maxLoginFrameLength <= UploadBudget::strangerMessageBytes,
              "a login frame the LAN TCP reader takes must fit the strangers' room");

QByteArray DBManager::busyNotice()
{
    // A message (kind 17) under the request's packet number: the client has its answer, and its
    // session goes on.
    return QStringLiteral("17||;%1")
        .arg(Translator::tr(QStringLiteral(
            "The server is busy receiving other data: your request was not taken; send it again "
            "later")))
        .toUtf8();
}

QString DBManager::uploadRoomText(UploadBudget::Sender sender) const
{
    if (sender == UploadBudget::Sender::Stranger)
        return QStringLiteral("the strangers' room (connections not logged in) holds %1 of %2 "
                              "bytes, %3 of its %4 for messages above %5 bytes, and takes one "
                              "message of at most %6")
            .arg(QString::number(uploads.strangerHeld()),
                 QString::number(UploadBudget::strangerLimitBytes),
                 QString::number(uploads.strangerHeld() - uploads.strangerSmallHeld()),
                 QString::number(UploadBudget::strangerLargeBytes),
                 QString::number(UploadBudget::smallBytes),
                 QString::number(UploadBudget::strangerMessageBytes));
    return QStringLiteral("the sessions' bound holds %1 of %2 bytes, %3 of its %4 kept for "
                          "messages of at most %5 bytes, and takes one message of at most %6")
        .arg(QString::number(uploads.heldBytes()), QString::number(UploadBudget::limitBytes),
             QString::number(uploads.reserveHeld()), QString::number(UploadBudget::reserveBytes),
             QString::number(UploadBudget::smallBytes),
             QString::number(UploadBudget::sessionShareBytes));
}

bool DBManager::chargeUpload(UploadBudget::Charge &charge, qint64 bytes,
                             UploadBudget::Sender sender, quint8 clientId, bool isInet,
                             quint8 clientPN, TcpClient *connection)
{
    if (uploads.take(charge, bytes, sender))
        return true;
    // Longer than one message of its sender may ever hold: sending it again cannot help.
    const bool tooLong = bytes > UploadBudget::messageLimit(sender);
    Logger::write(
        name,
        QStringLiteral("message of %1 bytes (packet %2) from %3 refused%4: %5; told %6")
            .arg(QString::number(bytes), QString::number(clientPN),
                 connection ? connection->addressText()
                            : QStringLiteral("%1 client %2")
                                  .arg(isInet ? QStringLiteral("internet") : QStringLiteral("LAN"))
                                  .arg(clientId),
                 tooLong ? QStringLiteral(" as too long") : QString(), uploadRoomText(sender),
                 tooLong ? QStringLiteral("that its request is longer than the server accepts")
                         : QStringLiteral("that the server is busy")));
    const QByteArray notice = tooLong ? tooLongNotice() : busyNotice();
    if (connection && connection->id == 1)
        connection->write(packetTcp(3, 0, clientPN, 0, notice).toFrame());
    else if (isInet && !midClients.contains(clientId))
        tellStranger(clientId, clientPN, notice);
    else
        send(clientId, isInet, clientPN, Enums::RCode(3), notice);
    return false;
}

void DBManager::tellStranger(quint8 clientId, quint8 clientPN, const QByteArray &notice)
{
    // No session to answer in: straight to the relay, as a refused login is, under the request's
    // packet number.
    if (relayOverDtls) {
        sendToMidClient(Enums::RC_ToClient, 3, clientPN, clientId, notice, 1);
    } else if (currentRelaySocket &&
               currentRelaySocket->state() == QAbstractSocket::ConnectedState) {
        currentRelaySocket->write(
            packetTcp(Enums::RC_ToClient, 3, clientPN, clientId, notice).toFrame());
        currentRelaySocket->flush();
    }
}

void DBManager::chargeTcpFrame(TcpClient *connection)
{
    if (connection->pendingLength <= 0) {
        // Whole (or skipped): nothing of it is held any more.
        connection->upload.release();
        return;
    }
    if (connection->upload.held())
        return;
    // Its head ("KVL", packet number, ...) tells the packet number the answer goes under.
    constexpr int headBytes = 8;
    const QByteArray head = connection->peek(headBytes);
    if (head.size() < headBytes && connection->pendingLength >= headBytes)
        return; // once the head is in
    const quint8 clientPN = head.size() > 3 ? quint8(head.at(3)) : 0;
    const UploadBudget::Sender sender =
        connection->id == 1 ? UploadBudget::Sender::Stranger : UploadBudget::Sender::Session;
    if (!chargeUpload(connection->upload, connection->pendingLength, sender, connection->id, false,
                      clientPN, connection)) {
        FrameReader::skipFrame(connection->pendingLength);
        // What of it is in already goes now, not at the next bytes.
        readTcpFramesLater(connection);
    }
}

QString DBManager::unfinishedUpload(const VirtClient *client)
{
    if (!client)
        return QString();
    const Reassembly &r = client->reassembly;
    if (r.idle())
        return QString();
    return QStringLiteral(", its message of %1 parts unfinished at %2 of them: %3 resend requests "
                          "for it, %4 unanswered")
        .arg(r.slotCount())
        .arg(r.filledCount())
        .arg(r.resendRequests())
        .arg(r.stalledRequests());
}
