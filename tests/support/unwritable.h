#pragma once

// A file or a folder that refuses every change while this lives: marked immutable (the
// file system's "i" attribute, as `chattr +i` sets it; root only, as CI runs), or, for a user
// who is not root, a folder made read-only (no such mode stops a rename over a file). held()
// says whether it took; a test skips without it. The mark is taken off again at the end, so
// that the temporary folder can be removed. Header-only.

#include <QFile>
#include <QFileInfo>
#include <QString>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

class Unwritable
{
public:
    explicit Unwritable(const QString &path)
        : path(path)
    {
        if (::geteuid() == 0) {
            immutable = setImmutable(true);
            return;
        }
        struct stat st;
        const QByteArray name = QFile::encodeName(path);
        if (QFileInfo(path).isDir() && ::stat(name.constData(), &st) == 0 &&
            ::chmod(name.constData(), 0555) == 0) {
            mode = st.st_mode & 07777;
            readOnly = true;
        }
    }
    ~Unwritable() { release(); }
    Unwritable(const Unwritable &) = delete;
    Unwritable &operator=(const Unwritable &) = delete;

    bool held() const { return immutable || readOnly; }
    // Writable again, before the end.
    void release()
    {
        if (immutable)
            setImmutable(false);
        if (readOnly)
            ::chmod(QFile::encodeName(path).constData(), mode);
        immutable = readOnly = false;
    }

private:
    bool setImmutable(bool on)
    {
        const int fd =
            ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return false;
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (done) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return done;
    }

    QString path;
    mode_t mode = 0;
    bool immutable = false;
    bool readOnly = false;
};
