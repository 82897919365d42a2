#include "platform/servedprojectlock.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

ServedProjectLock::~ServedProjectLock()
{
    release();
}

ServedProjectLock::Result ServedProjectLock::take(const QString &databaseFile, bool exclusive)
{
    // Taken again on the same file, the open descriptor is kept (the flock is converted on it):
    // closing it could drop a connection's locks.
    if (fd >= 0 && databaseFile == file) {
        if (locked)
            ::flock(fd, LOCK_UN);
        locked = false;
    } else {
        release();
        fd = ::open(QFile::encodeName(databaseFile).constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return Result::Failed;
        file = databaseFile;
    }
    // Refused, the descriptor still stays open until release(): closing it here would drop the
    // locks a connection of this process may already hold on the file.
    if (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0)
        return errno == EWOULDBLOCK ? Result::Busy : Result::Failed;
    locked = true;
    return Result::Held;
}

void ServedProjectLock::release()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
    locked = false;
    file.clear();
}
