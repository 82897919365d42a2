#pragma once

// The walk of a project folder for its backup: every entry of the folder as it is, with its type
// as the system reports it and what an archive can hold of it, decided here once and used by the
// backup's list of files (zidoZip::collect()), its writer (which opens only what the walk took
// for a regular file, and refuses at the open what is no longer one) and the notes of what the
// archive lacks.
//
// The folder is live and not ours: others write in it while it is walked. So the walk
//   - lists each folder through a descriptor of its own (opened relative to its parent's, never
//     following a link, and checked by its device and inode to be the folder the parent's
//     listing looked at: another one renamed into its place is left out and named), with names
//     as the bytes the system holds, so that no name is lost for not decoding;
//   - holds the same few descriptors and one listing's buffer whatever the depth: a folder's
//     entries are read into a list and its listing closed before any folder below it is opened;
//     a folder whose walk goes on after a subfolder's is reached again through ".." of the
//     subfolder, or failing that from the walked folder by name, each folder on the way checked
//     by its device and inode (one moved meanwhile is left out with what it still held, named);
//   - takes each entry for its own type (fstatat without following a link), never for its name:
//     a regular file is listed for the archive, a folder is entered, and a symbolic link, a
//     named pipe, a socket or a device node is never opened, never followed, and is left out
//     and named as what it is (the archive holds regular files only);
//   - never opens a file and never waits on anything in the folder: listing a folder and looking
//     at its entries costs what the listing costs, whatever the entries are.
//
// What happens to each entry (Verdict):
//   Packed      a regular file of 1 to maxFileSize bytes whose path the archive can store;
//   PassedOver  not packed and named nowhere: a name NeverPacked::matches() or `skip` names (at
//               every depth, letter case ignored; they are never files of the project's own),
//               a file of 0 bytes, an entry gone between the listing and its look;
//   LeftOut     not packed, named in the notes with `why`: a file too large for the archive, a
//               name that is not UTF-8 (shown with its bytes escaped, "\xFF"), a name or path
//               the archive cannot store (zidoZip::storablePath()), a path on disk longer than
//               the system takes in one call (PATH_MAX: a restore into the folder could not
//               write it, though the walk itself reads through its folders' descriptors), a
//               link, a special file, a
//               folder that cannot be read or whose name or path cannot be stored (with
//               everything in it), an entry the system cannot tell the type of.
// Order: in each folder its other entries first, then its subfolders, each in name order with
// letter case ignored, hidden ones included.
//
// States: a FolderWalk is used once: walk() fills entries() or fails (errorString()) when the
// folder itself cannot be read. Not shared between threads.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <sys/types.h>
#include <vector>

class FolderWalk
{
public:
    enum class Type { File, Folder, Link, Pipe, Socket, CharacterDevice, BlockDevice, Unknown };
    enum class Verdict { Packed, PassedOver, LeftOut };

    struct Entry
    {
        // The names from the walked folder down, as the system holds them.
        QList<QByteArray> parts;
        // Relative to the walked folder, "\" between parts: the archive's path (for every entry
        // whose names are UTF-8).
        QString path;
        // Relative, "/" between parts, bytes that are no UTF-8 shown as "\xFF".
        QString shown;
        Type type = Type::Unknown;
        qint64 size = -1;
        // The entry's device and inode as the walk looked at it: whatever opens it later checks
        // that it opened this one (0 when it could not be looked at).
        quint64 device = 0;
        quint64 inode = 0;
        Verdict verdict = Verdict::PassedOver;
        QString why;
    };

    // The largest file packed; larger ones are left out (zidoZip::maxFileSize).
    qint64 maxFileSize = 0;
    // Names passed over at every depth besides NeverPacked's, letter case ignored.
    QStringList skip;
    // Checked between entries: true ends the walk with false, entries() empty and errorString()
    // "stopped".
    const std::atomic<bool> *cancel = nullptr;

    // Walks the folder; false with errorString() when the folder itself cannot be listed.
    bool walk(const QString &folder);
    const QList<Entry> &entries() const { return list; }
    QString errorString() const { return error; }

    // The type of an entry by its mode (stat's st_mode).
    static Type typeOf(mode_t mode);
    // "a named pipe", "a socket", ...: what an entry of this type is, for messages.
    static QString typeName(Type type);
    // Why an entry of this type (neither a file nor a folder) is left out.
    static QString typeWhy(Type type, const QString &linkTarget = QString());
    // Why a file of this size is left out.
    static QString tooLargeWhy(qint64 size, qint64 maxSize);
    // The name shown: valid UTF-8 as it is, every other byte as "\xHH".
    static QString escaped(const QByteArray &name);
    // Whether the bytes are UTF-8 that decodes and encodes back to the same bytes.
    static bool isUtf8(const QByteArray &name);

    // Called before each folder below the walked one is opened, with its shown path; a
    // non-zero result is taken as the open's failure (errno). For tests, where permissions do
    // not stop the user (root). Set before any walk runs.
    static void setFolderOpenHook(std::function<int(const QString &shown)> hook);

private:
    // A folder on the way from the walked one down to the one walked now.
    struct Pending
    {
        Entry entry;
        QString decoded;
    };
    struct Frame
    {
        QByteArray name; // in its parent ("" for the walked folder)
        QString decoded;
        dev_t device = 0;
        ino_t inode = 0;
        std::vector<Pending> folders; // its subfolders, in the walk's order
        std::size_t next = 0;
        int listError = 0;
    };
    // Lists the folder of the last frame (open as `current`), adding its entries and keeping its
    // subfolders in the frame.
    void readFolder();
    // The open folder of the frame at depth (checked to be the one listed), as `current`; -1
    // when it cannot be reached or is another folder now.
    int reach(int depth);
    void pathOf(int depth, QList<QByteArray> *parts, QStringList *names) const;
    bool stopped() const;

    std::vector<Frame> frames;
    int root = -1;
    int current = -1;
    int currentDepth = 0;
    QList<Entry> list;
    QString error;
    // The length of the walked folder's absolute path, in bytes.
    int rootBytes = 0;
};
