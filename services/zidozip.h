#pragma once

// The program's compressed files.
//
// A compressed text file (the project structure "Zodi6_0.rst") is one block in Qt's compressed
// form: qCompress of the text's UTF-8 bytes at level 9, that is a 4-byte big-endian uncompressed
// size followed by a zlib stream, with no header of its own.
//
// A project archive (the nightly backup of a project folder) is, with every length a signed
// 32-bit little-endian byte count and no padding:
//   "Zido500" (7 bytes), title length, title (UTF-8),
//   then for each packed file: path length, path (UTF-8, relative to the packed folder, folders
//   separated by "\", no leading separator), data length, data (qCompress of the whole file at
//   level 9).
// There is no directory, count or checksum: records follow one another to the end of the file.
// The archive always stores "\"; on disk the parts are joined with the system's separator.
//
// Compressed data comes from outside (a project folder is copied in by users, an archive can be
// handed in), so reading goes through the capped decompression: a truncated, corrupt or oversized
// block is refused, never a crash or an allocation beyond the cap.
//
// A zidoZip object packs one folder: pack() rebuilds `files` on every call and keeps the text of
// its last failure. The static operations hold no state. pack() reads every SQLite database of
// the folder through SQLite (projectbackup.h); writeArchive() is the writing half alone, which
// the backup runs in a worker thread (one object is used by one thread at a time).

#include "core/boundedzip.h"
#include "services/folderwalk.h"

#include <QFile>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>

class LockKeepingFile;
struct sqlite3;

class zidoZip : public QObject
{
    Q_OBJECT
public:
    explicit zidoZip(QObject *parent = nullptr);

    // The largest text a compressed text file may hold once decompressed.
    static constexpr qint64 maxTextSize = 64 * 1024 * 1024;
    // The largest file an archive holds; larger ones are not packed.
    static constexpr qint64 maxFileSize = 2147483646;

    // The file's text up to its first NUL character. The empty text when the file cannot be
    // opened, does not decompress, or holds (or claims to hold) more than maxSize bytes.
    static QString readCompressedText(const QString &path, qint64 maxSize = maxTextSize);
    // Writes the text compressed; false when the file cannot be opened or written whole.
    static bool writeCompressedText(const QString &path, const QString &text);

    // Packs every file below folder (see collect()) into the archive at archivePath, in the
    // calling thread (ProjectBackup::runNow). A SQLite database among the files (a plain
    // database's header, or a path of `served`: relative as in `files`, to the connection of
    // this process that holds it) is packed as its copy made through SQLite, never as its bytes
    // on disk. The archive is written under a temporary name beside archivePath and renamed over
    // it only when every file was packed, so a previous archive stays untouched until the new
    // one is complete. On failure nothing is left of the new archive and errorString() tells
    // why. The archive is readable and writable by its owner only.
    bool pack(const QString &folder, const QString &archivePath, const QString &title,
              const QHash<QString, sqlite3 *> &served = {});
    // The text of the last failure of pack(); empty after a success.
    QString errorString() const { return error; }

    // One record to write: its path in the archive ("\" between folders) and the file whose
    // bytes it holds.
    struct Entry
    {
        QString path;
        QString source;
        // A file that the archive may go without: one that cannot be opened, is no regular file
        // at its open, keeps changing over maxReads reads, has grown beyond maxFileSize or
        // whose compressed form passes entryLimit(), is left out with a line in `warnings` and
        // a note in `notes`, rather than failing the archive.
        bool mayBeLeftOut = false;
        // The file's size when the backup began (collect()), or -1: a file that only grows is
        // packed as its first sizeAtStart bytes when it never holds still for a whole read.
        qint64 sizeAtStart = -1;
        // The file as the walk looked at it (0: not checked): a file opened that is another
        // (replaced under its name since) is left out when it may be, else fails the archive.
        quint64 device = 0;
        quint64 inode = 0;
    };
    // A file of the folder that the archive holds otherwise than as one whole state of it, or
    // lacks: recorded beside the archive (notesPath()) so that whoever restores it learns what
    // the restored project lacks.
    struct Note
    {
        enum class Kind {
            LeftOut,    // not in the archive
            Bytes,      // a database packed as its bytes, which may be no consistent state
            FirstBytes, // the first `bytes` bytes of a file that grew while it was read
        };
        // Relative to the packed folder, "/" between folders (a name may hold a "").
        QString path;
        Kind kind = Kind::LeftOut;
        QString why;
        qint64 bytes = 0;
    };
    // How often a file that changes while it is read is read again before it is left out.
    static constexpr int maxReads = 4;
    // How writeArchive() ends an archive.
    struct WriteOptions
    {
        // Checked between pieces: true stops the writing ("stopped", nothing left of it).
        const std::atomic<bool> *cancel = nullptr;
        // The file the archive is written into before it takes its name, which must not exist
        // (it is made for the owner only); empty: a new file beside the archive.
        QString partPath;
        // Called once the archive is whole and synced, before it takes its name.
        std::function<void()> beforeRename;
        // Called after each record is written (or left out), in the writing thread.
        std::function<void()> afterRecord;
        // What the archive lacks already (names it cannot store, databases packed as their
        // bytes); the writing adds the files it leaves out or packs in part, and writes them all
        // beside the archive before it takes its name (notesPath()). The file is written under
        // notesPartPath first when given (it must not exist), else under a name beside it.
        QList<Note> notes;
        QString notesPartPath;
    };
    // The first half of pack(): root = folder, walked (FolderWalk) for `walked`, `files` (its
    // entries packed, in its order), `startSizes` and `collectNotes` (every entry it leaves out
    // and names: links, special files, names that are not UTF-8 or cannot be stored, files too
    // large, folders that cannot be read); false with errorString() when the folder itself
    // cannot be listed, or "stopped" soon after *cancel (when given) becomes true.
    bool collect(const QString &folder, const std::atomic<bool> *cancel = nullptr);
    // The second half: writes the archive of these entries, each file read and compressed in
    // pieces (at most pieceBytes of it in memory), as pack() describes. Ends with false, the
    // archive unwritten and errorString() "stopped", soon after *cancel becomes true (checked
    // between pieces). A file whose size changes while it is read fails the archive, unless the
    // entry may be left out. A file whose state changes while it is read (stat before and after
    // the read: size, times, inode) is read again, up to maxReads times: a read it holds still
    // for is packed (for a file changed in the last two seconds, whose times may not show a
    // change made within the same tick of the clock, a second read must find the same bytes); a
    // file that only grew is packed as its first sizeAtStart bytes once two reads found them the
    // same; otherwise the entry is left out when it may be, else the archive fails. `notes` then
    // holds what the archive lacks, also written beside it. Once the archive has its name, a folder
    // that cannot be synced is a line in `warnings`, the archive standing (true).
    bool writeArchive(const QString &archivePath, const QString &title, const QList<Entry> &entries,
                      const std::atomic<bool> *cancel = nullptr);
    bool writeArchive(const QString &archivePath, const QString &title, const QList<Entry> &entries,
                      const WriteOptions &options);
    static constexpr qint64 pieceBytes = 256 * 1024;
    // The most compressed bytes one record holds (its length field's range). A file whose
    // compressed form passes it is left out (noted) when it may be, else fails the archive;
    // its compression stops as soon as it passes. setEntryLimit() lowers it for tests (0: back
    // to the field's range); set before any archive is written.
    static qint64 entryLimit();
    static void setEntryLimit(qint64 bytes);
    // The file at relativePath (as in `files`) below root.
    QString diskPath(const QString &relativePath) const;
    // Sets the failure text (for the backup that drives the packer), and the system's error
    // number behind it (errorCode()); always false.
    bool fail(const QString &text);
    bool fail(const QString &text, int code);
    // The system's error number behind the last failure (ENOSPC for a full disk); 0 when the
    // failure has none.
    int errorCode() const { return errorNumber; }

    // The entries of the folder as the last collect() walked them (folderwalk.h): what each is
    // and what the archive holds of it, the one account behind `files` and `collectNotes`.
    QList<FolderWalk::Entry> walked;
    // Whether a file of this size is packed.
    static bool isPackedSize(qint64 size) { return size > 0 && size <= maxFileSize; }
    // Whether the archive can hold a record of this path (relative, "\" between folders) such
    // that its readers give back the same parts: no part holds a "\" (it would split), a ":"
    // or a "/", or is "." or "..", and the path fits maxPathBytes. False with the reason in
    // *why, said of a file, or with folder of a folder ("it is a folder whose ...").
    static bool storablePath(const QStringList &parts, QString *why, bool folder = false);

    // The record of what an archive lacks, beside it: "NAME_yyyy-MM-dd.notes" beside
    // "NAME_yyyy-MM-dd.zbase" (".notes" in place of ".zbase", or added). It exists only for an
    // archive that lacks something. A JSON object: "format" "zido backup notes", "version" 1,
    // "archive" (the archive's file name), "archiveSize" (its size in bytes, which ties the
    // notes to it), "files": an array of {"path", "state" ("left out", "bytes" or "first
    // bytes"), "bytes" (for "first bytes"), "why"}. The archive itself stays as its readers
    // know it.
    static QString notesPath(const QString &archivePath);
    // Writes the notes of an archive of archiveSize bytes whole (under partPath or a name
    // beside, synced, renamed), owner only; with no notes, removes any there. False with
    // *errorText.
    static bool writeNotes(const QString &archivePath, qint64 archiveSize, const QList<Note> &notes,
                           QString *errorText, const QString &partPath = QString());
    // The notes beside the archive: true with an empty list when there are none; false with
    // *errorText when a notes file is there but cannot be read, or belongs to another archive
    // (its name or size differ).
    static bool readNotes(const QString &archivePath, QList<Note> *notes, QString *errorText);
    // One line for a note: "docs/app.log: left out: why".
    static QString noteLine(const Note &note);
    // Called after each piece of a file is read for the archive, in the writing thread (tests
    // change the file there); set before any archive is written.
    static void setReadHook(std::function<void(const QString &source, qint64 offset)> hook);

    // Unpacks the archive into destinationFolder, creating folders as needed, reading it with
    // zidoZipReader. Stops with false (and the reason in *errorText when given) on a record the
    // reader refuses or a file that cannot be written. Records before the failing one stay
    // unpacked; nothing is left of the failing record (each file is written under a temporary
    // name and renamed over its own when whole). Files and folders made are for the owner only.
    // *files (when given) receives the number of files written.
    static bool unpack(const QString &archivePath, const QString &destinationFolder,
                       QString *errorText = nullptr, qint64 maxEntrySize = maxFileSize,
                       int *files = nullptr);
    // True when the file can be opened and its first bytes are "Zido".
    static bool isArchive(const QString &path);

    // The copy of the project's settings file kept beside an archive: "NAME_yyyy-MM-dd.ini"
    // beside "NAME_yyyy-MM-dd.zbase" (the archive's name with ".ini" in place of ".zbase", or
    // added). Restore takes it for a project whose own settings file is lost, so that the
    // project keeps its users object and backup setting.
    static QString settingsCopyPath(const QString &archivePath);
    // Writes that copy of settingsFile, whole (under a temporary name, synced, then renamed),
    // readable by its owner only as the settings file is (it holds the project's protected
    // password as the settings file does). The temporary name is partPath when given (it must
    // not exist), else one beside the copy. False with the reason in *errorText.
    static bool keepSettingsCopy(const QString &settingsFile, const QString &archivePath,
                                 QString *errorText, const QString &partPath = QString());

    // The 4-byte integer at bytes, little-endian or big-endian as asked.
    static qint32 decodeInt(const char *bytes, bool littleEndian = true);
    // The 4 bytes of value, little-endian.
    static QByteArray encodeInt(qint32 value);

    QString root;
    QStringList files;
    // The size of each of `files` (by its path there) when the walk found it.
    QHash<QString, qint64> startSizes;
    // What the walk left out for its name.
    QList<Note> collectNotes;
    QStringList skip;
    // What the last pack() or writeArchive() told without failing: files packed as their bytes
    // or left out, and why; a folder that could not be synced.
    QStringList warnings;
    // What the last archive written lacks (see Note), as written beside it.
    QList<Note> notes;

protected:
    // Opens the file at path for reading into *file; false with the reason in *errorText when it
    // cannot be opened or is no regular file (a file of the packed folder is opened below root
    // through no link, LockKeepingFile::openBelow()). Reads go through LockKeepingFile, so packing
    // a folder that holds a database this process serves keeps the database's locks.
    virtual bool openSource(const QString &path, LockKeepingFile *file, QString *errorText);

private:
    QString error;
    int errorNumber = 0;
};

// Reads a project archive record by record: the one reader of the format, behind unpack() and
// the archive tool. Nothing is trusted: every length is checked against what the file still
// holds before it is used, a path is read only up to maxPathBytes, and a record's data is
// inflated in pieces (BoundedInflater) straight to the caller's sink, its size field checked
// against the stream, so that reading costs a few hundred KiB whatever the archive holds.
//
// States and the function behind each transition:
//   closed     -> records   open(): the file opens and starts with "Zido", the title block
//                           reads whole; otherwise -> failed.
//   records    -> records   next() returns true: one record's path (safe, see Record::parts)
//                           and the lengths of its data read; readData() may then inflate the
//                           data once, else the next next() skips it.
//   records    -> finished  next() returns false at the end of the file, no error.
//   records    -> failed    next() or readData() returns false on a broken record;
//                           errorString() names the archive, the record's number and its path
//                           when it was read.
//   closed, finished, failed: next() and readData() return false and change nothing.
// Invariants (checked by checkState() in debug builds): errorString() is empty exactly outside
// "failed"; the record count only grows, and only in "records".
class zidoZipReader
{
public:
    struct Record
    {
        // 1 for the first file of the archive.
        int number = 0;
        // As stored: relative, folders separated by "\".
        QString path;
        // The path's parts, none of them "", "." or "..".
        QStringList parts;
        // Bytes of the compressed block in the archive.
        qint64 packedSize = 0;
        // The size the block declares for its content (its first 4 bytes, big-endian); -1 when
        // the block is too short to hold it.
        qint64 declaredSize = -1;
    };
    // The longest path a record may have, in bytes.
    static constexpr int maxPathBytes = 4096;

    explicit zidoZipReader(qint64 maxEntrySize = zidoZip::maxFileSize);

    bool open(const QString &archivePath);
    // The next record; false at the end of the archive (atEnd()) or on a broken record
    // (failed(), errorString()).
    bool next(Record *record);
    // Inflates the data of the record next() gave last, in pieces, into sink (at most
    // BoundedInflater::pieceSize bytes each, never more in all than the record's size field).
    // False on broken data or when the sink refuses a piece; the error then names the record
    // and, for a refusal, says sinkError (the sink's reason, for instance a full disk).
    bool readData(const BoundedInflater::Sink &sink, const QString &sinkError = QString());
    // Fails the reader with the record's name and the text: for a caller that refuses a record
    // by its path or cannot store it. Always false.
    bool refuse(const QString &why);

    QString archivePath() const { return path; }
    QString title() const { return archiveTitle; }
    // Records read so far.
    int count() const { return records; }
    bool atEnd() const { return state == State::Finished; }
    bool failed() const { return state == State::Failed; }
    QString errorString() const { return error; }

private:
    enum class State { Closed, Records, Finished, Failed };
    bool fail(const QString &text);
    QString recordName() const;
    void checkState() const;

    QFile file;
    QString path;
    QString archiveTitle;
    QString error;
    qint64 maxEntrySize;
    int records = 0;
    Record current;
    // Where the data block of the current record starts, and its length; -1 once it was read
    // or when there is none.
    qint64 dataStart = -1;
    qint64 dataLength = 0;
    State state = State::Closed;
};
