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
// A link is followed (the layer itself opens no link, so the name is resolved first).
// A descriptor kept open for the project's life would do as well for the database alone, but the
// file layer covers every file read (the chat database too) with no bookkeeping of ours. It
// needs the process's SQLite library to be the one the connections use (a single system
// library is linked).
//
// States: closed -> open (open() true) -> closed (close() or the destructor). read() and size()
// only while open. Not shared between threads; separate objects may run in separate threads.

#include <QByteArray>
#include <QString>

struct sqlite3_file;

class LockKeepingFile
{
public:
    // The largest piece read() asks the system for at once.
    static constexpr int pieceBytes = 1024 * 1024;

    LockKeepingFile() = default;
    ~LockKeepingFile();
    LockKeepingFile(const LockKeepingFile &) = delete;
    LockKeepingFile &operator=(const LockKeepingFile &) = delete;

    // Opens the file for reading; false with errorString() when it cannot be opened.
    bool open(const QString &path);
    bool isOpen() const { return file != nullptr; }
    // The size of the file under its name now (stat), or -1 with errorString().
    qint64 size();
    // Reads exactly `length` bytes at `offset` into `data`, in pieces of at most pieceBytes.
    // False with errorString() on a read error or when the file ends first.
    bool read(qint64 offset, char *data, qint64 length);
    void close();
    QString errorString() const { return error; }

    // The whole file, read in pieces, when it holds at most maxSize bytes and keeps its size
    // while read; otherwise false and the reason in *why (the same texts a QFile read gives).
    static bool readAll(const QString &path, qint64 maxSize, QByteArray *content, QString *why);
    // Texts of the failures readAll() tells apart.
    static QString tooLargeText();
    static QString changedText();

private:
    bool fail(const QString &why);

    sqlite3_file *file = nullptr;
    QByteArray name; // the layer keeps a pointer to it while the file is open
    QString error;
};
