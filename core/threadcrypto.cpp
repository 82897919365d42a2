#include "core/threadcrypto.h"

#include <QThread>

#include <openssl/crypto.h>

void releaseCryptoStateWhenFinished(QThread *thread)
{
    // finished is emitted from the thread itself, before it is marked finished and its waiters
    // are woken.
    QObject::connect(
        thread, &QThread::finished, thread, [] { OPENSSL_thread_stop(); }, Qt::DirectConnection);
}
