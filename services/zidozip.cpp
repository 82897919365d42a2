#include "services/zidozip.h"

#include "core/boundedzip.h"
#include "core/translator.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSaveFile>

#include <QtEndian>

#include <cerrno>
#include <cstring>
#include <unistd.h>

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

// Writes all of bytes. A write that the disk takes only in part is followed by one for the
// rest, so that a failure comes with the system's reason (a full disk) rather than none.
bool writeAll(QIODevice &device, const char *data, qint64 size)
{
    while (size > 0) {
        const qint64 written = device.write(data, size);
        if (written <= 0)
            return false;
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

// The system's text for errno as it stands.
QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// Reads a length field and the block it announces. A block that the rest of the file cannot
// hold is refused before anything is allocated.
bool readBlock(QFile &file, QByteArray *block, QString *why)
{
    char bytes[4];
    if (file.read(bytes, 4) != 4) {
        *why = text("length field cut short");
        return false;
    }
    const qint32 length = zidoZip::decodeInt(bytes);
    if (length < 0) {
        *why = text("negative length");
        return false;
    }
    if (length > file.size() - file.pos()) {
        *why = text("block cut short");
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

} // namespace

zidoZip::zidoZip(QObject *parent)
    : QObject(parent)
    , skip{QStringLiteral("_cache"),
           QStringLiteral("_files"),
           QStringLiteral("Zodi6_0.ini"),
           QStringLiteral("Zodi6_0.log"),
           QStringLiteral("Zodi6_0.log-wal"),
           QStringLiteral("Zodi6_0.log-shm"),
           QStringLiteral("Zodi6_0.kdb-journal")}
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
    error = text;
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

bool zidoZip::pack(const QString &folder, const QString &archivePath, const QString &title)
{
    error.clear();
    collectError.clear();
    root = folder;
    files.clear();
    if (!QFileInfo(folder).isDir())
        return fail(text("Folder %1 does not exist").arg(folder));
    collectFiles(QStringLiteral("\\"));
    if (!collectError.isEmpty())
        return fail(collectError);

    // A read-only previous archive would refuse to be replaced.
    QFileInfo previous(archivePath);
    if (previous.exists() && !previous.isWritable())
        QFile::setPermissions(archivePath, previous.permissions() | QFileDevice::WriteOwner |
                                               QFileDevice::WriteUser);

    // QSaveFile writes to a temporary file in the same folder, removes it when the writing is
    // cancelled or the object is destroyed uncommitted, and renames it over archivePath on commit.
    // Unbuffered: every write reaches the system at once, so a failure is seen, with its reason,
    // at the write that meets it.
    QSaveFile archive(archivePath);
    if (!archive.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return fail(text("Cannot create archive %1: %2").arg(archivePath, archive.errorString()));
    archive.setPermissions(ownerFile);
    auto abandon = [&](const QString &why) {
        archive.cancelWriting();
        return fail(why);
    };
    auto writeFailed = [&]() {
        return abandon(text("Cannot write archive %1: %2").arg(archivePath, archive.errorString()));
    };

    if (!writeAll(archive, archiveMagic.constData(), archiveMagic.size()) ||
        !writeBlock(archive, title.toUtf8()))
        return writeFailed();
    for (const QString &path : qAsConst(files)) {
        QByteArray content;
        QString why;
        if (!readSource(diskPath(path), &content, &why))
            return abandon(text("Cannot read file %1: %2").arg(diskPath(path), why));
        const QByteArray data = qCompress(content, 9);
        if (data.isEmpty())
            return abandon(text("Cannot compress file %1").arg(diskPath(path)));
        content.clear();
        if (!writeBlock(archive, path.toUtf8()) || !writeBlock(archive, data))
            return writeFailed();
    }
    // A write the disk could not take shows on some file systems only as a shorter file (Qt's
    // commit then still succeeds): what reached the disk is checked before the rename.
    const qint64 written = archive.pos();
    if (!archive.flush())
        return writeFailed();
    if (::fsync(archive.handle()) != 0)
        return abandon(text("Cannot write archive %1: %2").arg(archivePath, systemError()));
    if (archive.size() != written)
        return abandon(
            text("Cannot write archive %1: the disk did not take all of it").arg(archivePath));
    if (!archive.commit())
        return fail(text("Cannot write archive %1: %2").arg(archivePath, archive.errorString()));
    QFile::setPermissions(archivePath, ownerFile);
    return true;
}

bool zidoZip::readSource(const QString &path, QByteArray *content, QString *errorText)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *errorText = file.errorString();
        return false;
    }
    if (file.size() > maxFileSize) {
        *errorText = text("file too large");
        return false;
    }
    *content = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        *errorText = file.errorString();
        return false;
    }
    if (content->size() != file.size()) {
        *errorText = text("file changed while it was read");
        return false;
    }
    return true;
}

void zidoZip::collectFiles(const QString &relativeFolder)
{
    const QDir dir(diskPath(relativeFolder));
    const QDir::SortFlags order = QDir::Name | QDir::IgnoreCase;
    // Without a leading "\": "\" gives "", "\a\b\" gives "a\b\".
    const QString prefix = relativeFolder.mid(1);

    const QFileInfoList entries = dir.entryInfoList(QDir::Files | QDir::Hidden, order);
    for (const QFileInfo &entry : entries) {
        const QString name = entry.fileName();
        if (skip.contains(name) || !isPackedSize(entry.size()))
            continue;
        if (name.contains(QLatin1Char('\\'))) {
            // The archive separates folders by "\"; such a name would unpack elsewhere.
            if (collectError.isEmpty())
                collectError = text("File name %1 holds a \"\\\", which an archive cannot store")
                                   .arg(entry.filePath());
            continue;
        }
        files << prefix + name;
    }

    const QFileInfoList folders = dir.entryInfoList(
        QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot | QDir::NoSymLinks, order);
    for (const QFileInfo &entry : folders) {
        const QString name = entry.fileName();
        if (skip.contains(name))
            continue;
        if (name.contains(QLatin1Char('\\'))) {
            if (collectError.isEmpty())
                collectError = text("Folder name %1 holds a \"\\\", which an archive cannot store")
                                   .arg(entry.filePath());
            continue;
        }
        collectFiles(relativeFolder + name + QLatin1Char('\\'));
    }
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
                if (!dir.mkdir(part))
                    return fail(text("Cannot create folder %1").arg(dir.filePath(part)));
                QFile::setPermissions(dir.filePath(part), ownerFolder);
            }
            if (!dir.cd(part))
                return fail(text("Cannot enter folder %1").arg(dir.filePath(part)));
        }
        QFile file(dir.filePath(name));
        if (!file.open(QIODevice::ReadWrite | QIODevice::Truncate | QIODevice::Unbuffered))
            return fail(text("Cannot write file %1: %2").arg(file.fileName(), file.errorString()));
        file.setPermissions(ownerFile);
        const bool written = writeAll(file, record.content.constData(), record.content.size());
        const QString why = file.errorString();
        record.content.clear();
        file.close();
        if (!written || file.error() != QFileDevice::NoError)
            return fail(text("Cannot write file %1: %2").arg(file.fileName(), why));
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

bool zidoZipReader::open(const QString &archivePath)
{
    if (state != State::Closed)
        return false;
    path = archivePath;
    file.setFileName(archivePath);
    if (!file.open(QIODevice::ReadOnly))
        return fail(text("Cannot open archive %1: %2").arg(archivePath, file.errorString()));
    const QByteArray magic = file.read(archiveMagic.size());
    if (magic.size() != archiveMagic.size())
        return fail(text("Archive %1 is cut short").arg(archivePath));
    if (!magic.startsWith("Zido"))
        return fail(text("File %1 is not a project archive").arg(archivePath));
    QByteArray block;
    QString why;
    if (!readBlock(file, &block, &why))
        return fail(text("Archive %1 has a broken title: %2").arg(archivePath, why));
    archiveTitle = QString::fromUtf8(block);
    state = State::Records;
    checkState();
    return true;
}

bool zidoZipReader::next(Record *record, bool uncompress)
{
    if (state != State::Records)
        return false;
    if (file.atEnd()) {
        state = State::Finished;
        file.close();
        checkState();
        return false;
    }
    const int number = records + 1;
    QByteArray block;
    QString why;
    if (!readBlock(file, &block, &why))
        return fail(
            text("Archive %1, record %2: broken path: %3").arg(path, QString::number(number), why));
    const int end = block.indexOf('\0');
    const QString name = QString::fromUtf8(block.constData(), end < 0 ? block.size() : end);
    if (!readBlock(file, &block, &why))
        return fail(text("Archive %1, record %2 (%3): broken data: %4")
                        .arg(path, QString::number(number), name, why));
    record->number = number;
    record->path = name;
    record->packedSize = block.size();
    record->declaredSize = block.size() >= 4
                               ? qint64(quint32(zidoZip::decodeInt(block.constData(), false)))
                               : qint64(-1);
    record->content.clear();
    if (uncompress) {
        bool ok = false;
        record->content = qUncompressBounded(block, maxEntrySize, &ok);
        if (!ok)
            return fail(
                text("Archive %1, record %2 (%3): data is corrupt or larger than %4 bytes")
                    .arg(path, QString::number(number), name, QString::number(maxEntrySize)));
    }
    record->parts = safeParts(name);
    if (record->parts.isEmpty())
        return fail(text("Archive %1, record %2: path %3 leaves the destination folder")
                        .arg(path, QString::number(number), name));
    ++records;
    checkState();
    return true;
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
