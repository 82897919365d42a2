#include "services/projectbackup.h"

#include "core/systemerror.h"
#include "core/translator.h"
#include "services/lockkeepingfile.h"
#include "sqlitecipher/codecpage.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStorageInfo>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sqlite3.h>
#include <sys/stat.h>

namespace {

QString text(const char *source)
{
    return Translator::tr(QString::fromUtf8(source));
}

// The first 8 bytes of a rollback journal that holds (or held until a crash) a transaction.
const QByteArray journalMagic("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8);

// Opens a file of the packed folder (relative, "\\" between folders) from it, through no link
// and without waiting (lockkeepingfile.h).
bool openInFolder(LockKeepingFile &file, const zidoZip &writer, const QString &relative)
{
    return file.openBelow(writer.root, relative.split(QLatin1Char('\\'), Qt::SkipEmptyParts));
}

// The first bytes of the walked entry; empty when it cannot be read (its packing tells why), and
// false with *why when another file stands under its name than the one the walk looked at.
bool firstBytes(const zidoZip &writer, const QString &relative, const FolderWalk::Entry *walked,
                int count, QByteArray *head, QString *why)
{
    head->clear();
    LockKeepingFile file;
    if (!openInFolder(file, writer, relative))
        return true;
    struct stat status;
    if (walked && walked->inode != 0 &&
        (!file.openedStatus(&status) || quint64(status.st_dev) != walked->device ||
         quint64(status.st_ino) != walked->inode)) {
        *why = text("it is no longer the file the backup looked at: another file was put under "
                    "its name; nothing of it is read");
        return false;
    }
    const qint64 size = file.size();
    QByteArray bytes(int(qMin<qint64>(qMax<qint64>(size, 0), count)), '\0');
    if (file.read(0, bytes.data(), bytes.size()))
        *head = bytes;
    return true;
}

// Whether a database's journal is known to hold no transaction: it is missing, or its first
// bytes are not a journal header's. False with *why empty when it holds one, with the reason in
// *why when it is there but cannot be read (then nothing is known of it).
bool journalIsIdle(const zidoZip &writer, const QString &relative, QString *why)
{
    why->clear();
    LockKeepingFile file;
    if (!openInFolder(file, writer, relative)) {
        if (file.errorCode() == ENOENT)
            return true; // no journal
        *why = file.errorString();
        return false;
    }
    const qint64 size = file.size();
    if (size < 0) {
        *why = file.errorString();
        return false;
    }
    QByteArray head(int(qMin<qint64>(size, journalMagic.size())), '\0');
    if (!file.read(0, head.data(), head.size())) {
        *why = file.errorString();
        return false;
    }
    return head != journalMagic;
}

std::function<void(ProjectBackup::Stage, const QString &)> &stageHook()
{
    static std::function<void(ProjectBackup::Stage, const QString &)> hook;
    return hook;
}

void reachStage(ProjectBackup::Stage stage, const QString &archivePath)
{
    if (const auto &hook = stageHook())
        hook(stage, archivePath);
}

// The names this class gives the files of a work folder: the databases' copies ("N.db", the
// images a copy reads a database in, "N.src.db", and the side files SQLite may leave of them),
// the archive, the settings copy and the notes being written.
const QRegularExpression &ownWorkFile()
{
    static const QRegularExpression own(
        QStringLiteral("^([0-9]+(\\.src)?\\.db(-journal|-wal|-shm)?|archive\\.part|settings\\.part|"
                       "notes\\.part)$"));
    return own;
}

bool looksKeyed(const QByteArray &head)
{
    return head.size() >= 24 &&
           codec::pageOneHeaderValid(reinterpret_cast<const std::uint8_t *>(head.constData() + 16));
}

} // namespace

ProjectBackup::ProjectBackup(QObject *parent)
    : QObject(parent)
{
    turn.setSingleShot(true);
    turn.setInterval(0);
    connect(&turn, &QTimer::timeout, this, &ProjectBackup::stepCopies);
}

ProjectBackup::~ProjectBackup()
{
    stop();
}

QString ProjectBackup::workFolder(const QString &archivePath)
{
    const QFileInfo info(archivePath);
    return QDir(info.absolutePath())
        .filePath(QLatin1Char('.') + info.fileName() + QStringLiteral(".parts"));
}

void ProjectBackup::removeWorkFolder(const QString &folder)
{
    // Only the files this class names there (ownWorkFile()); the folder itself goes only when
    // that empties it, so nothing else that someone put under such a name is ever deleted.
    QDir dir(folder);
    const QStringList names = dir.entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &name : names)
        if (ownWorkFile().match(name).hasMatch())
            dir.remove(name);
    QDir().rmdir(folder);
}

void ProjectBackup::removeWorkFolders(const QString &archivePath, const QRegularExpression &series)
{
    // The work folders of this archive, and of every archive of the series (another date's,
    // which a crash or a kill left): ".NAME.parts-" and anything after it.
    const QFileInfo base(workFolder(archivePath));
    const QString prefix = QStringLiteral(".");
    const QString suffix = QStringLiteral(".parts-");
    const QStringList found = base.dir().entryList({QStringLiteral(".*.parts-*")},
                                                   QDir::Dirs | QDir::Hidden | QDir::NoSymLinks);
    for (const QString &name : found) {
        const int at = name.lastIndexOf(suffix);
        if (!name.startsWith(prefix) || at <= 1)
            continue;
        const QString archiveName = name.mid(1, at - 1);
        const bool ours = name.startsWith(base.fileName() + QLatin1Char('-')) ||
                          (series.isValid() && !series.pattern().isEmpty() &&
                           series.match(archiveName).hasMatch());
        if (ours)
            removeWorkFolder(base.dir().filePath(name));
    }
}

QStringList ProjectBackup::ownDatabases()
{
    return {QStringLiteral("Zodi6_0.kdb"), QStringLiteral("Zodi6_0.chat")};
}

bool ProjectBackup::isOwnDatabase(const QString &relativePath)
{
    return ownDatabases().contains(relativePath, Qt::CaseInsensitive);
}

void ProjectBackup::setStageHook(std::function<void(Stage, const QString &)> hook)
{
    stageHook() = std::move(hook);
}

void ProjectBackup::removeWork()
{
    copies.clear();
    if (!work.isEmpty())
        removeWorkFolder(work);
    work.clear();
}

bool ProjectBackup::failGather(const QString &why, int rc, int systemErrno)
{
    if (rc != 0 || systemErrno != 0) {
        failedRc = rc;
        failedErrno = systemErrno;
    }
    removeWork();
    entries.clear();
    servedEntries.clear();
    error = withSpace(why);
    if (packer)
        packer->fail(error);
    return false;
}

bool ProjectBackup::failStart(const QString &why, int rc, int systemErrno)
{
    failGather(why, rc, systemErrno);
    current = State::Failed;
    return false;
}

void ProjectBackup::packAsBytes(int entry, const QString &why)
{
    zidoZip::Entry &e = entries[entry];
    e.source = packer->diskPath(e.path);
    e.mayBeLeftOut = true;
    e.sizeAtStart = packer->startSizes.value(e.path, -1);
    if (const FolderWalk::Entry *seen = walkedEntry(e.path)) {
        e.device = seen->device;
        e.inode = seen->inode;
    }
    notes << text("%1 is packed as its bytes, %2").arg(QDir::toNativeSeparators(e.source), why);
    lacks << zidoZip::Note{QString(e.path).replace(QLatin1Char('\\'), QLatin1Char('/')),
                           zidoZip::Note::Kind::Bytes, why, 0};
}

const FolderWalk::Entry *ProjectBackup::walkedEntry(const QString &relative) const
{
    return walkedByPath.value(relative, nullptr);
}

void ProjectBackup::leaveOut(int entry, const QString &why)
{
    const zidoZip::Entry &e = entries.at(entry);
    leftOutEntries.insert(entry);
    notes << text("%1 is left out of the archive %2: %3")
                 .arg(QDir::toNativeSeparators(packer->diskPath(e.path)), archive, why);
    lacks << zidoZip::Note{QString(e.path).replace(QLatin1Char('\\'), QLatin1Char('/')),
                           zidoZip::Note::Kind::LeftOut, why, 0};
}

QList<zidoZip::Entry> ProjectBackup::toWrite() const
{
    QList<zidoZip::Entry> list;
    for (int i = 0; i < entries.size(); ++i)
        if (!leftOutEntries.contains(i))
            list << entries.at(i);
    return list;
}

QString ProjectBackup::withSpace(const QString &why) const
{
    // A full disk (told by the failure's codes) says how much the backup needs there and how
    // much there was, once.
    if (failedErrno != ENOSPC && (failedRc & 0xff) != SQLITE_FULL)
        return why;
    const QString told =
        text("%1 (the backup needs up to %2 bytes in %3: %4 for the copies of its "
             "databases, %5 for the archive; %6 bytes were free there when it began, after "
             "the work folders of earlier runs were removed)")
            .arg(QString(), QString::number(copyBytes + fileBytes),
                 QDir::toNativeSeparators(QFileInfo(archive).absolutePath()),
                 QString::number(copyBytes), QString::number(fileBytes),
                 QString::number(freeBytes));
    return why.endsWith(told) ? why : why + told;
}

QString ProjectBackup::copyFailure(const DatabaseCopy &copy)
{
    switch (copy.failureCause()) {
    case DatabaseCopy::Cause::Damaged:
        return text("being damaged: %1").arg(copy.errorString());
    case DatabaseCopy::Cause::NotADatabase:
        return text("not being a database after all: %1").arg(copy.errorString());
    case DatabaseCopy::Cause::Locked:
        return text("being locked by another program: %1").arg(copy.errorString());
    default:
        return text("not being readable through SQLite: %1").arg(copy.errorString());
    }
}

void ProjectBackup::begin(zidoZip &writer, const QString &archivePath, const QString &title)
{
    stop();
    ++runs;
    error.clear();
    notes.clear();
    copySteps = 0;
    copyRestarts = 0;
    settingsKept = false;
    settingsError.clear();
    entries.clear();
    leftOutEntries.clear();
    walkedByPath.clear();
    lacks.clear();
    archiveLacks.clear();
    copyBytes = 0;
    fileBytes = 0;
    freeBytes = -1;
    failedRc = 0;
    failedErrno = 0;
    archive = archivePath;
    this->title = title;
    packer = &writer;
    cancel = false;
    servedEntries.clear();
    copyNumber = 0;
    current = State::Listing;
}

bool ProjectBackup::gather(zidoZip &writer, const QString &folder, const QString &archivePath,
                           const QList<QString> &served, const std::atomic<bool> *stop)
{
    if (!writer.collect(folder, stop))
        return failGather(writer.errorString());
    for (const FolderWalk::Entry &entry : qAsConst(writer.walked))
        if (entry.verdict == FolderWalk::Verdict::Packed)
            walkedByPath.insert(entry.path, &entry);
    // The project's own databases are regular files of the folder or fail the backup: one that
    // is a link, a special file, or cannot be looked at is no database that can be copied.
    for (const FolderWalk::Entry &entry : qAsConst(writer.walked))
        if (entry.verdict == FolderWalk::Verdict::LeftOut && isOwnDatabase(entry.path))
            return failGather(text("Cannot write archive %1: the database %2 is not packed: %3")
                                  .arg(archivePath,
                                       QDir::toNativeSeparators(QDir(folder).filePath(entry.shown)),
                                       entry.why));
    for (const zidoZip::Note &note : qAsConst(writer.collectNotes)) {
        notes << text("%1 is left out of the archive %2: %3")
                     .arg(QDir::toNativeSeparators(QDir(folder).filePath(note.path)), archivePath,
                          note.why);
        lacks << note;
    }
    for (auto size = writer.startSizes.cbegin(); size != writer.startSizes.cend(); ++size)
        fileBytes += size.value();

    // The work folders that earlier runs left (of this archive or another of its series) go
    // before anything new is written, so that what they hold never costs this run its space.
    removeWorkFolders(archivePath, series);
    const QStorageInfo disk(QFileInfo(archivePath).absolutePath());
    freeBytes = disk.isValid() ? disk.bytesAvailable() : -1;

    const QString shownArchive = archivePath;
    // A name of its own for each run, so that nothing of an earlier run's is ever taken for
    // this one's (owner only).
    QByteArray made = QFile::encodeName(workFolder(archivePath) + QStringLiteral("-XXXXXX"));
    if (!::mkdtemp(made.data())) {
        const int code = errno;
        return failGather(text("Cannot write archive %1: cannot make its work folder in %2: %3")
                              .arg(shownArchive,
                                   QDir::toNativeSeparators(QFileInfo(archivePath).absolutePath()),
                                   SystemError::text(code)),
                          0, code);
    }
    work = QFile::decodeName(made);

    for (const QString &relative : qAsConst(writer.files)) {
        if (stop && stop->load())
            return failGather(text("stopped"));
        const QString disk = writer.diskPath(relative);
        // A database the owner serves is copied through its connection, in the owner's thread
        // (startServedCopies()); nothing else of its file is read here.
        const bool isServed = served.contains(relative);
        // The project's own databases fail the backup when they cannot be copied whole; any
        // other file of the folder is packed as its bytes then, with a note that says why, and
        // left out when it cannot be read (also noted).
        const bool own = isServed || isOwnDatabase(relative);
        const FolderWalk::Entry *seen = walkedEntry(relative);
        entries << zidoZip::Entry{relative,
                                  disk,
                                  !own,
                                  writer.startSizes.value(relative, -1),
                                  seen ? seen->device : 0,
                                  seen ? seen->inode : 0};
        const int at = entries.size() - 1;
        // An own database is read through SQLite whatever its first bytes, so that a damaged
        // header fails the backup as a damaged page does.
        bool database = own;
        if (!isServed) {
            QByteArray head;
            QString replaced;
            if (!firstBytes(writer, relative, seen, 24, &head, &replaced)) {
                if (own)
                    return failGather(
                        text("Cannot write archive %1: the database %2 is not packed: %3")
                            .arg(shownArchive, QDir::toNativeSeparators(disk), replaced));
                leaveOut(at, replaced);
                continue;
            }
            const bool plain = DatabaseCopy::isPlainDatabaseHeader(head);
            database = database || plain;
            if (!plain && looksKeyed(head)) {
                // Its journal, if one holds a transaction, is needed to read it whole, and only
                // a reader with its key can take it into account. A journal that is there but
                // cannot be read may be such a one.
                const QString journal = disk + QStringLiteral("-journal");
                QString why;
                const bool idle =
                    journalIsIdle(writer, relative + QStringLiteral("-journal"), &why);
                if (!idle && !why.isEmpty()) {
                    if (own)
                        return failGather(
                            text("Cannot write archive %1: the database %2 looks keyed and its "
                                 "journal %3 cannot be read (%4); it can be copied whole only "
                                 "through a connection that holds its key")
                                .arg(shownArchive, QDir::toNativeSeparators(disk),
                                     QDir::toNativeSeparators(journal), why));
                    packAsBytes(at, text("looking keyed with a journal %1 that cannot be read "
                                         "(%2): without its key it may not be whole")
                                        .arg(QDir::toNativeSeparators(journal), why));
                } else if (!idle) {
                    if (own)
                        return failGather(
                            text("Cannot write archive %1: the database %2 looks keyed and has a "
                                 "journal of an unfinished transaction beside it; it can be "
                                 "copied whole only through a connection that holds its key")
                                .arg(shownArchive, QDir::toNativeSeparators(disk)));
                    packAsBytes(at, text("looking keyed with a journal of an unfinished "
                                         "transaction beside it: without its key it may not be "
                                         "whole"));
                } else if (own) {
                    // Keyed, or plain with its first bytes overwritten: nothing tells which
                    // without a connection that holds a key, and its pages go unchecked.
                    return failGather(
                        text("Cannot write archive %1: the database %2 looks keyed, or its "
                             "header is damaged; it can be copied and checked only through a "
                             "connection that holds its key")
                            .arg(shownArchive, QDir::toNativeSeparators(disk)));
                }
            }
        }
        if (database && isServed) {
            servedEntries << at;
            copyBytes += writer.startSizes.value(relative, 0);
        } else if (database) {
            Copy copy{std::make_unique<DatabaseCopy>(), at, own};
            const QString target = QDir(work).filePath(QStringLiteral("%1.db").arg(++copyNumber));
            // A database of the folder is read as the walked entry, never by its name again.
            FolderDatabase::Origin origin;
            origin.root = writer.root;
            origin.parts = relative.split(QLatin1Char('\\'), Qt::SkipEmptyParts);
            origin.device = seen ? seen->device : 0;
            origin.inode = seen ? seen->inode : 0;
            if (!copy.copy->start(nullptr, disk, target, &origin)) {
                if (own)
                    return failGather(text("Cannot write archive %1: %2")
                                          .arg(shownArchive, copy.copy->errorString()),
                                      copy.copy->failureCode(), copy.copy->failureErrno());
                if (copy.copy->failureCause() == DatabaseCopy::Cause::Replaced)
                    leaveOut(at, copy.copy->errorString());
                else
                    packAsBytes(at, copyFailure(*copy.copy));
                continue;
            }
            entries[at].source = target;
            entries[at].device = 0;
            entries[at].inode = 0;
            // The copy is a file of this run's own, which nothing else writes.
            entries[at].sizeAtStart = -1;
            copyBytes += writer.startSizes.value(relative, 0);
            copies.push_back(std::move(copy));
        }
    }
    return true;
}

void ProjectBackup::noteCopy(const Copy &copy)
{
    const DatabaseCopy &made = *copy.copy;
    copySteps += made.steps();
    copyRestarts = qMax(copyRestarts, made.restarts());
    if (made.state() == DatabaseCopy::State::Done && made.rolledBack())
        notes << text("%1 has a journal of a transaction another program left unfinished; the "
                      "archive holds the database as that transaction rolled back, in a copy: "
                      "the folder's files are left as they are")
                     .arg(QDir::toNativeSeparators(made.sourcePath()));
    if (made.state() == DatabaseCopy::State::Done && made.copiedInOneStep())
        notes << text("%1 is copied in one step under its read lock (held %2 ms), after "
                      "another program's commits started its copy over %3 times")
                     .arg(QDir::toNativeSeparators(made.sourcePath()))
                     .arg(made.heldMs())
                     .arg(made.restarts());
}

bool ProjectBackup::copyFailed(Copy &copy)
{
    noteCopy(copy);
    if (copy.own) {
        error = text("Cannot write archive %1: %2").arg(archive, copy.copy->errorString());
        failedRc = copy.copy->failureCode();
        failedErrno = copy.copy->failureErrno();
        return false;
    }
    if (copy.copy->failureCause() == DatabaseCopy::Cause::Replaced)
        leaveOut(copy.entry, copy.copy->errorString());
    else
        packAsBytes(copy.entry, copyFailure(*copy.copy));
    copy.copy->abandon();
    return true;
}

bool ProjectBackup::startServedCopies(const QHash<QString, sqlite3 *> &served)
{
    for (const int at : qAsConst(servedEntries)) {
        const QString relative = entries.at(at).path;
        const QString disk = packer->diskPath(relative);
        Copy copy{std::make_unique<DatabaseCopy>(), at, true};
        const QString target = QDir(work).filePath(QStringLiteral("%1.db").arg(++copyNumber));
        if (!copy.copy->start(served.value(relative, nullptr), disk, target)) {
            error = text("Cannot write archive %1: %2").arg(archive, copy.copy->errorString());
            failedRc = copy.copy->failureCode();
            failedErrno = copy.copy->failureErrno();
            return false;
        }
        entries[at].source = target;
        entries[at].device = 0;
        entries[at].inode = 0;
        // The copy is a file of this run's own, which nothing else writes.
        entries[at].sizeAtStart = -1;
        copies.push_back(std::move(copy));
    }
    servedEntries.clear();
    return true;
}

bool ProjectBackup::copyOwn(const std::atomic<bool> *stop)
{
    // The copies through connections of the backup's own (none is served yet), in the worker:
    // a few milliseconds a step, as in the owner's turns, so that another program's commits
    // between two steps are seen as they are there.
    for (Copy &copy : copies) {
        while (copy.copy->state() == DatabaseCopy::State::Copying) {
            if (stop && stop->load()) {
                error = text("stopped");
                return false;
            }
            const int left = copy.copy->remaining();
            const DatabaseCopy::State state = copy.copy->step(sliceMs);
            if (state == DatabaseCopy::State::Failed) {
                if (!copyFailed(copy))
                    return false;
                break;
            }
            if (state == DatabaseCopy::State::Done) {
                noteCopy(copy);
                break;
            }
            reachStage(Stage::Copying, archive);
            // Its own thread copies or checks, or another program holds its lock: looked at
            // again a moment later.
            if (copy.copy->waiting() || copy.copy->remaining() == left)
                std::this_thread::sleep_for(std::chrono::milliseconds(waitingTurnMs));
        }
    }
    return true;
}

bool ProjectBackup::start(const QString &folder, const QString &archivePath, const QString &title,
                          const QHash<QString, sqlite3 *> &served)
{
    // A running backup's worker may still use the packer: it ends first.
    stop();
    own = std::make_unique<zidoZip>();
    begin(*own, archivePath, title);
    servedNow = served;
    const quint64 run = runs;
    const QList<QString> servedPaths = served.keys();
    zidoZip *writer = own.get();
    // The walk of the folder, the looks at its files' first bytes and the copies through the
    // backup's own connections are the worker's: the owner's thread goes on serving meanwhile.
    worker = std::thread([this, run, writer, folder, archivePath, servedPaths] {
        listedOk = gather(*writer, folder, archivePath, servedPaths, &cancel) && copyOwn(&cancel);
        QMetaObject::invokeMethod(
            this, [this, run] { listed(run); }, Qt::QueuedConnection);
    });
    return true;
}

void ProjectBackup::listed(quint64 run)
{
    if (run != runs || current != State::Listing)
        return; // a run stopped or finished since
    if (takeListing())
        turn.start(0);
}

bool ProjectBackup::takeListing()
{
    if (worker.joinable())
        worker.join();
    if (!listedOk || !startServedCopies(servedNow)) {
        end(State::Failed, error);
        return false;
    }
    current = State::Copying;
    return true;
}

bool ProjectBackup::copyToTheEnd()
{
    for (Copy &copy : copies) {
        if (copy.copy->state() != DatabaseCopy::State::Copying)
            continue;
        const DatabaseCopy::State state = copy.copy->step(-1);
        if (state == DatabaseCopy::State::Failed && !copyFailed(copy))
            return false;
        if (state == DatabaseCopy::State::Done)
            noteCopy(copy);
    }
    return true;
}

bool ProjectBackup::runNow(zidoZip &writer, const QString &folder, const QString &archivePath,
                           const QString &title, const QHash<QString, sqlite3 *> &served)
{
    begin(writer, archivePath, title);
    if (!gather(writer, folder, archivePath, served.keys(), nullptr))
        return failStart(error);
    if (!startServedCopies(served))
        return failStart(error);
    current = State::Copying;
    // A first step of each copy, then the rest.
    for (Copy &copy : copies) {
        const DatabaseCopy::State state = copy.copy->step(0);
        if (state == DatabaseCopy::State::Failed && !copyFailed(copy))
            return failStart(error);
        if (state == DatabaseCopy::State::Done)
            noteCopy(copy);
    }
    reachStage(Stage::Copying, archivePath);
    if (!copyToTheEnd())
        return failStart(error);
    // The copies are closed files now: only the writing is left.
    const Outcome done =
        writeOut(writer, toWrite(), lacks, archivePath, title, settingsFile, work, series, nullptr);
    take(done);
    removeWork();
    entries.clear();
    error = done.ok ? QString() : withSpace(done.why);
    if (!done.ok)
        writer.fail(error);
    writer.warnings = notes;
    current = done.ok ? State::Done : State::Failed;
    return done.ok;
}

void ProjectBackup::stepCopies()
{
    if (current != State::Copying)
        return;
    QElapsedTimer slice;
    slice.start();
    for (Copy &copy : copies) {
        if (copy.copy->state() != DatabaseCopy::State::Copying)
            continue;
        const qint64 left = sliceMs - slice.elapsed();
        if (left <= 0)
            break;
        const DatabaseCopy::State state = copy.copy->step(int(left));
        if (state == DatabaseCopy::State::Failed) {
            if (!copyFailed(copy)) {
                end(State::Failed, error);
                return;
            }
            continue;
        }
        if (state != DatabaseCopy::State::Done)
            break;
        noteCopy(copy);
    }
    for (const Copy &copy : copies)
        if (copy.copy->state() == DatabaseCopy::State::Copying) {
            reachStage(Stage::Copying, archive);
            // A copy whose own thread copies or checks is looked at again a moment later,
            // rather than at every turn of an idle loop.
            if (current == State::Copying)
                turn.start(copy.copy->waiting() ? waitingTurnMs : 0);
            return;
        }
    startWriting();
}

ProjectBackup::Outcome ProjectBackup::writeOut(zidoZip &writer, const QList<zidoZip::Entry> &list,
                                               const QList<zidoZip::Note> &lacks,
                                               const QString &path, const QString &name,
                                               const QString &settings, const QString &work,
                                               const QRegularExpression &series,
                                               const std::atomic<bool> *cancel)
{
    Outcome outcome;
    zidoZip::WriteOptions options;
    options.cancel = cancel;
    options.partPath = QDir(work).filePath(QStringLiteral("archive.part"));
    options.notes = lacks;
    options.notesPartPath = QDir(work).filePath(QStringLiteral("notes.part"));
    options.afterRecord = [&path] { reachStage(Stage::Writing, path); };
    // The settings copy beside the archive is whole before the archive takes its name, so that
    // an archive under a day's name never stands without it (unless its writing failed: told).
    options.beforeRename = [&] {
        if (settings.isEmpty())
            return;
        outcome.settingsTried = true;
        outcome.settingsKept =
            zidoZip::keepSettingsCopy(settings, path, &outcome.settingsWhy,
                                      QDir(work).filePath(QStringLiteral("settings.part")));
        reachStage(Stage::SettingsKept, path);
    };
    outcome.ok = writer.writeArchive(path, name, list, options);
    outcome.why = writer.errorString();
    outcome.code = writer.errorCode();
    outcome.warnings = writer.warnings;
    outcome.notes = writer.notes;
    // The copies, and the folders of runs a crash ended (of this archive or another of its
    // series), go here rather than in the owner's thread: removing a large file takes the
    // system a while.
    removeWorkFolders(path, series);
    return outcome;
}

void ProjectBackup::take(const Outcome &outcome)
{
    notes << outcome.warnings;
    if (outcome.ok) {
        archiveLacks = outcome.notes;
    } else {
        failedRc = 0;
        failedErrno = outcome.code;
    }
    settingsKept = outcome.settingsKept;
    if (outcome.settingsTried && !outcome.settingsKept)
        settingsError = outcome.settingsWhy;
}

void ProjectBackup::startWriting()
{
    current = State::Writing;
    const quint64 run = runs;
    zidoZip *writer = packer;
    // The run's lists go with the worker and are freed there: those of a folder of many files
    // take a while to free.
    QList<zidoZip::Entry> list = leftOutEntries.isEmpty() ? std::move(entries) : toWrite();
    entries.clear();
    leftOutEntries.clear();
    // The walk's entries it points into are freed in the worker too.
    QHash<QString, const FolderWalk::Entry *> seen = std::move(walkedByPath);
    walkedByPath.clear();
    const QString path = archive;
    const QList<zidoZip::Note> noted = lacks;
    const QString name = title;
    const QString settings = settingsFile;
    const QString folder = work;
    const QRegularExpression kin = series;
    worker = std::thread([this, run, writer, list = std::move(list), seen = std::move(seen), noted,
                          path, name, settings, folder, kin]() mutable {
        workerOutcome = writeOut(*writer, list, noted, path, name, settings, folder, kin, &cancel);
        // Before the owner is told: it joins this thread then.
        list.clear();
        seen.clear();
        writer->walked.clear();
        writer->files.clear();
        writer->startSizes.clear();
        writer->collectNotes.clear();
        QMetaObject::invokeMethod(
            this, [this, run] { written(run); }, Qt::QueuedConnection);
    });
}

void ProjectBackup::written(quint64 run)
{
    if (run != runs || current != State::Writing)
        return; // a run stopped or finished since
    if (worker.joinable())
        worker.join();
    take(workerOutcome);
    end(workerOutcome.ok ? State::Done : State::Failed,
        workerOutcome.ok ? QString() : workerOutcome.why);
}

void ProjectBackup::finishNow()
{
    if (current == State::Listing) {
        // The worker's walk and copies end on their own; the served copies follow here.
        if (!takeListing())
            return;
    }
    if (current == State::Copying) {
        turn.stop();
        if (!copyToTheEnd()) {
            end(State::Failed, error);
            return;
        }
        current = State::Writing;
        const Outcome done = writeOut(*packer, toWrite(), lacks, archive, title, settingsFile, work,
                                      series, &cancel);
        take(done);
        end(done.ok ? State::Done : State::Failed, done.ok ? QString() : done.why);
        return;
    }
    if (current == State::Writing) {
        // The worker ends on its own; its queued result is ignored once this run has ended.
        if (worker.joinable())
            worker.join();
        take(workerOutcome);
        end(workerOutcome.ok ? State::Done : State::Failed,
            workerOutcome.ok ? QString() : workerOutcome.why);
    }
}

void ProjectBackup::end(State state, const QString &why)
{
    turn.stop();
    if (worker.joinable()) {
        cancel = true;
        worker.join();
    }
    removeWork();
    entries.clear();
    servedEntries.clear();
    servedNow.clear();
    error = state == State::Failed ? withSpace(why) : why;
    current = state;
    emit finished(state == State::Done);
}

void ProjectBackup::stop()
{
    if (!running())
        return;
    turn.stop();
    cancel = true;
    if (worker.joinable())
        worker.join();
    ++runs;
    removeWork();
    entries.clear();
    servedEntries.clear();
    servedNow.clear();
    error = text("stopped");
    current = State::Stopped;
}
