#pragma once

// A copy of one SQLite database into a new file, made through SQLite's online backup, a few
// pages at a time, so that the thread that owns the source connection goes on serving between
// the steps.
//
// The copy is the database as SQLite itself sees it: the transactions a write-ahead log holds
// are in it, a hot journal left by a crash is rolled back first (by the connection that reads
// it), and it holds every transaction committed before the copy began. Pages written through
// the source connection while the copy runs reach the copy too (SQLite updates a running backup
// from its own connection), and a write through another connection makes SQLite start the copy
// again, so the finished file is always one consistent state of the database.
//
// The source is either a connection the caller holds (the project server's own, whose locks
// stay: it is only read through), or, given none, a connection of the copy's own to the file,
// opened read-write so that SQLite can recover a hot journal, and never waiting for a lock held
// by another program (a locked database fails the copy, which the caller may try again).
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
// States and the function behind each transition:
//   idle     -> copying   start(): both connections open and the backup begun; else -> failed.
//   copying  -> copying   step() copied pages and some are left, or the source is inside a
//                         transaction (the copy waits for its end), or busy (locked by another
//                         program for at most busyLimitMs in all).
//   copying  -> done      step(): the last page copied; the copy's connection closed, the
//                         file whole at targetPath().
//   copying  -> failed    step() met an error (errorString() names the database and why).
//   any      -> idle      abandon() or the destructor: the backup and the connections closed,
//                         the copy's file removed unless done.
// Invariant: a backup handle exists exactly while copying; the source connection given is never
// closed by the copy. Used in one thread, the one that owns the source connection.

#include <QElapsedTimer>
#include <QString>

struct sqlite3;
struct sqlite3_backup;

class DatabaseCopy
{
public:
    enum class State { Idle, Copying, Done, Failed };
    // What made a copy fail, as far as SQLite tells it.
    enum class Cause { None, Damaged, NotADatabase, Locked, Other };

    // Pages copied by one call of SQLite's backup step.
    static constexpr int pagesPerStep = 64;
    // How long another program's lock on the source may keep the copy waiting, in all (by the
    // injectable Clock).
    static constexpr int busyLimitMs = 30000;

    DatabaseCopy() = default;
    ~DatabaseCopy();
    DatabaseCopy(const DatabaseCopy &) = delete;
    DatabaseCopy &operator=(const DatabaseCopy &) = delete;

    // Begins copying the database at sourcePath (through source when given) into targetPath,
    // which must not exist.
    bool start(sqlite3 *source, const QString &sourcePath, const QString &targetPath);
    // Copies for about budgetMs milliseconds (a negative budget: to the end). Returns the state.
    State step(int budgetMs);
    void abandon();

    State state() const { return current; }
    QString errorString() const { return error; }
    Cause failureCause() const { return cause; }
    QString targetPath() const { return target; }
    QString sourcePath() const { return path; }
    // Pages left and in all, as the backup last told them (0 before the first step).
    int remaining() const;
    int pageCount() const;

    // Whether the first bytes of a file are a plain SQLite database's header.
    static bool isPlainDatabaseHeader(const QByteArray &head);

private:
    bool fail(const QString &why, Cause reason = Cause::Other);
    static Cause causeOf(int rc);
    QString sqliteError(sqlite3 *db, int rc, int systemErrno = 0) const;
    bool finishCopy();
    void closeAll();
    // SQLite's count of commits by other connections, as the connection last saw it; -1 on error.
    static qint64 dataVersion(sqlite3 *db);

    State current = State::Idle;
    sqlite3 *given = nullptr;
    sqlite3 *own = nullptr;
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
};
