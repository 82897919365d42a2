/*
 * Mounts a tmpfs of a given size through the mount() system call, and fills or remounts it. A
 * constructor that fails leaves isMounted false and the reason in why; the destructor and
 * setReadOnly() then leave the folder alone. fillFolder() needs no mount of this class, so
 * SmallExt4 fills its own folder with it.
 */
#include "tests/support/smalltmpfs.h"

#include <QByteArray>
#include <QDir>
#include <QFile>

#ifdef Q_OS_LINUX
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>
#endif

SmallTmpfs::SmallTmpfs(const QString &folder, int kilobytes)
    : path(folder)
{
#ifdef Q_OS_LINUX
    if (::geteuid() != 0) {
        why = QStringLiteral("mounting a small tmpfs needs root");
        return;
    }
    if (!QDir().mkpath(folder)) {
        why = QStringLiteral("cannot make %1").arg(folder);
        return;
    }
    const QByteArray options = "size=" + QByteArray::number(kilobytes) + "k";
    if (::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", 0, options.constData()) !=
        0) {
        why = QStringLiteral("mount -t tmpfs failed: %1")
                  .arg(QString::fromLocal8Bit(strerror(errno)));
        return;
    }
    isMounted = true;
#else
    Q_UNUSED(kilobytes);
    why = QStringLiteral("small tmpfs mounts are made on Linux only");
#endif
}

SmallTmpfs::~SmallTmpfs()
{
#ifdef Q_OS_LINUX
    // Lazy, so that files still open do not keep the mount in the folder.
    if (isMounted)
        ::umount2(QFile::encodeName(path).constData(), MNT_DETACH);
#endif
}

bool SmallTmpfs::fill(const QString &name)
{
    return fillFolder(path, name);
}

bool SmallTmpfs::fillFolder(const QString &folder, const QString &name)
{
#ifdef Q_OS_LINUX
    const QByteArray file = QFile::encodeName(folder + QLatin1Char('/') + name);
    // O_APPEND makes a second fill go on at the end of an existing file instead of overwriting
    // blocks it already has.
    const int fd = ::open(file.constData(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0)
        return false;
    // Whole pages first, then single bytes until not even one fits.
    const QByteArray page(4096, 'f');
    // A partly written page counts as progress; the loop ends when write() returns 0 or -1.
    while (::write(fd, page.constData(), size_t(page.size())) > 0) {
    }
    while (::write(fd, "f", 1) > 0) {
    }
    ::close(fd);
    return true;
#else
    Q_UNUSED(folder);
    Q_UNUSED(name);
    return false;
#endif
}

bool SmallTmpfs::setReadOnly(bool readOnly)
{
#ifdef Q_OS_LINUX
    if (!isMounted)
        return false;
    // The kernel refuses the change to read-only while a file there is open for writing; the
    // caller then gets false.
    const unsigned long flags = MS_REMOUNT | (readOnly ? MS_RDONLY : 0);
    return ::mount("tmpfs", QFile::encodeName(path).constData(), "tmpfs", flags, nullptr) == 0;
#else
    Q_UNUSED(readOnly);
    return false;
#endif
}
