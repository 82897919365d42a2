// LAN clients over TCP: the connections of the TCP listener, the reading of their frames, the
// login over TCP and the error answer over TCP. A connection is the session record of its
// client (TcpClient); it enters the TCP client table when its login is accepted.
//
// Every complete frame in a connection's buffer is handled in the order it arrived, a batch
// (ReadBudget) at a time: what is left is read from the connection's zero timer (readTurn), since
// the socket does not notify again for bytes it already holds; one batch a turn, and what is due
// in the send queue leaves between two frames. The peer's end of
// stream, a close or a reset ends only the reading: every frame that arrived before it is still
// served, in order and a batch at a time; then the answers go out (to a peer that only shut down
// its sending side) or are dropped with one log line (to a peer that closed), and the connection
// ends (finishTcpConnection). A failed send never drops a frame that was read. The bytes of a
// frame still arriving are the session's work and life (noteFramePiece, SessionLife's uploads),
// so an upload that goes on arriving is answered when whole, however long it takes within the
// upload's allowance. A declared length
// that is negative or above FrameReader::maxFrameLength, or above maxLoginFrameLength before
// the login, closes that connection, its client told that its request is too long
// (refuseTcpFrameLength); a length of 0 is a frame that fails the magic check and is dropped.
// Connections that do not log in within the login limit, or whose login frame stops for
// TcpServer::stallLimitMs, are closed by the listener, which keeps at most TcpServer::waitingLimit
// of them waiting; their frames are charged to the strangers' room of the upload budget
// (dbmanager_uploads.cpp), never the sessions'.
//
// Answers go through the answer builder (large ones and template files read and compressed in
// its workers, in the order of the client's requests) and are written from their compressed
// bytes. A client whose unsent answers pass TcpClient::unsentLimit has its frames left unread
// until they fall to TcpClient::resumeBelow (one text-log line the first time); a connection
// that takes nothing of its answers for its stall limit is ended with one line.

#include "server/dbmanager.h"

#include "core/clock.h"
#include "core/constants.h"
#include "core/translator.h"
#include "server/framereader.h"
#include "server/packettcp.h"
#include "server/readbudget.h"
#include "server/tcpclient.h"
#include "server/tcpserver.h"

#include <QDataStream>
#include <QPointer>
#include <QTimer>

namespace {

// The bytes of a frame still arriving, and the last of them, are pieces of the client's upload
// (SessionLife::pieceTaken): its work and its life, as the parts of a datagram message are.
// `arrived` of the frame's declared `length` are in; a frame that came whole at one read is no
// upload. Before the login there is no session: the listener's login limit holds.
void noteFramePiece(TcpClient *connection, qint32 length, qint64 arrived, bool whole)
{
    if (connection->id == 1 || length <= 0 || (whole && connection->frameSeen == 0)) {
        connection->frameSeen = 0;
        return;
    }
    const qint64 fresh = arrived - connection->frameSeen;
    if (fresh <= 0 && !whole)
        return;
    connection->life.pieceTaken(Clock::nowUtc(), connection->frameSeen == 0, length, fresh, whole);
    connection->frameSeen = whole ? 0 : arrived;
}

} // namespace

void DBManager::newTcpClient(TcpClient *connection)
{
    connectTcpClient(connection, true);
}

void DBManager::connectTcpClient(TcpClient *connection, bool on)
{
    if (on) {
        connect(connection, &QTcpSocket::readyRead, this, &DBManager::tcpClientReadyRead,
                Qt::DirectConnection);
        connect(connection, &QTcpSocket::disconnected, this, &DBManager::clientDisconnected,
                Qt::DirectConnection);
        connect(connection, &StreamSocket::bytesLeft, this,
                [this, connection] { updateTcpReading(connection); });
        connect(connection, &StreamSocket::stalled, this,
                [this, connection] { tcpClientStalled(connection); });
        connect(&connection->readTurn, &QTimer::timeout, this, [this, connection] {
            if (!stopping)
                readTcpFrames(connection);
        });
    } else {
        disconnect(connection, &QTcpSocket::readyRead, this, &DBManager::tcpClientReadyRead);
        disconnect(connection, &QTcpSocket::disconnected, this, &DBManager::clientDisconnected);
        disconnect(connection, &StreamSocket::bytesLeft, this, nullptr);
        disconnect(connection, &StreamSocket::stalled, this, nullptr);
        disconnect(&connection->readTurn, &QTimer::timeout, this, nullptr);
        connection->readTurn.stop();
    }
}

void DBManager::tcpClientReadyRead()
{
    if (stopping)
        return;
    // A batch left for the next turn is on its way already: what came meanwhile waits for it,
    // so that a connection is served one batch a turn of the event loop, not one per
    // notification besides.
    if (auto *connection = dynamic_cast<TcpClient *>(sender()))
        if (!connection->readPosted())
            readTcpFrames(connection);
}

void DBManager::readTcpFrames(TcpClient *connection)
{
    // Handling a frame may end the session and abort the connection.
    const QPointer<TcpClient> alive(connection);
    ReadBudget budget;
    // Also once the peer's end of stream was read: the frames before it are still in the buffer.
    // Closed by this side: the buffer went with it.
    while (alive && !stopping && connection->isOpen() && !connection->finishing) {
        // Its answers wait unsent: what it sent stays unread until they leave.
        if (connection->id != 1 && tcpUnsentBytes(connection) > TcpClient::unsentLimit) {
            updateTcpReading(connection);
            return;
        }
        if (connection->readingHeld())
            return;
        if (!budget.take()) {
            readTcpFramesLater(connection);
            return;
        }
        const qint64 available = connection->bytesAvailable();
        const qint32 limit =
            connection->id == 1 ? maxLoginFrameLength : FrameReader::maxFrameLength;
        QByteArray body;
        quint32 refused = 0;
        const FrameReader::Status status =
            FrameReader::readFrame(*connection, connection->pendingLength, body, limit, &refused);
        // The upload budget: the frame still arriving holds its length (refused: skipped).
        chargeTcpFrame(connection);
        if (status == FrameReader::Status::Incomplete) {
            noteFramePiece(connection, connection->pendingLength, connection->bytesAvailable(),
                           false);
            if (connection->inputEnded())
                finishTcpConnection(connection);
            return;
        }
        if (status == FrameReader::Status::Invalid) {
            refuseTcpFrameLength(connection, refused, limit);
            return;
        }
        // What is due in the send queue (a datagram client's ping echo, its paced answers)
        // leaves between two frames served, not after the batch or the next one: its timer
        // waits behind this reader's next turn.
        sendQueue.serviceDue();
        noteFramePiece(connection, body.size(), body.size(), true);
        handleTcpFrame(connection, body, available);
    }
}

void DBManager::refuseTcpFrameLength(TcpClient *connection, quint32 length, qint32 limit)
{
    // Nothing after the length can be read as frames: the connection closes, its client told
    // that its request is too long. A session ends with the notice that says so; before the
    // login the client is told in the message it reads before it as after (code 3, kind 17,
    // under the frame's packet number when its head is in), then the connection closes.
    const bool session = connection->id != 1;
    const UploadBudget::Sender sender =
        session ? UploadBudget::Sender::Session : UploadBudget::Sender::Stranger;
    Logger::write(name,
                  QStringLiteral("TCP frame length refused from %1 (%2): a frame of %3 bytes, "
                                 "more than the %4 it may send (%5); %6, and its connection is "
                                 "closed")
                      .arg(connection->addressText(),
                           session ? QStringLiteral("LAN TCP, #%1").arg(connection->id)
                                   : QStringLiteral("not logged in"),
                           QString::number(length), QString::number(limit), uploadRoomText(sender),
                           session ? QStringLiteral("its session ends, told")
                                   : QStringLiteral("told that its request is longer than the "
                                                    "server accepts")));
    if (session) {
        closeTcpConnection(connection, EndReason::TooLong);
        return;
    }
    // Its head ("KVL", packet number, ...) follows the length when it came with it.
    const QByteArray head = connection->peek(4);
    const quint8 clientPN = head.size() == 4 && head.startsWith("KVL") ? quint8(head.at(3)) : 0;
    connection->life.end(EndReason::TooLong);
    finishEndedConnection(connection, tooLongNotice(), SessionLife::finishLimitMs, clientPN);
}

void DBManager::readTcpFramesLater(TcpClient *connection)
{
    // Dropped with the connection if it goes first (its timer goes with it).
    if (!connection->readPosted())
        connection->readTurn.start();
}

void DBManager::handleTcpFrame(TcpClient *connection, const QByteArray &body, qint64 available)
{
    QDataStream in(body);
    packetTcp packet;
    in >> packet;
    if (in.status() != QDataStream::Ok)
        log(QStringLiteral("datastream status: %1").arg(int(in.status())));
    if (!packet.hasValidMagic()) {
        log(QStringLiteral("READ NOT FROM ZIDO %1 %2 / %3 %4 %5")
                .arg(available)
                .arg(connection->bytesAvailable())
                .arg(quint8(packet.magic[0]))
                .arg(quint8(packet.magic[1]))
                .arg(quint8(packet.magic[2])));
        return;
    }
    if (!in.atEnd()) {
        log(QStringLiteral("conn->bytesAvailable: %1, !dsr.atEnd()")
                .arg(connection->bytesAvailable()));
        return;
    }
    if (logOn)
        log(QStringLiteral("tcpClientReadyRead %1/%2 #%3 %4")
                .arg(packet.code)
                .arg(packet.subcode)
                .arg(packet.clientPN)
                .arg(connection->addressText()));

    // A login is the connection's own, whatever id it names (another connection's included):
    // a connection that has not logged in is answered; on a logged-in one it is a new client's
    // (frames come once each over TCP, so no copy of the session's login comes again), whose
    // login ends the session through the one end path, told, and is answered on the connection.
    if (packet.code == Enums::RC_Login) {
        if (connection->id == 1) {
            loginTcpClient(connection, packet.payload);
        } else if (tcpClients.value(connection->id) == connection) {
            LoginFields fields;
            if (!parseLogin(packet.payload, fields)) {
                // Not a JSON object: nothing is answered and the connection is closed.
                closeTcpConnection(connection);
                return;
            }
            log(QStringLiteral("login over the session of TCP client %1 replaces it")
                    .arg(connection->id));
            endLanSession(connection->id, false, true, false, EndReason::Replaced);
            if (connection->id != 1)
                return; // the session was on its way out: its connection closes
            loginTcpClient(connection, packet.payload);
            // Not accepted (refused, or held): the relay hears the client list without it.
            if (connection->id == 1)
                sendClientList();
        }
        return;
    }
    TcpClient *known = tcpClients.value(packet.clientId);
    // The id of another connection's client: not this connection's to use.
    if (known && known != connection)
        return;
    if (!known)
        return;

    const quint8 id = known->id;
    if (packet.code == Enums::RC_ClientGoodbye) {
        log(QStringLiteral("code == RC_ClientGoodbye, clean"));
        cleanLANClient(id, true, false);
        return;
    }
    known->lastRequest = Clock::now();
    send(id, false, 0, Enums::RC_Ack, Str::loremIpsum());
    const qint8 requestCode = packet.code == Enums::RC_FromClient ? packet.subcode : packet.code;
    processRequest(id, false, requestCode, packet.clientPN, packet.payload);
}

void DBManager::closeTcpConnection(TcpClient *connection, EndReason why)
{
    if (connection->id != 1 && tcpClients.value(connection->id) == connection) {
        cleanLANClient(connection->id, true, true, why);
        return;
    }
    connectTcpClient(connection, false);
    // What its frame held of the strangers' room goes now, not at its deletion.
    connection->upload.release();
    connection->abort();
    connection->deleteLater();
}

void DBManager::clientDisconnected()
{
    auto *connection = dynamic_cast<TcpClient *>(sender());
    if (!connection)
        return;
    log(QStringLiteral("clientDisconnected %1").arg(connection->addressText()));
    // The peer's end of stream: the frames that arrived before it are served first, and the
    // read ends the connection. Closed by this side: nothing is left to serve.
    if (connection->isOpen())
        readTcpFramesLater(connection);
    else
        endTcpConnection(connection);
}

void DBManager::finishTcpConnection(TcpClient *connection)
{
    if (connection->finishing)
        return;
    connection->finishing = true;
    // The answers still being made go out first (updateTcpReading finishes once they are sent).
    updateTcpReading(connection);
}

qint64 DBManager::tcpUnsentBytes(const TcpClient *connection) const
{
    return connection->bytesToWrite() + answers.waitingBytes({connection->id, false});
}

void DBManager::updateTcpReading(TcpClient *connection)
{
    if (connection->finishing) {
        if (connection->finishStarted || answers.isWaiting({connection->id, false}))
            return;
        connection->finishStarted = true;
        connect(connection, &StreamSocket::sendingFinished, this,
                [this, connection] { endTcpConnection(connection); });
        connection->finishSending();
        return;
    }
    const qint64 unsent = tcpUnsentBytes(connection);
    if (!connection->readingHeld() && unsent > TcpClient::unsentLimit) {
        if (!connection->wasHeld)
            Logger::write(
                name, QStringLiteral("TCP client %1 takes its answers slowly: its "
                                     "requests wait while more than %2 bytes of its "
                                     "answers are unsent")
                          .arg(connection->addressText(), QString::number(TcpClient::unsentLimit)));
        connection->holdReading(true);
    } else if (connection->readingHeld() && unsent <= TcpClient::resumeBelow) {
        connection->holdReading(false);
        readTcpFramesLater(connection);
    }
}

void DBManager::tcpClientStalled(TcpClient *connection)
{
    Logger::write(name,
                  QStringLiteral("TCP client %1 took nothing of its answers (%2 bytes) for "
                                 "%3 s: its connection is closed")
                      .arg(connection->addressText(), QString::number(connection->bytesToWrite()),
                           QString::number(connection->stallLimit() / 1000)));
    closeTcpConnection(connection);
}

void DBManager::refuseTcpClient(TcpClient *connection)
{
    if (connection->refused)
        return;
    connection->refused = true;
    Logger::write(name,
                  QStringLiteral("Client %1 (%2, #%3) cannot be served: more than %4 bytes "
                                 "would wait to be sent to it; its session ends")
                      .arg(connection->displayName(), connection->addressText(),
                           QString::number(connection->id), QString::number(answers.clientLimit)));
    // Once the request being answered is done with the client.
    const QPointer<TcpClient> guard(connection);
    QTimer::singleShot(0, this, [this, guard] {
        if (guard && !stopping)
            closeTcpConnection(guard);
    });
}

qint64 DBManager::streamedBytes() const
{
    // The memory the connections hold: a large frame's bytes already sent go only with it.
    qint64 bytes = relayLanes.totalBytes();
    if (currentRelaySocket && !relayOverDtls) {
        if (const auto *stream = qobject_cast<const StreamSocket *>(currentRelaySocket))
            bytes += stream->heldBytes();
        else
            bytes += currentRelaySocket->bytesToWrite();
    }
    for (const TcpClient *connection : tcpClients)
        bytes += connection->heldBytes();
    // Ended connections until they close: the frame partly written and the notice.
    for (const TcpClient *connection : endedConnections)
        bytes += connection->heldBytes() + connection->bytesAvailable();
    return bytes;
}

void DBManager::reopenTcpConnection(TcpClient *connection, const QByteArray &notice)
{
    // Its answers not yet begun go, a frame partly written goes first, then the notice.
    connection->dropUnstarted();
    if (!notice.isEmpty())
        connection->write(packetTcp(3, 0, 0, 0, notice).toFrame());
    connection->life.closed();
    // A connection that has not logged in, from now: a record of the next session's own. A
    // frame of the ended session still arriving is not the next one's: its bytes are skipped,
    // and what it held of the sessions' upload room goes back now.
    connection->life = SessionLife();
    connection->id = 1;
    connection->upload.release();
    FrameReader::skipFrame(connection->pendingLength);
    connection->frameSeen = 0;
    connection->connectedAt = Clock::now();
    connection->lastRequest = connection->connectedAt;
    connection->lastByteAt = connection->connectedAt;
    connection->login.clear();
    connection->version.clear();
    connection->computer.clear();
    connection->osUser.clear();
    connection->heldLogin.clear();
}

void DBManager::endTcpConnection(TcpClient *connection)
{
    if (connection->droppedBytes() > 0)
        Logger::write(name, QStringLiteral("TCP answers to %1 not delivered (%2 bytes): %3")
                                .arg(connection->addressText(),
                                     QString::number(connection->droppedBytes()),
                                     connection->sendFailure()));
    if (connection->id != 1 && tcpClients.value(connection->id) == connection) {
        cleanLANClient(connection->id, true, false);
        return;
    }
    // Never logged in: no session to end; its buffers go with it, its upload charge now.
    connectTcpClient(connection, false);
    connection->upload.release();
    disconnect(connection, &StreamSocket::sendingFinished, this, nullptr);
    connection->abort();
    connection->deleteLater();
}

void DBManager::sendError(TcpClient *connection, qint8 code, bool clean, const QByteArray &payload)
{
    log(QStringLiteral("sendError %1 to %2, clean: %3")
            .arg(QString::number(code), connection->addressText(), QString::number(clean ? 1 : 0)));
    connection->write(packetTcp(code, 0, 0, 0, payload).toFrame());
    connection->flush();
    if (clean)
        cleanLANClient(connection->id, false, true);
}

qint64 DBManager::releaseHeldTcpLogins()
{
    if (!tcpServer)
        return -1;
    // The wait until the earliest attempt still held. Attempts are checked one by one, so an
    // attempt that fails sets the wait of those after it from the same address.
    qint64 next = -1;
    for (TcpClient *connection : tcpServer->connections()) {
        if (connection->heldLogin.isEmpty() || connection->id != 1)
            continue;
        const qint64 wait = loginThrottle.waitFor(connection->hostText());
        if (wait > 0 || connection->state() != QAbstractSocket::ConnectedState) {
            if (next < 0 || wait < next)
                next = wait;
            continue;
        }
        const QByteArray payload = connection->heldLogin;
        connection->heldLogin.clear();
        loginTcpClient(connection, payload);
    }
    return next;
}

void DBManager::loginTcpClient(TcpClient *connection, const QByteArray &payload)
{
    LoginFields fields;
    if (!parseLogin(payload, fields)) {
        // Not a JSON object: nothing is answered and the connection is closed.
        closeTcpConnection(connection);
        return;
    }
    const QString address = connection->hostText();
    const qint64 wait = loginThrottle.waitFor(address);
    if (wait > 0) {
        // Too many failed logins from the address: the attempt is held on its connection (a
        // newer one replaces it) and checked when its time comes (releaseHeldLogins). Attempts
        // held on many connections of one address are checked one by one, each after the wait
        // the failures before it set. The connection stays subject to the login limit.
        connection->heldLogin = payload;
        armLoginThrottleTimer(wait);
        return;
    }
    connection->login = fields.login;
    connection->version = fields.version;
    connection->os = fields.os;
    connection->computer = fields.computer;
    connection->osUser = fields.osUser;

    const quint8 id = nextClientId();
    if (id == 0) {
        monitor(Translator::tr(QStringLiteral("Server full: login from %1 refused"))
                    .arg(connection->addressText()),
                Translator::tr(QStringLiteral("all 254 client ids are in use")));
        log(QStringLiteral("Server full, login refused %1").arg(connection->addressText()));
        sendError(connection, serverFullCode, false,
                  QByteArrayLiteral("Server full: all 254 client ids are in use"));
        return;
    }
    const bool emptyCredentials =
        fields.login.isEmpty() && fields.password.isEmpty() && fields.authEmpty == 0;
    QString forms;
    QString data;
    const int verdict = loginVerdict(fields, forms, data);
    fields.password.clear();
    connection->login = fields.login;
    if (verdict == -103) {
        sendError(connection, -103, false, acceptedVersions.join(QLatin1Char(',')).toUtf8());
        return;
    }
    if (verdict == databaseFailedCode) {
        // The server's failure, not counted against the client's address.
        sendError(connection, databaseFailedCode, false, databaseFailedText());
        return;
    }
    if (verdict != Enums::RC_Login) {
        if (verdict == -100) {
            if (emptyCredentials)
                log(QStringLiteral("clientSockRR auth empty creds"));
            loginThrottle.failed(address);
        }
        sendError(connection, qint8(verdict), false, QByteArray());
        return;
    }
    loginThrottle.succeeded(address);
    connection->id = id;
    tcpClients.insert(id, connection);
    logger.logSession(connection->deviceText(), connection->displayName(),
                      connection->addressText(), 2);
    sendLoginAccepted(id, false, 0, forms, data);
    emit ClientEnter(name);
    sendClientList();
}
