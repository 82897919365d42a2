/*
 * Passes a message to the installed handler, or prints it to standard error as "title: text" when
 * there is none.
 */
#include "core/messagehook.h"

#include <QMutex>
#include <QMutexLocker>

#include <cstdio>

namespace {
QMutex &hookMutex()
{
    static QMutex m;
    return m;
}
MessageHook::Handler &handlerRef()
{
    static MessageHook::Handler h;
    return h;
}
} // namespace

void MessageHook::critical(const QString &title, const QString &text)
{
    Handler h;
    {
        // Copied under the lock and called after its release, so a handler may itself call
        // critical or setHandler without a deadlock.
        QMutexLocker lock(&hookMutex());
        h = handlerRef();
    }
    if (h) {
        h(title, text);
        return;
    }
    std::fprintf(stderr, "%s: %s\n", title.toLocal8Bit().constData(),
                 text.toLocal8Bit().constData());
    std::fflush(stderr);
}

void MessageHook::setHandler(Handler handler)
{
    QMutexLocker lock(&hookMutex());
    handlerRef() = std::move(handler);
}
