/*
 * Measures an operation from the construction of its TimeLimit, so the object must exist before
 * the work starts; finish then decides whether the caller's answer still goes out.
 */
#include "requests/timelimit.h"

#include "core/clock.h"
#include "core/constants.h"
#include "core/translator.h"
#include "model/omobject.h"
#include "requests/requesthost.h"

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

QString TimeLimit::objectName(const RequestHost *host, int objId)
{
    const omObject *object = host ? host->objectById(objId) : nullptr;
    return object ? object->fullName() : QStringLiteral("?");
}

bool TimeLimit::finish(RequestHost *host, unsigned char clientId, bool isInet,
                       unsigned char clientPN, int code, const QString &objectText,
                       const QString &recKey, const QString &doc) const
{
    // Read once so that the test and the logged seconds agree. Exactly 3000 ms still passes; 3999
    // ms is logged as 3 seconds because the division drops the rest.
    const qint64 ms = elapsedMs();
    // Without a host nothing can be sent, so the caller keeps its answer.
    if (ms <= limitMs || !host)
        return false;
    host->logAction(clientId, isInet, 0, objectText, recKey, doc, int(ms / 1000));
    host->answer(clientId, isInet, clientPN, 3, noticeText(code));
    return true;
}
