/*
 * Plays the client end of a framed JSON protocol over a loopback TCP socket. Requests are built as
 * JSON objects, framed, and written either at once or piecewise from a queue that the bytesWritten
 * signal drives. Incoming bytes collect in one buffer; readFrames cuts complete frames from it
 * into the answer list, which takeAnswers empties and noAnswerWithin merely inspects. The waiting
 * methods drive the socket themselves and need no running event loop, but connectTo must have
 * succeeded first.
 */
#include "tests/support/fileserverclient.h"

#include <QDataStream>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QJsonDocument>

namespace {

QDataStream &prepared(QDataStream &stream)
{
    stream.setVersion(15);
    stream.setByteOrder(QDataStream::BigEndian);
    return stream;
}

} // namespace

bool FileServerClient::connectTo(quint16 port, int timeoutMs)
{
    socket.connectToHost(QHostAddress::LocalHost, port);
    return socket.waitForConnected(timeoutMs);
}

bool FileServerClient::isConnected() const
{
    return socket.state() == QAbstractSocket::ConnectedState;
}

bool FileServerClient::waitForDisconnected(int timeoutMs)
{
    if (socket.state() == QAbstractSocket::UnconnectedState)
        return true;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        // A closed peer shows as a failed read or a state change.
        socket.waitForReadyRead(50);
        // What arrives here is discarded and never reaches the answer list, so wanted answers must
        // be taken before waiting for the close.
        socket.readAll();
        if (socket.state() == QAbstractSocket::UnconnectedState)
            return true;
    }
    return false;
}

QByteArray FileServerClient::frame(const QByteArray &json, qint64 count)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    prepared(out);
    // Two lengths precede the text: this 8-byte count and the 4-byte one QDataStream writes for a
    // QByteArray. A 20-byte body makes a frame of 8 + 4 + 20 = 32 bytes. A forced count, 0
    // included, changes the first length alone.
    out << quint64(count >= 0 ? quint64(count) : quint64(json.size()));
    out << json;
    return bytes;
}

QByteArray FileServerClient::frame(const QJsonObject &request)
{
    return frame(QJsonDocument(request).toJson(QJsonDocument::Compact));
}

QJsonObject FileServerClient::getRequest(const QString &db, int objId, int rid, const QString &fn,
                                         bool thumbnail)
{
    return QJsonObject{{"code", "1"},
                       {"db", db},
                       {"objId", QString::number(objId)},
                       {"rid", QString::number(rid)},
                       {"fn", fn},
                       {"th", thumbnail ? "1" : "0"}};
}

QJsonObject FileServerClient::existRequest(const QString &db, int objId, int rid,
                                           const QString &names)
{
    return QJsonObject{{"code", "2"},
                       {"db", db},
                       {"objId", QString::number(objId)},
                       {"rid", QString::number(rid)},
                       {"fn", names}};
}

QJsonObject FileServerClient::storeRequest(const QString &db, int objId, int rid, const QString &fn,
                                           const QByteArray &content)
{
    // Base64 because JSON text cannot hold arbitrary bytes; 3 bytes of content become 4
    // characters.
    return QJsonObject{{"code", "3"},
                       {"db", db},
                       {"objId", QString::number(objId)},
                       {"rid", QString::number(rid)},
                       {"fn", fn},
                       {"cont64", QString::fromLatin1(content.toBase64())}};
}

QJsonObject FileServerClient::deleteRequest(const QString &db, int objId, int rid,
                                            const QString &fn)
{
    return QJsonObject{{"code", "4"},
                       {"db", db},
                       {"objId", QString::number(objId)},
                       {"rid", QString::number(rid)},
                       {"fn", fn}};
}

// Goes straight to the socket, past the queue: while a block of queueRaw is partly sent, these
// bytes would land in its middle.
void FileServerClient::sendRaw(const QByteArray &bytes)
{
    socket.write(bytes);
    socket.flush();
    socket.waitForBytesWritten(1000);
}

void FileServerClient::queueRaw(const QByteArray &bytes)
{
    // A second connection would run writeQueued twice for one signal.
    if (!writingQueued) {
        writingQueued = true;
        QObject::connect(&socket, &QTcpSocket::bytesWritten, &socket, [this] { writeQueued(); });
    }
    queued << bytes;
    writeQueued();
}

void FileServerClient::writeQueued()
{
    constexpr qint64 piece = 1024 * 1024;
    // Stops once 2 MiB are pending; bytesWritten then calls again. A block of 2.5 MiB goes out as
    // 1, 1 and 0.5 MiB. Without a connection the blocks stay queued.
    while (!queued.isEmpty() && socket.bytesToWrite() < 2 * piece &&
           socket.state() == QAbstractSocket::ConnectedState) {
        const QByteArray &block = queued.first();
        const qint64 n = qMin<qint64>(piece, block.size() - queuedOffset);
        socket.write(block.constData() + queuedOffset, n);
        queuedOffset += n;
        if (queuedOffset >= block.size()) {
            queued.removeFirst();
            queuedOffset = 0;
        }
    }
}

QJsonObject FileServerClient::request(const QJsonObject &body, int timeoutMs)
{
    sendRaw(frame(body));
    // An answer left untaken from an earlier request would be returned here instead, and the ones
    // after the first are dropped.
    const QList<QJsonObject> got = takeAnswers(1, timeoutMs);
    return got.isEmpty() ? QJsonObject() : got.first();
}

void FileServerClient::readFrames()
{
    buffer += socket.readAll();
    for (;;) {
        if (buffer.size() < 12)
            return;
        QDataStream in(buffer);
        prepared(in);
        quint64 count = 0;
        in >> count;
        // An incomplete frame stays in the buffer untouched, and the next call parses it again
        // from its start.
        if (quint64(buffer.size()) < 12 + count)
            return;
        QByteArray body;
        in >> body;
        buffer.remove(0, int(12 + count));
        rawBodies << body;
        // A body that is no JSON object still counts as an answer, an empty one; its text remains
        // in rawBodies.
        answers << QJsonDocument::fromJson(body).object();
    }
}

QList<QJsonObject> FileServerClient::takeAnswers(int count, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    readFrames();
    while (answers.size() < count && timer.elapsed() < timeoutMs &&
           socket.state() == QAbstractSocket::ConnectedState) {
        // Kept between 1 and 100 ms: the time may run out after the loop's check, and Qt takes -1
        // as waiting without end.
        socket.waitForReadyRead(qMax<qint64>(1, qMin<qint64>(100, timeoutMs - timer.elapsed())));
        readFrames();
    }
    QList<QJsonObject> taken = answers;
    answers.clear();
    return taken;
}

// An answer that does arrive stays in the list for takeAnswers. A lost connection ends the wait
// early.
bool FileServerClient::noAnswerWithin(int msecs)
{
    QElapsedTimer timer;
    timer.start();
    readFrames();
    while (answers.isEmpty() && timer.elapsed() < msecs &&
           socket.state() == QAbstractSocket::ConnectedState) {
        socket.waitForReadyRead(qMax<qint64>(1, msecs - timer.elapsed()));
        readFrames();
    }
    return answers.isEmpty();
}
