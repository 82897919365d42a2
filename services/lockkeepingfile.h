#pragma once

// Reading a file of this process's SQLite databases without dropping the locks on it.
//
// SQLite's locks are POSIX record locks, which belong to the process and the file: the kernel
// drops all of them as soon as the process closes any descriptor of that file, whoever opened
// it. A project server holds its database in exclusive locking mode (the lock is what keeps
// other programs from writing under its page cache); a plain open/read/close of the database
// file in the same process (the nightly backup packing the project folder, which reads every
// file's first bytes to find its databases and packs the other files' bytes) would silently
// drop that lock while SQLite still believes it holds it.
//
// So the file is opened through SQLite's own "unix" file layer (sqlite3_vfs_find("unix")) as a
// read-only main database file. That layer keeps one record per open file (device and inode) for
// the whole process and, when a file is closed while any of its connections in the process still
// holds a lock on it, keeps the descriptor open until the last of them closes; a later open of
// the same file takes that descriptor again. The lock therefore stays whatever is read. Bytes come
// straight from the file (no codec, no page cache), and reading never takes a lock of its own.
//
// An open never waits and reads nothing but a regular file: the layer's own open of the name is
// made, for this class only, as openat() from a descriptor of the file's folder with
// O_NONBLOCK | O_NOFOLLOW | O_NOCTTY (a named pipe then opens at once rather than waiting for a
// writer), and what was opened is checked by its own fstat() before a byte is read: anything
// but a regular file is closed unread and refused, named as what it is. A file replaced between
// a look at it and the open is thus taken for what it is at the open.
// Every other open of that layer in the process (each connection's database, journal and log)
// is made with O_NONBLOCK too, which a regular file or a folder loses again at once: a named
// pipe put where a database or its journal was makes SQLite fail, never wait.
// open() follows a link in the name (it resolves the name first: a resource of a project may be
// a link to a database); openBelow() follows none, neither in the folders below its root nor
// in the name, for the walk of a folder that is not ours (folderwalk.h).
// A descriptor kept open for the project's life would do as well for the database alone, but the
// file layer covers every file read (the chat database too) with no bookkeeping of ours. It
// needs the process's SQLite library to be the one the connections use (a single system
// library is linked).
//
// States: closed -> open (open() true) -> closed (close() or the destructor). read() and size()
// only while open. Not shared between threads; separate objects may run in separate threads.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

struct sqlite3_file;
struct stat;

class LockKeepingFile
{
public:
    // The largest piece read() asks the system for at once.
    static constexpr int pieceBytes = 1024 * 1024;

    LockKeepingFile() = default;
    ~LockKeepingFile();
    LockKeepingFile(const LockKeepingFile &) = delete;
    LockKeepingFile &operator=(const LockKeepingFile &) = delete;

    // Opens the file for reading; false with errorString() when it cannot be opened or is no
    // regular file.
    bool open(const QString &path);
    // Opens root/parts[0]/.../parts[n-1] (names as UTF-8) for reading, each folder opened from
    // the one above it without following a link, the file itself never through one; false with
    // errorString() otherwise.
    bool openBelow(const QString &root, const QStringList &parts);
    bool isOpen() const { return file != nullptr; }
    // The size of the open file (fstat of what was opened), or -1 with errorString().
    qint64 size();
    // The state of what was opened, and of what stands under its name now (not following a
    // link): false with errno set when it cannot be told.
    bool openedStatus(struct stat *status) const;
    bool nameStatus(struct stat *status) const;

    // Called before each open of a file, with its path (tests replace the file there, between
    // a look at it and its open). Set before any file is opened.
    static void setOpenHook(std::function<void(const QString &path)> hook);
    // Reads exactly `length` bytes at `offset` into `data`, in pieces of at most pieceBytes.
    // False with errorString() on a read error or when the file ends first.
    bool read(qint64 offset, char *data, qint64 length);
    void close();
    QString errorString() const { return error; }
    // The system's error number behind the last failure (ENOENT for a file that is not there,
    // ELOOP for a link); 0 when the failure has none (a file that is no regular file, a file
    // changed while read).
    int errorCode() const { return errorNumber; }

    // The whole file, read in pieces, when it holds at most maxSize bytes and keeps its size
    // while read; otherwise false and the reason in *why (the same texts a QFile read gives).
    static bool readAll(const QString &path, qint64 maxSize, QByteArray *content, QString *why);
    // Texts of the failures readAll() tells apart.
    static QString tooLargeText();
    static QString changedText();

private:
    bool fail(const QString &why, int code = 0);

    // Opens `leaf` in the open folder `folderFd` (which it takes over); shown names it.
    bool openIn(int folderFd, const QByteArray &leaf, const QString &shown);

    sqlite3_file *file = nullptr;
    QByteArray name; // the layer keeps a pointer to it while the file is open
    QByteArray leafName;
    int folder = -1; // the file's folder
    int fd = -1;     // what the layer opened, when it opened it (else it took a kept one)
    QString error;
    int errorNumber = 0;
};
