// The project's upload budget (server/uploadbudget.h) at the transports: each charges the
// messages of its clients in one place as they begin (the datagram readers in takePart, the LAN
// TCP reader in chargeTcpFrame, the relay's TCP frames in relayFrameArriving), all through
// chargeUpload, and a message that does not fit is refused there, its sender told that the
// server is busy: a session, a LAN TCP connection that has not logged in, or a client of the
// relay that has not (on the relay's path of the transport mode). A connection that has not
// logged in is charged to the strangers' room, never the sessions'.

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

bool DBManager::chargeUpload(UploadBudget::Charge &charge, qint64 bytes,
                             UploadBudget::Sender sender, quint8 clientId, bool isInet,
                             quint8 clientPN, TcpClient *connection)
{
    if (uploads.take(charge, bytes, sender))
        return true;
    Logger::write(
        name,
        QStringLiteral("message of %1 bytes (packet %2) from %3 refused: the "
                       "messages still arriving hold %4 of %5 bytes; told that "
                       "the server is busy")
            .arg(QString::number(bytes), QString::number(clientPN),
                 connection ? connection->addressText()
                            : QStringLiteral("%1 client %2")
                                  .arg(isInet ? QStringLiteral("internet") : QStringLiteral("LAN"))
                                  .arg(clientId),
                 QString::number(uploads.heldBytes()), QString::number(UploadBudget::limitBytes)));
    if (connection && connection->id == 1)
        connection->write(packetTcp(3, 0, clientPN, 0, busyNotice()).toFrame());
    else if (isInet && !midClients.contains(clientId))
        tellStrangerBusy(clientId, clientPN);
    else
        send(clientId, isInet, clientPN, Enums::RCode(3), busyNotice());
    return false;
}

void DBManager::tellStrangerBusy(quint8 clientId, quint8 clientPN)
{
    // No session to answer in: straight to the relay, as a refused login is, under the request's
    // packet number.
    if (relayOverDtls) {
        sendToMidClient(Enums::RC_ToClient, 3, clientPN, clientId, busyNotice(), 1);
    } else if (currentRelaySocket &&
               currentRelaySocket->state() == QAbstractSocket::ConnectedState) {
        currentRelaySocket->write(
            packetTcp(Enums::RC_ToClient, 3, clientPN, clientId, busyNotice()).toFrame());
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
