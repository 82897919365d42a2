#pragma once

// A file or a folder made immutable (chattr +i: not even root may change, rename or replace it,
// nor add to the folder) for the life of the object, for tests of settings files the manager may
// not write. Only root can set the
// flag, and only where the file system keeps it; otherwise isSet() is false and error() says
// why, so that the test can skip with that message. Header-only.

#include <QFile>
#include <QString>

#ifdef Q_OS_LINUX
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

class ImmutableFile
{
public:
    explicit ImmutableFile(const QString &path)
        : path(path)
    {
        set = change(true);
    }
    ~ImmutableFile() { release(); }
    ImmutableFile(const ImmutableFile &) = delete;
    ImmutableFile &operator=(const ImmutableFile &) = delete;

    bool isSet() const { return set; }
    QString error() const { return why; }
    // The flag taken away again before the object ends; false when that fails.
    bool release()
    {
        if (!set)
            return true;
        set = !change(false);
        return !set;
    }

private:
    bool change(bool on)
    {
#ifdef Q_OS_LINUX
        const int fd =
            ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            why = QStringLiteral("cannot open %1: %2")
                      .arg(path, QString::fromLocal8Bit(strerror(errno)));
            return false;
        }
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (done) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        if (!done)
            why = QStringLiteral("chattr %1i %2 failed: %3")
                      .arg(on ? QLatin1Char('+') : QLatin1Char('-'))
                      .arg(path, QString::fromLocal8Bit(strerror(errno)));
        ::close(fd);
        return done;
#else
        Q_UNUSED(on);
        why = QStringLiteral("immutable files are made on Linux only");
        return false;
#endif
    }

    QString path;
    QString why;
    bool set = false;
};
