#include "services/zidozip.h"

#include "core/boundedzip.h"
#include "core/systemerror.h"
#include "core/translator.h"
#include "services/folderwalk.h"
#include "services/lockkeepingfile.h"
#include "services/neverpacked.h"
#include "services/projectbackup.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSaveFile>
#include <QTemporaryFile>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtEndian>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace {

Q_LOGGING_CATEGORY(zipLog, "zido.zip")

// zlib cannot make data much larger than this when it fails to compress it, so a compressed
// file beyond it cannot hold a text within the cap.
qint64 largestCompressedSize(qint64 maxSize)
{
    return 4 + maxSize + maxSize / 1000 + 64;
}

const QByteArray archiveMagic("Zido500");

constexpr QFileDevice::Permissions ownerFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                               QFileDevice::ReadUser | QFileDevice::WriteUser;
constexpr QFileDevice::Permissions ownerFolder =
    ownerFile | QFileDevice::ExeOwner | QFileDevice::ExeUser;

QString text(const char *source)
{
    return Translator::tr(QString::fromLatin1(source));
}

// Makes a rename in folder durable: an fsync of the folder itself. False with errno set.
bool syncFolder(const QString &folder)
{
    const int fd =
        ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    const int code = errno;
    ::close(fd);
    errno = code;
    return ok;
}

// Writes all of bytes. A write that the disk takes only in part is followed by one for the
// rest, so that a failure comes with the system's reason (a full disk) rather than none.
// The system's error number of the last write of this thread that failed (0: none told).
thread_local int writeErrno = 0;

bool writeAll(QIODevice &device, const char *data, qint64 size)
{
    writeErrno = 0;
    while (size > 0) {
        errno = 0;
        const qint64 written = device.write(data, size);
        if (written <= 0) {
            writeErrno = errno;
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

bool writeBlock(QIODevice &device, const QByteArray &bytes)
{
    const QByteArray length = zidoZip::encodeInt(bytes.size());
    return writeAll(device, length.constData(), length.size()) &&
           writeAll(device, bytes.constData(), bytes.size());
}

// The system's text for errno as it stands, in the program's language; the number is kept as
// the thread's last failure (lastErrno), for the caller that decides by it.
thread_local int lastErrno = 0;
QString systemError()
{
    lastErrno = errno;
    return SystemError::text(lastErrno);
}

// The reason of a failed write of `file`: the system's, in the program's language, when the
// write told it.
QString writeError(const QFileDevice &file)
{
    if (writeErrno != 0) {
        lastErrno = writeErrno;
        return SystemError::text(writeErrno);
    }
    return file.errorString();
}

// Writes the bytes whole into the open file fd (its name `part`, which it takes over), syncs it
// and renames it over `target`; on failure the part is removed and *why says why.
bool writeSyncedAndRename(int fd, const QString &part, const QString &target,
                          const QByteArray &bytes, QString *why)
{
    QFile out;
    bool ok =
        out.open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle);
    if (!ok)
        ::close(fd);
    ok = ok && writeAll(out, bytes.constData(), bytes.size());
    *why = writeError(out);
    if (ok && ::fsync(out.handle()) != 0) {
        ok = false;
        *why = systemError();
    }
    out.close();
    if (ok &&
        ::rename(QFile::encodeName(part).constData(), QFile::encodeName(target).constData()) != 0) {
        ok = false;
        *why = systemError();
    }
    if (!ok)
        QFile::remove(part);
    return ok;
}

// Reads a length field. A block that the rest of the file cannot hold is refused.
bool readLength(QFile &file, qint32 *length, QString *why)
{
    char bytes[4];
    if (file.read(bytes, 4) != 4) {
        *why = text("length field cut short");
        return false;
    }
    *length = zidoZip::decodeInt(bytes);
    if (*length < 0) {
        *why = text("negative length");
        return false;
    }
    if (*length > file.size() - file.pos()) {
        *why = text("block cut short");
        return false;
    }
    return true;
}

// Reads a length field and the block it announces, of at most maxBytes bytes.
bool readBlock(QFile &file, QByteArray *block, QString *why, qint32 maxBytes)
{
    qint32 length = 0;
    if (!readLength(file, &length, why))
        return false;
    if (length > maxBytes) {
        *why = text("%1 bytes, more than %2").arg(length).arg(maxBytes);
        return false;
    }
    *block = file.read(length);
    if (block->size() != length) {
        *why = text("block cut short");
        return false;
    }
    return true;
}

// The parts of an archive path, or an empty list when the path would leave the folder it is
// unpacked into.
QStringList safeParts(const QString &path)
{
    if (path.startsWith(QLatin1Char('\\')) || path.startsWith(QLatin1Char('/')))
        return {};
    const QStringList parts = path.split(QLatin1Char('\\'), Qt::SkipEmptyParts);
    for (const QString &part : parts) {
        if (part == QLatin1String(".") || part == QLatin1String("..") ||
            part.contains(QLatin1Char('/')) || part.contains(QLatin1Char(':')))
            return {};
    }
    return parts;
}

std::function<void(const QString &, qint64)> &readHook()
{
    static std::function<void(const QString &, qint64)> hook;
    return hook;
}

// What tells that a file changed between two looks at it by its name.
struct FileState
{
    bool ok = false;
    QString why;
    dev_t device = 0;
    ino_t inode = 0;
    qint64 size = -1;
    qint64 modified = 0; // nanoseconds
    qint64 changed = 0;

    static FileState from(const struct stat &st)
    {
        FileState state;
        state.ok = true;
        state.device = st.st_dev;
        state.inode = st.st_ino;
        state.size = st.st_size;
        state.modified = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        state.changed = qint64(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
        return state;
    }
    // What was opened, by its own descriptor.
    static FileState opened(const LockKeepingFile &file)
    {
        struct stat st;
        if (!file.openedStatus(&st)) {
            FileState state;
            state.why = systemError();
            return state;
        }
        return from(st);
    }
    // What stands under the file's name now, not following a link.
    static FileState named(const LockKeepingFile &file)
    {
        struct stat st;
        if (!file.nameStatus(&st)) {
            FileState state;
            state.why = errno == ENOENT ? text("it was removed while it was read") : systemError();
            return state;
        }
        return from(st);
    }

    // Changed so lately that a change within the same tick of the clock would not show.
    bool recent() const
    {
        struct timespec now;
        ::clock_gettime(CLOCK_REALTIME, &now);
        const qint64 at = qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
        constexpr qint64 margin = 2000000000; // 2 s, well beyond any clock tick
        return at - modified < margin || at - changed < margin;
    }
    bool same(const FileState &other) const
    {
        return device == other.device && inode == other.inode && size == other.size &&
               modified == other.modified && changed == other.changed;
    }
    QString changeFrom(const FileState &before) const
    {
        if (device != before.device || inode != before.inode)
            return text("it was replaced by another file");
        if (size > before.size)
            return text("it grew from %1 to %2 bytes").arg(before.size).arg(size);
        if (size < before.size)
            return text("it was cut from %1 to %2 bytes").arg(before.size).arg(size);
        return text("it was rewritten");
    }
};

} // namespace

zidoZip::zidoZip(QObject *parent)
    : QObject(parent)
{}

qint32 zidoZip::decodeInt(const char *bytes, bool littleEndian)
{
    return littleEndian ? qFromLittleEndian<qint32>(bytes) : qFromBigEndian<qint32>(bytes);
}

QByteArray zidoZip::encodeInt(qint32 value)
{
    QByteArray bytes(4, '\0');
    qToLittleEndian(value, bytes.data());
    return bytes;
}

bool zidoZip::fail(const QString &text)
{
    return fail(text, 0);
}

bool zidoZip::fail(const QString &text, int code)
{
    error = text;
    errorNumber = code;
    return false;
}

QString zidoZip::diskPath(const QString &relativePath) const
{
    // Relative paths may start with "\" (the walk's folders do); they never leave root.
    QString path = relativePath;
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    while (path.startsWith(QLatin1Char('/')))
        path.remove(0, 1);
    return path.isEmpty() ? root : root + QLatin1Char('/') + path;
}

bool zidoZip::collect(const QString &folder, const std::atomic<bool> *cancel)
{
    error.clear();
    errorNumber = 0;
    root = folder;
    files.clear();
    startSizes.clear();
    collectNotes.clear();
    walked.clear();
    FolderWalk walk;
    walk.maxFileSize = maxFileSize;
    walk.skip = skip;
    walk.cancel = cancel;
    if (!walk.walk(folder))
        return fail(walk.errorString());
    walked = walk.entries();
    for (const FolderWalk::Entry &entry : qAsConst(walked)) {
        if (entry.verdict == FolderWalk::Verdict::Packed) {
            files << entry.path;
            startSizes.insert(entry.path, entry.size);
        } else if (entry.verdict == FolderWalk::Verdict::LeftOut) {
            collectNotes << Note{entry.shown, Note::Kind::LeftOut, entry.why, 0};
        }
    }
    return true;
}

bool zidoZip::pack(const QString &folder, const QString &archivePath, const QString &title,
                   const QHash<QString, sqlite3 *> &served)
{
    ProjectBackup backup;
    return backup.runNow(*this, folder, archivePath, title, served);
}

bool zidoZip::writeArchive(const QString &archivePath, const QString &title,
                           const QList<Entry> &entries, const std::atomic<bool> *cancel)
{
    WriteOptions options;
    options.cancel = cancel;
    return writeArchive(archivePath, title, entries, options);
}

bool zidoZip::writeArchive(const QString &archivePath, const QString &title,
                           const QList<Entry> &entries, const WriteOptions &options)
{
    error.clear();
    errorNumber = 0;
    warnings.clear();
    notes.clear();
    // The archive is written under a name of its own (the work folder's, or a new one beside
    // the archive) and renamed over archivePath only when whole and synced, so a previous
    // archive stays untouched until the new one replaces it. Unbuffered: every write reaches
    // the system at once, so a failure is seen, with its reason, at the write that meets it.
    QString part = options.partPath;
    int fd = -1;
    if (part.isEmpty()) {
        QTemporaryFile made(archivePath + QStringLiteral(".XXXXXX"));
        made.setAutoRemove(false);
        if (!made.open())
            return fail(text("Cannot create archive %1: %2").arg(archivePath, made.errorString()));
        part = made.fileName();
        made.close();
        fd = ::open(QFile::encodeName(part).constData(), O_RDWR | O_TRUNC | O_CLOEXEC);
    } else {
        fd = ::open(QFile::encodeName(part).constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC,
                    0600);
    }
    if (fd < 0) {
        const QString why = systemError();
        const int code = lastErrno;
        if (options.partPath.isEmpty())
            QFile::remove(part);
        return fail(text("Cannot create archive %1: %2").arg(archivePath, why), code);
    }
    QFile archive;
    if (!archive.open(fd, QIODevice::ReadWrite | QIODevice::Unbuffered,
                      QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        QFile::remove(part);
        return fail(text("Cannot create archive %1: %2").arg(archivePath, archive.errorString()));
    }
    // The failure's system error number goes with it, when the system told one.
    auto abandon = [&](const QString &why, int code = 0) {
        archive.close();
        QFile::remove(part);
        return fail(why, code);
    };
    auto writeFailed = [&]() {
        const int code = writeErrno;
        return abandon(text("Cannot write archive %1: %2").arg(archivePath, writeError(archive)),
                       code);
    };
    auto stopped = [&]() { return options.cancel && options.cancel->load(); };

    if (!writeAll(archive, archiveMagic.constData(), archiveMagic.size()) ||
        !writeBlock(archive, title.toUtf8()))
        return writeFailed();
    std::unique_ptr<char[]> in(new char[pieceBytes]);
    std::unique_ptr<char[]> out(new char[pieceBytes]);
    constexpr qint64 syncBytes = 16 * 1024 * 1024;
    qint64 unsynced = 0;
    notes = options.notes;
    for (const Entry &entry : entries) {
        if (stopped())
            return abandon(text("stopped"));
        // A record of a file that may be left out and cannot be read is taken back from here:
        // the archive then holds the records before it, as if it were not in the folder.
        const qint64 recordStart = archive.pos();
        QString leftOut;
        auto cannotRead = [&](const QString &why) {
            if (!entry.mayBeLeftOut)
                return abandon(text("Cannot read file %1: %2").arg(entry.source, why));
            leftOut = why;
            return true;
        };
        // The bytes read when the file grew: those it had when the backup began, checked by a
        // second read that finds them the same.
        qint64 prefix = entry.sizeAtStart;
        quint32 prefixCrc = 0;
        bool havePrefixCrc = false;
        bool grewOnly = true;
        QString change;
        qint64 packedPart = -1; // the prefix packed, or -1 for a whole read
        // A file changed within the last moments may have changed again in the same tick of
        // the system's clock, which its times would not show: a read of it counts as held
        // still only when a second read finds the same bytes. The backup's own copies are
        // written by nothing else.
        bool haveWholeCrc = false;
        quint32 wholeCrc = 0;
        qint64 wholeSize = -1;
        bool done = false;
        for (int attempt = 1; attempt <= maxReads && !done && leftOut.isEmpty(); ++attempt) {
            if (attempt > 1 && (!archive.seek(recordStart) || !archive.resize(recordStart)))
                return writeFailed();
            LockKeepingFile source;
            QString why;
            if (!openSource(entry.source, &source, &why)) {
                if (source.errorCode() == ENOENT)
                    why = text("it was removed while the backup ran");
                if (!cannotRead(why))
                    return false;
                break;
            }
            const FileState before = FileState::opened(source);
            if (!before.ok) {
                if (!cannotRead(before.why))
                    return false;
                break;
            }
            if (entry.inode != 0 &&
                (quint64(before.device) != entry.device || quint64(before.inode) != entry.inode)) {
                if (!cannotRead(text("it is no longer the file the backup looked at: another "
                                     "file was put under its name; nothing of it is read")))
                    return false;
                break;
            }
            if (prefix <= 0 || prefix > before.size)
                prefix = qMin(prefix <= 0 ? before.size : prefix, before.size);
            // After a read that the file did not hold still for: its first bytes again, when it
            // only grew, else the whole file again.
            const bool prefixRead = attempt > 1 && grewOnly && havePrefixCrc;
            const qint64 size = prefixRead ? prefix : before.size;
            if (!isPackedSize(size)) {
                if (!cannotRead(size == 0 ? text("it is empty now")
                                          : FolderWalk::tooLargeWhy(size, maxFileSize)))
                    return false;
                break;
            }
            // The path, the data's length (filled in once known), then the data: the size
            // big-endian and the zlib stream, as qCompress makes them.
            const qint64 lengthAt = archive.pos() + 4 + entry.path.toUtf8().size();
            QByteArray head(4, '\0');
            qToBigEndian(quint32(size), head.data());
            if (!writeBlock(archive, entry.path.toUtf8()) || !writeAll(archive, "\0\0\0\0", 4) ||
                !writeAll(archive, head.constData(), 4))
                return writeFailed();
            z_stream stream;
            std::memset(&stream, 0, sizeof stream);
            if (deflateInit(&stream, 9) != Z_OK)
                return abandon(text("Cannot compress file %1").arg(entry.source));
            std::unique_ptr<z_stream, int (*)(z_stream *)> ender(&stream, deflateEnd);
            qint64 offset = 0;
            qint64 packed = 4;
            int flush = Z_NO_FLUSH;
            uLong crc = crc32(0L, Z_NULL, 0);
            QString readError;
            do {
                if (stopped())
                    return abandon(text("stopped"));
                const qint64 piece = std::min(pieceBytes, size - offset);
                if (piece > 0 && !source.read(offset, in.get(), piece)) {
                    readError = source.errorString();
                    break;
                }
                if (offset < prefix)
                    crc = crc32(crc, reinterpret_cast<const Bytef *>(in.get()),
                                uInt(std::min(piece, prefix - offset)));
                offset += piece;
                if (const auto &hook = readHook())
                    hook(entry.source, offset);
                flush = offset == size ? Z_FINISH : Z_NO_FLUSH;
                stream.next_in = reinterpret_cast<Bytef *>(in.get());
                stream.avail_in = uInt(piece);
                do {
                    stream.next_out = reinterpret_cast<Bytef *>(out.get());
                    stream.avail_out = uInt(pieceBytes);
                    const int rc = deflate(&stream, flush);
                    if (rc == Z_STREAM_ERROR)
                        return abandon(text("Cannot compress file %1").arg(entry.source));
                    const qint64 made = pieceBytes - stream.avail_out;
                    if (!writeAll(archive, out.get(), made))
                        return writeFailed();
                    packed += made;
                    unsynced += made;
                } while (stream.avail_out == 0);
                if (packed > entryLimit())
                    break;
                // Synced as it grows, so that the last sync has little left to write and a stop
                // never waits long for the disk.
                if (unsynced >= syncBytes) {
                    if (::fdatasync(archive.handle()) != 0)
                        return abandon(
                            text("Cannot write archive %1: %2").arg(archivePath, systemError()),
                            lastErrno);
                    unsynced = 0;
                }
            } while (flush != Z_FINISH);
            if (packed > entryLimit()) {
                // No record can hold it: no read again will make it fit.
                const QString why = text("its compressed form is larger than %1 bytes, the most "
                                         "an archive's record holds")
                                        .arg(entryLimit());
                if (!entry.mayBeLeftOut)
                    return abandon(
                        text("Cannot write archive %1: its file %2 cannot be packed: %3")
                            .arg(archivePath,
                                 QString(entry.path).replace(QLatin1Char('\\'), QLatin1Char('/')),
                                 why));
                leftOut = why;
                break;
            }
            const FileState after = FileState::named(source);
            const bool held = readError.isEmpty() && after.ok && after.same(before);
            // Its first bytes the same at two reads, the file growing beyond them.
            const bool samePrefix = prefixRead && readError.isEmpty() && after.ok &&
                                    after.size > prefix && crc == prefixCrc;
            if (!readError.isEmpty() && after.ok && after.same(before)) {
                // A read that fails on a file that holds still: the system's reason.
                if (!cannotRead(readError))
                    return false;
                break;
            }
            const bool wholeRead = held && size == before.size;
            const bool confirmed = entry.sizeAtStart < 0 || !before.recent() ||
                                   (haveWholeCrc && wholeSize == size && wholeCrc == quint32(crc));
            const bool whole = wholeRead && confirmed;
            if (wholeRead && !confirmed) {
                // Read again to confirm; a second read that differs is a change.
                if (haveWholeCrc && !(wholeSize == size && wholeCrc == quint32(crc)))
                    change = text("it was rewritten");
                haveWholeCrc = true;
                wholeCrc = quint32(crc);
                wholeSize = size;
                grewOnly = false;
                if (attempt == maxReads)
                    break;
                continue;
            }
            if (whole || samePrefix) {
                const qint64 end = archive.pos();
                const QByteArray length = encodeInt(qint32(packed));
                if (!archive.seek(lengthAt) || !writeAll(archive, length.constData(), 4) ||
                    !archive.seek(end))
                    return writeFailed();
                if (!whole)
                    packedPart = size;
                done = true;
                break;
            }
            if (held) {
                // Its first bytes are not those of the read before: no longer a file that only
                // grows; it holds still now, so the next read is of all of it.
                change = text("its first %1 bytes changed between two reads").arg(prefix);
                grewOnly = false;
            } else {
                change = after.ok ? after.changeFrom(before) : after.why;
                if (!after.ok || after.size < prefix || after.inode != before.inode ||
                    after.device != before.device)
                    grewOnly = false;
            }
            if (offset >= prefix) {
                // The reference for the next read of the first bytes.
                prefixCrc = quint32(crc);
                havePrefixCrc = true;
            }
        }
        if (!done && leftOut.isEmpty() &&
            !cannotRead(text("it kept changing while it was read (%1 reads; the last: %2)")
                            .arg(maxReads)
                            .arg(change)))
            return false;
        // A record of this path already noted (a database packed as its bytes) is noted again
        // as what it now is, with why it was noted before.
        const QString notePath = QString(entry.path).replace(QLatin1Char('\\'), QLatin1Char('/'));
        QString earlier;
        if (!leftOut.isEmpty() || packedPart >= 0)
            for (int i = notes.size() - 1; i >= 0; --i)
                if (notes.at(i).path == notePath) {
                    earlier = notes.at(i).why;
                    notes.removeAt(i);
                }
        auto withEarlier = [&earlier](const QString &why) {
            return earlier.isEmpty() ? why : earlier + QStringLiteral("; ") + why;
        };
        if (!leftOut.isEmpty()) {
            if (!archive.seek(recordStart) || !archive.resize(recordStart))
                return writeFailed();
            warnings << text("%1 is left out of the archive %2: %3")
                            .arg(QDir::toNativeSeparators(entry.source), archivePath, leftOut);
            notes << Note{notePath, Note::Kind::LeftOut, withEarlier(leftOut), 0};
        } else if (packedPart >= 0) {
            const QString why = text("it grew while it was read (%1); its first %2 bytes, its "
                                     "size when the backup began, read twice the same")
                                    .arg(change)
                                    .arg(packedPart);
            warnings << text("%1 is packed in part into the archive %2: %3")
                            .arg(QDir::toNativeSeparators(entry.source), archivePath, why);
            notes << Note{notePath, Note::Kind::FirstBytes, withEarlier(why), packedPart};
        } else if (!change.isEmpty()) {
            warnings << text("%1 changed while it was read (%2) and is packed as read again "
                             "whole into the archive %3")
                            .arg(QDir::toNativeSeparators(entry.source), change, archivePath);
        }
        if (options.afterRecord)
            options.afterRecord();
    }
    // A write the disk could not take shows on some file systems only as a shorter file: what
    // reached the disk is checked before the rename.
    const qint64 written = archive.pos();
    if (::fsync(archive.handle()) != 0)
        return abandon(text("Cannot write archive %1: %2").arg(archivePath, systemError()),
                       lastErrno);
    if (archive.size() != written)
        return abandon(
            text("Cannot write archive %1: the disk did not take all of it").arg(archivePath),
            ENOSPC);
    if (stopped())
        return abandon(text("stopped"));
    archive.close();
    // What the archive lacks is recorded beside it before it takes its name, so that an archive
    // under its name never stands without its notes; notes of an earlier attempt go.
    QString notesWhy;
    lastErrno = 0;
    if (!writeNotes(archivePath, written, notes, &notesWhy, options.notesPartPath)) {
        QFile::remove(part);
        return fail(text("Cannot write archive %1: %2").arg(archivePath, notesWhy), lastErrno);
    }
    if (options.beforeRename)
        options.beforeRename();
    if (::rename(QFile::encodeName(part).constData(), QFile::encodeName(archivePath).constData()) !=
        0) {
        const QString why = systemError();
        const int code = lastErrno;
        QFile::remove(part);
        return fail(text("Cannot write archive %1: %2").arg(archivePath, why), code);
    }
    QFile::setPermissions(archivePath, ownerFile);
    // The archive is whole and synced under its name; the name itself lasts a crash only once
    // the folder's entry is on the disk. A folder that cannot be synced leaves the archive
    // standing (it is whole), which the warning tells.
    const QString folder = QFileInfo(archivePath).absolutePath();
    if (!syncFolder(folder))
        warnings << text("The archive %1 is written, but the folder %2 cannot be synced (%3): "
                         "a crash of the system soon after may lose its name")
                        .arg(archivePath, QDir::toNativeSeparators(folder), systemError());
    return true;
}

bool zidoZip::openSource(const QString &path, LockKeepingFile *file, QString *errorText)
{
    // Through SQLite's file layer: the packed folder may hold a database this process serves,
    // whose locks a plain close of the file would drop (lockkeepingfile.h). A file of the
    // packed folder is opened from it folder by folder, never through a link; another (a
    // database's copy in the backup's work folder) by its name.
    const QString below = root + QLatin1Char('/');
    const bool inFolder = !root.isEmpty() && path.startsWith(below);
    if (inFolder ? file->openBelow(root, path.mid(below.size()).split(QLatin1Char('/')))
                 : file->open(path))
        return true;
    *errorText = file->errorString();
    return false;
}

namespace {
std::atomic<qint64> &recordLimit()
{
    static std::atomic<qint64> limit{std::numeric_limits<qint32>::max()};
    return limit;
}
} // namespace

qint64 zidoZip::entryLimit()
{
    return recordLimit().load();
}

void zidoZip::setEntryLimit(qint64 bytes)
{
    recordLimit() = bytes > 0 ? bytes : std::numeric_limits<qint32>::max();
}

bool zidoZip::storablePath(const QStringList &parts, QString *why, bool folder)
{
    // The rule of the readers (safeParts()), so that what is written is read back as written.
    // Each reason is said of a file or, with folder, of a folder, so that a language whose
    // words agree with what they are said of (Russian) says it of the right one.
    for (const QString &part : parts) {
        if (part.contains(QLatin1Char('\\'))) {
            *why = folder ? text("it is a folder whose name holds a \"\\\", which an archive "
                                 "cannot store")
                          : text("its name holds a \"\\\", which an archive cannot store");
            return false;
        }
        if (part.contains(QLatin1Char(':')) || part.contains(QLatin1Char('/'))) {
            *why = folder ? text("it is a folder whose name holds a \":\", which an archive "
                                 "cannot store")
                          : text("its name holds a \":\", which an archive cannot store");
            return false;
        }
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..")) {
            *why = (folder ? text("it is a folder named \"%1\", which an archive cannot store")
                           : text("its name is \"%1\", which an archive cannot store"))
                       .arg(part);
            return false;
        }
    }
    if (parts.join(QLatin1Char('\\')).toUtf8().size() > zidoZipReader::maxPathBytes) {
        *why = (folder ? text("it is a folder whose path is longer than %1 bytes, which an "
                              "archive cannot store")
                       : text("its path is longer than %1 bytes, which an archive cannot store"))
                   .arg(zidoZipReader::maxPathBytes);
        return false;
    }
    return true;
}

bool zidoZip::unpack(const QString &archivePath, const QString &destinationFolder,
                     QString *errorText, qint64 maxEntrySize, int *files)
{
    if (files)
        *files = 0;
    auto fail = [&](const QString &message) {
        if (errorText)
            *errorText = message;
        return false;
    };
    zidoZipReader reader(maxEntrySize);
    if (!reader.open(archivePath))
        return fail(reader.errorString());
    zidoZipReader::Record record;
    while (reader.next(&record)) {
        QStringList parts = record.parts;
        const QString name = parts.takeLast();
        QDir dir(destinationFolder);
        for (const QString &part : qAsConst(parts)) {
            if (!dir.exists(part)) {
                if (!dir.mkdir(part)) {
                    reader.refuse(text("Cannot create folder %1").arg(dir.filePath(part)));
                    return fail(reader.errorString());
                }
                QFile::setPermissions(dir.filePath(part), ownerFolder);
            }
            if (!dir.cd(part)) {
                reader.refuse(text("Cannot enter folder %1").arg(dir.filePath(part)));
                return fail(reader.errorString());
            }
        }
        // Written whole under a temporary name, then renamed over the file's own.
        QSaveFile file(dir.filePath(name));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
            reader.refuse(
                text("Cannot write file %1: %2").arg(file.fileName(), file.errorString()));
            return fail(reader.errorString());
        }
        file.setPermissions(ownerFile);
        const bool read = reader.readData(
            [&file](const char *data, qint64 size) { return writeAll(file, data, size); },
            text("Cannot write file %1").arg(file.fileName()));
        if (!read) {
            file.cancelWriting();
            return fail(reader.errorString());
        }
        if (!file.commit()) {
            reader.refuse(
                text("Cannot write file %1: %2").arg(file.fileName(), file.errorString()));
            return fail(reader.errorString());
        }
        if (files)
            ++*files;
    }
    return reader.atEnd() || fail(reader.errorString());
}

zidoZipReader::zidoZipReader(qint64 maxEntrySize)
    : maxEntrySize(maxEntrySize)
{}

void zidoZipReader::checkState() const
{
    Q_ASSERT((state == State::Failed) == !error.isEmpty());
    Q_ASSERT(records >= 0);
    Q_ASSERT(state != State::Closed || records == 0);
}

bool zidoZipReader::fail(const QString &message)
{
    error = message;
    state = State::Failed;
    file.close();
    checkState();
    return false;
}

QString zidoZipReader::recordName() const
{
    return text("Archive %1, record %2 (%3)")
        .arg(QDir::toNativeSeparators(path), QString::number(current.number), current.path);
}

bool zidoZipReader::refuse(const QString &why)
{
    if (state != State::Records)
        return false;
    return fail(recordName() + QStringLiteral(": ") + why);
}

bool zidoZipReader::open(const QString &archivePath)
{
    if (state != State::Closed)
        return false;
    path = archivePath;
    const QString shown = QDir::toNativeSeparators(archivePath);
    file.setFileName(archivePath);
    if (!file.open(QIODevice::ReadOnly))
        return fail(text("Cannot open archive %1: %2").arg(shown, file.errorString()));
    const QByteArray magic = file.read(archiveMagic.size());
    if (magic.size() != archiveMagic.size())
        return fail(text("Archive %1 is cut short").arg(shown));
    if (!magic.startsWith("Zido"))
        return fail(text("File %1 is not a project archive").arg(shown));
    QByteArray block;
    QString why;
    if (!readBlock(file, &block, &why, maxPathBytes))
        return fail(text("Archive %1 has a broken title: %2").arg(shown, why));
    archiveTitle = QString::fromUtf8(block);
    state = State::Records;
    checkState();
    return true;
}

bool zidoZipReader::next(Record *record)
{
    if (state != State::Records)
        return false;
    if (dataStart >= 0 && !file.seek(dataStart + dataLength))
        return fail(recordName() + text(": cannot read the archive: %1").arg(file.errorString()));
    dataStart = -1;
    if (file.atEnd()) {
        state = State::Finished;
        file.close();
        checkState();
        return false;
    }
    const QString shown = QDir::toNativeSeparators(path);
    current = Record();
    current.number = records + 1;
    QByteArray block;
    QString why;
    if (!readBlock(file, &block, &why, maxPathBytes))
        return fail(text("Archive %1, record %2: broken path: %3")
                        .arg(shown, QString::number(current.number), why));
    const int end = block.indexOf('\0');
    current.path = QString::fromUtf8(block.constData(), end < 0 ? block.size() : end);
    qint32 length = 0;
    if (!readLength(file, &length, &why))
        return fail(recordName() + text(": broken data: %1").arg(why));
    current.packedSize = length;
    if (length >= 4) {
        char bytes[4];
        if (file.peek(bytes, 4) != 4)
            return fail(recordName() + text(": broken data: block cut short"));
        current.declaredSize = qint64(quint32(zidoZip::decodeInt(bytes, false)));
    }
    dataStart = file.pos();
    dataLength = length;
    current.parts = safeParts(current.path);
    if (current.parts.isEmpty())
        return fail(text("Archive %1, record %2: path %3 leaves the destination folder")
                        .arg(shown, QString::number(current.number), current.path));
    ++records;
    *record = current;
    checkState();
    return true;
}

bool zidoZipReader::readData(const BoundedInflater::Sink &sink, const QString &sinkError)
{
    if (state != State::Records || dataStart < 0)
        return false;
    if (!file.seek(dataStart))
        return fail(recordName() + text(": cannot read the archive: %1").arg(file.errorString()));
    BoundedInflater inflater(maxEntrySize);
    constexpr qint64 pieceSize = 64 * 1024;
    std::unique_ptr<char[]> piece(new char[pieceSize]);
    qint64 left = dataLength;
    // A sink that fails keeps its own reason (errno, for a file), told with sinkError.
    bool sinkFailed = false;
    int sinkErrno = 0;
    const BoundedInflater::Sink counted = [&](const char *data, qint64 size) {
        errno = 0;
        if (sink(data, size))
            return true;
        sinkFailed = true;
        sinkErrno = errno;
        return false;
    };
    do {
        const qint64 wanted = std::min(left, pieceSize);
        const qint64 got = wanted > 0 ? file.read(piece.get(), wanted) : 0;
        if (got != wanted)
            return fail(recordName() +
                        text(": cannot read the archive: %1").arg(file.errorString()));
        left -= got;
        if (!inflater.feed(piece.get(), got, left == 0, counted)) {
            dataStart = -1;
            if (sinkFailed) {
                QString why = sinkError.isEmpty() ? inflater.faultText() : sinkError;
                if (sinkErrno != 0)
                    why += QStringLiteral(": ") + SystemError::text(sinkErrno);
                return fail(recordName() + QStringLiteral(": ") + why);
            }
            if (inflater.fault() == BoundedInflater::Fault::TooLarge)
                return fail(recordName() +
                            text(": data is larger than %1 bytes (its size field says %2)")
                                .arg(maxEntrySize)
                                .arg(inflater.declaredSize()));
            return fail(recordName() + text(": data is corrupt: %1").arg(inflater.faultText()));
        }
    } while (left > 0);
    // The reader stands after the block: the next next() goes on from there.
    dataStart = -1;
    return true;
}

QString zidoZip::settingsCopyPath(const QString &archivePath)
{
    const QString suffix = QStringLiteral(".zbase");
    QString base = archivePath;
    if (base.endsWith(suffix))
        base.chop(suffix.size());
    return base + QStringLiteral(".ini");
}

bool zidoZip::keepSettingsCopy(const QString &settingsFile, const QString &archivePath,
                               QString *errorText, const QString &partPath)
{
    const QString copy = settingsCopyPath(archivePath);
    QFile in(settingsFile);
    if (!in.open(QIODevice::ReadOnly)) {
        *errorText = text("Cannot read %1: %2").arg(settingsFile, in.errorString());
        return false;
    }
    const QByteArray bytes = in.read(1024 * 1024 + 1);
    if (bytes.size() > 1024 * 1024) {
        *errorText = text("Settings file %1 is larger than 1 MiB").arg(settingsFile);
        return false;
    }
    if (partPath.isEmpty()) {
        QSaveFile out(copy);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
            *errorText = text("Cannot write %1: %2").arg(copy, out.errorString());
            return false;
        }
        out.setPermissions(ownerFile);
        if (!writeAll(out, bytes.constData(), bytes.size()) || !out.commit()) {
            *errorText = text("Cannot write %1: %2").arg(copy, out.errorString());
            out.cancelWriting();
            return false;
        }
        QFile::setPermissions(copy, ownerFile);
        return true;
    }
    // Written whole under the caller's name for it (in the backup's work folder), synced, then
    // renamed over the copy's name.
    const int fd = ::open(QFile::encodeName(partPath).constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        *errorText = text("Cannot write %1: %2").arg(copy, systemError());
        return false;
    }
    QString why;
    if (!writeSyncedAndRename(fd, partPath, copy, bytes, &why)) {
        *errorText = text("Cannot write %1: %2").arg(copy, why);
        return false;
    }
    return true;
}

void zidoZip::setReadHook(std::function<void(const QString &, qint64)> hook)
{
    readHook() = std::move(hook);
}

QString zidoZip::notesPath(const QString &archivePath)
{
    const QString suffix = QStringLiteral(".zbase");
    QString base = archivePath;
    if (base.endsWith(suffix))
        base.chop(suffix.size());
    return base + QStringLiteral(".notes");
}

namespace {

const QString notesFormat = QStringLiteral("zido backup notes");

QString kindName(zidoZip::Note::Kind kind)
{
    switch (kind) {
    case zidoZip::Note::Kind::Bytes:
        return QStringLiteral("bytes");
    case zidoZip::Note::Kind::FirstBytes:
        return QStringLiteral("first bytes");
    default:
        return QStringLiteral("left out");
    }
}

} // namespace

bool zidoZip::writeNotes(const QString &archivePath, qint64 archiveSize, const QList<Note> &notes,
                         QString *errorText, const QString &partPath)
{
    const QString path = notesPath(archivePath);
    if (notes.isEmpty()) {
        if (QFileInfo::exists(path) && !QFile::remove(path)) {
            *errorText = text("Cannot remove %1, the notes of an earlier archive of that name")
                             .arg(QDir::toNativeSeparators(path));
            return false;
        }
        return true;
    }
    QJsonArray files;
    for (const Note &note : notes) {
        QJsonObject file{{QStringLiteral("path"), note.path},
                         {QStringLiteral("state"), kindName(note.kind)},
                         {QStringLiteral("why"), note.why}};
        if (note.kind == Note::Kind::FirstBytes)
            file.insert(QStringLiteral("bytes"), double(note.bytes));
        files.append(file);
    }
    const QJsonObject root{{QStringLiteral("format"), notesFormat},
                           {QStringLiteral("version"), 1},
                           {QStringLiteral("archive"), QFileInfo(archivePath).fileName()},
                           {QStringLiteral("archiveSize"), double(archiveSize)},
                           {QStringLiteral("files"), files}};
    const QByteArray bytes = QJsonDocument(root).toJson(QJsonDocument::Indented);
    // Written whole under a name of its own, synced, then renamed over the notes' name.
    QString part = partPath;
    int fd = -1;
    if (part.isEmpty()) {
        QTemporaryFile made(path + QStringLiteral(".XXXXXX"));
        made.setAutoRemove(false);
        if (!made.open()) {
            *errorText = text("Cannot write %1: %2").arg(path, made.errorString());
            return false;
        }
        part = made.fileName();
        made.close();
        fd = ::open(QFile::encodeName(part).constData(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    } else {
        fd = ::open(QFile::encodeName(part).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                    0600);
    }
    if (fd < 0) {
        *errorText = text("Cannot write %1: %2").arg(path, systemError());
        if (partPath.isEmpty())
            QFile::remove(part);
        return false;
    }
    QString why;
    if (!writeSyncedAndRename(fd, part, path, bytes, &why)) {
        *errorText = text("Cannot write %1: %2").arg(path, why);
        return false;
    }
    QFile::setPermissions(path, ownerFile);
    return true;
}

bool zidoZip::readNotes(const QString &archivePath, QList<Note> *notes, QString *errorText)
{
    notes->clear();
    const QString path = notesPath(archivePath);
    const QString shown = QDir::toNativeSeparators(path);
    QFile file(path);
    if (!file.exists())
        return true;
    if (!file.open(QIODevice::ReadOnly)) {
        *errorText = text("Cannot read %1: %2").arg(shown, file.errorString());
        return false;
    }
    // Notes are small; one that is not is no notes file of ours.
    const QByteArray bytes = file.read(16 * 1024 * 1024 + 1);
    QJsonParseError parsed;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parsed);
    const QJsonObject root = document.object();
    if (bytes.size() > 16 * 1024 * 1024 || parsed.error != QJsonParseError::NoError ||
        !document.isObject() || root.value(QStringLiteral("format")).toString() != notesFormat ||
        root.value(QStringLiteral("version")).toInt() != 1) {
        *errorText = text("%1 is no notes file of a backup").arg(shown);
        return false;
    }
    const qint64 size = QFileInfo(archivePath).size();
    if (root.value(QStringLiteral("archive")).toString() != QFileInfo(archivePath).fileName() ||
        qint64(root.value(QStringLiteral("archiveSize")).toDouble(-1)) != size) {
        *errorText = text("%1 belongs to another archive than %2 (of %3 bytes)")
                         .arg(shown, QDir::toNativeSeparators(archivePath))
                         .arg(size);
        return false;
    }
    for (const QJsonValue &value : root.value(QStringLiteral("files")).toArray()) {
        const QJsonObject object = value.toObject();
        Note note;
        note.path = object.value(QStringLiteral("path")).toString();
        const QString state = object.value(QStringLiteral("state")).toString();
        note.kind = state == QLatin1String("bytes")         ? Note::Kind::Bytes
                    : state == QLatin1String("first bytes") ? Note::Kind::FirstBytes
                                                            : Note::Kind::LeftOut;
        note.why = object.value(QStringLiteral("why")).toString();
        note.bytes = qint64(object.value(QStringLiteral("bytes")).toDouble());
        notes->append(note);
    }
    return true;
}

QString zidoZip::noteLine(const Note &note)
{
    switch (note.kind) {
    case Note::Kind::Bytes:
        return text("%1: packed as its bytes, %2").arg(note.path, note.why);
    case Note::Kind::FirstBytes:
        return text("%1: only its first %2 bytes packed: %3")
            .arg(note.path, QString::number(note.bytes), note.why);
    default:
        return text("%1: left out: %2").arg(note.path, note.why);
    }
}

bool zidoZip::isArchive(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    return file.read(archiveMagic.size()).startsWith("Zido");
}

QString zidoZip::readCompressedText(const QString &path, qint64 maxSize)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(zipLog, "Compressed text file %s cannot be opened: %s", qUtf8Printable(path),
                  qUtf8Printable(file.errorString()));
        return QString();
    }
    if (file.size() > largestCompressedSize(maxSize)) {
        qCWarning(zipLog, "Compressed text file %s is too large (%lld bytes)", qUtf8Printable(path),
                  file.size());
        return QString();
    }
    const QByteArray data = file.readAll();
    bool ok = false;
    const QByteArray bytes = qUncompressBounded(data, maxSize, &ok);
    if (!ok) {
        qCWarning(zipLog,
                  "Compressed text file %s is truncated, corrupt or holds more than %lld bytes",
                  qUtf8Printable(path), maxSize);
        return QString();
    }
    const int end = bytes.indexOf('\0');
    return QString::fromUtf8(bytes.constData(), end < 0 ? bytes.size() : end);
}

bool zidoZip::writeCompressedText(const QString &path, const QString &text)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const QByteArray data = qCompress(text.toUtf8(), 9);
    const bool written = file.write(data) == data.size();
    file.close();
    return written && file.error() == QFile::NoError;
}
