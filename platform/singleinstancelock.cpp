#include "platform/singleinstancelock.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QSystemSemaphore>
#include <QThread>

#include <cstring>
#include <unistd.h>

SingleInstanceLock::SingleInstanceLock(const QString &key)
    : m_key(key)
    , m_memory(std::make_unique<QSharedMemory>(key))
{}

SingleInstanceLock::~SingleInstanceLock()
{
    // Detached, the segment goes with its key file when no process is attached any more.
    m_memory.reset();
    if (m_lock) {
        // Still holding the lock, so no later owner can have started: when the segment is gone,
        // nobody uses its semaphore either. Opened for creation, the semaphore is this object's
        // to remove, with its key file, whoever made them.
        QSharedMemory probe(m_key);
        if (!probe.attach(QSharedMemory::ReadOnly) && probe.error() == QSharedMemory::NotFound) {
            QSystemSemaphore semaphore(m_key, 1, QSystemSemaphore::Create);
        } else if (probe.isAttached()) {
            probe.detach();
        }
        m_lock->unlock();
    }
}

QString SingleInstanceLock::lockFilePath() const
{
    QString safe = m_key;
    for (QChar &c : safe)
        if (!c.isLetterOrNumber() && c != QLatin1Char('_') && c != QLatin1Char('-'))
            c = QLatin1Char('_');
    return QDir::tempPath() + QLatin1Char('/') + safe + QLatin1Char('-') +
           QString::number(::getuid()) + QStringLiteral(".lock");
}

SingleInstanceLock::State SingleInstanceLock::claim()
{
    if (m_memory->isAttached())
        m_memory->detach();
    m_lock = std::make_unique<QLockFile>(lockFilePath());
    // A lock whose process is gone is taken over at once; a live owner never goes stale.
    m_lock->setStaleLockTime(0);
    if (!m_lock->tryLock(0)) {
        m_lock.reset();
        // A live instance holds the lock. Attach to its segment (it may not exist yet while
        // that instance starts; write() then has nowhere to go).
        m_memory->attach(QSharedMemory::ReadWrite);
        m_state = Other;
        return m_state;
    }
    // The lock is ours, so no live owner exists. A segment that is still there was left by a
    // crash (or is held by a further instance started with "second"): adopt it.
    if (!m_memory->attach(QSharedMemory::ReadWrite) &&
        !m_memory->create(1, QSharedMemory::ReadWrite)) {
        m_lock->unlock();
        m_lock.reset();
        m_state = Failed;
        return m_state;
    }
    m_state = Owner;
    return m_state;
}

bool SingleInstanceLock::isAttached() const
{
    return m_memory->isAttached();
}

int SingleInstanceLock::size() const
{
    return m_memory->isAttached() ? m_memory->size() : 0;
}

bool SingleInstanceLock::write(const QByteArray &data)
{
    if (!m_memory->isAttached() || !m_memory->lock())
        return false;
    const int n = qMin(data.size(), m_memory->size());
    std::memcpy(m_memory->data(), data.constData(), size_t(n));
    m_memory->unlock();
    return true;
}

QByteArray SingleInstanceLock::read()
{
    if (!m_memory->isAttached() || !m_memory->lock())
        return QByteArray();
    QByteArray out(static_cast<const char *>(m_memory->constData()), m_memory->size());
    m_memory->unlock();
    return out;
}

SingleInstanceLock::Request SingleInstanceLock::request(const QByteArray &data, char idle,
                                                        int waitMs)
{
    if (!write(data))
        return Request::Unreachable;
    const QDeadlineTimer deadline(waitMs);
    for (;;) {
        const QByteArray content = read();
        if (content.isEmpty())
            return Request::Unreachable;
        if (content.at(0) == idle)
            return Request::Taken;
        if (deadline.hasExpired())
            return Request::NotTaken;
        QThread::msleep(quint64(qBound<qint64>(1, deadline.remainingTime(), 20)));
    }
}
