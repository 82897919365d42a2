// Where a complete client request goes: the batch dispatcher, the server's own handlers, or the
// single-shot dispatcher.

#include "server/dbmanager.h"

#include "core/constants.h"
#include "requests/germ.h"

#include <QThread>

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
        QByteArray text = payload;
        const int zero = text.indexOf('\0');
        if (zero >= 0)
            text.truncate(zero);
        const QStringList commands =
            QString::fromUtf8(text).split(Str::sepCommand(), Qt::SkipEmptyParts);
        // The batch runs and answers inside the constructor.
        Germ batch(this, clientId, isInet, clientPN, code, commands, QStringList(), -1);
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
