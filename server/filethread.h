#pragma once

#include <QMutex>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QWaitCondition>

#include <atomic>

class FileServer;

// The program's one file server, in a thread of its own (server/fileserver.h does the work).
//
// Lifecycle: the constructor starts the thread (inheriting the creator's priority). The thread
// makes the server, listens on any address at a port the system chooses, publishes the port
// (0 when listening failed), emits `listening` and runs its event loop until stop() or the
// destructor, which ask the loop to quit and wait for the thread without limit. The server and
// its connections are made and destroyed inside the thread.
//
// Threads: port(), hasTriedListening(), waitForListening(), the buffered-byte counts and the
// served-project set may be used from any thread. The window waits for the listening attempt before
// it builds any project server (each gets port()), and adds each project to the served set as it
// starts and removes it as it stops: the file server answers only for projects in that set.
class FileThread : public QThread
{
    Q_OBJECT
public:
    explicit FileThread(const QString &projectsRoot, QObject *parent = nullptr);
    ~FileThread() override;

    // The listening port; 0 before the listening attempt and after a failed one.
    quint16 port() const { return m_port.load(); }
    bool hasTriedListening() const;
    // Blocks until the thread has tried to listen; false when msecs passed first (-1: no limit).
    bool waitForListening(int msecs = -1) const;

    // Stops the event loop and waits for the thread to end; safe to call more than once.
    void stop();

    QString projectsRoot() const { return root; }

    // The server's buffered bytes, now and at their highest (FileServer::bufferedBytes); 0 while
    // the thread has no server.
    qint64 bufferedBytes() const;
    qint64 peakBufferedBytes() const;

    void setProjectServed(const QString &name, bool served);
    bool isProjectServed(const QString &name) const;
    QStringList servedProjects() const;

signals:
    // Emitted once from the file-server thread when the listening attempt is over.
    void listening(quint16 port);

protected:
    void run() override;

private:
    const QString root;
    std::atomic<quint16> m_port{0};

    mutable QMutex stateMutex;
    mutable QWaitCondition triedCondition;
    bool tried = false;
    FileServer *server = nullptr; // lives in run(); guarded by stateMutex

    mutable QMutex servedMutex;
    QSet<QString> served;
};
