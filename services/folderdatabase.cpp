#include "services/folderdatabase.h"

#include "core/systemerror.h"
#include "core/translator.h"
#include "sqlitecipher/codecvfs.h"

#include <QFile>

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

QString text(const char *source)
{
    return Translator::tr(QString::fromUtf8(source));
}

const char *const sideSuffixes[] = {"-journal", "-wal", "-shm"};

} // namespace

struct FolderDatabase::Route
{
    int folder = -1;
    QByteArray leaf;
    quint64 device = 0;
    quint64 inode = 0;
    // SQLite's name of the main file, once its open came; guarded by the table's lock.
    QByteArray name;
    bool mainOpened = false;
    Refusal refusal = Refusal::None;
    QByteArray refusedLeaf;
    int code = 0;
};

namespace {

std::mutex &tableLock()
{
    static std::mutex lock;
    return lock;
}

std::vector<FolderDatabase::Route *> &table()
{
    static std::vector<FolderDatabase::Route *> routes;
    return routes;
}

std::function<void(const QString &)> &openHook()
{
    static std::function<void(const QString &)> hook;
    return hook;
}

// The database whose connection this thread opens now: the next open of the layer in this
// thread is its main file's.
thread_local FolderDatabase::Route *opening = nullptr;

sqlite3_syscall_ptr layerOpen = nullptr;
sqlite3_syscall_ptr layerUnlink = nullptr;

// The side file of a routed database that SQLite names, or nullptr.
FolderDatabase::Route *routeOf(const char *path, QByteArray *leaf)
{
    const std::size_t length = std::strlen(path);
    for (FolderDatabase::Route *route : table()) {
        if (route->name.isEmpty() || length <= std::size_t(route->name.size()) ||
            std::strncmp(path, route->name.constData(), size_t(route->name.size())) != 0)
            continue;
        const char *rest = path + route->name.size();
        for (const char *suffix : sideSuffixes)
            if (std::strcmp(rest, suffix) == 0) {
                *leaf = route->leaf + suffix;
                return route;
            }
    }
    return nullptr;
}

void refuse(FolderDatabase::Route *route, const QByteArray &leaf, FolderDatabase::Refusal why,
            int code)
{
    route->refusal = why;
    route->refusedLeaf = leaf;
    route->code = code;
}

// Opens a name of the routed database in its folder: read only, never creating, never through
// a link, never waiting; only a regular file, and for the main file only the walked one.
int openRouted(FolderDatabase::Route *route, const QByteArray &leaf, bool main, int flags)
{
    using Refusal = FolderDatabase::Refusal;
    // A side file asked for writing (SQLite's shared-memory index, a write-ahead log it would
    // make) is refused as a read-only file system refuses it: SQLite then opens it read-only,
    // or reads without it.
    if (!main && (flags & O_ACCMODE) != O_RDONLY) {
        errno = EACCES;
        return -1;
    }
    const int made = ::openat(route->folder, leaf.constData(),
                              O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (made < 0) {
        const int code = errno;
        // A side file that is not there is no refusal: SQLite looks for journals that may be.
        if (main || code != ENOENT)
            refuse(route, leaf, code == ELOOP ? Refusal::Link : Refusal::System, code);
        errno = code;
        return -1;
    }
    struct stat status;
    Refusal why = Refusal::None;
    int code = 0;
    if (::fstat(made, &status) != 0) {
        code = errno;
        why = Refusal::System;
    } else if (!S_ISREG(status.st_mode)) {
        why = Refusal::NotRegular;
        code = EINVAL;
    } else if (main && (quint64(status.st_dev) != route->device ||
                        quint64(status.st_ino) != route->inode)) {
        why = Refusal::Replaced;
        code = ESTALE;
    }
    if (why != Refusal::None) {
        ::close(made);
        refuse(route, leaf, why, code);
        errno = code;
        return -1;
    }
    const int now = ::fcntl(made, F_GETFL);
    if (now >= 0)
        ::fcntl(made, F_SETFL, now & ~O_NONBLOCK);
    return made;
}

int openForLayer(const char *path, int flags, int mode)
{
    if (path) {
        // The main file is the first file the layer opens for the connection (the system's
        // source of randomness aside, which SQLite may open first in a process).
        if (FolderDatabase::Route *route = opening;
            route && !route->mainOpened && std::strncmp(path, "/dev/", 5) != 0) {
            std::lock_guard<std::mutex> hold(tableLock());
            route->mainOpened = true;
            route->name = QByteArray(path);
            return openRouted(route, route->leaf, true, flags);
        }
        std::lock_guard<std::mutex> hold(tableLock());
        QByteArray leaf;
        if (FolderDatabase::Route *route = routeOf(path, &leaf))
            return openRouted(route, leaf, false, flags);
    }
    return reinterpret_cast<int (*)(const char *, int, int)>(layerOpen)(path, flags, mode);
}

int unlinkForLayer(const char *path)
{
    if (path) {
        std::lock_guard<std::mutex> hold(tableLock());
        QByteArray leaf;
        bool routed = routeOf(path, &leaf) != nullptr;
        for (FolderDatabase::Route *route : table())
            routed = routed || (!route->name.isEmpty() && route->name == path);
        if (routed) {
            errno = EPERM;
            return -1;
        }
    }
    return reinterpret_cast<int (*)(const char *)>(layerUnlink)(path);
}

// Puts the routing in the layer's place for its opens and deletes, once, before any thread
// opens files through it (at load).
bool installRouting()
{
    static const bool installed = [] {
        sqlite3_vfs *vfs = sqlite3_vfs_find("unix");
        if (!vfs || vfs->iVersion < 3 || !vfs->xGetSystemCall || !vfs->xSetSystemCall)
            return false;
        layerOpen = vfs->xGetSystemCall(vfs, "open");
        layerUnlink = vfs->xGetSystemCall(vfs, "unlink");
        if (!layerOpen || !layerUnlink)
            return false;
        return vfs->xSetSystemCall(vfs, "open",
                                   reinterpret_cast<sqlite3_syscall_ptr>(&openForLayer)) ==
                   SQLITE_OK &&
               vfs->xSetSystemCall(vfs, "unlink",
                                   reinterpret_cast<sqlite3_syscall_ptr>(&unlinkForLayer)) ==
                   SQLITE_OK;
    }();
    return installed;
}

[[maybe_unused]] const bool installedAtLoad = installRouting();

// The descriptor of the main file of db that SQLite's "unix" layer reads through (under the
// page codec's file when there is one), or -1 when it cannot be told. The layer's file begins
// with its methods, its file layer and its inode record, then the descriptor; the file layer
// found there is checked to be "unix" before the descriptor is taken.
int descriptorOf(sqlite3 *db)
{
    sqlite3_file *file = nullptr;
    if (codec::CodecFile *codecFile = codec::codecFile(db, "main"))
        file = codecFile->real;
    else if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK)
        file = nullptr;
    if (!file || !file->pMethods)
        return -1;
    struct UnixFileHead
    {
        const sqlite3_io_methods *methods;
        sqlite3_vfs *vfs;
        void *inode;
        int fd;
    };
    const auto *head = reinterpret_cast<const UnixFileHead *>(file);
    if (head->vfs != sqlite3_vfs_find("unix"))
        return -1;
    return head->fd;
}

FolderDatabase::FileState stateFrom(const struct stat &st)
{
    FolderDatabase::FileState state;
    state.device = quint64(st.st_dev);
    state.inode = quint64(st.st_ino);
    state.size = st.st_size;
    state.modified = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    state.changed = qint64(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return state;
}

} // namespace

bool FolderDatabase::FileState::operator==(const FileState &other) const
{
    return device == other.device && inode == other.inode && size == other.size &&
           modified == other.modified && changed == other.changed;
}

FolderDatabase::FolderDatabase() = default;

FolderDatabase::~FolderDatabase()
{
    close();
}

void FolderDatabase::closeConnection()
{
    if (db) {
        sqlite3_close(db);
        db = nullptr;
    }
}

void FolderDatabase::close()
{
    closeConnection();
    if (route) {
        {
            std::lock_guard<std::mutex> hold(tableLock());
            auto &routes = table();
            routes.erase(std::remove(routes.begin(), routes.end(), route.get()), routes.end());
        }
        if (route->folder >= 0)
            ::close(route->folder);
        route.reset();
    }
}

FolderDatabase::Refusal FolderDatabase::refusal() const
{
    if (!route)
        return Refusal::None;
    std::lock_guard<std::mutex> hold(tableLock());
    return route->refusal;
}

QString FolderDatabase::refusedName() const
{
    if (!route)
        return QString();
    std::lock_guard<std::mutex> hold(tableLock());
    return QString::fromUtf8(route->refusedLeaf);
}

int FolderDatabase::errorCode() const
{
    if (!route)
        return 0;
    std::lock_guard<std::mutex> hold(tableLock());
    return route->code;
}

QString FolderDatabase::refusalText(Refusal refusal, const QString &name, int code)
{
    switch (refusal) {
    case Refusal::Link:
        return text("%1 is a symbolic link now, which is not followed").arg(name);
    case Refusal::NotRegular:
        return text("%1 is no regular file now; nothing of it is read").arg(name);
    case Refusal::Replaced:
        return text("%1 is no longer the file the backup looked at: another file was put under "
                    "its name; nothing of it is read")
            .arg(name);
    case Refusal::Unknown:
        return text("what SQLite reads of %1 cannot be told to be the file the backup looked at")
            .arg(name);
    case Refusal::System:
        return text("%1 cannot be opened (%2)").arg(name, SystemError::text(code));
    default:
        return QString();
    }
}

void FolderDatabase::setOpenHook(std::function<void(const QString &)> hook)
{
    openHook() = std::move(hook);
}

bool FolderDatabase::open(const Origin &origin)
{
    close();
    error.clear();
    rc = SQLITE_OK;
    route = std::make_unique<Route>();
    if (const auto &hook = openHook())
        hook(origin.root + QLatin1Char('/') + origin.parts.join(QLatin1Char('/')));
    if (!installRouting()) {
        rc = SQLITE_CANTOPEN;
        error = text("SQLite's file layer \"unix\" cannot open a file of the folder through its "
                     "folder");
        return false;
    }
    if (origin.parts.isEmpty()) {
        rc = SQLITE_CANTOPEN;
        error = SystemError::text(EISDIR);
        return false;
    }
    int dir = ::open(QFile::encodeName(origin.root).constData(),
                     O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    int code = errno;
    for (int i = 0; dir >= 0 && i + 1 < origin.parts.size(); ++i) {
        const int sub =
            ::openat(dir, origin.parts.at(i).toUtf8().constData(),
                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        code = errno;
        ::close(dir);
        if (sub < 0 && (code == ELOOP || code == ENOTDIR)) {
            rc = SQLITE_CANTOPEN;
            refuse(route.get(), origin.parts.mid(0, i + 1).join(QLatin1Char('/')).toUtf8(),
                   Refusal::Link, code);
            error = text("its folder %1 is no folder now; nothing is read through it")
                        .arg(origin.parts.mid(0, i + 1).join(QLatin1Char('/')));
            return false;
        }
        dir = sub;
    }
    if (dir < 0) {
        rc = SQLITE_CANTOPEN;
        refuse(route.get(), QByteArray(), Refusal::System, code);
        error = SystemError::text(code);
        return false;
    }
    route->folder = dir;
    route->leaf = origin.parts.last().toUtf8();
    route->device = origin.device;
    route->inode = origin.inode;
    {
        std::lock_guard<std::mutex> hold(tableLock());
        table().push_back(route.get());
    }
    // The layer's name for the file is SQLite's (it resolves the name it is given); it only
    // keys the routing: what is opened is the walked name in the open folder.
    const QByteArray name =
        QFile::encodeName(origin.root + QLatin1Char('/') + origin.parts.join(QLatin1Char('/')));
    opening = route.get();
    rc = sqlite3_open_v2(name.constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    opening = nullptr;
    bool mainOpened = false;
    {
        std::lock_guard<std::mutex> hold(tableLock());
        mainOpened = route->mainOpened;
    }
    if (rc == SQLITE_OK) {
        // What SQLite reads, by the descriptor it holds: it may have taken one it kept open of
        // a file this process holds locked (no open then came), whose name may lead elsewhere
        // by now.
        const int fd = descriptorOf(db);
        struct stat status;
        const Refusal why =
            fd < 0 || ::fstat(fd, &status) != 0 ? Refusal::Unknown
            : quint64(status.st_dev) != origin.device || quint64(status.st_ino) != origin.inode
                ? Refusal::Replaced
            : !S_ISREG(status.st_mode) ? Refusal::NotRegular
                                       : Refusal::None;
        if (why == Refusal::None)
            return true;
        std::lock_guard<std::mutex> hold(tableLock());
        if (route->refusal == Refusal::None)
            refuse(route.get(), route->leaf, why, 0);
    }
    (void)mainOpened;
    if (rc == SQLITE_OK)
        rc = SQLITE_CANTOPEN;
    const Refusal why = refusal();
    error = why != Refusal::None ? refusalText(why, refusedName(), errorCode())
                                 : QString::fromUtf8(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close(db);
    db = nullptr;
    return false;
}

FolderDatabase::FileState FolderDatabase::stateOf(const QByteArray &suffix) const
{
    struct stat st;
    if (!route || route->folder < 0 ||
        ::fstatat(route->folder, (route->leaf + suffix).constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return FileState();
    return stateFrom(st);
}

bool FolderDatabase::copyFile(const QByteArray &suffix, const QString &into, FileState *state)
{
    if (!route || route->folder < 0) {
        error = SystemError::text(EBADF);
        return false;
    }
    const QByteArray leaf = route->leaf + suffix;
    const QString shown = QString::fromUtf8(leaf);
    const int from = ::openat(route->folder, leaf.constData(),
                              O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (from < 0) {
        const int code = errno;
        error = refusalText(code == ELOOP ? Refusal::Link : Refusal::System, shown, code);
        return false;
    }
    struct stat st;
    bool ok = ::fstat(from, &st) == 0;
    if (!ok) {
        error = refusalText(Refusal::System, shown, errno);
    } else if (!S_ISREG(st.st_mode)) {
        ok = false;
        error = refusalText(Refusal::NotRegular, shown, 0);
    } else if (suffix.isEmpty() &&
               (quint64(st.st_dev) != route->device || quint64(st.st_ino) != route->inode)) {
        ok = false;
        error = refusalText(Refusal::Replaced, shown, 0);
    }
    if (ok)
        *state = stateFrom(st);
    const int to = ok ? ::open(QFile::encodeName(into).constData(),
                               O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)
                      : -1;
    if (ok && to < 0) {
        ok = false;
        error = text("cannot create %1: %2").arg(into, SystemError::text(errno));
    }
    std::vector<char> buffer(1024 * 1024);
    while (ok) {
        const ssize_t got = ::read(from, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            ok = false;
            error = refusalText(Refusal::System, shown, errno);
            break;
        }
        if (got == 0)
            break;
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(to, buffer.data() + done, size_t(got - done));
            if (put < 0 && errno == EINTR)
                continue;
            if (put < 0) {
                ok = false;
                error = text("cannot write %1: %2").arg(into, SystemError::text(errno));
                break;
            }
            done += put;
        }
    }
    ::close(from);
    if (to >= 0 && ::close(to) != 0 && ok) {
        ok = false;
        error = text("cannot write %1: %2").arg(into, SystemError::text(errno));
    }
    if (!ok && to >= 0)
        QFile::remove(into);
    return ok;
}
