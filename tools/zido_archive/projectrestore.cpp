#include "tools/zido_archive/projectrestore.h"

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
const QString committedName = QStringLiteral("committed");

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

bool renameCounted(const QString &from, const QString &to)
{
    if (interrupted) {
        errno = EINTR;
        return false;
    }
    return step() && ::rename(native(from).constData(), native(to).constData()) == 0;
}

bool syncPath(const QString &path, bool wholeFileSystem = false)
{
    const int fd = ::open(native(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = step() && (wholeFileSystem ? ::syncfs(fd) : ::fsync(fd)) == 0;
    const int error = errno;
    ::close(fd);
    errno = error;
    return ok;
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
        for (const QString &part : qAsConst(record.parts))
            refused = refused || isNeverPacked(part);
        if (refused) {
            reader.refuse(QStringLiteral(
                "the nightly backup never holds a project's settings file, attached files "
                "(_files), cache (_cache), activity log or journals: the archive is damaged or "
                "not a backup"));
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

// ---- the plan and its renames ----------------------------------------------------------------

QByteArray planLine(char kind, const QString &relative)
{
    return QByteArray(1, kind) + ' ' + QUrl::toPercentEncoding(relative, "/") + '\n';
}

struct PlanEntry
{
    char kind = 0;
    QString path;
};

// Reads the plan a line at a time; visit false stops. False when the plan cannot be read or
// holds a line that is not the plan's.
bool forEachPlanEntry(const QString &plan, const std::function<bool(const PlanEntry &)> &visit)
{
    QFile file(plan);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine(64 * 1024);
        if (!line.endsWith('\n') || line.size() < 4 || line.at(1) != ' ' ||
            (line.at(0) != 'R' && line.at(0) != 'D'))
            return false;
        PlanEntry entry;
        entry.kind = line.at(0);
        entry.path = QString::fromUtf8(QByteArray::fromPercentEncoding(line.mid(2).trimmed()));
        if (entry.path.isEmpty() || entry.path.startsWith(QLatin1Char('/')) ||
            entry.path.split(QLatin1Char('/')).contains(QStringLiteral("..")))
            return false;
        if (!visit(entry))
            return false;
    }
    return true;
}

// Puts back what the plan's renames changed: each file moved in goes back to "new", each file
// set aside comes back. Every step can be repeated, so an undo that is itself interrupted is
// finished by the next run.
QString undo(const QString &staging, const QString &target)
{
    const QString fresh = join(staging, newName);
    const QString old = join(staging, oldName);
    QString why;
    auto back = [&why](const QString &from, const QString &to) {
        if (::rename(native(from).constData(), native(to).constData()) == 0)
            return true;
        why = QStringLiteral("cannot move %1 back to %2: %3")
                  .arg(shown(from), shown(to), systemError(errno));
        return false;
    };
    const bool read = forEachPlanEntry(join(staging, planName), [&](const PlanEntry &entry) {
        const QString inTarget = join(target, entry.path);
        if (entry.kind == 'R' && !lexists(join(fresh, entry.path)) && lexists(inTarget) &&
            !back(inTarget, join(fresh, entry.path)))
            return false;
        if (lexists(join(old, entry.path)) && !back(join(old, entry.path), inTarget))
            return false;
        return true;
    });
    if (!read && why.isEmpty())
        why = QStringLiteral("cannot read %1").arg(shown(join(staging, planName)));
    if (why.isEmpty() && !syncPath(target, true))
        why = QStringLiteral("cannot sync %1: %2").arg(shown(target), systemError(errno));
    return why;
}

// Writes the plan of the renames into the staging folder (see the header). Empty when done.
QString writePlan(const QString &staging, const QString &target, const QString &shownTarget,
                  dev_t device)
{
    const QString fresh = join(staging, newName);
    const QString temporary = join(staging, planName + QStringLiteral(".part"));
    NewFile plan;
    if (!plan.create(temporary))
        return QStringLiteral("cannot write %1: %2").arg(shown(temporary), systemError(errno));
    QString why;
    auto add = [&](char kind, const QString &relative) {
        const QByteArray line = planLine(kind, relative);
        if (plan.write(line.constData(), line.size()))
            return true;
        why = QStringLiteral("cannot write %1: %2").arg(shown(temporary), systemError(errno));
        return false;
    };
    // The database first: set aside first, moved in last.
    bool ok = !lexists(join(fresh, databaseName)) || add('R', databaseName);
    std::function<bool(const QString &)> walk = [&](const QString &relative) {
        return forEachEntry(join(fresh, relative), [&](const QString &name, bool isFolder) {
            const QString path = relative.isEmpty() ? name : relative + QLatin1Char('/') + name;
            if (path == databaseName)
                return true;
            struct stat st;
            if (::lstat(native(join(target, path)).constData(), &st) != 0)
                return add('R', path);
            const QString named = shown(join(shownTarget, path));
            if (isFolder && S_ISDIR(st.st_mode) && st.st_dev == device)
                return walk(path);
            if (!isFolder && !S_ISDIR(st.st_mode))
                return add('R', path);
            why = QStringLiteral("%1 changed while the archive was read: it is now %2")
                      .arg(named, S_ISDIR(st.st_mode) ? QStringLiteral("a folder")
                                                      : QStringLiteral("a file"));
            return false;
        });
    };
    ok = ok && walk(QString());
    // The old database's journals: rolled back into the restored database, they would break it.
    for (const char *suffix : {"-journal", "-wal", "-shm"}) {
        const QString name = databaseName + QLatin1String(suffix);
        if (ok && lexists(join(target, name)))
            ok = add('D', name);
    }
    if (ok && !plan.finish())
        why = QStringLiteral("cannot write %1: %2").arg(shown(temporary), systemError(errno));
    if (!ok || !why.isEmpty()) {
        plan.abandon();
        return why.isEmpty() ? QStringLiteral("cannot read %1").arg(shown(fresh)) : why;
    }
    if (!renameCounted(temporary, join(staging, planName)) || !syncPath(staging))
        return QStringLiteral("cannot write %1: %2")
            .arg(shown(join(staging, planName)), systemError(errno));
    return QString();
}

// The renames of the plan: the folder's files set aside, then the new ones moved in. Empty
// when every rename was made and the commit point reached.
QString swapIn(const QString &staging, const QString &target)
{
    const QString fresh = join(staging, newName);
    const QString old = join(staging, oldName);
    const QString plan = join(staging, planName);
    QString why;
    auto move = [&why](const QString &from, const QString &to) {
        if (renameCounted(from, to))
            return true;
        why = QStringLiteral("cannot move %1 to %2: %3")
                  .arg(shown(from), shown(to), systemError(errno));
        return false;
    };
    if (!makeFolder(old) && errno != EEXIST)
        return QStringLiteral("cannot make %1: %2").arg(shown(old), systemError(errno));
    bool ok = forEachPlanEntry(plan, [&](const PlanEntry &entry) {
        const QString inTarget = join(target, entry.path);
        if (!lexists(inTarget))
            return true;
        if (!makeFolders(old, QFileInfo(entry.path).path() == QLatin1String(".")
                                  ? QString()
                                  : QFileInfo(entry.path).path())) {
            why = QStringLiteral("cannot make a folder in %1: %2")
                      .arg(shown(old), systemError(errno));
            return false;
        }
        return move(inTarget, join(old, entry.path));
    });
    ok = ok && forEachPlanEntry(plan, [&](const PlanEntry &entry) {
             return entry.kind != 'R' || entry.path == databaseName ||
                    move(join(fresh, entry.path), join(target, entry.path));
         });
    if (ok && lexists(join(fresh, databaseName)))
        ok = move(join(fresh, databaseName), join(target, databaseName));
    if (!ok)
        return why.isEmpty() ? QStringLiteral("cannot read %1").arg(shown(plan)) : why;
    if (!syncPath(target, true))
        return QStringLiteral("cannot sync %1: %2").arg(shown(target), systemError(errno));
    if (!writeNewFile(join(staging, committedName), "committed\n") || !syncPath(staging))
        return QStringLiteral("cannot write %1: %2")
            .arg(shown(join(staging, committedName)), systemError(errno));
    return QString();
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

// What a settings file makes of the project, for the tool's last line.
QString describeSettings(const QString &file, const QList<ObjectName> &objects)
{
    const QSettings ini(file, QSettings::IniFormat);
    const int type = ini.value(QStringLiteral("Properties/Type"), 0).toInt();
    const int users = ini.value(QStringLiteral("Properties/UsersObj"), -1).toInt();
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
    // A new folder's staging left beside it, from a run whose folder did not exist yet.
    const QString beside =
        join(parent, stagingName + QLatin1Char('-') + QFileInfo(target).fileName());
    for (const QString &left : {staging, beside}) {
        if (!lexists(left))
            continue;
        QString note;
        if (lexists(join(left, committedName))) {
            note = QStringLiteral("an earlier restore into %1 was complete; what it left in %2 "
                                  "is removed")
                       .arg(named(), shown(left));
        } else if (left == staging && exists && lexists(join(left, planName))) {
            const QString why = undo(left, target);
            if (!why.isEmpty())
                return fail(Damaged, QStringLiteral("an earlier restore into %1 was interrupted "
                                                    "and cannot be undone: %2; nothing restored")
                                         .arg(named(), why));
            note = QStringLiteral("an earlier restore into %1 was interrupted: undone, the folder "
                                  "is as it was before it")
                       .arg(named());
        } else if (left == staging) {
            note = QStringLiteral("an earlier restore into %1 was interrupted before it changed "
                                  "the folder; what it left in %2 is removed")
                       .arg(named(), shown(left));
        } else {
            note = QStringLiteral("what an earlier restore into %1 left in %2 is removed")
                       .arg(named(), shown(left));
        }
        if (!removeTree(left))
            return fail(Damaged,
                        QStringLiteral("cannot remove %1; nothing restored").arg(shown(left)));
        say(note);
    }
    // The database now in the folder may be another file than the one locked before the undo.
    if (exists && !holdsFile(locks, join(target, databaseName)) &&
        claimDatabase(join(target, databaseName), &locks, &marks) == DbLock::Busy)
        return fail(Refused, QStringLiteral("%1 is served by a running manager: stop the project "
                                            "first; nothing restored")
                                 .arg(named()));
    return Done;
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
    auto abandon = [this](int status, const QString &text) {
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
            QSettings ini(staged, QSettings::IniFormat);
            if (from == From::New)
                ini.setValue(QStringLiteral("Properties/Type"), 2);
            ini.setValue(QStringLiteral("Properties/UsersObj"), usersId);
            ini.setValue(QStringLiteral("Properties/UsersObjName"), usersName);
            ini.sync();
            if (ini.status() != QSettings::NoError)
                return abandon(Damaged,
                               QStringLiteral("cannot write %1").arg(shown(staged)) + asItWas);
        }
        QFile::setPermissions(staged, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        if (!syncPath(staged))
            return abandon(
                Damaged,
                QStringLiteral("cannot write %1: %2").arg(shown(staged), systemError(errno)) +
                    asItWas);
    }
    if (!syncPath(fresh, true))
        return abandon(Damaged,
                       QStringLiteral("cannot sync %1: %2").arg(shown(fresh), systemError(errno)) +
                           asItWas);
    // A manager that starts while the files move finds the new database locked too.
    claimDatabase(join(fresh, databaseName), &locks, &marks);

    if (!exists) {
        if (!renameCounted(fresh, target))
            return abandon(Damaged, QStringLiteral("cannot move %1 to %2: %3")
                                            .arg(shown(fresh), named(), systemError(errno)) +
                                        asItWas);
        if (!syncPath(parent))
            complain(QStringLiteral("cannot sync %1: %2").arg(shown(parent), systemError(errno)));
        removeTree(staging);
    } else {
        problem = writePlan(staging, target, o.folder, device);
        if (!problem.isEmpty())
            return abandon(Damaged, problem + asItWas);
        problem = swapIn(staging, target);
        if (!problem.isEmpty()) {
            const QString undone = undo(staging, target);
            if (!undone.isEmpty())
                return fail(Damaged,
                            problem + QStringLiteral("; putting the folder back failed: %1; the "
                                                     "next zido-archive restore into %2 puts it "
                                                     "back")
                                          .arg(undone, named()));
            return abandon(Damaged, problem + asItWas);
        }
        if (!removeTree(staging))
            complain(QStringLiteral("restored, but %1 (the replaced files) cannot be removed: "
                                    "remove it")
                         .arg(shown(staging)));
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
    return Done;
}

QString checkArchiveInto(const QString &archive, const QString &folder, const QString &key,
                         int *files)
{
    const QString problem = stageArchive(archive, folder, false, StageTarget(), files);
    return problem.isEmpty() ? checkedDatabase(archive, folder, key) : problem;
}
