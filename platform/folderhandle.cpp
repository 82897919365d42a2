/*
 * Holds a folder's descriptor and compares its device and inode with those a path leads to now. A
 * closed handle has fd at -1, which makes closing twice harmless.
 */
#include "platform/folderhandle.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

FolderHandle::~FolderHandle()
{
    close();
}

bool FolderHandle::open(const QString &folder)
{
    close();
    fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd >= 0;
}

void FolderHandle::close()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

FolderHandle::Where FolderHandle::where(const QString &path) const
{
    if (fd < 0)
        return Where::Unknown;
    struct stat held;
    if (::fstat(fd, &held) != 0)
        return Where::Unknown;
    struct stat now;
    // stat() follows symbolic links, so a link to the held folder also counts as Same.
    if (::stat(QFile::encodeName(path).constData(), &now) != 0)
        return errno == ENOENT || errno == ENOTDIR ? Where::Gone : Where::Unknown;
    return now.st_dev == held.st_dev && now.st_ino == held.st_ino ? Where::Same : Where::Other;
}
