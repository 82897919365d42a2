/*
 * Runs a FileServer in its own thread and lets other threads ask about it. The server is a local
 * of run, so others reach it through a pointer that is valid only under stateMutex. servedMutex
 * separately guards the project set, which the server's filter reads for each parsed request.
 */
#include "server/filethread.h"

#include "server/fileserver.h"

#include <QDeadlineTimer>
#include <QMutexLocker>

FileThread::FileThread(const QString &projectsRoot, QObject *parent)
    : QThread(parent)
    , root(projectsRoot)
{
    setObjectName(QStringLiteral("FileThread"));
    start();
}

FileThread::~FileThread()
{
    // The thread must have ended before the members go, since run uses them.
    stop();
}

void FileThread::stop()
{
    quit();
    wait();
}

bool FileThread::hasTriedListening() const
{
    QMutexLocker lock(&stateMutex);
    return tried;
}

bool FileThread::waitForListening(int msecs) const
{
    QMutexLocker lock(&stateMutex);
    // One deadline serves the whole loop, so early wake-ups do not lengthen the wait.
    const QDeadlineTimer deadline(msecs < 0 ? QDeadlineTimer(QDeadlineTimer::Forever)
                                            : QDeadlineTimer(msecs));
    while (!tried) {
        if (!triedCondition.wait(&stateMutex, deadline))
            return tried;
    }
    return true;
}

void FileThread::setProjectServed(const QString &name, bool isServed)
{
    QMutexLocker lock(&servedMutex);
    if (isServed)
        served.insert(name);
    else
        served.remove(name);
}

bool FileThread::isProjectServed(const QString &name) const
{
    QMutexLocker lock(&servedMutex);
    return served.contains(name);
}

QStringList FileThread::servedProjects() const
{
    QMutexLocker lock(&servedMutex);
    QStringList names = served.values();
    names.sort();
    return names;
}

void FileThread::run()
{
    FileServer fileServer(root, [this](const QString &db) { return isProjectServed(db); });
    const quint16 listeningPort =
        fileServer.listen(QHostAddress::Any, 0) ? fileServer.serverPort() : 0;
    // Stored before tried is set, so a woken waiter reads the final port.
    m_port.store(listeningPort);
    {
        QMutexLocker lock(&stateMutex);
        tried = true;
        server = &fileServer;
    }
    triedCondition.wakeAll();
    emit listening(listeningPort);
    exec();
    // Declared after fileServer, this lock is released first; with the pointer cleared, no other
    // thread can reach the server during its destruction.
    QMutexLocker lock(&stateMutex);
    server = nullptr;
}

qint64 FileThread::bufferedBytes() const
{
    QMutexLocker lock(&stateMutex);
    return server ? server->bufferedBytes() : 0;
}

qint64 FileThread::peakBufferedBytes() const
{
    QMutexLocker lock(&stateMutex);
    return server ? server->peakBufferedBytes() : 0;
}
