#include "server/fileserver.h"

#include "core/logger.h"
#include "server/attachedfiles.h"

#include <QTcpServer>
#include <QTcpSocket>

namespace {

QString peerText(const QTcpSocket *socket)
{
    QString address = socket->peerAddress().toString();
    if (address.startsWith(QLatin1String("::ffff:")))
        address = address.mid(7);
    return QStringLiteral("%1:%2").arg(address).arg(socket->peerPort());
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
        readers.insert(socket, FileFrame::Reader());
        connect(socket, &QTcpSocket::readyRead, this, &FileServer::fileSocketReadyRead);
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QObject::destroyed, this, &FileServer::forget);
    }
}

void FileServer::forget(QObject *socket)
{
    readers.remove(socket);
}

void FileServer::fileSocketReadyRead()
{
    auto *socket = qobject_cast<QTcpSocket *>(sender());
    if (socket)
        readFrames(socket);
}

void FileServer::readFrames(QTcpSocket *socket)
{
    auto reader = readers.find(socket);
    if (reader == readers.end())
        return;
    const QString peer = peerText(socket);
    for (;;) {
        QByteArray json;
        const FileFrame::Reader::Result result = reader->next(socket, &json);
        if (result == FileFrame::Reader::NeedMore)
            return;
        if (result == FileFrame::Reader::TooLarge) {
            Logger::write(logName(), QStringLiteral("Frame of %1 bytes from %2 refused, "
                                                    "connection closed")
                                         .arg(reader->pendingSize())
                                         .arg(peer));
            readers.erase(reader);
            socket->abort();
            socket->deleteLater();
            return;
        }
        if (result == FileFrame::Reader::Dropped) {
            Logger::write(logName(),
                          QStringLiteral("Frame from %1 dropped: its lengths disagree").arg(peer));
            continue;
        }
        // Every complete request is carried out, even when the peer has already gone.
        const QByteArray answer = handleRequest(json, peer);
        if (!answer.isEmpty() && socket->state() == QAbstractSocket::ConnectedState) {
            socket->write(FileFrame::encode(answer));
            socket->flush();
        }
    }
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
    const bool accepted = served && served(request.db);
    const QString filesDir = accepted ? AttachedFiles::filesDir(root, request.db) : QString();
    const QVariantMap answer =
        AttachedFiles::answer(filesDir, request, AttachedFiles::Flavour::FileServer);

    if (request.code == 3 || request.code == 4) {
        const QString outcome = answer.contains(QStringLiteral("error"))
                                    ? answer.value(QStringLiteral("error")).toString()
                                    : QStringLiteral("OK");
        Logger::write(
            logName(),
            QStringLiteral("%1 %2 %3/%4/%5 from %6: %7")
                .arg(request.code == 3 ? QStringLiteral("Store") : QStringLiteral("Delete"),
                     logSafe(request.db), QString::number(request.objId),
                     QString::number(request.rid), logSafe(request.fn), peer, logSafe(outcome)));
    }
    return AttachedFiles::toJson(answer);
}
