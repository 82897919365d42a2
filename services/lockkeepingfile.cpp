#include "services/lockkeepingfile.h"

#include "core/systemerror.h"
#include "core/translator.h"
#include "services/folderwalk.h"

#include <QFile>
#include <QFileInfo>

#include <sqlite3.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString text(const char *source)
{
    return Translator::tr(QString::fromUtf8(source));
}

QString systemError(int code)
{
    return SystemError::text(code);
}

std::function<void(const QString &)> &openHook()
{
    static std::function<void(const QString &)> hook;
    return hook;
}

// The open this class asks of SQLite's file layer: the layer opens `name`, which is then made
// as an openat() of `leaf` in `folder` that cannot wait, and the descriptor is kept here.
struct PendingOpen
{
    const char *name = nullptr;
    int folder = -1;
    const char *leaf = nullptr;
    int fd = -1;
};
thread_local PendingOpen *pending = nullptr;
sqlite3_syscall_ptr layerOpen = nullptr;

int openForLayer(const char *path, int flags, int mode)
{
    PendingOpen *open = pending;
    if (open && path && (path == open->name || std::strcmp(path, open->name) == 0)) {
        // Read only, never creating, never waiting (a named pipe opens at once), never through
        // a link, never taking a terminal.
        const int made = ::openat(open->folder, open->leaf,
                                  (flags & ~(O_CREAT | O_EXCL | O_TRUNC | O_ACCMODE)) | O_RDONLY |
                                      O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                                  mode);
        open->fd = made;
        return made;
    }
    // Any other open of the layer (every connection of the process, on every thread) is made
    // so that it cannot wait either: with O_NONBLOCK, which a regular file or a folder then
    // loses again (for them it changes nothing), while a named pipe keeps it and reads of it
    // fail rather than wait. An open that O_NONBLOCK refuses (a file leased by another
    // program) is made again as asked.
    const auto real = reinterpret_cast<int (*)(const char *, int, int)>(layerOpen);
    if (flags & O_NONBLOCK)
        return real(path, flags, mode);
    const int made = real(path, flags | O_NONBLOCK | O_NOCTTY, mode);
    if (made < 0)
        return errno == EWOULDBLOCK ? real(path, flags, mode) : made;
    struct stat status;
    if (::fstat(made, &status) == 0 && (S_ISREG(status.st_mode) || S_ISDIR(status.st_mode))) {
        const int now = ::fcntl(made, F_GETFL);
        if (now >= 0)
            ::fcntl(made, F_SETFL, now & ~O_NONBLOCK);
    }
    return made;
}

// Puts openForLayer() in the layer's place for its open, once, before any thread opens files
// through it (at load, and again at the first open should the load have come first).
bool installOpen()
{
    static const bool installed = [] {
        sqlite3_vfs *vfs = sqlite3_vfs_find("unix");
        if (!vfs || vfs->iVersion < 3 || !vfs->xGetSystemCall || !vfs->xSetSystemCall)
            return false;
        layerOpen = vfs->xGetSystemCall(vfs, "open");
        return layerOpen &&
               vfs->xSetSystemCall(
                   vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(&openForLayer)) == SQLITE_OK;
    }();
    return installed;
}

[[maybe_unused]] const bool installedAtLoad = installOpen();

QString refusedText(const struct stat &status)
{
    return text("it is %1 now, no regular file; nothing of it is read")
        .arg(FolderWalk::typeName(FolderWalk::typeOf(status.st_mode)));
}

} // namespace

LockKeepingFile::~LockKeepingFile()
{
    close();
}

bool LockKeepingFile::fail(const QString &why, int code)
{
    error = why;
    errorNumber = code;
    return false;
}

void LockKeepingFile::setOpenHook(std::function<void(const QString &)> hook)
{
    openHook() = std::move(hook);
}

bool LockKeepingFile::open(const QString &path)
{
    close();
    error.clear();
    errorNumber = 0;
    if (const auto &hook = openHook())
        hook(path);
    // A link in the name is followed here (a resource may be a link to a database); the file
    // it leads to is opened as any other.
    const QFileInfo info(path);
    const QString resolved = info.canonicalFilePath();
    const QFileInfo target(resolved.isEmpty() ? info.absoluteFilePath() : resolved);
    const int dir = ::open(QFile::encodeName(target.absolutePath()).constData(),
                           O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (dir < 0) {
        const int code = errno;
        return fail(systemError(code), code);
    }
    return openIn(dir, QFile::encodeName(target.fileName()), target.absoluteFilePath());
}

bool LockKeepingFile::openBelow(const QString &root, const QStringList &parts)
{
    close();
    error.clear();
    errorNumber = 0;
    if (parts.isEmpty())
        return fail(systemError(EISDIR), EISDIR);
    if (const auto &hook = openHook())
        hook(root + QLatin1Char('/') + parts.join(QLatin1Char('/')));
    int dir = ::open(QFile::encodeName(root).constData(),
                     O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (dir < 0) {
        const int code = errno;
        return fail(systemError(code), code);
    }
    for (int i = 0; i + 1 < parts.size(); ++i) {
        const int sub =
            ::openat(dir, parts.at(i).toUtf8().constData(),
                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        const int code = errno;
        ::close(dir);
        if (sub < 0)
            return fail(code == ELOOP || code == ENOTDIR
                            ? text("its folder %1 is no folder now; nothing is read through it")
                                  .arg(parts.mid(0, i + 1).join(QLatin1Char('/')))
                            : systemError(code),
                        code);
        dir = sub;
    }
    return openIn(dir, parts.last().toUtf8(),
                  root + QLatin1Char('/') + parts.join(QLatin1Char('/')));
}

bool LockKeepingFile::openIn(int folderFd, const QByteArray &leaf, const QString &shown)
{
    folder = folderFd;
    leafName = leaf;
    sqlite3_vfs *vfs = sqlite3_vfs_find("unix");
    if (!vfs) {
        close();
        return fail(text("SQLite's file layer \"unix\" is missing"));
    }
    if (!installOpen()) {
        close();
        return fail(text("SQLite's file layer \"unix\" cannot open a file without waiting"));
    }
    // A first look, which opens nothing: anything but a regular file is refused unopened.
    struct stat status;
    if (::fstatat(folder, leaf.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        const int code = errno;
        close();
        return fail(systemError(code), code);
    }
    if (!S_ISREG(status.st_mode)) {
        close();
        return fail(refusedText(status));
    }
    // The layer's name for the file (it is followed by its, here empty, URI parameters: NULs
    // after the name). The layer looks a kept descriptor of it up by this name.
    name = QFile::encodeName(shown);
    name.append(4, '\0');
    auto *opened = static_cast<sqlite3_file *>(std::calloc(1, size_t(vfs->szOsFile)));
    if (!opened) {
        close();
        return fail(systemError(ENOMEM), ENOMEM);
    }
    PendingOpen open;
    open.name = name.constData();
    open.folder = folder;
    open.leaf = leafName.constData();
    pending = &open;
    int flags = 0;
    errno = 0;
    const int rc = vfs->xOpen(vfs, name.constData(), opened,
                              SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_READONLY, &flags);
    const int code = errno;
    pending = nullptr;
    if (rc != SQLITE_OK) {
        // The layer leaves pMethods set only when there is something to close.
        if (opened->pMethods)
            opened->pMethods->xClose(opened);
        std::free(opened);
        close();
        if (code == ELOOP)
            return fail(text("it is a symbolic link now, which is not followed"), code);
        return fail(code != 0 ? systemError(code) : QString::fromUtf8(sqlite3_errstr(rc)), code);
    }
    file = opened;
    fd = open.fd;
    // What was opened, by its own descriptor (or, when the layer took a descriptor it kept of
    // this file, what stands under the name), before a byte is read.
    const bool known =
        fd >= 0 ? ::fstat(fd, &status) == 0
                : ::fstatat(folder, leafName.constData(), &status, AT_SYMLINK_NOFOLLOW) == 0;
    if (!known) {
        const int why = errno;
        close();
        return fail(systemError(why), why);
    }
    if (!S_ISREG(status.st_mode)) {
        close();
        return fail(refusedText(status));
    }
    return true;
}

bool LockKeepingFile::openedStatus(struct stat *status) const
{
    if (!file) {
        errno = EBADF;
        return false;
    }
    if (fd >= 0)
        return ::fstat(fd, status) == 0;
    return nameStatus(status);
}

bool LockKeepingFile::nameStatus(struct stat *status) const
{
    if (folder < 0) {
        errno = EBADF;
        return false;
    }
    return ::fstatat(folder, leafName.constData(), status, AT_SYMLINK_NOFOLLOW) == 0;
}

qint64 LockKeepingFile::size()
{
    if (!file) {
        fail(systemError(EBADF), EBADF);
        return -1;
    }
    // Asked of the system, not of the layer: the layer reports a 1-byte file as empty (a 1-byte
    // database is its own placeholder for an empty one).
    struct stat status;
    if (!openedStatus(&status)) {
        const int code = errno;
        fail(systemError(code), code);
        return -1;
    }
    return status.st_size;
}

bool LockKeepingFile::read(qint64 offset, char *data, qint64 length)
{
    if (!file)
        return fail(systemError(EBADF), EBADF);
    while (length > 0) {
        const int piece = int(qMin<qint64>(length, pieceBytes));
        errno = 0;
        const int rc = file->pMethods->xRead(file, data, piece, offset);
        if (rc == SQLITE_IOERR_SHORT_READ)
            return fail(changedText());
        if (rc != SQLITE_OK) {
            const int code = errno;
            return fail(code != 0 ? systemError(code) : QString::fromUtf8(sqlite3_errstr(rc)),
                        code);
        }
        data += piece;
        offset += piece;
        length -= piece;
    }
    return true;
}

void LockKeepingFile::close()
{
    if (file) {
        // Keeps the descriptor open when a connection of this process still locks the file.
        file->pMethods->xClose(file);
        std::free(file);
        file = nullptr;
    }
    if (folder >= 0)
        ::close(folder);
    folder = -1;
    fd = -1;
    name.clear();
    leafName.clear();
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
