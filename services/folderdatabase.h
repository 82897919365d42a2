#pragma once

// A read-only SQLite connection to a database of a walked folder (folderwalk.h) that reads
// exactly the file the walk looked at, and never writes to it or to its side files.
//
// A connection opened by a path is SQLite's own business: its file layer resolves links in the
// name, and opens the database, its journal, its write-ahead log and its shared-memory index by
// their names whenever it needs them, long after the walk looked at the entry; by then any of
// those names may be a link to a file outside the folder, or another file. So for one database:
//   - its folder is opened from the walked root, folder by folder, never through a link, and
//     kept open for as long as the connection lives;
//   - SQLite's opens of the database's names (the main file's, as SQLite's file layer makes it,
//     and the same followed by "-journal", "-wal" or "-shm") are made as openat() in that folder
//     of the walked names, read-only, never creating, never through a link, never waiting
//     (O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY), and anything but a regular file is
//     closed unread and refused; the main file is refused too when it is not the entry the
//     walk looked at (its device and inode), checked again, once the connection is open, on the
//     descriptor SQLite reads through (it may take one it kept open of a file this process
//     holds locked, with no open made); a side file asked for writing is refused as a
//     read-only file system refuses it (SQLite then opens it read-only);
//   - SQLite's deletes of those names are refused (a read-only connection asks for none);
//   - the connection is opened with SQLITE_OPEN_READONLY: a hot journal another program left
//     beside the database is never rolled back through it (SQLite answers
//     SQLITE_READONLY_ROLLBACK at the first read, see DatabaseCopy).
// The routing is the process's (SQLite's file layer opens from any thread): a table of the
// databases open this way, under a lock, looked at by every open and delete of the layer.
//
// States: closed -> open (open() true: connection() reads the database) -> closed (close() or
// the destructor: the connection closed first, then its names no longer routed). open() false
// leaves it closed, with refusal(), errorCode() and errorString(). Used by one thread at a time
// (the connection may then be used by another, as SQLite allows).

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

struct sqlite3;

class FolderDatabase
{
public:
    // Why an open of the database or a side file was refused.
    enum class Refusal {
        None,
        Link,       // a symbolic link stands under the name now
        NotRegular, // a named pipe, a folder, ... stands under the name now
        Replaced,   // another regular file than the walked one stands under the name
        Unknown,    // the descriptor SQLite reads through cannot be told
        System      // the system refused the open (errorCode())
    };
    struct Origin
    {
        // The walked folder, and the names from it down to the database (UTF-8).
        QString root;
        QStringList parts;
        // The database as the walk looked at it.
        quint64 device = 0;
        quint64 inode = 0;
    };

    FolderDatabase();
    ~FolderDatabase();
    FolderDatabase(const FolderDatabase &) = delete;
    FolderDatabase &operator=(const FolderDatabase &) = delete;

    bool open(const Origin &origin);
    // Closes the connection, the folder staying open for copyFile() and stateOf().
    void closeConnection();
    void close();
    sqlite3 *connection() const { return db; }

    // The last refusal of an open of the database or of a side file (the name it concerned in
    // refusedName(): "x.db", "x.db-journal", ...), and SQLite's result code of a failed
    // open().
    Refusal refusal() const;
    QString refusedName() const;
    int errorCode() const;
    int resultCode() const { return rc; }
    QString errorString() const { return error; }
    // Called before each open() with the database's path (tests replace the file there, between
    // the walk's look at it and the connection's open). Set before any database is opened.
    static void setOpenHook(std::function<void(const QString &path)> hook);

    // What the refusal means, for messages.
    static QString refusalText(Refusal refusal, const QString &name, int code);

    // Reads the whole of a file of the database's folder (a walked name, with `suffix` after it)
    // into `into` (a new file), through the open folder and no link, refusing anything but a
    // regular file and, for the database itself (no suffix), any file but the walked one. The
    // state of the read file (size, times, inode) is put in *state (for a later unchanged());
    // false with errorString().
    struct FileState
    {
        quint64 device = 0, inode = 0;
        qint64 size = -1, modified = 0, changed = 0;
        bool operator==(const FileState &other) const;
    };
    bool copyFile(const QByteArray &suffix, const QString &into, FileState *state);
    // The state of a file of the folder now (no link followed); invalid (size -1) when gone.
    FileState stateOf(const QByteArray &suffix) const;

    struct Route;

private:
    std::unique_ptr<Route> route;
    sqlite3 *db = nullptr;
    int rc = 0;
    QString error;
};
