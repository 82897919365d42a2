#include "services/databasecopy.h"

#include "core/clock.h"
#include "core/systemerror.h"
#include "core/translator.h"
#include "services/lockkeepingfile.h"
#include "sqlitecipher/codecvfs.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace {

QString text(const char *source)
{
    return Translator::tr(QString::fromUtf8(source));
}

const QByteArray plainHeader("SQLite format 3\0", 16);

// Header fields of page 1 that SQLite's backup writes anew in its copy: the file change counter,
// the in-header page count, the schema cookie, the version-valid-for number and the number of the
// SQLite library that wrote the file last (another library's number in a file written elsewhere).
// The page count is the copy's own whenever the source's is valid (its change counter equals its
// version-valid-for number); a source whose count is stale keeps both of those, and with them a
// count that SQLite does not read.
constexpr int renumbered[] = {24, 28, 40, 92, 96};

// The primary result codes after which the connection's system error number tells the cause;
// after any other it is whatever a call before left (a journal looked for and not found).
bool systemCause(int rc)
{
    const int primary = rc & 0xff;
    return primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN || primary == SQLITE_FULL;
}

QString hotJournalText()
{
    return text("it has a journal of a transaction another program left unfinished (a hot "
                "journal), which the backup does not roll back in the folder");
}

} // namespace

qint64 DatabaseCopy::dataVersion(sqlite3 *db)
{
    sqlite3_stmt *statement = nullptr;
    qint64 version = -1;
    if (sqlite3_prepare_v2(db, "PRAGMA data_version", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
        version = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    return version;
}

DatabaseCopy::~DatabaseCopy()
{
    abandon();
}

bool DatabaseCopy::isPlainDatabaseHeader(const QByteArray &head)
{
    return head.startsWith(plainHeader);
}

bool DatabaseCopy::failSqlite(sqlite3 *db, int rc, int systemErrno)
{
    QString why = sqliteError(db, rc, systemErrno);
    int system = systemCause(rc) && db ? sqlite3_system_errno(db) : 0;
    if (system == 0 && systemCause(rc))
        system = systemErrno;
    const bool hot = db && (rc & 0xff) == SQLITE_READONLY &&
                     sqlite3_extended_errcode(db) == SQLITE_READONLY_ROLLBACK;
    Cause reason = causeOf(hot ? SQLITE_READONLY_ROLLBACK : rc);
    // SQLite's text says "attempt to write", which the copy never makes.
    if (hot)
        why = hotJournalText();
    // A file of the folder that SQLite was refused (the database or a side file that is a link
    // now, or another file) is told as that.
    if (folder && db == own && folder->refusal() != FolderDatabase::Refusal::None) {
        why = FolderDatabase::refusalText(folder->refusal(), folder->refusedName(),
                                          folder->errorCode());
        if (folder->refusal() != FolderDatabase::Refusal::System)
            reason = Cause::Replaced;
        system = folder->errorCode();
    }
    return fail(why, reason, rc, system);
}

QString DatabaseCopy::imagePath(const QString &targetPath)
{
    QString name = targetPath;
    if (name.endsWith(QLatin1String(".db")))
        name.chop(3);
    return name + QStringLiteral(".src.db");
}

void DatabaseCopy::closeOwn()
{
    if (folder) {
        folder->close();
        folder.reset();
    } else if (own) {
        sqlite3_close(own);
    }
    own = nullptr;
    if (!image.isEmpty()) {
        for (const char *side : {"", "-journal", "-wal", "-shm"})
            QFile::remove(image + QLatin1String(side));
        image.clear();
    }
}

bool DatabaseCopy::probeSource()
{
    probed = true;
    // A first read: SQLite looks for a hot journal (which a read-only connection never rolls
    // back); any other failure is the steps' to tell.
    const int first =
        sqlite3_exec(own, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    const int extended = first == SQLITE_OK ? SQLITE_OK : sqlite3_extended_errcode(own);
    const bool hot = extended == SQLITE_READONLY_ROLLBACK;
    // A database in write-ahead mode whose log and index are gone (its last connection closed
    // it) is whole in its file, which is read in an image.
    const bool logless =
        !hot && folder && extended != SQLITE_OK &&
        ((extended & 0xff) == SQLITE_READONLY || (extended & 0xff) == SQLITE_CANTOPEN) &&
        folder->refusal() == FolderDatabase::Refusal::None &&
        folder->stateOf(QByteArrayLiteral("-wal")).size < 0;
    if (!hot && !logless)
        return true;
    // The backup reads the image's connection from here.
    sqlite3_backup_finish(backup);
    backup = nullptr;
    if (!readInImage(hot, extended))
        return false;
    backup = sqlite3_backup_init(copy, "main", own, "main");
    if (!backup)
        return failSqlite(copy, sqlite3_errcode(copy));
    return true;
}

bool DatabaseCopy::readInImage(bool hotJournal, int firstRc)
{
    const QString journal =
        hotJournal ? hotJournalText()
                   : text("it is in write-ahead mode with no log beside it, which SQLite reads "
                          "only through files it may write");
    if (!folder)
        return fail(journal, hotJournal ? Cause::HotJournal : Cause::Other, firstRc);
    // Nothing is written to the source: the database (and its journal) are read, as they are,
    // into an image of the copy's own, which SQLite rolls back or reads.
    folder->closeConnection();
    own = nullptr;
    image = imagePath(target);
    const QByteArray sideName = hotJournal ? QByteArrayLiteral("-journal") : QByteArray();
    FolderDatabase::FileState database, side;
    if (!folder->copyFile(QByteArray(), image, &database) ||
        (hotJournal && !folder->copyFile(sideName, image + QString::fromLatin1(sideName), &side)))
        return fail(
            text("%1, and it cannot be read into an image: %2").arg(journal, folder->errorString()),
            hotJournal ? Cause::HotJournal : Cause::Other, firstRc);
    // Unchanged meanwhile: the journal as read, or no log made since.
    const bool unchanged = folder->stateOf(QByteArray()) == database &&
                           (hotJournal ? folder->stateOf(sideName) == side
                                       : folder->stateOf(QByteArrayLiteral("-wal")).size < 0);
    if (!unchanged)
        return fail(text("%1, and it changed while its image was read: another program uses it")
                        .arg(journal),
                    Cause::Locked, SQLITE_BUSY);
    folder->close();
    folder.reset();
    int rc =
        sqlite3_open_v2(QFile::encodeName(image).constData(), &own, SQLITE_OPEN_READWRITE, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_busy_timeout(own, 0);
        rc = sqlite3_exec(own, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    }
    if (rc != SQLITE_OK)
        return failSqlite(own, rc);
    rolled = hotJournal;
    return true;
}

QString DatabaseCopy::sqliteError(sqlite3 *db, int rc, int systemErrno) const
{
    QString why =
        db ? QString::fromUtf8(sqlite3_errmsg(db)) : QString::fromUtf8(sqlite3_errstr(rc));
    if (db && sqlite3_errcode(db) != rc)
        why = QString::fromUtf8(sqlite3_errstr(rc));
    // The system's reason, only for an error the system caused: SQLite keeps it on the
    // connection, except for the backup's own writes, whose errno the caller took right after
    // the failing call.
    if (!systemCause(rc))
        return why;
    int system = db ? sqlite3_system_errno(db) : 0;
    if (system == 0)
        system = systemErrno;
    if (system != 0)
        why += QStringLiteral(" (%1)").arg(SystemError::text(system));
    return why;
}

bool DatabaseCopy::fail(const QString &why, Cause reason, int rc, int systemErrno)
{
    cause = reason;
    failedRc = rc;
    failedErrno = systemErrno;
    error = text("Cannot copy database %1: %2").arg(QDir::toNativeSeparators(path), why);
    closeAll();
    QFile::remove(target);
    current = State::Failed;
    return false;
}

void DatabaseCopy::stopThread()
{
    if (!thread.joinable()) {
        task = Task::None;
        return;
    }
    halt = true;
    // A check is one statement: SQLite ends it at its next look at the interruption.
    if (task == Task::Check && copy)
        sqlite3_interrupt(copy);
    thread.join();
    task = Task::None;
}

void DatabaseCopy::runInThread(Task what)
{
    task = what;
    halt = false;
    ended = false;
    threadRc = SQLITE_OK;
    threadErrno = 0;
    threadSteps = 0;
    threadReleased = false;
    threadProblem.clear();
    thread = std::thread([this, what] {
        if (what == Task::OneStep) {
            // Under the read transaction the connection holds: no commit of another connection
            // starts the backup over.
            int rc = SQLITE_OK;
            while (rc == SQLITE_OK && !halt) {
                errno = 0;
                rc = sqlite3_backup_step(backup, pagesPerThreadStep);
                threadErrno = errno;
                ++threadSteps;
            }
            // The read lock goes here, whatever the owner's thread is doing: it may be the
            // one waiting for it (a write of the server's own to that database).
            if (rc == SQLITE_DONE) {
                threadReleased = true;
                rc = releaseSource();
            } else {
                sqlite3_exec(own, "ROLLBACK", nullptr, nullptr, nullptr);
                pinned = false;
            }
            threadRc = rc;
        } else {
            threadProblem = quickCheck(copy);
        }
        ended = true;
    });
}

QString DatabaseCopy::quickCheck(sqlite3 *db)
{
    sqlite3_stmt *statement = nullptr;
    int rc = sqlite3_prepare_v2(db, "PRAGMA quick_check(3)", -1, &statement, nullptr);
    QStringList found;
    while (rc == SQLITE_OK || rc == SQLITE_ROW) {
        rc = sqlite3_step(statement);
        if (rc == SQLITE_ROW)
            found << QString::fromUtf8(
                reinterpret_cast<const char *>(sqlite3_column_text(statement, 0)));
    }
    QString problem;
    if (rc != SQLITE_DONE)
        problem = QString::fromUtf8(sqlite3_errmsg(db));
    else if (found != QStringList{QStringLiteral("ok")})
        problem = found.join(QStringLiteral("; "));
    sqlite3_finalize(statement);
    return problem;
}

void DatabaseCopy::closeAll()
{
    stopThread();
    if (backup) {
        sqlite3_backup_finish(backup);
        backup = nullptr;
    }
    if (copy) {
        sqlite3_close(copy);
        copy = nullptr;
    }
    closeOwn();
    given = nullptr;
}

void DatabaseCopy::abandon()
{
    const bool keep = current == State::Done;
    closeAll();
    if (!keep && !target.isEmpty())
        QFile::remove(target);
    current = State::Idle;
}

int DatabaseCopy::remaining() const
{
    return backup ? sqlite3_backup_remaining(backup) : 0;
}

int DatabaseCopy::pageCount() const
{
    return backup ? sqlite3_backup_pagecount(backup) : 0;
}

bool DatabaseCopy::start(sqlite3 *source, const QString &sourcePath, const QString &targetPath,
                         const FolderDatabase::Origin *walked)
{
    abandon();
    error.clear();
    cause = Cause::None;
    failedRc = 0;
    failedErrno = 0;
    rolled = false;
    haveOrigin = walked != nullptr;
    origin = walked ? *walked : FolderDatabase::Origin();
    path = sourcePath;
    target = targetPath;
    busyMs = 0;
    busySince = -1;
    versionBeforeStep = -1;
    lastVersion = -1;
    restartCount = 0;
    stepCount = 0;
    pinned = false;
    oneStep = false;
    heldFor = 0;
    sourceHead.clear();
    current = State::Copying;
    if (QFile::exists(target))
        return fail(text("the copy's file %1 exists").arg(QDir::toNativeSeparators(target)));
    given = source;
    if (!given) {
        // Read-only: the copy never writes to the database or its side files.
        if (haveOrigin) {
            folder = std::make_unique<FolderDatabase>();
            if (!folder->open(origin)) {
                const bool refused = folder->refusal() != FolderDatabase::Refusal::None &&
                                     folder->refusal() != FolderDatabase::Refusal::System;
                return fail(folder->errorString(),
                            refused ? Cause::Replaced : causeOf(folder->resultCode()),
                            folder->resultCode(), folder->errorCode());
            }
            own = folder->connection();
        } else {
            const int rc = sqlite3_open_v2(QFile::encodeName(path).constData(), &own,
                                           SQLITE_OPEN_READONLY, nullptr);
            if (rc != SQLITE_OK)
                return failSqlite(own, rc);
        }
        sqlite3_busy_timeout(own, 0);
        probed = false;
    }
    sqlite3 *from = given ? given : own;
    int rc = sqlite3_open_v2(QFile::encodeName(target).constData(), &copy,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK)
        return fail(text("cannot create %1: %2")
                        .arg(QDir::toNativeSeparators(target), sqliteError(copy, rc)),
                    Cause::Other, rc, copy ? sqlite3_system_errno(copy) : 0);
    // The copy is keyed as the source is, before any of its pages is written.
    if (codec::CodecFile *file = codec::codecFile(from, "main")) {
        if (file->encrypted()) {
            codec::CodecFile *into = codec::codecFile(copy, "main");
            if (!into)
                return fail(text("the copy cannot be keyed as its database is"));
            into->ensureContext().setKey(file->context->cipher()->key());
            into->db = copy;
            into->updateMethods();
        }
    }
    rc = sqlite3_exec(copy, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF", nullptr, nullptr,
                      nullptr);
    if (rc != SQLITE_OK)
        return failSqlite(copy, rc);
    backup = sqlite3_backup_init(copy, "main", from, "main");
    if (!backup)
        return failSqlite(copy, sqlite3_errcode(copy));
    return true;
}

bool DatabaseCopy::waitForLock(int rc, int budgetMs)
{
    if (busySince < 0)
        busySince = Clock::elapsed();
    const qint64 waited = busyMs + Clock::elapsed() - busySince;
    if (budgetMs >= 0 && waited <= busyLimitMs)
        return true;
    fail(text("another program holds its lock (%1), after a wait of %2 s")
             .arg(QString::fromUtf8(sqlite3_errstr(rc)))
             .arg(waited / 1000),
         Cause::Locked);
    return false;
}

DatabaseCopy::State DatabaseCopy::step(int budgetMs)
{
    if (current != State::Copying)
        return current;
    if (task != Task::None) {
        if (budgetMs >= 0 && !ended)
            return current;
        const Task done = task;
        thread.join();
        task = Task::None;
        stepCount += threadSteps;
        if (done == Task::Check) {
            checked(threadProblem);
        } else if (threadReleased) {
            finishCopy(budgetMs < 0, true, threadRc);
        } else {
            failSqlite(sqlite3_errcode(copy) != SQLITE_OK ? copy : own, threadRc, threadErrno);
        }
        return current;
    }
    if (own && !given && !probed && !probeSource())
        return current;
    sqlite3 *from = given ? given : own;
    // A caller that may wait waits for another program's lock as SQLite's busy handler does,
    // up to the copy's limit; between the turns of a loop, never.
    struct BusyWait
    {
        sqlite3 *&db; // the copy's own connection, null once closed
        const bool set;
        BusyWait(sqlite3 *&connection, bool wait, int ms)
            : db(connection)
            , set(wait && connection)
        {
            if (set)
                sqlite3_busy_timeout(db, ms);
        }
        ~BusyWait()
        {
            if (set && db)
                sqlite3_busy_timeout(db, 0);
        }
    } busyWait(own, budgetMs < 0, busyLimitMs);
    QElapsedTimer slice;
    slice.start();
    do {
        // Pages of a transaction still open are not copied: the copy waits for its end.
        if (given && !sqlite3_get_autocommit(given)) {
            if (budgetMs < 0)
                fail(text("its connection is inside a transaction"));
            return current;
        }
        if (own && !pinned) {
            versionBeforeStep = dataVersion(own);
            // Once the rest is to be copied in one step, a commit seen while the read lock is
            // still refused starts nothing over: the copy only waits for that lock.
            if (lastVersion >= 0 && versionBeforeStep != lastVersion && restartCount < maxRestarts)
                ++restartCount;
            lastVersion = versionBeforeStep;
            if (restartCount >= maxRestarts) {
                // A read transaction of this connection from here to the copy's end: the
                // pages copied so far are of the state it reads, or SQLite starts over once
                // more on its first read.
                const int rc = sqlite3_exec(own, "BEGIN; SELECT count(*) FROM sqlite_master",
                                            nullptr, nullptr, nullptr);
                if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
                    sqlite3_exec(own, "ROLLBACK", nullptr, nullptr, nullptr);
                    waitForLock(rc, budgetMs);
                    return current;
                }
                if (rc != SQLITE_OK) {
                    failSqlite(own, rc);
                    return current;
                }
                pinned = true;
                oneStep = true;
                held.start();
                if (busySince >= 0) {
                    busyMs += Clock::elapsed() - busySince;
                    busySince = -1;
                }
                if (budgetMs >= 0) {
                    runInThread(Task::OneStep);
                    return current;
                }
            }
        }
        errno = 0;
        const int rc = sqlite3_backup_step(backup, pinned ? -1 : pagesPerStep);
        const int system = errno;
        if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
            waitForLock(rc, budgetMs);
            return current;
        }
        ++stepCount;
        if (busySince >= 0) {
            busyMs += Clock::elapsed() - busySince;
            busySince = -1;
        }
        if (rc == SQLITE_DONE) {
            finishCopy(budgetMs < 0, false, SQLITE_OK);
            return current;
        }
        if (rc != SQLITE_OK) {
            // The backup's error is the destination's or the source's.
            failSqlite(sqlite3_errcode(copy) != SQLITE_OK ? copy : from, rc, system);
            return current;
        }
    } while (budgetMs < 0 || slice.elapsed() < budgetMs);
    return current;
}

DatabaseCopy::Cause DatabaseCopy::causeOf(int rc)
{
    if (rc == SQLITE_READONLY_ROLLBACK)
        return Cause::HotJournal;
    switch (rc & 0xff) {
    case SQLITE_CORRUPT:
        return Cause::Damaged;
    case SQLITE_NOTADB:
        return Cause::NotADatabase;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return Cause::Locked;
    default:
        return Cause::Other;
    }
}

int DatabaseCopy::releaseSource()
{
    const int rc = sqlite3_backup_finish(backup);
    backup = nullptr;
    // A plain rollback-journal source holds its current header on disk (every commit writes
    // page 1 there): the fields the backup renumbered are set back from it. The server's
    // connection holds its database exclusively, and a read transaction held since the copy's
    // one step keeps every writer out; else the database is read under a read lock, and only
    // when no other program committed to it since the last step began (else the header on disk
    // is of a later state than the copy).
    bool unchanged = rc == SQLITE_OK && (given != nullptr || pinned);
    if (rc == SQLITE_OK && own && !pinned &&
        sqlite3_exec(own, "BEGIN; SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) ==
            SQLITE_OK)
        unchanged = dataVersion(own) == versionBeforeStep;
    sourceHead.clear();
    if (unchanged) {
        // The walked entry again (checked to be it), or the image, never the name by a link.
        LockKeepingFile file;
        bool opened = false;
        if (!image.isEmpty()) {
            opened = file.open(image);
        } else if (haveOrigin) {
            struct stat status;
            opened = file.openBelow(origin.root, origin.parts) && file.openedStatus(&status) &&
                     quint64(status.st_dev) == origin.device &&
                     quint64(status.st_ino) == origin.inode;
        } else {
            opened = file.open(path);
        }
        if (opened) {
            sourceHead.resize(100);
            if (!file.read(0, sourceHead.data(), sourceHead.size()))
                sourceHead.clear();
        }
    }
    if (own) {
        sqlite3_exec(own, "COMMIT", nullptr, nullptr, nullptr);
        if (pinned)
            heldFor = held.elapsed();
        closeOwn();
    }
    pinned = false;
    return rc;
}

bool DatabaseCopy::finishCopy(bool inline_, bool released, int releasedRc)
{
    const int rc = released ? releasedRc : releaseSource();
    given = nullptr;
    if (rc != SQLITE_OK)
        return failSqlite(copy, rc);

    // A source in write-ahead mode gives a copy whose header says so: it is turned into
    // rollback-journal mode, to be whole without side files.
    bool writeAhead = false;
    {
        QFile file(target);
        if (!file.open(QIODevice::ReadOnly))
            return fail(file.errorString());
        const QByteArray head = file.read(100);
        writeAhead = head.size() == 100 && isPlainDatabaseHeader(head) && head.at(18) == 2;
    }
    if (writeAhead) {
        const int changed =
            sqlite3_exec(copy, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr);
        if (changed != SQLITE_OK)
            return failSqlite(copy, changed);
    }
    if (inline_)
        return checked(quickCheck(copy));
    runInThread(Task::Check);
    return true;
}

bool DatabaseCopy::checked(const QString &problem)
{
    if (!problem.isEmpty())
        return fail(text("the copy fails SQLite's quick check: %1").arg(problem), Cause::Damaged);
    const int closed = sqlite3_close(copy);
    copy = nullptr;
    if (closed != SQLITE_OK)
        return failSqlite(nullptr, closed);
    const QByteArray source = sourceHead;
    if (source.size() == 100 && isPlainDatabaseHeader(source) && source.at(18) == 1 &&
        source.at(19) == 1) {
        QFile file(target);
        if (!file.open(QIODevice::ReadWrite))
            return fail(file.errorString());
        const QByteArray head = file.read(100);
        if (head.size() == 100 && isPlainDatabaseHeader(head) &&
            head.mid(16, 8) == source.mid(16, 8)) {
            for (const int at : renumbered) {
                if (!file.seek(at) || file.write(source.constData() + at, 4) != 4)
                    return fail(file.errorString());
            }
        }
        if (!file.flush())
            return fail(file.errorString());
    }
    current = State::Done;
    return true;
}
