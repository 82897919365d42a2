#pragma once

// What a project server tells when its file system refuses the project's database: a disk that
// is full, a file system that turned read-only, an I/O error. Such a failure is the server's,
// never a client's: the request that met it gets its error answer as any failed statement does,
// and this class decides what the user is told, in the monitor, on standard error and in the
// text log (which may lie on the very disk that fails): one notice when an episode starts, one
// when writes succeed again, whatever the number of requests that fail in between.
//
// States:
//   Clear    the database's file system has not failed since the start, or a write succeeded
//            since it last did.
//   Failing  a statement or commit failed for the file system; `cause` holds the system's
//            reason (an errno code: ENOSPC, EROFS, EIO, ...), and whether it was a write.
// Transitions (the function, and what it returns to be told):
//   Clear   -> failed(cause)                      Failing   the start notice
//   Failing -> failed(the same cause)             Failing   nothing (a repeat of the episode)
//   Failing -> failed(another cause)              Failing   the start notice of the new cause
//   Failing -> written()                          Clear     the end notice
//   Clear   -> written()                          Clear     nothing
// A failure that is not the file system's (a statement the engine refuses, a constraint) is not
// passed here: fileSystemCause() tells them apart. Reads that succeed end nothing: on a full
// disk reads go on while writes fail.
//
// Used in the project server's thread only.

#include <QString>

#include <optional>

class StorageFault
{
public:
    enum class State { Clear, Failing };

    // What to tell: the monitor's event and info, and the line for standard error and the text
    // log. All in the program's language.
    struct Notice
    {
        bool failure = true; // the start of an episode (else its end)
        QString event;
        QString info;
        QString line;
    };

    // The project and the folder the notices name.
    void setProject(const QString &project, const QString &folder);

    // The system's reason for a failed statement when the file system caused it, from SQLite's
    // result code (primary or extended), the errno of the engine's last failed system call and
    // what the database's folder says now (folderWriteCause); 0 when the failure is not the file
    // system's. The errno alone may mislead: a journal that cannot be made on a read-only file
    // system leaves ENOENT, from the engine's retry to open it for reading.
    static int fileSystemCause(int sqliteCode, int systemErrno, int folderCause);
    // Whether SQLite's result code may come from the file system (full, read-only, I/O error,
    // a file that cannot be opened): only then is the folder asked.
    static bool mayBeFileSystem(int sqliteCode);
    // Why the folder's file system refuses a write now (EROFS, ENOSPC, EDQUOT, EIO), found by
    // writing a small file there and removing it; 0 when it takes the write.
    static int folderWriteCause(const QString &folder);

    // A statement (write: a write or its commit; else a read) failed for the file system.
    std::optional<Notice> failed(int cause, bool write);
    // A write was committed.
    std::optional<Notice> written();

    State state() const { return current; }
    int cause() const { return failing; }

private:
    QString project;
    QString folder;
    State current = State::Clear;
    int failing = 0;
};
