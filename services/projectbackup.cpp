#include "services/projectbackup.h"

#include "core/translator.h"
#include "services/lockkeepingfile.h"
#include "sqlitecipher/codecpage.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cerrno>

namespace {

QString text(const char *source)
{
    return Translator::tr(QString::fromUtf8(source));
}

// The first 8 bytes of a rollback journal that holds (or held until a crash) a transaction.
const QByteArray journalMagic("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8);

QByteArray firstBytes(const QString &path, int count)
{
    LockKeepingFile file;
    if (!file.open(path))
        return QByteArray();
    const qint64 size = file.size();
    QByteArray bytes(int(qMin<qint64>(qMax<qint64>(size, 0), count)), '\0');
    if (!file.read(0, bytes.data(), bytes.size()))
        return QByteArray();
    return bytes;
}

// Whether a database's journal is known to hold no transaction: it is missing, or its first
// bytes are not a journal header's. False with *why empty when it holds one, with the reason in
// *why when it is there but cannot be read (then nothing is known of it).
bool journalIsIdle(const QString &path, QString *why)
{
    why->clear();
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink())
        return true;
    LockKeepingFile file;
    if (!file.open(path)) {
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
    // Only the copies this class names there ("N.db", and the side files SQLite may leave of
    // one); the folder itself goes only when that empties it, so nothing else that someone put
    // under such a name is ever deleted.
    static const QRegularExpression own(QStringLiteral("^[0-9]+\\.db(-journal|-wal|-shm)?$"));
    QDir dir(folder);
    const QStringList names = dir.entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &name : names)
        if (own.match(name).hasMatch())
            dir.remove(name);
    QDir().rmdir(folder);
}

void ProjectBackup::removeWorkFolders(const QString &archivePath)
{
    const QFileInfo base(workFolder(archivePath));
    const QStringList found = base.dir().entryList({base.fileName() + QStringLiteral("-*")},
                                                   QDir::Dirs | QDir::Hidden | QDir::NoSymLinks);
    for (const QString &name : found)
        removeWorkFolder(base.dir().filePath(name));
}

void ProjectBackup::removeWork()
{
    copies.clear();
    if (!work.isEmpty())
        removeWorkFolder(work);
    work.clear();
}

bool ProjectBackup::failStart(const QString &why)
{
    removeWork();
    entries.clear();
    error = why;
    if (packer)
        packer->fail(why);
    current = State::Failed;
    return false;
}

bool ProjectBackup::prepare(zidoZip &writer, const QString &folder, const QString &archivePath,
                            const QString &title, const QHash<QString, sqlite3 *> &served)
{
    stop();
    ++runs;
    error.clear();
    entries.clear();
    archive = archivePath;
    this->title = title;
    packer = &writer;
    cancel = false;
    current = State::Copying;
    if (!writer.collect(folder))
        return failStart(writer.errorString());

    const QString shownArchive = archivePath;
    // A name of its own for each run: folders left by a crash are removed by the worker, so
    // that deleting a large copy never holds up this thread.
    QTemporaryDir made(workFolder(archivePath) + QStringLiteral("-XXXXXX"));
    if (!made.isValid())
        return failStart(
            text("Cannot write archive %1: cannot make the folder %2: %3")
                .arg(shownArchive, QDir::toNativeSeparators(made.path()), made.errorString()));
    made.setAutoRemove(false);
    work = made.path();

    for (const QString &relative : qAsConst(writer.files)) {
        const QString disk = writer.diskPath(relative);
        zidoZip::Entry entry{relative, disk};
        sqlite3 *connection = served.value(relative, nullptr);
        bool database = connection != nullptr;
        if (!database) {
            const QByteArray head = firstBytes(disk, 24);
            database = DatabaseCopy::isPlainDatabaseHeader(head);
            if (!database && looksKeyed(head)) {
                // Its journal, if one holds a transaction, is needed to read it whole, and only
                // a reader with its key can take it into account. A journal that is there but
                // cannot be read may be such a one: that fails the backup too.
                const QString journal = disk + QStringLiteral("-journal");
                QString why;
                const bool idle = journalIsIdle(journal, &why);
                if (!idle && !why.isEmpty())
                    return failStart(
                        text("Cannot write archive %1: the database %2 looks keyed and its "
                             "journal %3 cannot be read (%4); it can be copied whole only through "
                             "a connection that holds its key")
                            .arg(shownArchive, QDir::toNativeSeparators(disk),
                                 QDir::toNativeSeparators(journal), why));
                if (!idle)
                    return failStart(
                        text("Cannot write archive %1: the database %2 looks keyed and has a "
                             "journal of an unfinished transaction beside it; it can be copied "
                             "whole only through a connection that holds its key")
                            .arg(shownArchive, QDir::toNativeSeparators(disk)));
            }
        }
        if (database) {
            auto copy = std::make_unique<DatabaseCopy>();
            const QString target =
                QDir(work).filePath(QStringLiteral("%1.db").arg(copies.size() + 1));
            if (!copy->start(connection, disk, target))
                return failStart(
                    text("Cannot write archive %1: %2").arg(shownArchive, copy->errorString()));
            entry.source = target;
            copies.push_back(std::move(copy));
        }
        entries << entry;
    }
    return true;
}

bool ProjectBackup::start(const QString &folder, const QString &archivePath, const QString &title,
                          const QHash<QString, sqlite3 *> &served)
{
    // A running backup's worker may still use the packer: it ends first.
    stop();
    own = std::make_unique<zidoZip>();
    if (!prepare(*own, folder, archivePath, title, served))
        return false;
    turn.start();
    return true;
}

bool ProjectBackup::runNow(zidoZip &writer, const QString &folder, const QString &archivePath,
                           const QString &title, const QHash<QString, sqlite3 *> &served)
{
    if (!prepare(writer, folder, archivePath, title, served))
        return false;
    for (const auto &copy : copies) {
        if (copy->step(-1) != DatabaseCopy::State::Done)
            return failStart(
                text("Cannot write archive %1: %2").arg(archivePath, copy->errorString()));
    }
    // The copies are closed files now: only the writing is left.
    const bool ok = writer.writeArchive(archivePath, title, entries);
    const QString why = writer.errorString();
    removeWork();
    entries.clear();
    error = ok ? QString() : why;
    current = ok ? State::Done : State::Failed;
    return ok;
}

void ProjectBackup::stepCopies()
{
    if (current != State::Copying)
        return;
    QElapsedTimer slice;
    slice.start();
    for (const auto &copy : copies) {
        if (copy->state() == DatabaseCopy::State::Done)
            continue;
        const qint64 left = sliceMs - slice.elapsed();
        if (left <= 0)
            break;
        const DatabaseCopy::State state = copy->step(int(left));
        if (state == DatabaseCopy::State::Failed) {
            end(State::Failed,
                text("Cannot write archive %1: %2").arg(archive, copy->errorString()));
            return;
        }
        if (state != DatabaseCopy::State::Done)
            break;
    }
    for (const auto &copy : copies)
        if (copy->state() != DatabaseCopy::State::Done) {
            turn.start();
            return;
        }
    startWriting();
}

void ProjectBackup::startWriting()
{
    current = State::Writing;
    const quint64 run = runs;
    zidoZip *writer = packer;
    const QList<zidoZip::Entry> list = entries;
    const QString path = archive;
    const QString name = title;
    worker = std::thread([this, run, writer, list, path, name] {
        const bool ok = writer->writeArchive(path, name, list, &cancel);
        const QString why = writer->errorString();
        // The copies, and the folders of runs a crash ended, go here rather than in the owner's
        // thread: removing a large file takes the system a while.
        removeWorkFolders(path);
        QMetaObject::invokeMethod(
            this, [this, run, ok, why] { written(run, ok, why); }, Qt::QueuedConnection);
    });
}

void ProjectBackup::written(quint64 run, bool ok, const QString &why)
{
    if (run != runs || current != State::Writing)
        return; // a run stopped since
    if (worker.joinable())
        worker.join();
    end(ok ? State::Done : State::Failed, ok ? QString() : why);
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
    error = why;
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
    error = text("stopped");
    current = State::Stopped;
}
