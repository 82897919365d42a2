#pragma once

// A file or a folder that refuses every change while this lives: marked immutable (the
// file system's "i" attribute, as `chattr +i` sets it; root only, as CI runs), or, for a user
// who is not root, a folder made read-only (no such mode stops a rename over a file). held()
// says whether it took; a test skips without it. The mark is taken off again at the end, so
// that the temporary folder can be removed. Header-only.

#include "tests/support/immutablefile.h"

#include <QFile>
#include <QFileInfo>
#include <QString>

#include <memory>

#include <sys/stat.h>
#include <unistd.h>

class Unwritable
{
public:
    explicit Unwritable(const QString &path)
        : path(path)
    {
        if (::geteuid() == 0) {
            immutable = std::make_unique<ImmutableFile>(path);
            if (!immutable->isSet())
                immutable.reset();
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
        immutable.reset();
        if (readOnly)
            ::chmod(QFile::encodeName(path).constData(), mode);
        readOnly = false;
    }

private:
    QString path;
    std::unique_ptr<ImmutableFile> immutable;
    mode_t mode = 0;
    bool readOnly = false;
};
