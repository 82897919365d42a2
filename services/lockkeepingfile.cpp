#include "services/lockkeepingfile.h"

#include "core/translator.h"

#include <QFile>
#include <QFileInfo>

#include <sqlite3.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sys/stat.h>

namespace {

QString text(const char *source)
{
    return Translator::tr(QString::fromUtf8(source));
}

QString systemError(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

} // namespace

LockKeepingFile::~LockKeepingFile()
{
    close();
}

bool LockKeepingFile::fail(const QString &why)
{
    error = why;
    return false;
}

bool LockKeepingFile::open(const QString &path)
{
    close();
    error.clear();
    sqlite3_vfs *vfs = sqlite3_vfs_find("unix");
    if (!vfs)
        return fail(text("SQLite's file layer \"unix\" is missing"));
    if (QFileInfo(path).isDir())
        return fail(systemError(EISDIR));
    // The layer opens a main database without following a link (SQLite resolves links in the
    // name first), so the name is resolved here. It is followed by its (here empty) URI
    // parameters: NULs after the name.
    const QFileInfo info(path);
    const QString resolved = info.canonicalFilePath();
    name = QFile::encodeName(resolved.isEmpty() ? info.absoluteFilePath() : resolved);
    name.append(4, '\0');
    auto *opened = static_cast<sqlite3_file *>(std::calloc(1, size_t(vfs->szOsFile)));
    if (!opened)
        return fail(systemError(ENOMEM));
    int flags = 0;
    errno = 0;
    const int rc = vfs->xOpen(vfs, name.constData(), opened,
                              SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_READONLY, &flags);
    const int code = errno;
    if (rc != SQLITE_OK) {
        // The layer leaves pMethods set only when there is something to close.
        if (opened->pMethods)
            opened->pMethods->xClose(opened);
        std::free(opened);
        return fail(code != 0 ? systemError(code) : QString::fromUtf8(sqlite3_errstr(rc)));
    }
    file = opened;
    return true;
}

qint64 LockKeepingFile::size()
{
    if (!file) {
        fail(systemError(EBADF));
        return -1;
    }
    // Asked of the name, not of the layer: the layer reports a 1-byte file as empty (a 1-byte
    // database is its own placeholder for an empty one).
    struct stat status;
    if (::stat(name.constData(), &status) != 0) {
        fail(systemError(errno));
        return -1;
    }
    return status.st_size;
}

bool LockKeepingFile::read(qint64 offset, char *data, qint64 length)
{
    if (!file)
        return fail(systemError(EBADF));
    while (length > 0) {
        const int piece = int(qMin<qint64>(length, pieceBytes));
        errno = 0;
        const int rc = file->pMethods->xRead(file, data, piece, offset);
        if (rc == SQLITE_IOERR_SHORT_READ)
            return fail(changedText());
        if (rc != SQLITE_OK) {
            const int code = errno;
            return fail(code != 0 ? systemError(code) : QString::fromUtf8(sqlite3_errstr(rc)));
        }
        data += piece;
        offset += piece;
        length -= piece;
    }
    return true;
}

void LockKeepingFile::close()
{
    if (!file)
        return;
    // Keeps the descriptor open when a connection of this process still locks the file.
    file->pMethods->xClose(file);
    std::free(file);
    file = nullptr;
    name.clear();
}

QString LockKeepingFile::tooLargeText()
{
    return text("file too large");
}

QString LockKeepingFile::changedText()
{
    return text("file changed while it was read");
}

bool LockKeepingFile::readAll(const QString &path, qint64 maxSize, QByteArray *content,
                              QString *why)
{
    content->clear();
    LockKeepingFile file;
    if (!file.open(path)) {
        *why = file.errorString();
        return false;
    }
    const qint64 size = file.size();
    if (size < 0) {
        *why = file.errorString();
        return false;
    }
    if (size > maxSize || size > qint64(std::numeric_limits<int>::max()) - 1) {
        *why = tooLargeText();
        return false;
    }
    content->resize(int(size));
    if (!file.read(0, content->data(), size) || file.size() != size) {
        *why = file.errorString().isEmpty() ? changedText() : file.errorString();
        content->clear();
        return false;
    }
    return true;
}
