// Record locks of the project's clients, and the services that name a client and write data
// events into the project's log table.
//
// A lock key is "objId:recId" (both decimal integers); its holder is the pair (client id,
// internet flag). A pair holds at most one lock: taking a new one releases the old.

#include "server/dbmanager.h"

#include "core/constants.h"
#include "core/translator.h"
#include "server/tcpclient.h"
#include "server/virtclient.h"

namespace {

// "objId:recId" from two texts read as integers (a text that is no number counts as 0).
QString lockKey(const QStringList &parts, int *objId = nullptr, int *recId = nullptr)
{
    const int o = parts.at(0).toInt();
    const int r = parts.at(1).toInt();
    if (objId)
        *objId = o;
    if (recId)
        *recId = r;
    return QString::number(o) + QLatin1Char(':') + QString::number(r);
}

} // namespace

QString DBManager::lockRecord(quint8 clientId, bool isInet, const QString &text)
{
    const QStringList parts = text.split(Str::sepRow(), Qt::SkipEmptyParts);
    if (parts.size() != 2) {
        log(QStringLiteral("list.count()!=2"));
        return Translator::tr(QStringLiteral("Wrong request format"));
    }
    int objId = 0;
    int recId = 0;
    const QString key = lockKey(parts, &objId, &recId);
    const QPair<quint8, bool> holder(clientId, isInet);

    const auto held = locks.constFind(key);
    if (held != locks.constEnd()) {
        // Whoever holds it, the asking client included.
        const QString name = clientName(held.value().first, held.value().second, true);
        log(QStringLiteral("CANNOT lock record %1 in object %2 - locked by %3")
                .arg(recId)
                .arg(objId)
                .arg(name));
        return Translator::tr(QStringLiteral("Record is locked by %1")).arg(name);
    }

    log(QStringLiteral("%1 locked record %2 in object %3").arg(clientId).arg(recId).arg(objId));
    QStringList previous;
    for (auto it = locks.constBegin(); it != locks.constEnd(); ++it)
        if (it.value() == holder)
            previous.append(it.key());
    locks.insert(key, holder);
    for (const QString &old : qAsConst(previous)) {
        locks.remove(old);
        log(QStringLiteral("forced unlock: user %1, record %2").arg(clientId).arg(old));
    }
    return QString();
}

void DBManager::unlockRecord(quint8 clientId, bool isInet, const QString &text)
{
    const QStringList parts = text.split(Str::sepField(), Qt::SkipEmptyParts);
    if (parts.size() != 2)
        return;
    int objId = 0;
    int recId = 0;
    const QString key = lockKey(parts, &objId, &recId);
    const auto it = locks.find(key);
    if (it == locks.end() || it.value() != qMakePair(clientId, isInet))
        return;
    locks.erase(it);
    log(QStringLiteral("%1 unlocked record %2 in object %3").arg(clientId).arg(recId).arg(objId));
}

bool DBManager::lockHolder(const QString &key, QString &holder)
{
    const auto it = locks.constFind(key);
    if (it == locks.constEnd())
        return false;
    holder = clientName(it.value().first, it.value().second, true);
    return true;
}

QString DBManager::clientName(quint8 clientId, bool isInet, bool accountForm) const
{
    // A LAN client is found in the table that holds it, whatever the transport mode (both LAN
    // listeners serve in either mode).
    if (isInet || lanClients.contains(clientId)) {
        const VirtClient *client = isInet ? midClients.value(clientId) : lanClients.value(clientId);
        if (!client)
            return QString();
        return accountForm ? client->accountName() : client->displayName();
    }
    const TcpClient *connection = tcpClients.value(clientId);
    if (!connection)
        return QString();
    return accountForm ? connection->accountName() : connection->displayName();
}

QString DBManager::clientDevice(quint8 clientId, bool isInet) const
{
    if (isInet || lanClients.contains(clientId)) {
        const VirtClient *client = isInet ? midClients.value(clientId) : lanClients.value(clientId);
        return client ? client->deviceText() : QString();
    }
    const TcpClient *connection = tcpClients.value(clientId);
    return connection ? connection->deviceText() : QString();
}

QString DBManager::clientAddress(quint8 clientId, bool isInet) const
{
    if (isInet || lanClients.contains(clientId)) {
        const VirtClient *client = isInet ? midClients.value(clientId) : lanClients.value(clientId);
        return client ? client->addressText() : QString();
    }
    const TcpClient *connection = tcpClients.value(clientId);
    return connection ? connection->addressText() : QString();
}

void DBManager::logAction(quint8 clientId, bool isInet, int action, const QString &obj,
                          const QString &recKey, const QString &doc, int timeout)
{
    logger.logData(clientDevice(clientId, isInet), clientName(clientId, isInet, false),
                   clientAddress(clientId, isInet), action, obj, recKey, doc,
                   uint(qMax(0, timeout)));
}
