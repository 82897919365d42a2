// Where a complete client request goes: the batch dispatcher, the server's own handlers, or the
// single-shot dispatcher.

#include "server/dbmanager.h"

#include "core/constants.h"
#include "requests/germ.h"

#include <QThread>

namespace {

// The commands of a batch up to its first NUL, empty ones left out, each decoded from UTF-8 on
// its own: the request's text is never held whole beside its pieces. The separator is ASCII,
// so it cannot fall inside an encoded character.
QStringList batchCommands(const QByteArray &payload)
{
    int end = payload.indexOf('\0');
    if (end < 0)
        end = payload.size();
    const QByteArray separator = Str::sepCommand().toUtf8();
    QStringList commands;
    int from = 0;
    while (from < end) {
        int at = payload.indexOf(separator, from);
        if (at < 0 || at >= end)
            at = end;
        if (at > from)
            commands << QString::fromUtf8(payload.constData() + from, at - from);
        from = at + separator.size();
    }
    return commands;
}

} // namespace

void DBManager::processRequest(quint8 clientId, bool isInet, qint8 code, quint8 clientPN,
                               const QByteArray &payload)
{
    // Around the nightly jobs and while stopping no request is served.
    if (stopping)
        return;
    if (requestDelay != 0)
        QThread::msleep(requestDelay);
    log(QStringLiteral("processRequest %1 c# %2").arg(code).arg(clientId));

    switch (routeFor(code)) {
    case Route::Batch: {
        // The batch runs and answers inside the constructor.
        Germ batch(this, clientId, isInet, clientPN, code, batchCommands(payload), QStringList(),
                   -1);
        break;
    }
    case Route::Thumbnail:
        resourceRequest(clientId, isInet, clientPN, QString::fromUtf8(payload), false);
        break;
    case Route::ResourceFile:
        resourceRequest(clientId, isInet, clientPN, QString::fromUtf8(payload), true);
        break;
    case Route::Unlock:
        unlockRecord(clientId, isInet, QString::fromUtf8(payload));
        break;
    case Route::EmailNow:
        sendEmailNow(QString::fromUtf8(payload));
        break;
    case Route::AttachedFiles:
        fileRequest(clientId, isInet, clientPN, payload);
        break;
    case Route::SingleShot:
        Germ::dispatchRequest(this, clientId, isInet, clientPN, code, payload);
        break;
    }
}

// Resources and attached files: dbmanager_files.cpp; record locks: dbmanager_locks.cpp.
