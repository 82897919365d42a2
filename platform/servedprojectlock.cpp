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
    release();
    const int file = ::open(QFile::encodeName(databaseFile).constData(), O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return Result::Failed;
    if (::flock(file, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        const int error = errno;
        ::close(file);
        errno = error;
        return error == EWOULDBLOCK ? Result::Busy : Result::Failed;
    }
    fd = file;
    return Result::Held;
}

void ServedProjectLock::release()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}
