#pragma once

// The mark that a manager serves a project: a shared flock on the project's database file,
// taken when a project server locks its database and held until it closes it. A flock belongs
// to the open file it was taken on, so closing another descriptor of the database (SQLite's
// own, or a backup reading the file) does not drop it, as it drops SQLite's own POSIX locks.
// A tool that replaces a project's files (zido-archive restore) takes it exclusive: it is
// refused while any manager serves the project, and a manager's load fails while it holds it.
//
// The mark's own descriptor is a descriptor of the database file too: closing it drops the
// process's POSIX locks on the file just the same. So the descriptor, once opened, stays open
// until release() (a refused take() keeps it as well), and a server calls release() only after
// its SQLite connection to the file is closed.
//
// Which file the mark is on is asked of the descriptor itself: isFileAt() tells whether a path
// names that file now, sqliteHolder() whether the SQLite lock this process holds (its
// connection's, in exclusive locking mode) lies on it, so that a server knows its connection
// opened the very file it marked, not one renamed into its place between the two opens.
//
// States: free -> held (take() returns Held) or refused (Busy, or Failed after the open) ->
// free (release(), or the destructor). take() on another file releases first; on the same file
// it keeps the descriptor and takes the flock anew on it.

#include <QString>

class ServedProjectLock
{
public:
    enum class Result { Held, Busy, Failed };

    ServedProjectLock() = default;
    ~ServedProjectLock();
    ServedProjectLock(const ServedProjectLock &) = delete;
    ServedProjectLock &operator=(const ServedProjectLock &) = delete;

    // Takes the lock on the database file without waiting: shared (serving) or exclusive
    // (replacing). Busy when a holder of the other kind (or, for exclusive, any holder) has it;
    // Failed when the file cannot be opened or locked (errno tells why). Not Held: the file
    // stays open all the same until release().
    Result take(const QString &databaseFile, bool exclusive);
    void release();
    bool held() const { return locked; }

    // Whether path names the file the mark's descriptor is open on (same device and inode).
    // False when no descriptor is open or path names nothing.
    bool isFileAt(const QString &path) const;
    // Who holds a lock on SQLite's lock bytes of the marked file (the pending, reserved and
    // shared bytes from 1 GiB of its unix locking): nobody, this process (the record lock a
    // connection of this process took there, as one holding the database exclusively does),
    // another program (or an open-file-description lock), or Unknown when it cannot be asked.
    enum class SqliteHolder { None, Here, Elsewhere, Unknown };
    SqliteHolder sqliteHolder() const;

private:
    int fd = -1;
    bool locked = false;
    QString file; // the name fd was opened by
};
