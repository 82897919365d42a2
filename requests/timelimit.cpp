#include "requests/timelimit.h"

#include "core/clock.h"
#include "core/constants.h"
#include "core/translator.h"
#include "model/omobject.h"
#include "server/dbmanager.h"

TimeLimit::TimeLimit()
    : started(Clock::elapsed())
{}

qint64 TimeLimit::elapsedMs() const
{
    return Clock::elapsed() - started;
}

bool TimeLimit::exceeded() const
{
    return elapsedMs() > limitMs;
}

QString TimeLimit::noticeText(int code)
{
    return QStringLiteral("18") + Str::sepField() +
           Translator::tr(QStringLiteral("Allowed operation time exceeded (code %1)")).arg(code);
}

QString TimeLimit::objectName(const DBManager *dbm, int objId)
{
    const omObject *object = dbm ? dbm->objectById(objId) : nullptr;
    return object ? object->fullName() : QStringLiteral("?");
}

bool TimeLimit::finish(DBManager *dbm, unsigned char clientId, bool isInet, unsigned char clientPN,
                       int code, const QString &objectText, const QString &recKey,
                       const QString &doc) const
{
    const qint64 ms = elapsedMs();
    if (ms <= limitMs || !dbm)
        return false;
    dbm->logAction(clientId, isInet, 0, objectText, recKey, doc, int(ms / 1000));
    dbm->send(clientId, isInet, clientPN, Enums::RCode(3), noticeText(code));
    return true;
}
