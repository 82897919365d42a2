#include "tools/zido_archive/projectrestore.h"

#include "core/projectsettings.h"
#include "core/settingsedit.h"
#include "model/omobject.h"
#include "platform/servedprojectlock.h"
#include "services/neverpacked.h"
#include "services/zidozip.h"
#include "sqlitecipher/codecpage.h"
#include "sqlitecipher/sqlitecipherdriver.h"
#include "tools/projectfolder.h"
#include "tools/structurefile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace {

const QString databaseName = ProjectFolder::databaseName();
const QString structureName = ProjectFolder::structureName();
const QString settingsName = ProjectFolder::settingsName();
const QString stagingName = QStringLiteral(".zido-restore");
const QString newName = QStringLiteral("new");
const QString oldName = QStringLiteral("old");
const QString planName = QStringLiteral("plan");

enum Status { Done = 0, Damaged = 1, Usage = 2, Refused = 3 };

void say(const QString &text)
{
    std::printf("%s\n", qPrintable(text));
    std::fflush(stdout);
}

void complain(const QString &text)
{
    std::fprintf(stderr, "zido-archive: %s\n", qPrintable(text));
}

QString shown(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

QByteArray native(const QString &path)
{
    return QFile::encodeName(path);
}

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QString join(const QString &folder, const QString &relative)
{
    return relative.isEmpty() ? folder : folder + QLatin1Char('/') + relative;
}

// ---- the test hook -----------------------------------------------------------------------

struct Faults
{
    enum Mode { None, Fail, Kill, Term };
    Mode mode = None;
    qint64 at = 0;
    qint64 count = 0;
};

Faults &faults()
{
    static Faults f = [] {
        Faults parsed;
        const QString spec = qEnvironmentVariable("ZIDO_ARCHIVE_FAULT");
        const QString kind = spec.section(QLatin1Char(':'), 0, 0);
        parsed.at = spec.section(QLatin1Char(':'), 1).toLongLong();
        if (parsed.at > 0 && kind == QLatin1String("fail"))
            parsed.mode = Faults::Fail;
        else if (parsed.at > 0 && kind == QLatin1String("kill"))
            parsed.mode = Faults::Kill;
        else if (parsed.at > 0 && kind == QLatin1String("term"))
            parsed.mode = Faults::Term;
        return parsed;
    }();
    return f;
}

// Counts one write, sync or rename of the run; false (errno EIO) at the one the hook fails.
bool step()
{
    Faults &f = faults();
    if (f.mode == Faults::None || ++f.count != f.at)
        return true;
    if (f.mode == Faults::Kill)
        ::raise(SIGKILL);
    if (f.mode == Faults::Term) {
        // The signal arrives between this step and the next.
        ::raise(SIGTERM);
        return true;
    }
    errno = EIO;
    return false;
}

// ---- interruption ----------------------------------------------------------------------------

volatile sig_atomic_t interrupted = 0;

void onSignal(int)
{
    interrupted = 1;
}

// SIGINT, SIGTERM and SIGHUP end the run at its next step, which undoes what was done.
void catchSignals()
{
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(signal, &action, nullptr);
}

// ---- file system steps -----------------------------------------------------------------------

bool lexists(const QString &path)
{
    struct stat st;
    return ::lstat(native(path).constData(), &st) == 0;
}

// Syncs the file or folder at path: one step of the run.
bool syncPath(const QString &path)
{
    const int fd = ::open(native(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = step() && ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    errno = error;
    return ok;
}

// Makes the entries of the folders durable (an fsync of each): one step of the run.
bool syncFolders(const QStringList &folders)
{
    if (!step())
        return false;
    for (const QString &folder : folders) {
        const int fd = ::open(native(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return false;
        const bool ok = ::fsync(fd) == 0;
        const int error = errno;
        ::close(fd);
        errno = error;
        if (!ok)
            return false;
    }
    return true;
}

bool makeFolder(const QString &path)
{
    return ::mkdir(native(path).constData(), 0700) == 0;
}

// Makes the folders of relative below root that are missing.
bool makeFolders(const QString &root, const QString &relative)
{
    QString path = root;
    for (const QString &part : relative.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        path += QLatin1Char('/') + part;
        if (!makeFolder(path) && errno != EEXIST)
            return false;
    }
    return true;
}

bool removeTree(const QString &path)
{
    if (!lexists(path))
        return true;
    return QDir(path).removeRecursively();
}

// A file made anew (never over an existing one) for its owner only, written and synced.
class NewFile
{
public:
    ~NewFile()
    {
        if (fd >= 0)
            ::close(fd);
    }
    bool create(const QString &path)
    {
        name = path;
        fd = ::open(native(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        return fd >= 0;
    }
    bool write(const char *data, qint64 size)
    {
        while (size > 0) {
            if (interrupted) {
                errno = EINTR;
                return false;
            }
            if (!step())
                return false;
            const ssize_t n = ::write(fd, data, size_t(size));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                if (n == 0)
                    errno = ENOSPC;
                return false;
            }
            data += n;
            size -= n;
        }
        return true;
    }
    bool finish()
    {
        // The mark of a file this restore staged: a modification time of this second with
        // nanoseconds drawn at random, kept by every rename and by a remount, so that the
        // identity the plan records tells the file even where the file system comes back
        // under another number (identityOf()). A file system that keeps coarser times keeps
        // what it can; the identity then rests on the inode, size and time alone.
        struct timespec times[2];
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_OMIT;
        ::clock_gettime(CLOCK_REALTIME, &times[1]);
        times[1].tv_nsec = long(QRandomGenerator::global()->bounded(1, 1000000000));
        ::futimens(fd, times);
        const bool ok = step() && ::fsync(fd) == 0;
        const int error = errno;
        const bool closed = ::close(fd) == 0;
        fd = -1;
        errno = ok ? errno : error;
        return ok && closed;
    }
    // Removes what was written.
    void abandon()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
        ::unlink(native(name).constData());
    }

private:
    int fd = -1;
    QString name;
};

// Writes bytes as a new file; false with errno on failure (nothing left then).
bool writeNewFile(const QString &path, const QByteArray &bytes)
{
    NewFile file;
    if (!file.create(path))
        return false;
    if (!file.write(bytes.constData(), bytes.size()) || !file.finish()) {
        const int error = errno;
        file.abandon();
        errno = error;
        return false;
    }
    return true;
}

// The entries of a folder, one at a time (a folder of any size costs one entry of memory):
// visit(name, isFolder) false stops the walk. False when the folder cannot be read.
bool forEachEntry(const QString &folder, const std::function<bool(const QString &, bool)> &visit)
{
    DIR *dir = ::opendir(native(folder).constData());
    if (!dir)
        return false;
    bool ok = true;
    while (struct dirent *entry = ::readdir(dir)) {
        const QString name = QFile::decodeName(entry->d_name);
        if (name == QLatin1String(".") || name == QLatin1String(".."))
            continue;
        bool isFolder = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st;
            isFolder = ::lstat(native(folder + QLatin1Char('/') + name).constData(), &st) == 0 &&
                       S_ISDIR(st.st_mode);
        }
        if (!visit(name, isFolder)) {
            ok = false;
            break;
        }
    }
    ::closedir(dir);
    return ok;
}

// The folder and every folder below it (links not followed); false when one cannot be read.
bool foldersOf(const QString &root, QStringList *folders)
{
    folders->append(root);
    return forEachEntry(root, [&](const QString &name, bool isFolder) {
        return !isFolder || foldersOf(join(root, name), folders);
    });
}

// ---- locks -----------------------------------------------------------------------------------

// SQLite's lock bytes in a database file (its unix file locking): the pending byte at 1 GiB,
// the reserved byte after it and the 510 shared bytes after that. A manager serving the
// project holds the database in SQLite's exclusive locking mode, so a write lock over them is
// refused while it runs; once held, a manager starting meanwhile finds the database locked.
constexpr off_t sqliteLockStart = 0x40000000;
constexpr off_t sqliteLockLength = 512;

enum class DbLock { Held, Absent, Busy, Failed };

// An open-file-description lock (not dropped when the process closes another descriptor of the
// file, as SQLite's own connections do).
DbLock lockDatabase(const QString &path, std::vector<int> *held)
{
    int fd = ::open(native(path).constData(), O_RDWR | O_CLOEXEC);
    short type = F_WRLCK;
    if (fd < 0 && errno == EACCES) {
        fd = ::open(native(path).constData(), O_RDONLY | O_CLOEXEC);
        type = F_RDLCK;
    }
    if (fd < 0)
        return errno == ENOENT ? DbLock::Absent : DbLock::Failed;
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = sqliteLockStart;
    lock.l_len = sqliteLockLength;
    if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) {
        held->push_back(fd);
        return DbLock::Held;
    }
    const int error = errno;
    ::close(fd);
    return error == EAGAIN || error == EACCES ? DbLock::Busy : DbLock::Failed;
}

// Claims the database for the restore: the served mark exclusive (servedprojectlock.h), then
// SQLite's lock bytes (a program other than a manager that holds the database open in a
// transaction, or an older manager).
DbLock claimDatabase(const QString &path, std::vector<int> *held,
                     std::vector<std::unique_ptr<ServedProjectLock>> *marks)
{
    auto mark = std::make_unique<ServedProjectLock>();
    switch (mark->take(path, true)) {
    case ServedProjectLock::Result::Busy:
        return DbLock::Busy;
    case ServedProjectLock::Result::Failed:
        if (errno == ENOENT)
            return DbLock::Absent;
        if (errno != EACCES)
            return DbLock::Failed;
        break;
    case ServedProjectLock::Result::Held:
        marks->push_back(std::move(mark));
        break;
    }
    return lockDatabase(path, held);
}

// Whether one of the held descriptors is open on the file at path.
bool holdsFile(const std::vector<int> &held, const QString &path)
{
    struct stat file;
    if (::stat(native(path).constData(), &file) != 0)
        return false;
    for (int fd : held) {
        struct stat open;
        if (::fstat(fd, &open) == 0 && open.st_dev == file.st_dev && open.st_ino == file.st_ino)
            return true;
    }
    return false;
}

// ---- the database check ----------------------------------------------------------------------

// Why a database file that fails to open or check may be keyed: its first 16 bytes are not
// SQLite's header text while the bytes after them hold a valid header, as a keyed database's
// page 1 keeps them. Empty for a file that is no SQLite database at all, or a plain one.
QString keyedHint(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    const QByteArray head = file.read(24);
    if (head.size() < 24)
        return QStringLiteral(" (the file is no SQLite database: it is shorter than a header)");
    if (head.startsWith(QByteArray("SQLite format 3\0", 16)))
        return QString();
    if (codec::pageOneHeaderValid(reinterpret_cast<const std::uint8_t *>(head.constData() + 16)))
        return QStringLiteral(" (the database looks keyed: give its key in an environment "
                              "variable named by --key-env)");
    return QStringLiteral(" (the file is no SQLite database: its header is neither SQLite's nor "
                          "a keyed database's)");
}

// SQLite's integrity check of the database file: empty when it passes, else what failed.
QString integrityProblem(const QString &path, const QString &key)
{
    const QString connection = QStringLiteral("zido-archive-check");
    QString problem;
    {
        QSqlDatabase db =
            QSqlDatabase::addDatabase(QLatin1String(SQLiteCipherDriver::driverName), connection);
        db.setDatabaseName(path);
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        if (!db.open(QString(), key)) {
            problem = QStringLiteral("the database does not open: %1").arg(db.lastError().text());
        } else {
            QSqlQuery q(db);
            QStringList lines;
            if (!q.exec(QStringLiteral("PRAGMA integrity_check"))) {
                problem =
                    QStringLiteral("the database cannot be checked: %1").arg(q.lastError().text());
            } else {
                while (q.next())
                    lines << q.value(0).toString();
                if (lines != QStringList{QStringLiteral("ok")})
                    problem = QStringLiteral("the database fails SQLite's integrity check: %1")
                                  .arg(lines.mid(0, 5).join(QStringLiteral("; ")));
            }
            q.finish();
            db.close();
        }
    }
    QSqlDatabase::removeDatabase(connection);
    if (!problem.isEmpty() && key.isEmpty())
        problem += keyedHint(path);
    return problem;
}

// ---- reading the archive into a folder -------------------------------------------------------

bool isNeverPacked(const QString &name)
{
    return NeverPacked::matches(name);
}

// What stands in the way of the record's path in target (the folder restored into): a file of
// the folder where the record needs a folder, a folder where it has a file, a link or another
// file system on the way. Empty when nothing does.
QString clashIn(const QString &target, const QString &shownTarget, dev_t device,
                const QStringList &parts)
{
    QString path = target;
    QString relative;
    for (int i = 0; i < parts.size(); ++i) {
        path += QLatin1Char('/') + parts.at(i);
        relative += (relative.isEmpty() ? QString() : QStringLiteral("/")) + parts.at(i);
        struct stat st;
        if (::lstat(native(path).constData(), &st) != 0)
            return QString(); // nothing there: the rest moves in whole
        const bool last = i == parts.size() - 1;
        const QString named = shown(join(shownTarget, relative));
        if (last)
            return S_ISDIR(st.st_mode)
                       ? QStringLiteral("%1 is a folder, where the archive has a file").arg(named)
                       : QString();
        if (S_ISLNK(st.st_mode))
            return QStringLiteral("%1 is a link, where the archive has a folder").arg(named);
        if (!S_ISDIR(st.st_mode))
            return QStringLiteral("%1 is a file, where the archive has a folder").arg(named);
        if (st.st_dev != device)
            return QStringLiteral("%1 is on another file system than the folder").arg(named);
    }
    return QString();
}

struct StageTarget
{
    // The existing folder that the staged files will be renamed into; empty for none.
    QString folder;
    QString shownFolder;
    dev_t device = 0;
};

// Reads every record into folder. With full false only the database is written whole, the
// other records inflated to nowhere and left as empty files. Empty when the archive is whole
// (and, with a target, clashes with none of its files), else what is wrong.
QString stageArchive(const QString &archive, const QString &folder, bool full,
                     const StageTarget &target, int *files)
{
    *files = 0;
    zidoZipReader reader;
    if (!reader.open(archive))
        return reader.errorString();
    zidoZipReader::Record record;
    while (reader.next(&record)) {
        if (interrupted) {
            reader.refuse(QStringLiteral("interrupted"));
            break;
        }
        bool refused = false;
        for (int i = 0; i < record.parts.size(); ++i)
            refused = refused || (isNeverPacked(record.parts.at(i)) &&
                                  (i + 1 < record.parts.size() ||
                                   !NeverPacked::isSettingsSideFile(record.parts.at(i))));
        if (!refused && NeverPacked::isSettingsSideFile(record.parts.last())) {
            // A temporary copy of the settings file that earlier versions packed: read (so that
            // broken data is still found), never restored.
            if (!reader.readData([](const char *, qint64) { return true; }))
                break;
            continue;
        }
        if (refused) {
            reader.refuse(QStringLiteral(
                "the nightly backup never holds a project's settings file, attached files "
                "(_files), cache (_cache), activity log, journals or -wal and -shm files of a "
                "database, nor a restore's staging folder: the archive is damaged or not a "
                "backup"));
            break;
        }
        if (!target.folder.isEmpty()) {
            const QString clash =
                clashIn(target.folder, target.shownFolder, target.device, record.parts);
            if (!clash.isEmpty()) {
                reader.refuse(clash);
                break;
            }
        }
        QString path = folder;
        bool made = true;
        for (int i = 0; made && i + 1 < record.parts.size(); ++i) {
            path += QLatin1Char('/') + record.parts.at(i);
            if (makeFolder(path))
                continue;
            struct stat st;
            if (errno == EEXIST && ::lstat(native(path).constData(), &st) == 0 &&
                S_ISDIR(st.st_mode))
                continue;
            made = false;
            reader.refuse(errno == EEXIST ? QStringLiteral("its folder %1 is a file of an earlier "
                                                           "record")
                                                .arg(record.parts.mid(0, i + 1).join('\\'))
                                          : QStringLiteral("cannot make folder %1: %2")
                                                .arg(shown(path), systemError(errno)));
        }
        if (!made)
            break;
        path += QLatin1Char('/') + record.parts.last();
        NewFile file;
        if (!file.create(path)) {
            const int error = errno;
            struct stat st;
            if (error == EEXIST && ::lstat(native(path).constData(), &st) == 0)
                reader.refuse(S_ISDIR(st.st_mode)
                                  ? QStringLiteral("its path is a folder of earlier records")
                                  : QStringLiteral("its path is given twice"));
            else
                reader.refuse(
                    QStringLiteral("cannot write %1: %2").arg(shown(path), systemError(error)));
            break;
        }
        const bool keep =
            full || (record.parts.size() == 1 && record.parts.first() == databaseName);
        const bool read = reader.readData(
            [&](const char *data, qint64 size) {
                if (interrupted) {
                    errno = EINTR;
                    return false;
                }
                return !keep || file.write(data, size);
            },
            QStringLiteral("cannot write %1").arg(shown(path)));
        if (!read) {
            file.abandon();
            break;
        }
        if (!file.finish()) {
            const int error = errno;
            file.abandon();
            reader.refuse(
                QStringLiteral("cannot write %1: %2").arg(shown(path), systemError(error)));
            break;
        }
        ++*files;
    }
    if (reader.failed())
        return reader.errorString();
    const QString database = join(folder, databaseName);
    if (!QFileInfo::exists(database))
        return QStringLiteral("Archive %1 holds no project database (%2)")
            .arg(shown(archive), databaseName);
    return QString();
}

QString checkedDatabase(const QString &archive, const QString &folder, const QString &key)
{
    const QString problem = integrityProblem(join(folder, databaseName), key);
    return problem.isEmpty() ? QString()
                             : QStringLiteral("Archive %1, record of %2: %3")
                                   .arg(shown(archive), databaseName, problem);
}

// ---- what is in place ------------------------------------------------------------------------

// A file's identity as statx gives it (links not followed): its file system and inode say which
// file it is, its size and modification time whether it changed, its birth time (where the file
// system keeps one) which file it is when the file system's number changed. A rename keeps all
// of them. Of a folder only which one it is counts (its time changes with its entries).
struct Identity
{
    bool present = false;
    bool folder = false;
    quint64 device = 0;
    quint64 inode = 0;
    qint64 size = 0;
    qint64 seconds = 0;
    qint64 nanoseconds = 0;
    // Whether the file system told the file's birth time.
    bool born = false;
    qint64 bornSeconds = 0;
    qint64 bornNanoseconds = 0;
};

// Test hook: ZIDO_ARCHIVE_DEVICE="N" adds N to every file system number this run sees, as a
// file system that comes back under another number after a remount or a reboot.
quint64 deviceOffset()
{
    static const quint64 offset = qEnvironmentVariable("ZIDO_ARCHIVE_DEVICE").toULongLong();
    return offset;
}

// Test hook: ZIDO_ARCHIVE_NO_BIRTH="1" makes this run see no birth times, as on a file system
// that keeps none (network and many FUSE file systems).
bool birthHidden()
{
    static const bool hidden = qEnvironmentVariableIntValue("ZIDO_ARCHIVE_NO_BIRTH") == 1;
    return hidden;
}

Identity identityOf(const QString &path)
{
    Identity id;
    struct statx st;
    if (::statx(AT_FDCWD, native(path).constData(), AT_SYMLINK_NOFOLLOW,
                STATX_BASIC_STATS | STATX_BTIME, &st) != 0)
        return id;
    id.present = true;
    id.folder = S_ISDIR(st.stx_mode);
    id.device = quint64(makedev(st.stx_dev_major, st.stx_dev_minor)) + deviceOffset();
    id.inode = quint64(st.stx_ino);
    id.born = (st.stx_mask & STATX_BTIME) != 0 && !birthHidden();
    if (id.born) {
        id.bornSeconds = qint64(st.stx_btime.tv_sec);
        id.bornNanoseconds = qint64(st.stx_btime.tv_nsec);
    }
    if (!id.folder) {
        id.size = qint64(st.stx_size);
        id.seconds = qint64(st.stx_mtime.tv_sec);
        id.nanoseconds = qint64(st.stx_mtime.tv_nsec);
    }
    return id;
}

// Whether both identities carry a birth time, which then tells the files apart.
bool birthsKnown(const Identity &a, const Identity &b)
{
    return a.born && b.born;
}

// The same file: on the same file system (by its number) the same inode, whatever was written
// into it since. A file system's number is not kept across a remount or a reboot (btrfs,
// overlayfs, FUSE and network file systems number theirs when mounted; a disk's number can
// change), its inodes, sizes and times are: under another number a file is the same when its
// inode and birth time (to the nanosecond) are those recorded, whatever was written into it
// since: an inode used again is a file born later. Where the file system keeps no birth time,
// the file is the same when its inode, size and modification time to the nanosecond are those
// recorded, a staged file's time carrying the restore's mark (NewFile::finish()); one changed
// since then cannot be told from another file, and is not taken for the recorded one. A folder
// is told by its inode.
bool sameFile(const Identity &a, const Identity &b)
{
    if (!a.present || !b.present || a.folder != b.folder || a.inode != b.inode)
        return false;
    if (a.device == b.device || a.folder)
        return true;
    if (birthsKnown(a, b))
        return a.bornSeconds == b.bornSeconds && a.bornNanoseconds == b.bornNanoseconds;
    return a.size == b.size && a.seconds == b.seconds && a.nanoseconds == b.nanoseconds;
}

// How the entry at path differs from the one recorded as was; empty when it is that file,
// unchanged.
QString changeOf(const QString &path, const Identity &was)
{
    const Identity now = identityOf(path);
    if (!now.present)
        return QStringLiteral("it is gone");
    if (!sameFile(now, was))
        return QStringLiteral("it is another file than the one recorded");
    if (now.size != was.size)
        return QStringLiteral("its size is %1 bytes, where %2 were recorded")
            .arg(now.size)
            .arg(was.size);
    if (now.seconds != was.seconds || now.nanoseconds != was.nanoseconds)
        return QStringLiteral("it was modified since");
    return QString();
}

// "f:DEVICE:INODE:SIZE:SECONDS:NANOSECONDS:BORN:BORN_NANOSECONDS" ("d:" a folder), the birth
// time "-:-" where the file system told none; "-" no entry.
QByteArray encoded(const Identity &id)
{
    if (!id.present)
        return "-";
    return QByteArray(id.folder ? "d:" : "f:") + QByteArray::number(id.device) + ':' +
           QByteArray::number(id.inode) + ':' + QByteArray::number(id.size) + ':' +
           QByteArray::number(id.seconds) + ':' + QByteArray::number(id.nanoseconds) + ':' +
           (id.born
                ? QByteArray::number(id.bornSeconds) + ':' + QByteArray::number(id.bornNanoseconds)
                : QByteArray("-:-"));
}

// Reads what encoded() writes, and the identities of earlier plans (without birth times).
bool decoded(const QByteArray &text, Identity *id)
{
    *id = Identity();
    if (text == "-")
        return true;
    const QList<QByteArray> parts = text.split(':');
    if ((parts.size() != 6 && parts.size() != 8) || (parts.at(0) != "f" && parts.at(0) != "d"))
        return false;
    bool ok[7] = {true, true, true, true, true, true, true};
    id->folder = parts.at(0) == "d";
    id->device = parts.at(1).toULongLong(&ok[0]);
    id->inode = parts.at(2).toULongLong(&ok[1]);
    id->size = parts.at(3).toLongLong(&ok[2]);
    id->seconds = parts.at(4).toLongLong(&ok[3]);
    id->nanoseconds = parts.at(5).toLongLong(&ok[4]);
    if (parts.size() == 8 && (parts.at(6) != "-" || parts.at(7) != "-")) {
        id->born = true;
        id->bornSeconds = parts.at(6).toLongLong(&ok[5]);
        id->bornNanoseconds = parts.at(7).toLongLong(&ok[6]);
    }
    id->present = ok[0] && ok[1] && ok[2] && ok[3] && ok[4] && ok[5] && ok[6];
    return id->present;
}

// ---- databases and their side files ---------------------------------------------------------

// Whether the file at path may be a SQLite database, as its bytes tell: an empty file (SQLite
// takes it for an empty database), one that begins with SQLite's header, or one whose page 1
// holds a keyed database's header. A file that cannot be read to tell is taken for one. A
// missing file, a folder and anything but a regular file (which SQLite cannot use) are none.
bool mayBeDatabase(const QString &path)
{
    if (path.isEmpty())
        return false;
    struct stat st;
    if (::stat(native(path).constData(), &st) != 0)
        return errno != ENOENT && errno != ENOTDIR;
    if (!S_ISREG(st.st_mode))
        return false;
    if (st.st_size == 0)
        return true;
    const int fd = ::open(native(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return true;
    std::uint8_t head[24] = {};
    const ssize_t got = ::pread(fd, head, sizeof head, 0);
    ::close(fd);
    if (got < 0)
        return true;
    if (got >= 16 && std::memcmp(head, "SQLite format 3", 16) == 0)
        return true;
    return got == sizeof head && codec::pageOneHeaderValid(head + 16);
}

// The side files (relative to folder) that go with the file relative when a restore replaces it
// or puts it in: its -journal, -wal and -shm that stand in folder (no folder of those names),
// when the file that stood there (at was) or the one that takes its place (at comes) may be a
// database. Opened beside a database that is not theirs, SQLite would roll the old journal
// back into it or replay the old log into it. The one rule for every file of a restore: the
// project's database, the chat, any other database of the folder, or a name the folder lacks.
QStringList sideFilesOf(const QString &folder, const QString &relative, const QString &was,
                        const QString &comes)
{
    QStringList found;
    for (const QString &suffix : NeverPacked::sideSuffixes()) {
        struct stat st;
        const QString name = relative + suffix;
        if (::lstat(native(join(folder, name)).constData(), &st) == 0 && !S_ISDIR(st.st_mode))
            found << name;
    }
    if (!found.isEmpty() && !mayBeDatabase(was) && !mayBeDatabase(comes))
        found.clear();
    return found;
}

// ---- the plan and its renames ----------------------------------------------------------------

// The plan's first line; a plan without it is none this tool wrote. Plans of version 2, written
// by earlier versions of the tool, are read too: their identities carry no birth times.
const QByteArray planHeader = "zido-archive restore plan 3\n";
const QByteArray earlierPlanHeader = "zido-archive restore plan 2\n";

// One line of the plan: "KIND PATH STAGED ASIDE", the path percent-encoded, the identities as
// encoded() writes them.
struct PlanEntry
{
    // 'R' the archive's file (or a folder the folder lacks) moved in, 'D' a side file (a
    // -journal, -wal or -shm) of a database the restore replaces or puts in, set aside; it
    // follows the entry of its database.
    char kind = 0;
    QString path;
    // R: the staged entry in "new", as it stands in the folder once moved in.
    Identity staged;
    // The folder's file set aside for it into "old"; absent when the folder had none.
    Identity aside;
};

QByteArray planLine(const PlanEntry &entry)
{
    return QByteArray(1, entry.kind) + ' ' + QUrl::toPercentEncoding(entry.path, "/") + ' ' +
           encoded(entry.staged) + ' ' + encoded(entry.aside) + '\n';
}

// Reads the plan a line at a time; visit false stops (false returned, *why left to the
// visitor). False with *why set when the plan cannot be read or holds a line that is not the
// plan's.
bool forEachPlanEntry(const QString &plan, const std::function<bool(const PlanEntry &)> &visit,
                      QString *why)
{
    QFile file(plan);
    if (!file.open(QIODevice::ReadOnly)) {
        *why = QStringLiteral("cannot read %1: %2").arg(shown(plan), file.errorString());
        return false;
    }
    const QByteArray header = file.readLine(planHeader.size() + 1);
    if (header != planHeader && header != earlierPlanHeader) {
        *why = QStringLiteral("%1 is no plan of this tool").arg(shown(plan));
        return false;
    }
    while (!file.atEnd()) {
        const QByteArray line = file.readLine(64 * 1024);
        const QList<QByteArray> fields = line.trimmed().split(' ');
        PlanEntry entry;
        bool ok = line.endsWith('\n') && fields.size() == 4 && fields.at(0).size() == 1 &&
                  decoded(fields.at(2), &entry.staged) && decoded(fields.at(3), &entry.aside);
        if (ok) {
            entry.kind = fields.at(0).at(0);
            entry.path = QString::fromUtf8(QByteArray::fromPercentEncoding(fields.at(1)));
            const QStringList parts = entry.path.split(QLatin1Char('/'));
            ok = (entry.kind == 'R'
                      ? entry.staged.present
                      : entry.kind == 'D' && !entry.staged.present && entry.aside.present) &&
                 !entry.path.isEmpty() && !entry.path.startsWith(QLatin1Char('/')) &&
                 !parts.contains(QStringLiteral("..")) && !parts.contains(QStringLiteral(".")) &&
                 !parts.contains(QString());
        }
        if (!ok) {
            *why = QStringLiteral("%1 holds a line that is not the plan's").arg(shown(plan));
            return false;
        }
        if (!visit(entry))
            return false;
    }
    return true;
}

// The plan's entry of the database: its first.
bool databaseEntry(const QString &plan, PlanEntry *database, QString *why)
{
    bool found = false;
    forEachPlanEntry(
        plan,
        [&](const PlanEntry &entry) {
            found = entry.kind == 'R' && entry.path == databaseName;
            *database = entry;
            return false;
        },
        why);
    if (!found && why->isEmpty())
        *why = QStringLiteral("%1 does not begin with the database").arg(shown(plan));
    return found;
}

QString parentOf(const QString &relative)
{
    const int slash = relative.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : relative.left(slash);
}

// Moves from to to, never over an entry at to (EEXIST then). Not a step of the run.
bool moveNoReplace(const QString &from, const QString &to)
{
    const QByteArray a = native(from);
    const QByteArray b = native(to);
    if (::renameat2(AT_FDCWD, a.constData(), AT_FDCWD, b.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without the flag: looked at just before.
    if (lexists(to)) {
        errno = EEXIST;
        return false;
    }
    return ::rename(a.constData(), b.constData()) == 0;
}

// A move of the run (a step; refused once the run is interrupted), never over an entry.
bool moveCounted(const QString &from, const QString &to)
{
    if (interrupted) {
        errno = EINTR;
        return false;
    }
    return step() && moveNoReplace(from, to);
}

// Removes a file, or a folder that is empty: a step of the run, made though the run is
// interrupted (removals come only once the run is past its last rename, or undone).
bool removeCounted(const QString &path, bool folder)
{
    if (!step())
        return false;
    const QByteArray name = native(path);
    return (folder ? ::rmdir(name.constData()) : ::unlink(name.constData())) == 0 ||
           errno == ENOENT;
}

// The first entry below folder that is no folder (links not followed), in *found; empty when
// there is none or no folder. False with errno when a folder cannot be read.
bool fileBelow(const QString &folder, QString *found)
{
    found->clear();
    if (!lexists(folder))
        return true;
    std::function<bool(const QString &)> walk = [&](const QString &path) {
        return forEachEntry(path, [&](const QString &name, bool isFolder) {
            const QString inside = join(path, name);
            if (!isFolder) {
                *found = inside;
                return false;
            }
            return walk(inside);
        });
    };
    return walk(folder) || !found->isEmpty();
}

// Removes a tree of empty folders, deepest first; a file in it stops the removal (nothing of
// it removed), told in *why.
bool removeFolders(const QString &folder, QString *why)
{
    if (!lexists(folder))
        return true;
    QStringList folders;
    std::function<bool(const QString &)> walk = [&](const QString &path) {
        const bool read = forEachEntry(path, [&](const QString &name, bool isFolder) {
            const QString inside = join(path, name);
            if (isFolder)
                return walk(inside);
            *why = QStringLiteral("%1 is still there, which the restore did not leave there: move "
                                  "it away, then run zido-archive restore --replace again")
                       .arg(shown(inside));
            return false;
        });
        // Deepest first.
        if (read)
            folders.append(path);
        return read;
    };
    if (!walk(folder)) {
        if (why->isEmpty())
            *why = QStringLiteral("cannot read %1").arg(shown(folder));
        return false;
    }
    for (const QString &path : qAsConst(folders))
        if (!removeCounted(path, true)) {
            *why = QStringLiteral("cannot remove %1: %2").arg(shown(path), systemError(errno));
            return false;
        }
    return true;
}

// Where an interrupted swap stands, told by where the database it staged is: in the folder
// (the swap got past its last rename: finished forward), still in "new" (undone), or neither.
enum class Standing { Forward, Backward, Unknown };

Standing standingOf(const QString &staging, const QString &target, const PlanEntry &database)
{
    const Identity inPlace = identityOf(join(target, databaseName));
    if (sameFile(inPlace, database.staged))
        return Standing::Forward;
    const Identity staged = identityOf(join(join(staging, newName), databaseName));
    if (sameFile(staged, database.staged))
        return Standing::Backward;
    // Under another file system number and without birth times, a database written since it
    // was renamed in no longer has the size and time recorded; its inode it keeps. It is the
    // staged one when nothing of that name is left in "new" and the folder's old database
    // stands in "old" as the swap set it aside (or the folder had none and "old" holds none):
    // only the last rename moves the staged database out of "new", and only after the old one
    // went to "old". Once a finish removed the old one, this cannot be told.
    if (inPlace.present && !inPlace.folder && !birthsKnown(inPlace, database.staged) &&
        inPlace.device != database.staged.device && inPlace.inode == database.staged.inode &&
        !staged.present) {
        const QString oldDatabase = join(join(staging, oldName), databaseName);
        const Identity aside = identityOf(oldDatabase);
        if (database.aside.present ? changeOf(oldDatabase, database.aside).isEmpty()
                                   : !aside.present)
            return Standing::Forward;
    }
    return Standing::Unknown;
}

// What stands at path, told against the staged database's identity as the plan recorded it.
QString againstStaged(const QString &path, const QString &shownPath, const Identity &recorded)
{
    const Identity now = identityOf(path);
    if (!now.present)
        return QStringLiteral("%1 is missing").arg(shownPath);
    if (now.folder)
        return QStringLiteral("%1 is a folder").arg(shownPath);
    if (now.inode != recorded.inode)
        return QStringLiteral("%1 is another file than the database the restore staged (inode "
                              "%2, where %3 was recorded)")
            .arg(shownPath, QString::number(now.inode), QString::number(recorded.inode));
    if (birthsKnown(now, recorded))
        return QStringLiteral("%1 has the inode of the database the restore staged but another "
                              "birth time: it is another file")
            .arg(shownPath);
    if (now.device == recorded.device)
        return QStringLiteral("%1 is the database the restore staged").arg(shownPath);
    const QString changed = now.size != recorded.size || now.seconds != recorded.seconds ||
                                    now.nanoseconds != recorded.nanoseconds
                                ? QStringLiteral(", and its size and modification time are no "
                                                 "longer those recorded (written since, or "
                                                 "another file)")
                                : QString();
    const QString why = !now.born ? QStringLiteral("this file system tells no birth time")
                                  : QStringLiteral("the restore recorded no birth time");
    return QStringLiteral("%1 has the inode of the database the restore staged, on a file system "
                          "now numbered %2 where %3 was recorded%4; whether it is that file "
                          "cannot be told, as %5")
        .arg(shownPath, QString::number(now.device), QString::number(recorded.device), changed,
             why);
}

// What a recovery that cannot tell where the staged database is found in place: the folder's
// database, the one in "new", the one set aside in "old", each named.
QString foundInPlace(const QString &staging, const QString &target, const QString &shownTarget,
                     const PlanEntry &database)
{
    const QString oldDatabase = join(join(staging, oldName), databaseName);
    QStringList found;
    found << againstStaged(join(target, databaseName), shown(join(shownTarget, databaseName)),
                           database.staged);
    const QString fresh = join(join(staging, newName), databaseName);
    found << (lexists(fresh) ? againstStaged(fresh, shown(fresh), database.staged)
                             : QStringLiteral("%1 holds no %2 (the restore's last rename "
                                              "moves it out)")
                                   .arg(shown(join(staging, newName)), databaseName));
    if (database.aside.present) {
        const QString change = changeOf(oldDatabase, database.aside);
        found << (change.isEmpty()
                      ? QStringLiteral("%1 is the folder's own database, as the restore set it "
                                       "aside")
                            .arg(shown(oldDatabase))
                  : lexists(oldDatabase)
                      ? QStringLiteral("%1 is not the folder's own database as the restore set "
                                       "it aside: %2")
                            .arg(shown(oldDatabase), change)
                      : QStringLiteral("%1, where the restore set the folder's own database "
                                       "aside, is missing (removed by a run that found the "
                                       "restore done, or moved away)")
                            .arg(shown(oldDatabase)));
    } else if (lexists(oldDatabase)) {
        found << QStringLiteral("%1 is there, though the folder had no database to set aside")
                     .arg(shown(oldDatabase));
    } else {
        found << QStringLiteral("the folder had no database to set aside");
    }
    return found.join(QStringLiteral("; "));
}

// What to do when a file does not stand as the plan recorded it.
QString moveAway(const QString &found, const QString &path)
{
    return QStringLiteral("%1; nothing is moved or removed. Move %2 out of the way (or put it "
                          "back as it was), then run zido-archive restore --replace again")
        .arg(found, shown(path));
}

// Past the swap's last rename: the folder synced (the database's rename durable), the files
// set aside removed (each the one the plan recorded, all checked before any is removed), then
// the emptied folders of "new" and "old", then the plan and S. The plan goes last, so that an
// interruption in between is finished by the next run the same way. Empty when done.
QString finishForward(const QString &staging, const QString &target, const QString &shownTarget)
{
    const QString fresh = join(staging, newName);
    const QString old = join(staging, oldName);
    const QString plan = join(staging, planName);
    if (!syncPath(target))
        return QStringLiteral("cannot sync %1: %2").arg(shown(shownTarget), systemError(errno));
    QString why;
    bool ok = forEachPlanEntry(
        plan,
        [&](const PlanEntry &entry) {
            const QString setAside = join(old, entry.path);
            if (!entry.aside.present || !lexists(setAside))
                return true;
            const QString change = changeOf(setAside, entry.aside);
            if (change.isEmpty())
                return true;
            why = moveAway(QStringLiteral("%1 is not the file the restore set aside from %2: %3")
                               .arg(shown(setAside), shown(join(shownTarget, entry.path)), change),
                           setAside);
            return false;
        },
        &why);
    ok =
        ok &&
        forEachPlanEntry(
            plan,
            [&](const PlanEntry &entry) {
                const QString setAside = join(old, entry.path);
                if (!entry.aside.present || !lexists(setAside) || removeCounted(setAside, false))
                    return true;
                why =
                    QStringLiteral("cannot remove %1: %2").arg(shown(setAside), systemError(errno));
                return false;
            },
            &why);
    // No sync is needed between the removals: S without its plan, whatever of it a crash
    // brings back, is removed whole by the next run, as the run would have.
    if (!ok || !removeFolders(old, &why) || !removeFolders(fresh, &why))
        return why;
    if (!removeCounted(plan, false) || !removeCounted(staging, true))
        return QStringLiteral("cannot remove %1: %2").arg(shown(staging), systemError(errno));
    return QString();
}

// Before the swap's last rename: every file moved in goes back to "new", every file set aside
// comes back (the database last, once the rest stands), each only when it is the file the plan
// recorded, unchanged, and its place is free: all of that is checked before anything moves.
// Then the plan is removed (what is left in S is the run's own copy of the archive) and S.
// Every step can be repeated, so an undo that is itself interrupted is finished by the next
// run. Empty when done.
QString undoBackward(const QString &staging, const QString &target, const QString &shownTarget)
{
    const QString fresh = join(staging, newName);
    const QString old = join(staging, oldName);
    const QString plan = join(staging, planName);
    QString why;
    const bool checked = forEachPlanEntry(
        plan,
        [&](const PlanEntry &entry) {
            const QString inTarget = join(target, entry.path);
            const QString shownIn = shown(join(shownTarget, entry.path));
            const QString staged = join(fresh, entry.path);
            const QString setAside = join(old, entry.path);
            const bool movedIn = entry.kind == 'R' && sameFile(identityOf(inTarget), entry.staged);
            QString change;
            if (movedIn) {
                change = changeOf(inTarget, entry.staged);
                if (!change.isEmpty()) {
                    why = moveAway(QStringLiteral("%1, the archive's file that the restore "
                                                  "moved in, does not stand as it did: %2")
                                       .arg(shownIn, change),
                                   inTarget);
                    return false;
                }
                if (lexists(staged)) {
                    why = moveAway(QStringLiteral("%1 is where the restore would move %2 back to")
                                       .arg(shown(staged), shownIn),
                                   staged);
                    return false;
                }
            } else if (entry.kind == 'R' && lexists(staged)) {
                change = changeOf(staged, entry.staged);
                if (!change.isEmpty()) {
                    why = moveAway(
                        QStringLiteral("%1, staged by the restore, does not stand as it did: %2")
                            .arg(shown(staged), change),
                        staged);
                    return false;
                }
            }
            if (!lexists(setAside))
                return true;
            change = entry.aside.present ? changeOf(setAside, entry.aside)
                                         : QStringLiteral("the restore set nothing aside there");
            if (!change.isEmpty()) {
                why = moveAway(QStringLiteral("%1 is not the file the restore set aside from "
                                              "%2: %3")
                                   .arg(shown(setAside), shownIn, change),
                               setAside);
                return false;
            }
            if (!movedIn && lexists(inTarget)) {
                why = moveAway(QStringLiteral("%1 is in the folder, where the restore would put "
                                              "back the file it set aside (%2)")
                                   .arg(shownIn, shown(setAside)),
                               inTarget);
                return false;
            }
            return true;
        },
        &why);
    if (!checked)
        return why;
    QStringList touched;
    auto back = [&](const QString &from, const QString &to) {
        for (const QString &folder : {QFileInfo(from).path(), QFileInfo(to).path()})
            if (!touched.contains(folder))
                touched.append(folder);
        // A step of the run, made though the run is interrupted: an undo is never left half.
        if (step() && moveNoReplace(from, to))
            return true;
        why = QStringLiteral("cannot move %1 back to %2: %3")
                  .arg(shown(from), shown(to), systemError(errno));
        return false;
    };
    bool ok = forEachPlanEntry(
        plan,
        [&](const PlanEntry &entry) {
            const QString inTarget = join(target, entry.path);
            if (entry.kind == 'R' && sameFile(identityOf(inTarget), entry.staged) &&
                !back(inTarget, join(fresh, entry.path)))
                return false;
            return entry.path == databaseName || !lexists(join(old, entry.path)) ||
                   back(join(old, entry.path), inTarget);
        },
        &why);
    if (!ok)
        return why;
    const QString oldDatabase = join(old, databaseName);
    if (lexists(oldDatabase)) {
        // The rest stands as it was before the database makes the folder a project again.
        if (!syncFolders(touched))
            return QStringLiteral("cannot sync %1: %2").arg(shown(shownTarget), systemError(errno));
        if (!back(oldDatabase, join(target, databaseName)))
            return why;
    }
    if (!syncFolders(touched))
        return QStringLiteral("cannot sync %1: %2").arg(shown(shownTarget), systemError(errno));
    if (!removeCounted(plan, false) || !syncPath(staging))
        return QStringLiteral("cannot remove %1: %2").arg(shown(plan), systemError(errno));
    if (!removeTree(staging))
        return QStringLiteral("cannot remove %1").arg(shown(staging));
    return QString();
}

// Writes the plan of the renames into the staging folder (see the header), with the identity
// of every staged entry and of every file of the folder it sets aside. Empty when done.
QString writePlan(const QString &staging, const QString &target, const QString &shownTarget,
                  dev_t device)
{
    const QString fresh = join(staging, newName);
    const QString temporary = join(staging, planName + QStringLiteral(".part"));
    NewFile plan;
    if (!plan.create(temporary))
        return QStringLiteral("cannot write %1: %2").arg(shown(temporary), systemError(errno));
    QString why;
    // Written 64 KiB at a time.
    QByteArray lines = planHeader;
    auto flush = [&]() {
        if (plan.write(lines.constData(), lines.size())) {
            lines.clear();
            return true;
        }
        why = QStringLiteral("cannot write %1: %2").arg(shown(temporary), systemError(errno));
        return false;
    };
    auto add = [&](char kind, const QString &relative) {
        PlanEntry entry;
        entry.kind = kind;
        entry.path = relative;
        if (kind == 'R')
            entry.staged = identityOf(join(fresh, relative));
        entry.aside = identityOf(join(target, relative));
        if (kind == 'R' && !entry.staged.present) {
            why = QStringLiteral("cannot read %1: %2")
                      .arg(shown(join(fresh, relative)), systemError(errno));
            return false;
        }
        lines += planLine(entry);
        return lines.size() < 64 * 1024 || flush();
    };
    // A file of the archive, then the side files that go with it.
    auto addFile = [&](const QString &relative) {
        if (!add('R', relative))
            return false;
        for (const QString &side :
             sideFilesOf(target, relative, join(target, relative), join(fresh, relative)))
            if (!add('D', side))
                return false;
        return true;
    };
    // The database first: set aside first, moved in last.
    bool ok = addFile(databaseName);
    std::function<bool(const QString &)> walk = [&](const QString &relative) {
        return forEachEntry(join(fresh, relative), [&](const QString &name, bool isFolder) {
            const QString path = relative.isEmpty() ? name : relative + QLatin1Char('/') + name;
            if (path == databaseName)
                return true;
            struct stat st;
            // A folder the folder lacks moves in whole: nothing stands beside its files.
            if (::lstat(native(join(target, path)).constData(), &st) != 0)
                return isFolder ? add('R', path) : addFile(path);
            const QString named = shown(join(shownTarget, path));
            if (isFolder && S_ISDIR(st.st_mode) && st.st_dev == device)
                return walk(path);
            if (!isFolder && !S_ISDIR(st.st_mode))
                return addFile(path);
            why = QStringLiteral("%1 changed while the archive was read: it is now %2")
                      .arg(named, S_ISDIR(st.st_mode) ? QStringLiteral("a folder")
                                                      : QStringLiteral("a file"));
            return false;
        });
    };
    ok = ok && walk(QString());
    ok = ok && flush();
    if (ok && !plan.finish())
        why = QStringLiteral("cannot write %1: %2").arg(shown(temporary), systemError(errno));
    if (!ok || !why.isEmpty()) {
        plan.abandon();
        return why.isEmpty() ? QStringLiteral("cannot read %1").arg(shown(fresh)) : why;
    }
    if (!moveCounted(temporary, join(staging, planName)) || !syncPath(staging))
        return QStringLiteral("cannot write %1: %2")
            .arg(shown(join(staging, planName)), systemError(errno));
    return QString();
}

// The renames of the plan: the folder's files set aside (each the file the plan recorded, the
// side files of a database with it), then the archive's moved in (never over an entry), the
// file system synced, and the database moved in last. Empty when every rename was made: the run is
// then past its last rename.
QString swapIn(const QString &staging, const QString &target, const QString &shownTarget)
{
    const QString fresh = join(staging, newName);
    const QString old = join(staging, oldName);
    const QString plan = join(staging, planName);
    QString why;
    QStringList touched;
    auto move = [&](const QString &from, const QString &to) {
        for (const QString &folder : {QFileInfo(from).path(), QFileInfo(to).path()})
            if (!touched.contains(folder))
                touched.append(folder);
        if (moveCounted(from, to))
            return true;
        why = QStringLiteral("cannot move %1 to %2: %3")
                  .arg(shown(from), shown(to), systemError(errno));
        return false;
    };
    if (!makeFolder(old) && errno != EEXIST)
        return QStringLiteral("cannot make %1: %2").arg(shown(old), systemError(errno));
    bool ok = forEachPlanEntry(
        plan,
        [&](const PlanEntry &entry) {
            const QString inTarget = join(target, entry.path);
            const QString named = shown(join(shownTarget, entry.path));
            if (!entry.aside.present) {
                if (!lexists(inTarget))
                    return true;
                why = QStringLiteral("%1 appeared while the archive was read").arg(named);
                return false;
            }
            const QString change = changeOf(inTarget, entry.aside);
            if (!change.isEmpty()) {
                why =
                    QStringLiteral("%1 changed while the archive was read: %2").arg(named, change);
                return false;
            }
            if (!makeFolders(old, parentOf(entry.path))) {
                why = QStringLiteral("cannot make a folder in %1: %2")
                          .arg(shown(old), systemError(errno));
                return false;
            }
            return move(inTarget, join(old, entry.path));
        },
        &why);
    // No side file of an old state stands beside a database about to move in: one that
    // appeared since the plan was written (a program wrote that database meanwhile) ends the
    // run before anything moves in.
    ok = ok && forEachPlanEntry(
                   plan,
                   [&](const PlanEntry &entry) {
                       if (entry.kind != 'R' || entry.staged.folder)
                           return true;
                       const QStringList left =
                           sideFilesOf(target, entry.path,
                                       entry.aside.present ? join(old, entry.path) : QString(),
                                       join(fresh, entry.path));
                       if (left.isEmpty())
                           return true;
                       why = QStringLiteral("%1 appeared beside %2 while the archive was read (a "
                                            "program writes that database: stop it first)")
                                 .arg(shown(join(shownTarget, left.first())),
                                      shown(join(shownTarget, entry.path)));
                       return false;
                   },
                   &why);
    ok = ok && forEachPlanEntry(
                   plan,
                   [&](const PlanEntry &entry) {
                       return entry.kind != 'R' || entry.path == databaseName ||
                              move(join(fresh, entry.path), join(target, entry.path));
                   },
                   &why);
    // What the database makes a project stands durably before it.
    if (ok && !syncFolders(touched)) {
        why = QStringLiteral("cannot sync %1: %2").arg(shown(shownTarget), systemError(errno));
        ok = false;
    }
    ok = ok && move(join(fresh, databaseName), join(target, databaseName));
    return ok ? QString() : why;
}

// ---- settings --------------------------------------------------------------------------------

struct ObjectName
{
    int id;
    QString name;
};

QList<ObjectName> structureObjects(const QString &structure, QString *why)
{
    StructureFile file;
    QList<ObjectName> objects;
    if (!QFileInfo(structure).isFile()) {
        *why = QStringLiteral("the archive holds no structure file %1").arg(structureName);
        return objects;
    }
    // Read within a few MiB (a structure is some KiB): the listing is only a help.
    const QString text = zidoZip::readCompressedText(structure, 4 * 1024 * 1024);
    if (text.isEmpty() || !file.load(text)) {
        *why = QStringLiteral("its structure file %1 cannot be read").arg(structureName);
        return objects;
    }
    for (const omObject *object : qAsConst(file.objects))
        objects.append({object->id, object->n});
    return objects;
}

QString objectList(const QList<ObjectName> &objects)
{
    QStringList names;
    for (const ObjectName &object : objects)
        names << QStringLiteral("%1 %2").arg(object.id).arg(object.name);
    return names.join(QStringLiteral(", "));
}

// Why the settings file (named so in the message) cannot serve the restored project: it names
// a users object (an id other than -1) that the structure's objects lack, or one that is no
// id, or the structure cannot be read to tell (why). Empty when it names none or one the
// structure has.
QString missingUsers(const QString &file, const QString &named, const QList<ObjectName> &objects,
                     const QString &why)
{
    const QSettings ini(file, QSettings::IniFormat);
    const QString key = QStringLiteral("Properties/UsersObj");
    if (ini.status() != QSettings::NoError)
        return QStringLiteral("the settings file %1 cannot be read").arg(named);
    if (!ini.contains(key))
        return QString();
    const QString text = ini.value(key).toString().trimmed();
    bool number = false;
    const int id = text.toInt(&number);
    if (number && id == -1)
        return QString();
    for (const ObjectName &object : objects)
        if (number && object.id == id)
            return QString();
    const QString advice =
        QStringLiteral(": a project whose users object is missing would let every login in, so "
                       "it is not restored. Restore with --settings FILE whose UsersObj names one "
                       "of the structure's objects (or -1 for a project without logins), or set "
                       "it so in %1")
            .arg(named);
    if (!number)
        return QStringLiteral("the settings file %1 names users object \"%2\", which is no "
                              "object id")
                   .arg(named, text) +
               advice;
    if (objects.isEmpty())
        return QStringLiteral("the settings file %1 names users object %2, and %3, so whether "
                              "it has that object cannot be told")
                   .arg(named)
                   .arg(id)
                   .arg(why) +
               advice;
    return QStringLiteral("the settings file %1 names users object %2, which the archive's "
                          "structure lacks (its objects: %3)")
               .arg(named)
               .arg(id)
               .arg(objectList(objects)) +
           advice;
}

// What a settings file makes of the project, for the tool's last line.
QString describeSettings(const QString &file, const QList<ObjectName> &objects)
{
    const QSettings ini(file, QSettings::IniFormat);
    // Read as the manager's load reads them, so that the line tells what it will serve.
    const int type = ProjectSettings::intSetting(ini, QStringLiteral("Properties/Type"), 0);
    const int users = ProjectSettings::intSetting(ini, QStringLiteral("Properties/UsersObj"), -1);
    const bool backups = ini.value(QStringLiteral("Properties/AutoArchive")).toInt() != 0;
    QString usersText;
    if (users == -1) {
        usersText = QStringLiteral("no users object: every login is let in");
    } else {
        QString name;
        for (const ObjectName &object : objects)
            if (object.id == users)
                name = object.name;
        usersText = name.isEmpty()
                        ? QStringLiteral("users object %1, which the structure lacks").arg(users)
                        : QStringLiteral("users object %1 (%2)").arg(users).arg(name);
    }
    return QStringLiteral("%1, %2, nightly backups %3")
        .arg(type == 2 ? QStringLiteral("served") : QStringLiteral("not served (Type is not 2)"),
             usersText, backups ? QStringLiteral("on") : QStringLiteral("off"));
}

} // namespace

// ---- the restore -----------------------------------------------------------------------------

struct ProjectRestore::Private
{
    Options o;
    QString target;  // the folder, links resolved
    QString parent;  // its parent, links resolved
    QString staging; // S
    bool exists = false;
    dev_t device = 0;
    int exclusion = -1;
    std::vector<int> locks;
    std::vector<std::unique_ptr<ServedProjectLock>> marks;

    QString named() const { return shown(o.folder); }
    int fail(int status, const QString &text)
    {
        complain(text);
        return status;
    }
    int resolve();
    int exclude();
    int recover();
    int restore();
};

ProjectRestore::ProjectRestore(Options options)
    : d(new Private)
{
    d->o = std::move(options);
}

ProjectRestore::~ProjectRestore()
{
    for (int fd : d->locks)
        ::close(fd);
    if (d->exclusion >= 0)
        ::close(d->exclusion);
    delete d;
}

int ProjectRestore::Private::resolve()
{
    const QString absolute = QDir::cleanPath(QDir(o.folder).absolutePath());
    const QFileInfo info(absolute);
    if (info.exists()) {
        if (!info.isDir())
            return fail(Usage, QStringLiteral("%1 is not a folder").arg(named()));
        target = info.canonicalFilePath();
        parent = QFileInfo(target).path();
        exists = true;
    } else {
        if (info.isSymLink())
            return fail(Usage, QStringLiteral("%1 is a link to nothing").arg(named()));
        if (!QDir().mkpath(info.path()))
            return fail(Damaged, QStringLiteral("cannot make folder %1").arg(shown(info.path())));
        parent = QFileInfo(info.path()).canonicalFilePath();
        target = join(parent, info.fileName());
    }
    struct stat st;
    if (::stat(native(exists ? target : parent).constData(), &st) != 0)
        return fail(Damaged, QStringLiteral("cannot read %1: %2").arg(named(), systemError(errno)));
    device = st.st_dev;
    staging = exists ? join(target, stagingName)
                     : join(parent, stagingName + QLatin1Char('-') + QFileInfo(target).fileName());
    return Done;
}

int ProjectRestore::Private::exclude()
{
    const QString folder = exists ? target : parent;
    exclusion = ::open(native(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (exclusion < 0 || ::flock(exclusion, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return fail(Refused, QStringLiteral("another zido-archive restore works on %1; "
                                                "nothing restored")
                                     .arg(shown(folder)));
        return fail(Damaged,
                    QStringLiteral("cannot lock %1: %2").arg(shown(folder), systemError(errno)));
    }
    if (!exists)
        return Done;
    switch (claimDatabase(join(target, databaseName), &locks, &marks)) {
    case DbLock::Held:
    case DbLock::Absent:
        return Done;
    case DbLock::Busy:
        return fail(Refused,
                    QStringLiteral("%1 is served by a running manager: stop the project first "
                                   "(Stop in the menu of its row, or Exit), then restore; "
                                   "nothing restored")
                        .arg(named()));
    case DbLock::Failed:
        break;
    }
    return fail(Damaged, QStringLiteral("cannot lock %1: %2")
                             .arg(shown(join(o.folder, databaseName)), systemError(errno)));
}

int ProjectRestore::Private::recover()
{
    if (exists && lexists(staging)) {
        const QString plan = join(staging, planName);
        // A folder whose database is in place is changed by restore --replace only.
        if (lexists(join(target, databaseName)) && !o.replace)
            return fail(Refused,
                        QStringLiteral("%1 holds a project (%2) and what an interrupted restore "
                                       "left in %3: both left as they are; zido-archive restore "
                                       "--replace ARCHIVE %1 finishes or undoes that restore, "
                                       "then restores the archive over the project")
                            .arg(named(), databaseName, shown(staging)));
        QString note;
        if (lexists(plan)) {
            PlanEntry database;
            QString why;
            if (!databaseEntry(plan, &database, &why))
                return fail(
                    Damaged,
                    QStringLiteral("an earlier restore into %1 was interrupted, and its plan "
                                   "cannot be read: %2. So which of the folder's files it set "
                                   "aside and which of the archive's it moved in cannot be "
                                   "told; nothing is moved or removed. The folder's files it set "
                                   "aside are in %3, the archive's it had not moved in in %4: "
                                   "put back into %1 what you need of %3, then remove %5")
                        .arg(named(), why, shown(join(staging, oldName)),
                             shown(join(staging, newName)), shown(staging)));
            switch (standingOf(staging, target, database)) {
            case Standing::Forward:
                why = finishForward(staging, target, o.folder);
                if (!why.isEmpty())
                    return fail(Damaged,
                                QStringLiteral("an earlier restore into %1 was interrupted once "
                                               "the archive's database was in place; finishing "
                                               "it stopped: %2")
                                    .arg(named(), why));
                note = QStringLiteral("an earlier restore into %1 was interrupted once the "
                                      "archive's database was in place: finished, the files it "
                                      "had set aside are removed")
                           .arg(named());
                break;
            case Standing::Backward:
                why = undoBackward(staging, target, o.folder);
                if (!why.isEmpty())
                    return fail(Damaged,
                                QStringLiteral("an earlier restore into %1 was interrupted before "
                                               "the archive's database was in place; undoing it "
                                               "stopped: %2")
                                    .arg(named(), why));
                note = QStringLiteral("an earlier restore into %1 was interrupted before the "
                                      "archive's database was in place: undone, the folder is "
                                      "as it was before it")
                           .arg(named());
                break;
            case Standing::Unknown:
                return fail(
                    Damaged,
                    QStringLiteral("an earlier restore into %1 was interrupted, and what stands "
                                   "where the database it staged may be does not tell where it "
                                   "is: %2. So whether it got past its last rename cannot be "
                                   "told; nothing is moved or removed. If %3 is the archive's "
                                   "database (written since, perhaps), the restore was done: "
                                   "keep what you need of %4 (the folder's files it set aside), "
                                   "then remove %5. If it is not, put the database the project "
                                   "is to have in %1 (the folder's own, if the restore set it "
                                   "aside, is in %4), then remove %5")
                        .arg(named(), foundInPlace(staging, target, o.folder, database),
                             shown(join(o.folder, databaseName)), shown(join(staging, oldName)),
                             shown(staging)));
            }
        } else {
            // No plan: nothing of the folder moved (or the leftovers of a finished run). Files
            // set aside that no plan accounts for are the folder's own, and are kept.
            QString aside;
            if (!fileBelow(join(staging, oldName), &aside))
                return fail(Damaged, QStringLiteral("cannot read %1: %2; nothing is moved or "
                                                    "removed")
                                         .arg(shown(join(staging, oldName)), systemError(errno)));
            if (!aside.isEmpty())
                return fail(
                    Damaged,
                    QStringLiteral("an earlier restore into %1 was interrupted, and %2 holds %3, "
                                   "a file set aside from %1, with no plan of where it belongs; "
                                   "nothing is moved or removed. Put the files of %4 back into "
                                   "%1 where they belong (or move them away), then remove %2")
                        .arg(named(), shown(staging), shown(aside), shown(join(staging, oldName))));
            if (!removeTree(staging))
                return fail(
                    Damaged,
                    QStringLiteral("cannot remove %1; nothing restored").arg(shown(staging)));
            note = QStringLiteral("what an earlier restore into %1 left in %2 (none of the "
                                  "folder's files) is removed")
                       .arg(named(), shown(staging));
        }
        say(note);
    }
    // A new folder's staging left beside it, from a run whose folder did not exist yet: it holds
    // only the run's own copy of the archive, or nothing once that became the folder.
    const QString beside =
        join(parent, stagingName + QLatin1Char('-') + QFileInfo(target).fileName());
    if (lexists(beside)) {
        if (!removeTree(beside))
            return fail(Damaged,
                        QStringLiteral("cannot remove %1; nothing restored").arg(shown(beside)));
        say(QStringLiteral("what an earlier restore into %1 left in %2 is removed")
                .arg(named(), shown(beside)));
    }
    // The database now in the folder may be another file than the one locked before the undo.
    if (!exists || holdsFile(locks, join(target, databaseName)))
        return Done;
    switch (claimDatabase(join(target, databaseName), &locks, &marks)) {
    case DbLock::Held:
    case DbLock::Absent:
        return Done;
    case DbLock::Busy:
        return fail(Refused, QStringLiteral("%1 is served by a running manager: stop the project "
                                            "first; nothing restored")
                                 .arg(named()));
    case DbLock::Failed:
        break;
    }
    return fail(Damaged, QStringLiteral("cannot lock %1: %2; nothing restored")
                             .arg(shown(join(o.folder, databaseName)), systemError(errno)));
}

int ProjectRestore::run()
{
    catchSignals();
    int status = d->resolve();
    if (status == Done)
        status = d->exclude();
    if (status == Done)
        status = d->recover();
    if (status == Done)
        status = d->restore();
    const Faults &f = faults();
    if (f.mode != Faults::None && f.count < f.at)
        complain(QStringLiteral("test hook: step %1 was not reached, the run made %2 steps")
                     .arg(f.at)
                     .arg(f.count));
    return status;
}

int ProjectRestore::Private::restore()
{
    const QString held = exists ? ProjectFolder::projectFileIn(target) : QString();
    if (!held.isEmpty() && !o.replace)
        return fail(Refused, QStringLiteral("%1 holds a project (%2): left as it is; --replace "
                                            "restores the archive over it")
                                 .arg(named(), held));
    // Where the settings file comes from.
    enum class From { Given, Folder, Copy, New, None } from = From::None;
    const QString copy = zidoZip::settingsCopyPath(o.archive);
    if (!o.settings.isEmpty()) {
        if (!QFileInfo(o.settings).isFile())
            return fail(Usage, QStringLiteral("no settings file %1").arg(shown(o.settings)));
        from = From::Given;
    } else if (exists && lexists(join(target, settingsName))) {
        from = From::Folder;
    } else if (QFileInfo(copy).isFile()) {
        from = From::Copy;
    } else if (!o.users.isEmpty()) {
        from = From::New;
    }
    if (from == From::Folder && !o.users.isEmpty())
        return fail(Usage, QStringLiteral("--users: %1 keeps its own settings file; choose the "
                                          "users object in the window's Properties")
                               .arg(named()));

    const QString fresh = join(staging, newName);
    // Before the swap's first rename: the plan goes first, so that what an interruption leaves
    // is only the run's own copy of the archive.
    auto abandon = [this](int status, const QString &text) {
        const QByteArray plan = native(join(staging, planName));
        if ((::unlink(plan.constData()) == 0 || errno == ENOENT) && lexists(staging))
            syncPath(staging);
        removeTree(staging);
        return fail(status, text);
    };
    const QString asItWas = exists
                                ? QStringLiteral("; nothing restored, %1 is as it was").arg(named())
                                : QStringLiteral("; nothing restored");
    if (!makeFolder(staging) || !makeFolder(fresh))
        return abandon(
            Damaged,
            QStringLiteral("cannot make folder %1: %2").arg(shown(fresh), systemError(errno)) +
                asItWas);
    StageTarget against;
    if (exists)
        against = {target, o.folder, device};
    int files = 0;
    QString problem = stageArchive(o.archive, fresh, true, against, &files);
    if (problem.isEmpty())
        problem = checkedDatabase(o.archive, fresh, o.key);
    if (!problem.isEmpty())
        return abandon(Damaged, problem + asItWas);

    // The settings file.
    QString why;
    const QList<ObjectName> objects = structureObjects(join(fresh, structureName), &why);
    int usersId = -1;
    QString usersName;
    if (!o.users.isEmpty()) {
        for (const ObjectName &object : objects)
            if (QString::number(object.id) == o.users || object.name == o.users) {
                usersId = object.id;
                usersName = object.name;
            }
        if (usersId == -1)
            return abandon(Usage, objects.isEmpty()
                                      ? QStringLiteral("--users %1: the archive's structure "
                                                       "cannot be read (%2)")
                                                .arg(o.users, why) +
                                            asItWas
                                      : QStringLiteral("--users %1: the structure has no such "
                                                       "object; its objects: %2")
                                                .arg(o.users, objectList(objects)) +
                                            asItWas);
    }
    const QString staged = join(fresh, settingsName);
    QString source;
    if (from == From::Given || from == From::Copy) {
        source = from == From::Given ? o.settings : copy;
        QFile in(source);
        if (!in.open(QIODevice::ReadOnly) || in.size() > 1024 * 1024)
            return abandon(Damaged, QStringLiteral("cannot read the settings file %1: %2")
                                            .arg(shown(source),
                                                 in.isOpen() ? QStringLiteral("larger than 1 MiB")
                                                             : in.errorString()) +
                                        asItWas);
        if (!writeNewFile(staged, in.readAll()))
            return abandon(
                Damaged,
                QStringLiteral("cannot write %1: %2").arg(shown(staged), systemError(errno)) +
                    asItWas);
    }
    if (usersId != -1) {
        {
            SettingsEdit edit(staged);
            QSettings &ini = edit.settings();
            if (from == From::New)
                ini.setValue(QStringLiteral("Properties/Type"), 2);
            ini.setValue(QStringLiteral("Properties/UsersObj"), usersId);
            ini.setValue(QStringLiteral("Properties/UsersObjName"), usersName);
            if (!edit.commit())
                return abandon(
                    Damaged,
                    QStringLiteral("cannot write %1: %2").arg(shown(staged), edit.errorString()) +
                        asItWas);
        }
        QFile::setPermissions(staged, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        if (!syncPath(staged))
            return abandon(
                Damaged,
                QStringLiteral("cannot write %1: %2").arg(shown(staged), systemError(errno)) +
                    asItWas);
    }
    // Settings that name a users object the structure lacks would let every login in.
    if (usersId == -1 && from != From::None) {
        const QString kept = from == From::Folder ? join(target, settingsName) : staged;
        const QString refusal =
            missingUsers(kept, from == From::Folder ? shown(kept) : shown(source), objects, why);
        if (!refusal.isEmpty())
            return abandon(Refused, refusal + asItWas);
    }
    QStringList folders;
    if (!foldersOf(fresh, &folders) ||
        !syncFolders(folders << staging << QFileInfo(staging).path()))
        return abandon(Damaged,
                       QStringLiteral("cannot sync %1: %2").arg(shown(fresh), systemError(errno)) +
                           asItWas);
    // A manager that starts while the files move finds the new database locked too.
    claimDatabase(join(fresh, databaseName), &locks, &marks);

    // Past the last rename, what is left to do is only finished, never undone: a failure there
    // is told once the restore is.
    QString unfinished;
    if (!exists) {
        if (!moveCounted(fresh, target))
            return abandon(Damaged, QStringLiteral("cannot move %1 to %2: %3")
                                            .arg(shown(fresh), named(), systemError(errno)) +
                                        asItWas);
        if (!syncPath(parent) || !removeCounted(staging, true))
            unfinished = QStringLiteral("%1 or its folder cannot be synced or removed: %2")
                             .arg(shown(staging), systemError(errno));
    } else {
        problem = writePlan(staging, target, o.folder, device);
        if (!problem.isEmpty())
            return abandon(Damaged, problem + asItWas);
        problem = swapIn(staging, target, o.folder);
        if (!problem.isEmpty()) {
            const QString undone = undoBackward(staging, target, o.folder);
            if (!undone.isEmpty())
                return fail(Damaged,
                            problem + QStringLiteral("; putting the folder back failed: %1; the "
                                                     "next zido-archive restore --replace into "
                                                     "%2 puts it back")
                                          .arg(undone, named()));
            return abandon(Damaged, problem + asItWas);
        }
        unfinished = finishForward(staging, target, o.folder);
    }

    QString settingsNote;
    const QString placed = join(target, settingsName);
    switch (from) {
    case From::Given:
        settingsNote = QStringLiteral("settings from %1").arg(shown(o.settings));
        break;
    case From::Folder:
        settingsNote = QStringLiteral("its settings file kept");
        break;
    case From::Copy:
        settingsNote =
            QStringLiteral("settings from the copy kept beside the archive, %1").arg(shown(copy));
        break;
    case From::New:
        settingsNote = QStringLiteral("a new settings file");
        break;
    case From::None:
        break;
    }
    say(QStringLiteral("restored %1 files of %2 into %3%4")
            .arg(files)
            .arg(shown(o.archive), named(),
                 settingsNote.isEmpty() ? QString() : QStringLiteral(", ") + settingsNote));
    if (from == From::None) {
        say(QStringLiteral("%1 is left unserved: the archive holds no settings file and none was "
                           "kept beside it (%2), so its users object is not known. To serve it, "
                           "restore again with --replace --users OBJECT (or --settings FILE); "
                           "the structure's objects: %3")
                .arg(named(), shown(copy),
                     objects.isEmpty() ? QStringLiteral("none (%1)").arg(why)
                                       : objectList(objects)));
    } else {
        say(QStringLiteral("%1: %2").arg(named(), describeSettings(placed, objects)));
    }
    if (!unfinished.isEmpty())
        return fail(Damaged,
                    QStringLiteral("the archive's project is in place in %1, but cleaning up "
                                   "after it stopped: %2; the next zido-archive restore "
                                   "--replace into %1 finishes it")
                        .arg(named(), unfinished));
    return Done;
}

QString checkArchiveInto(const QString &archive, const QString &folder, const QString &key,
                         int *files)
{
    const QString problem = stageArchive(archive, folder, false, StageTarget(), files);
    return problem.isEmpty() ? checkedDatabase(archive, folder, key) : problem;
}
