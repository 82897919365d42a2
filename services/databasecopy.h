#pragma once

// A copy of one SQLite database into a new file, made through SQLite's online backup, a few
// pages at a time, so that the thread that owns the source connection goes on serving between
// the steps.
//
// The copy is the database as SQLite itself sees it: the transactions a write-ahead log holds
// are in it, a hot journal left by a crash is rolled back (by the connection given, or in an
// image of the copy's own, see below), and it holds every transaction committed before the copy
// began. Pages written through
// the source connection while the copy runs reach the copy too (SQLite updates a running backup
// from its own connection), and a write through another connection makes SQLite start the copy
// again, so the finished file is always one consistent state of the database.
//
// The source is either a connection the caller holds (the project server's own, whose locks
// stay: it is only read through), or, given none, a connection of the copy's own to the file,
// read-only, and never waiting for a lock held by another program (a locked database fails the
// copy, which the caller may try again). A file of a walked folder (an Origin given) is read
// through FolderDatabase: SQLite reads the walked entry itself and its side files from the
// entry's folder, never through a link, and the copy fails with Cause::Replaced when another
// file stands under the name (or a link, or no regular file). The copy never writes to the
// source or its side files: a hot journal another program left beside it is not rolled back
// there; the database and that journal are read (the walked entry again, checked) into an image
// beside targetPath ("N.src.db" for "N.db", with its "-journal"), unchanged meanwhile, and the
// image, which is the copy's own, is rolled back by SQLite and copied (rolledBack() tells it).
// A database in write-ahead mode whose log is gone (its last connection closed it cleanly) is
// whole in its file, but SQLite reads it only through an index it may write: it is read into
// such an image too, checked unchanged and still without a log.
// Either way the file is reached through SQLite's file layer, which keeps one descriptor per
// file for the whole process, so no lock of this process on it is dropped.
//
// A keyed source (its page codec holds a key) gives a copy keyed with the same key: the
// copy's bytes are what a reader with that key expects, as the source file's are. The copy
// keeps no journal of its own (a copy left by a crash is thrown away whole). A copy of a
// database in write-ahead mode is turned into rollback-journal mode, so that the file needs no
// side file to be read. A copy of a plain rollback-journal database is the source file's image
// byte for byte (its change counter and schema cookie are set back to the source's, which the
// backup itself renumbers), unless another program committed to it after the copy's last step
// began: the copy is then whole, with the backup's own numbers.
//
// Another program that keeps committing to a database read through the copy's own connection
// would make SQLite start the copy over at every commit, for ever. Each such commit seen
// (SQLite's data version changing between two steps) counts as a restart; after maxRestarts of
// them the rest is copied in one step under a read transaction of the copy's connection, which
// SQLite's backup keeps from one of its steps to the next, so that nothing starts it over: in
// rollback-journal mode the other program's commits wait for the copy's end, as for any
// reader's (the copy takes about the time to read the file once), and in write-ahead mode they
// go on, the copy reading the snapshot its transaction began with. That step runs in a thread
// of the copy's own, as that connection is the copy's alone, so that the owner's thread goes on
// serving meanwhile, and that thread ends the read transaction as soon as the last page is
// copied (the owner's thread may itself be waiting for it, to commit to that database through
// a connection of its own, as the server writes its chat); a connection given is only ever used
// in the owner's thread.
//
// Every copy is checked with SQLite's quick check, through the copy's connection (which holds
// the source's key), before it is done: one that fails it fails (Cause::Damaged), naming what
// SQLite found. The check runs in the copy's thread too, but for step(-1).
//
// States and the function behind each transition:
//   idle     -> copying   start(): both connections open and the backup begun; else -> failed.
//   copying  -> copying   step() copied pages and some are left, or the source is inside a
//                         transaction (the copy waits for its end), or busy (locked by another
//                         program for at most busyLimitMs in all), or the copy's thread copies
//                         in one step or checks (waiting(): step() returns at once until it
//                         ended).
//   copying  -> done      step(): the last page copied and the copy checked; the copy's
//                         connection closed, the file whole at targetPath().
//   copying  -> failed    step() met an error, or the check found one (errorString() names the
//                         database and why).
//   any      -> idle      abandon() or the destructor: the copy's thread told to stop and
//                         joined (within one piece of its work), the backup and the connections
//                         closed, the copy's file removed unless done.
// Invariant: a backup handle exists exactly while copying; the source connection given is never
// closed by the copy; while the copy's thread runs, only it uses the copy's connections and the
// backup. Used in one thread, the one that owns the source connection.

#include "services/folderdatabase.h"

#include <QElapsedTimer>
#include <QString>

#include <atomic>
#include <memory>
#include <thread>

struct sqlite3;
struct sqlite3_backup;

class DatabaseCopy
{
public:
    enum class State { Idle, Copying, Done, Failed };
    // What made a copy fail, as far as SQLite tells it.
    // Replaced: the file under the walked name is no longer the walked one (or a link, or no
    // regular file); HotJournal: a hot journal appeared beside the source while it was copied.
    enum class Cause { None, Damaged, NotADatabase, Locked, Replaced, HotJournal, Other };

    // Pages copied by one call of SQLite's backup step.
    static constexpr int pagesPerStep = 64;
    // How long another program's lock on the source may keep the copy waiting, in all (by the
    // injectable Clock).
    static constexpr int busyLimitMs = 30000;
    // Restarts by other connections' commits after which the rest is copied in one step.
    static constexpr int maxRestarts = 3;
    // Pages copied by one call of SQLite's backup step in the copy's thread (between two looks
    // at whether it is told to stop).
    static constexpr int pagesPerThreadStep = 1024;

    DatabaseCopy() = default;
    ~DatabaseCopy();
    DatabaseCopy(const DatabaseCopy &) = delete;
    DatabaseCopy &operator=(const DatabaseCopy &) = delete;

    // Begins copying the database at sourcePath (through source when given; else, with origin,
    // the walked entry) into targetPath, which must not exist.
    bool start(sqlite3 *source, const QString &sourcePath, const QString &targetPath,
               const FolderDatabase::Origin *origin = nullptr);
    // The name of the image of a source with a hot journal, beside targetPath.
    static QString imagePath(const QString &targetPath);
    // Copies for about budgetMs milliseconds (a negative budget: to the end). Returns the state.
    State step(int budgetMs);
    void abandon();

    State state() const { return current; }
    QString errorString() const { return error; }
    Cause failureCause() const { return cause; }
    // SQLite's result code and the system's error number behind the failure (0 when none).
    int failureCode() const { return failedRc; }
    int failureErrno() const { return failedErrno; }
    // Whether the source had a hot journal, rolled back in the copy's image of it.
    bool rolledBack() const { return rolled; }
    QString targetPath() const { return target; }
    QString sourcePath() const { return path; }
    // Pages left and in all, as the backup last told them (0 before the first step).
    int remaining() const;
    int pageCount() const;

    // Whether the copy's thread copies or checks (step() returns at once until it ended).
    bool waiting() const { return task != Task::None; }
    // Restarts by other connections' commits seen so far, calls of SQLite's backup step made
    // (busy ones aside), and whether the rest was copied in one step under a read transaction,
    // held for heldMs() milliseconds.
    int restarts() const { return restartCount; }
    int steps() const { return stepCount; }
    bool copiedInOneStep() const { return oneStep; }
    qint64 heldMs() const { return heldFor; }

    // Whether the first bytes of a file are a plain SQLite database's header.
    static bool isPlainDatabaseHeader(const QByteArray &head);

private:
    enum class Task { None, OneStep, Check };
    bool fail(const QString &why, Cause reason = Cause::Other, int rc = 0, int systemErrno = 0);
    // fail() with SQLite's text, cause and codes for rc on db.
    bool failSqlite(sqlite3 *db, int rc, int systemErrno = 0);
    // The source has a hot journal (or is in write-ahead mode with no log, which SQLite reads
    // only through files it may write): read into an image (with that journal), rolled back
    // there or read from there. firstRc: SQLite's answer to the first read.
    bool readInImage(bool hotJournal, int firstRc);
    // The first step's first read of the copy's own connection, which finds such a source and
    // reads it in an image; false when that fails the copy.
    bool probeSource();
    void closeOwn();
    static Cause causeOf(int rc);
    QString sqliteError(sqlite3 *db, int rc, int systemErrno = 0) const;
    // The source found busy: false when that fails the copy (always so for step(-1)).
    bool waitForLock(int rc, int budgetMs);
    // The backup's last page copied: the source let go (releaseSource(), unless the copy's
    // thread did it already, with releasedRc), the copy turned into rollback-journal mode, then
    // checked (in the copy's thread unless inline).
    bool finishCopy(bool inline_, bool released, int releasedRc);
    // Ends the backup and lets the source go: its header kept when it is the copy's state, the
    // read transaction ended, the copy's own connection closed. SQLite's result of the end.
    int releaseSource();
    // The check's outcome: the copy closed and its header set back, or the copy failed.
    bool checked(const QString &problem);
    // SQLite's quick check of db: empty when it passes, else what it found.
    static QString quickCheck(sqlite3 *db);
    void runInThread(Task what);
    void stopThread();
    void closeAll();
    // SQLite's count of commits by other connections, as the connection last saw it; -1 on error.
    static qint64 dataVersion(sqlite3 *db);

    State current = State::Idle;
    sqlite3 *given = nullptr;
    sqlite3 *own = nullptr;
    // The walked entry own reads (own is its connection until an image replaces it).
    std::unique_ptr<FolderDatabase> folder;
    FolderDatabase::Origin origin;
    bool haveOrigin = false;
    QString image;
    bool rolled = false;
    bool probed = true;
    int failedRc = 0;
    int failedErrno = 0;
    sqlite3 *copy = nullptr;
    sqlite3_backup *backup = nullptr;
    QString path;
    QString target;
    QString error;
    Cause cause = Cause::None;
    // Clock::elapsed() when the source was first found locked since the last step that copied;
    // -1 while it is not.
    qint64 busySince = -1;
    qint64 busyMs = 0;
    qint64 versionBeforeStep = -1;
    qint64 lastVersion = -1;
    int restartCount = 0;
    int stepCount = 0;
    bool pinned = false; // the copy's connection holds a read transaction
    bool oneStep = false;
    QElapsedTimer held;
    qint64 heldFor = 0;
    QByteArray sourceHead; // the source's first 100 bytes, when they are the copy's state

    // The copy's thread: its task, told to stop by `halt`, done when `ended`; its outcome is
    // read once it is joined.
    std::thread thread;
    Task task = Task::None;
    std::atomic<bool> halt{false};
    std::atomic<bool> ended{false};
    int threadRc = 0;
    int threadErrno = 0;
    int threadSteps = 0;
    bool threadReleased = false;
    QString threadProblem;
};
