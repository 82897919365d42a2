#pragma once

// The mark that a manager serves a project: a shared flock on the project's database file,
// taken when a project server locks its database and held until it closes it. A flock belongs
// to the open file it was taken on, so closing another descriptor of the database (SQLite's
// own, or a backup reading the file) does not drop it, as it drops SQLite's own POSIX locks.
// A tool that replaces a project's files (zido-archive restore) takes it exclusive: it is
// refused while any manager serves the project, and a manager's load fails while it holds it.
//
// States: free -> held (take() returns Held) -> free (release(), or the destructor). take() on
// a held lock releases it first.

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
    // Failed when the file cannot be opened or locked (errno tells why).
    Result take(const QString &databaseFile, bool exclusive);
    void release();
    bool held() const { return fd >= 0; }

private:
    int fd = -1;
};
