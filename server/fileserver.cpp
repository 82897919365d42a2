/*
 * Accepts connections, takes request frames from each socket, has them answered and writes the
 * answers back, under one memory limit shared by all sockets. newConnection registers a socket;
 * readyRead then leads to readFrames, which loops until it needs more bytes or an answer is still
 * queued, and answersWritten resumes it once that answer has gone. The limit is checked against
 * running totals, so a change to a connection's allowance or outgoing must move its total by the
 * same amount. drop and forget erase the entry, after which no reference to it may be used.
 */
#include "server/fileserver.h"

#include "core/logger.h"
#include "server/attachedfiles.h"

#include <QTcpServer>
#include <QTcpSocket>

namespace {

QString peerText(const QTcpSocket *socket)
{
    QString address = socket->peerAddress().toString();
    // An IPv4 client on an IPv6 socket shows up with this seven-character prefix; cutting it
    // leaves the plain dotted form for the log.
    if (address.startsWith(QLatin1String("::ffff:")))
        address = address.mid(7);
    return QStringLiteral("%1:%2").arg(address, QString::number(socket->peerPort()));
}

// A name from the client, made safe for one log line.
QString logSafe(QString text)
{
    for (QChar &c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = QLatin1Char('?');
    }
    return text;
}

} // namespace

FileServer::FileServer(const QString &root, ProjectFilter servedProjects, QObject *parent)
    : QObject(parent)
    , root(root)
    , served(std::move(servedProjects))
    , server(new QTcpServer(this))
{
    connect(server, &QTcpServer::newConnection, this, &FileServer::newConnection);
}

FileServer::~FileServer() = default;

bool FileServer::listen(const QHostAddress &address, quint16 port)
{
    return server->listen(address, port);
}

quint16 FileServer::serverPort() const
{
    return server->isListening() ? server->serverPort() : 0;
}

QString FileServer::logName()
{
    return QStringLiteral("FileServer");
}

void FileServer::newConnection()
{
    while (QTcpSocket *socket = server->nextPendingConnection()) {
        // An answer leaves as it is written, without waiting for the peer's acknowledgement of
        // the one before it.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // destroyed hands over a bare QObject whose socket part is already gone, so the table is
        // keyed by QObject pointer and forget uses it only as a key.
        connect(socket, &QObject::destroyed, this, &FileServer::forget);
        Connection &connection = connections[socket];
        // The new entry starts at allowance 0, so the full 16384 bytes are charged here; with
        // nothing else reserved, 16384 such connections fill the limit.
        if (!setAllowance(socket, connection, idleAllowance)) {
            drop(socket, QStringLiteral("Connection from %1 refused: the file server's buffers "
                                        "are full")
                             .arg(peerText(socket)));
            continue;
        }
        connect(socket, &QTcpSocket::readyRead, this, &FileServer::fileSocketReadyRead);
        connect(socket, &QTcpSocket::bytesWritten, this,
                [this, socket] { answersWritten(socket); });
    }
    checkInvariants();
}

void FileServer::forget(QObject *socket)
{
    // After drop, the socket's destroyed signal leads here a second time and finds no entry, so
    // the totals are reduced once.
    const auto it = connections.find(socket);
    if (it == connections.end())
        return;
    allowanceTotal -= it->allowance;
    outgoingTotal -= it->outgoing;
    m_buffered.store(m_buffered.load() - it->buffered);
    connections.erase(it);
}

void FileServer::drop(QTcpSocket *socket, const QString &why)
{
    Logger::write(logName(), why);
    // The entry goes before abort, so that signals raised by abort find nothing to update or read.
    forget(socket);
    socket->abort();
    socket->deleteLater();
    checkInvariants();
}

bool FileServer::setAllowance(QTcpSocket *socket, Connection &connection, qint64 allowance)
{
    // The connection's own old share is taken out before the new one is added: going from 16384 to
    // 1000004 needs room for 983620 more bytes. Shrinking is never refused, and a refusal changes
    // nothing.
    if (allowance > connection.allowance &&
        reserved() - connection.allowance + allowance > maxBufferedBytes)
        return false;
    allowanceTotal += allowance - connection.allowance;
    connection.allowance = allowance;
    // A socket whose buffer was full has stopped reading; a change of the read buffer size is
    // what starts it again, so the size passes through 0 (no limit) on its way to the new one.
    socket->setReadBufferSize(0);
    socket->setReadBufferSize(allowance);
    return true;
}

void FileServer::countBuffered(QTcpSocket *socket, Connection &connection)
{
    // Replaces this connection's last count with a fresh one in the total. Separate load and store
    // are enough because the server's thread alone writes the counters; other threads just read
    // them.
    const qint64 now = socket->bytesAvailable() + socket->bytesToWrite();
    const qint64 total = m_buffered.load() + now - connection.buffered;
    connection.buffered = now;
    m_buffered.store(total);
    if (total > m_peakBuffered.load())
        m_peakBuffered.store(total);
}

void FileServer::checkInvariants() const
{
#ifndef QT_NO_DEBUG
    qint64 allowances = 0;
    qint64 outgoing = 0;
    qint64 buffered = 0;
    for (auto it = connections.cbegin(); it != connections.cend(); ++it) {
        const auto *socket = static_cast<const QTcpSocket *>(it.key());
        Q_ASSERT(it->allowance >= idleAllowance);
        Q_ASSERT(socket->bytesAvailable() <= it->allowance);
        Q_ASSERT(it->outgoing >= 0);
        allowances += it->allowance;
        outgoing += it->outgoing;
        buffered += it->buffered;
    }
    Q_ASSERT(allowances == allowanceTotal);
    Q_ASSERT(outgoing == outgoingTotal);
    Q_ASSERT(buffered == m_buffered.load());
    Q_ASSERT(reserved() <= maxBufferedBytes);
#endif
}

void FileServer::fileSocketReadyRead()
{
    auto *socket = qobject_cast<QTcpSocket *>(sender());
    if (socket)
        readFrames(socket);
}

void FileServer::answersWritten(QTcpSocket *socket)
{
    const auto it = connections.find(socket);
    if (it == connections.end())
        return;
    const qint64 left = socket->bytesToWrite();
    outgoingTotal += left - it->outgoing;
    it->outgoing = left;
    countBuffered(socket, *it);
    // Requests that waited for the answer to go out are read now (unless this is the write of
    // the answer itself, inside readFrames).
    if (left == 0 && reading != socket)
        readFrames(socket);
}

void FileServer::readFrames(QTcpSocket *socket)
{
    auto it = connections.find(socket);
    if (it == connections.end())
        return;
    Connection &connection = *it;
    // reading keeps answersWritten from entering this loop again for the same socket when flush
    // below raises bytesWritten. The former value is put back on every way out, so a nested call
    // for another socket leaves the outer guard intact.
    QObject *const outer = reading;
    reading = socket;
    countBuffered(socket, connection);
    // Taken before any request runs, since a socket that disconnects loses its peer address.
    const QString peer = peerText(socket);
    for (;;) {
        // One answer at a time on its way out: further requests wait in the socket's buffer.
        if (connection.outgoing > 0)
            break;
        QByteArray json;
        const FileFrame::Reader::Result result = connection.reader.next(socket, &json);
        if (result == FileFrame::Reader::NeedMore) {
            // The 8-byte count is already consumed, so the length and body remain: a count of
            // 1000000 needs 1000004 bytes of buffer. With less, the socket would stop reading
            // before the frame is complete.
            const qint64 wanted = connection.reader.waitingForBody()
                                      ? 4 + qint64(connection.reader.pendingSize())
                                      : idleAllowance;
            // The allowance may not fall below what the socket already holds, as checkInvariants
            // demands. This is also where a raised allowance comes down again after its frame.
            if (!setAllowance(socket, connection,
                              qMax(qMax(wanted, idleAllowance), socket->bytesAvailable()))) {
                reading = outer;
                drop(socket, QStringLiteral("Frame of %1 bytes from %2 refused: the file "
                                            "server's buffers are full, connection closed")
                                 .arg(connection.reader.pendingSize())
                                 .arg(peer));
                return;
            }
            break;
        }
        if (result == FileFrame::Reader::TooLarge) {
            reading = outer;
            drop(socket, QStringLiteral("Frame of %1 bytes from %2 refused, connection closed")
                             .arg(connection.reader.pendingSize())
                             .arg(peer));
            return;
        }
        if (result == FileFrame::Reader::Dropped) {
            Logger::write(logName(),
                          QStringLiteral("Frame from %1 dropped: its lengths disagree").arg(peer));
            continue;
        }
        // Every complete request is carried out, even when the peer has already gone.
        const QByteArray answer = handleRequest(json, peer);
        if (answer.isEmpty() || socket->state() != QAbstractSocket::ConnectedState)
            continue;
        const QByteArray frame = FileFrame::encode(answer);
        // The whole frame is charged before it is written, on top of this connection's allowance.
        // The request has been carried out by now, so a store or delete stands even when its
        // answer is not sent.
        if (reserved() + frame.size() > maxBufferedBytes) {
            reading = outer;
            drop(socket, QStringLiteral("Answer of %1 bytes to %2 not sent: the file server's "
                                        "buffers are full, connection closed")
                             .arg(frame.size())
                             .arg(peer));
            return;
        }
        socket->write(frame);
        socket->flush();
        // What flush could send at once no longer counts. With 0 left the loop goes on to the next
        // frame; otherwise the check at its top ends it until answersWritten resumes.
        const qint64 left = socket->bytesToWrite();
        outgoingTotal += left - connection.outgoing;
        connection.outgoing = left;
    }
    countBuffered(socket, connection);
    reading = outer;
    checkInvariants();
}

QByteArray FileServer::handleRequest(const QByteArray &json, const QString &peer)
{
    AttachedFiles::Request request;
    if (!AttachedFiles::parseRequest(json, &request)) {
        Logger::write(logName(), QStringLiteral("Request from %1 ignored: not a file request of "
                                                "a known code with every key")
                                     .arg(peer));
        return {};
    }
    // With no filter set, no project is accepted; a refused project still gets an answer, made
    // with an empty folder path.
    const bool accepted = served && served(request.db);
    const QString filesDir = accepted ? AttachedFiles::filesDir(root, request.db) : QString();
    const QVariantMap answer =
        AttachedFiles::answer(filesDir, request, AttachedFiles::Flavour::FileServer);

    if (request.code == 3 || request.code == 4) {
        const QString outcome = answer.contains(QStringLiteral("error"))
                                    ? answer.value(QStringLiteral("error")).toString()
                                    : QStringLiteral("OK");
        // The seven values go into one arg call, which fills all places in a single pass: a file
        // name containing %6 is logged as it is and not replaced by the peer.
        Logger::write(
            logName(),
            QStringLiteral("%1 %2 %3/%4/%5 from %6: %7")
                .arg(request.code == 3 ? QStringLiteral("Store") : QStringLiteral("Delete"),
                     logSafe(request.db), QString::number(request.objId),
                     QString::number(request.rid), logSafe(request.fn), peer, logSafe(outcome)));
    }
    return AttachedFiles::toJson(answer);
}
