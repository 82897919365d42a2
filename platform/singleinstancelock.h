#pragma once

#include <QByteArray>
#include <QLockFile>
#include <QSharedMemory>
#include <QString>

#include <memory>

// The single-instance flag: a named shared-memory segment of one byte, plus a lock file that
// tells a live owner from a segment left behind by a crashed one (System V segments outlive a
// process killed with SIGKILL).
//
// States after claim():
//   Owner   - this process holds the lock file and owns the segment (created, or adopted
//             when a crash left it behind). It keeps both until destruction.
//   Other   - another live process holds the lock file: an instance is running. The segment
//             (when the owner made one) is attached so write() can reach it.
//   Failed  - the lock is free but no segment could be made; the program runs without the
//             flag.
//
// The lock file lives in the temporary folder beside Qt's key files, named after the key and
// the user id.
//
// Nothing of a crashed owner outlives the next owner: a segment left behind is adopted, and when
// the owner ends and no process is attached any more, the segment, the semaphore that guards it
// and their key files in the temporary folder go (Qt removes a semaphore and its key file only
// when the process made them, so one left by a killed owner is removed here), then the lock
// file.
class SingleInstanceLock
{
public:
    enum State { Failed, Owner, Other };

    explicit SingleInstanceLock(const QString &key);
    ~SingleInstanceLock();

    SingleInstanceLock(const SingleInstanceLock &) = delete;
    SingleInstanceLock &operator=(const SingleInstanceLock &) = delete;

    State claim();
    State state() const { return m_state; }

    // What a request of a later start to the owner gave.
    enum class Request {
        Taken,       // the owner took it: the first byte was back to idle within the wait
        Unreachable, // there is no segment to write to (none attached, or the write failed)
        NotTaken,    // written, but still there when the wait ended (it stays for the owner)
    };

    // Writes data at the start of the segment, cut to its size, under the segment's lock.
    bool write(const QByteArray &data);
    // Writes data (whose first byte is the request) and waits at most waitMs for the owner to
    // set the first byte back to `idle`, reading it every 20 ms.
    Request request(const QByteArray &data, char idle, int waitMs);
    // The whole content of the segment, under its lock; empty when not attached.
    QByteArray read();
    bool isAttached() const;
    // Size of the attached segment, 0 when not attached.
    int size() const;

    QString lockFilePath() const;

private:
    QString m_key;
    State m_state = Failed;
    std::unique_ptr<QSharedMemory> m_memory;
    std::unique_ptr<QLockFile> m_lock;
};
