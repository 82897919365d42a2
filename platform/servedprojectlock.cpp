#include "platform/servedprojectlock.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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
        // Not waited on when a FIFO stands in the file's place.
        fd = ::open(QFile::encodeName(databaseFile).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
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

bool ServedProjectLock::isFileAt(const QString &path) const
{
    struct stat marked;
    struct stat named;
    return fd >= 0 && ::fstat(fd, &marked) == 0 &&
           ::stat(QFile::encodeName(path).constData(), &named) == 0 &&
           marked.st_dev == named.st_dev && marked.st_ino == named.st_ino;
}

ServedProjectLock::SqliteHolder ServedProjectLock::sqliteHolder() const
{
    if (fd < 0)
        return SqliteHolder::Unknown;
    // Asked as an open-file-description lock, which a process's own record locks conflict
    // with: the conflicting lock found is a record lock of this process only when the file is
    // the one this process's SQLite connection locked (record locks belong to the inode).
    struct flock probe = {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 0x40000000;
    probe.l_len = 512;
    if (::fcntl(fd, F_OFD_GETLK, &probe) != 0)
        return SqliteHolder::Unknown;
    if (probe.l_type == F_UNLCK)
        return SqliteHolder::None;
    return probe.l_pid == ::getpid() ? SqliteHolder::Here : SqliteHolder::Elsewhere;
}
