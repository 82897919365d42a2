// The project's resource files (codes 12 and 44) and the files attached to records (code 46).

#include "server/dbmanager.h"

#include "core/constants.h"
#include "core/paths.h"
#include "core/usefulfunctions.h"
#include "server/attachedfiles.h"
#include "server/packetcodec.h"
#include "server/packettcp.h"
#include "server/packetudp.h"
#include "server/tcpclient.h"
#include "server/virtclient.h"
#include "services/lockkeepingfile.h"

#include <QFile>
#include <QFileInfo>
#include <QTcpSocket>

namespace {

constexpr int resourceThumbnailSide = 48;

// The whole content of a regular file; empty when it cannot be read or is larger than a peer
// accepts as one payload. Read through LockKeepingFile: a resource may be a link to a database
// this process serves.
QByteArray readResource(const QString &path)
{
    QByteArray content;
    QString why;
    if (!LockKeepingFile::readAll(path, PacketCodec::maxPayloadSize, &content, &why))
        return {};
    return content;
}

} // namespace

void DBManager::resourceRequest(quint8 clientId, bool isInet, quint8 clientPN,
                                const QString &fileName, bool wholeFile)
{
    // Only a plain name inside "_resource" of this project's own folder is served; without the
    // project folder there is no resource folder (never the one of the projects folder).
    if (projectsRoot.isEmpty() || !Paths::isPlainName(fileName) ||
        !QFileInfo(projectsRoot + QLatin1Char('/') + name).isDir())
        return;
    const QString folder = projectDir(name, false).filePath(Str::resource());
    const QString path = folder + QLatin1Char('/') + fileName;
    if (!QFileInfo(folder).isDir() || !QFileInfo(path).isFile())
        return;

    const qint8 code = wholeFile ? qint8(44) : qint8(12);
    QByteArray data;
    if (!wholeFile) {
        if (usefulFunctions *uf = usefulFunctions::instance())
            data = uf->squareThumbnail(path, resourceThumbnailSide);
    }
    if (data.isEmpty())
        data = readResource(path);
    sendResourceAnswer(clientId, isInet, clientPN, code, data);
}

void DBManager::sendResourceAnswer(quint8 clientId, bool isInet, quint8 clientPN, qint8 code,
                                   const QByteArray &data)
{
    if (isInet) {
        VirtClient *client = midClients.value(clientId);
        if (!client)
            return;
        if (relayOverDtls)
            sendToMidClient(Enums::RC_ToClient, code, clientPN, clientId, data,
                            client->sendInterval);
        else if (currentRelaySocket)
            // Packet number 0, as the relay's frames of resources have it.
            sendToRelayStream(clientId, packetUdp(Enums::RC_ToClient, code, 0, clientId, data));
        return;
    }
    // LAN answers follow the table that holds the client; TCP frames carry packet number 0.
    if (VirtClient *client = lanClients.value(clientId)) {
        sendToLanClient(clientId, code, clientPN, data, client->sendInterval);
        return;
    }
    if (TcpClient *connection = tcpClients.value(clientId))
        sendToTcpClient(clientId, connection, packetUdp(code, 0, 0, 0, data));
}

void DBManager::fileRequest(quint8 clientId, bool isInet, quint8 clientPN, const QByteArray &json)
{
    AttachedFiles::Request request;
    if (!AttachedFiles::parseRequest(json, &request))
        return;
    switch (request.code) {
    case 1:
        fileGet(clientId, isInet, clientPN, request.db, request.objId, request.rid, request.fn,
                request.thumbnail);
        break;
    case 2:
        fileExist(clientId, isInet, clientPN, request.db, request.objId, request.rid,
                  AttachedFiles::splitNames(request.fn));
        break;
    case 3: {
        QByteArray content;
        const bool accepted = AttachedFiles::decodeContent(request.cont64, &content);
        fileStore(clientId, isInet, clientPN, request.db, request.objId, request.rid, request.fn,
                  content, accepted);
        break;
    }
    case 4:
        fileDelete(clientId, isInet, clientPN, request.db, request.objId, request.rid, request.fn);
        break;
    default:
        break;
    }
}

QString DBManager::filesDir(const QString &db) const
{
    // A client of this project reaches this project's files only.
    if (db != name)
        return {};
    return AttachedFiles::filesDir(projectsRoot, db);
}

void DBManager::fileGet(quint8 clientId, bool isInet, quint8 clientPN, const QString &db, int objId,
                        int rid, const QString &fn, bool thumbnail)
{
    send(clientId, isInet, clientPN, Enums::RCode(46),
         AttachedFiles::toJson(AttachedFiles::get(filesDir(db), objId, rid, fn, thumbnail)));
}

void DBManager::fileExist(quint8 clientId, bool isInet, quint8 clientPN, const QString &db,
                          int objId, int rid, const QStringList &names)
{
    send(clientId, isInet, clientPN, Enums::RCode(46),
         AttachedFiles::toJson(AttachedFiles::exist(filesDir(db), objId, rid, names)));
}

void DBManager::fileStore(quint8 clientId, bool isInet, quint8 clientPN, const QString &db,
                          int objId, int rid, const QString &fn, const QByteArray &content,
                          bool contentAccepted)
{
    send(clientId, isInet, clientPN, Enums::RCode(46),
         AttachedFiles::toJson(AttachedFiles::store(filesDir(db), objId, rid, fn, content,
                                                    contentAccepted,
                                                    AttachedFiles::Flavour::ProjectServer)));
}

void DBManager::fileDelete(quint8 clientId, bool isInet, quint8 clientPN, const QString &db,
                           int objId, int rid, const QString &fn)
{
    send(clientId, isInet, clientPN, Enums::RCode(46),
         AttachedFiles::toJson(AttachedFiles::remove(filesDir(db), objId, rid, fn,
                                                     AttachedFiles::Flavour::ProjectServer)));
}
