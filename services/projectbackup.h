#pragma once

// The backup of a project folder into an archive (zidozip.h) that does not hold up the thread
// that asks for it: a worker thread walks the folder, looks at its files' first bytes and copies
// the databases the caller does not serve; the served ones are copied through SQLite between
// that thread's other work, and the archive is compressed and written by the worker.
//
// What goes into the archive: every file the walk of the folder packs (zidoZip::collect(),
// folderwalk.h; it looks at entries and opens none), but a SQLite database
// among them is packed as its copy (databasecopy.h) where SQLite can read it:
//   - a path given in `served` is read through that connection (the project server's own,
//     which holds the database locked; the copy keeps its key);
//   - one of the project's own databases (ownDatabases()) is read through a connection of the
//     backup's own whatever its first bytes, unless they look keyed (below);
//   - any other file with a plain SQLite header is read through a connection of the backup's
//     own;
//   - any other file with a keyed database's header cannot be read through SQLite without its
//     key: its bytes are packed as they are when no journal that is being or was left written
//     (one with a journal header) stands beside it.
// Whatever is read of a file is read from the entry the walk looked at (its device and inode):
// its first bytes, its copy (a connection of the backup's own reads it read-only from its folder
// through no link, folderdatabase.h; one with a hot journal is rolled back in an image, with a
// line in warnings()) and its bytes in the archive. Another file put under its name since, or a
// link, is left out, named (an own database's fails the backup).
// A database that another program keeps committing to is copied in one step under a read lock
// after a few restarts (databasecopy.h), with a line in warnings() that names it; every copy is
// checked with SQLite's quick check.
// The project's own databases (ownDatabases(), and every path of `served`) fail the backup when
// the walk leaves them out (a link, a special file, too large) or they cannot be copied or read
// whole or their copy fails the quick check, and say why, the same for each (fail closed: a keyed
// one's bytes beside a journal of an unfinished transaction are no consistent database, and without
// a connection that holds its key an own database that looks keyed, which may as well be a plain
// one with a damaged header, cannot be checked). Any other file of the folder never fails it for
// being a database that cannot be read: one that SQLite finds damaged (its copy or its check), that
// is no database after all, that another program keeps locked past the copy's wait, or that looks
// keyed with such a journal, is packed as its bytes, with a line in warnings() that names it and
// why. No file but the own databases fails the backup in any other state either: one that changes
// while it is read is read again or packed in part (zidoZip::writeArchive()), one that cannot be
// opened, has vanished, or keeps changing, is no regular file when it is opened, or whose
// compressed form no record can hold is left out, and every entry the walk leaves out (a link, a
// special file, a name that is not UTF-8 or that the archive cannot store, a file too large, a
// folder that cannot be read) is not packed; each gets a line in warnings(), and what the archive
// lacks or holds only in part or as its bytes is recorded beside it (archiveNotes(),
// zidoZip::notesPath()), written before the archive takes its name. The copies, the archive being
// written and the settings copy being written are made in a work folder beside the archive
// (".NAME.parts-XXXXXX" for the archive NAME, a new one each run), removed when the backup ends
// however it ends: by the worker after the writing, or by stop(). Every such folder a crash or a
// kill left of this archive or of another of its series (setSeries(): the other dates' archives of
// the project) is removed when a run starts, before anything new is written, so that a leftover
// never takes a run's space (and again after the writing). Only the files this class names there
// are removed, and a folder only when that empties it. A run that meets a full disk says how much
// it needs there and how much was free. With a settings file given (setSettingsFile()), its copy
// (zidoZip::settingsCopyPath()) is written whole before the archive takes its name; a copy that
// fails is told by settingsFailure(), the archive standing.
//
// States and the function behind each transition:
//   idle     -> listing   start(): a worker thread walks the folder, looks at its files' first
//                         bytes, makes the work folder and copies every database that is not
//                         served (through a connection of the backup's own, a few milliseconds
//                         a step); the owner's thread serves meanwhile. start() returns true.
//   listing  -> copying   the worker is done: the served databases' copies begun, in the
//                         owner's thread.
//   listing  -> failed    the folder cannot be listed, an own database cannot be copied, the
//                         work folder cannot be made, ...: finished(false).
//   copying  -> copying   a turn of the owner's event loop: the served copies step for at most
//                         sliceMs milliseconds, then the loop serves whatever waits (a copy
//                         whose own thread copies or checks is looked at every waitingTurnMs).
//   copying  -> writing   every copy done: a worker thread writes the archive into the work
//                         folder, the settings copy beside the archive, then renames the archive
//                         over its name.
//   writing  -> done      the worker wrote the archive: finished(true).
//   copying, writing -> failed   a copy of an own database or the writing failed:
//                         errorString() says where and why, nothing is left under the archive's
//                         name (a previous archive stays as it was): finished(false).
//   listing, copying, writing -> stopped  stop(): the copies abandoned, the worker told to stop
//                         and joined (it stops within one entry of the walk, one file's look or
//                         one piece of its work), the archive left unwritten. finished() is not
//                         emitted.
//   listing, copying, writing -> done or failed   finishNow(): the worker's listing waited for,
//                         the rest of the copies and the writing made in the calling thread (or
//                         the worker's writing waited for): finished() as above, before
//                         finishNow() returns.
//   done, failed, stopped -> copying   start() again.
// runNow() makes the whole backup in the calling thread (the listing, copies to the end, then
// the writing), for callers that may wait: idle -> done or failed, without signals.
// Nothing of a run waits on an entry of the folder: files are opened so that the open cannot
// wait and read only when they are regular files (lockkeepingfile.h); in the owner's thread a
// run costs the served copies' steps alone.
// Invariants: a worker thread exists only in "listing" and "writing", and while it lists, only
// it touches the run's entries, copies, notes and work folder; the archive's name only ever
// holds a whole archive; the work folder exists only in "listing", "copying" and "writing"; the
// served connections are only read through, never closed, and only in the owner's thread. The
// owner must stop() a running backup before it closes a served connection.

#include "services/databasecopy.h"
#include "services/zidozip.h"

#include <QHash>
#include <QObject>
#include <QRegularExpression>
#include <QSet>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

struct sqlite3;

class ProjectBackup : public QObject
{
    Q_OBJECT
public:
    enum class State { Idle, Listing, Copying, Writing, Done, Failed, Stopped };
    // Where a run stands, for the stage hook: the copies made a step and some are left (the
    // owner's thread for the served copies, the worker's for the others), a record was written (the
    // writing thread), the settings copy was written and the archive is about to take its name (the
    // writing thread).
    enum class Stage { Copying, Writing, SettingsKept };

    // How long the copies may run in one turn of the owner's event loop.
    static constexpr int sliceMs = 4;
    // The turn after which a copy made in its own thread is looked at again.
    static constexpr int waitingTurnMs = 1;

    explicit ProjectBackup(QObject *parent = nullptr);
    ~ProjectBackup() override;

    // Options of the next start() or runNow().
    void setSettingsFile(const QString &path) { settingsFile = path; }
    void setSeries(const QRegularExpression &archiveNames) { series = archiveNames; }
    // Called at each stage of every backup (tests stop or kill a backup there); set before any
    // backup runs.
    static void setStageHook(std::function<void(Stage stage, const QString &archivePath)> hook);
    // The project's own databases, by their name in the project folder.
    static QStringList ownDatabases();
    static bool isOwnDatabase(const QString &relativePath);

    bool start(const QString &folder, const QString &archivePath, const QString &title,
               const QHash<QString, sqlite3 *> &served = {});
    bool runNow(zidoZip &writer, const QString &folder, const QString &archivePath,
                const QString &title, const QHash<QString, sqlite3 *> &served = {});
    void stop();
    // Completes a running backup in the calling thread (see the states); nothing when none runs.
    void finishNow();

    State state() const { return current; }
    bool running() const
    {
        return current == State::Listing || current == State::Copying || current == State::Writing;
    }
    QString errorString() const { return error; }
    QString archivePath() const { return archive; }
    // What the last run told without failing (files packed as their bytes or left out, a
    // folder that could not be synced), one line each.
    QStringList warnings() const { return notes; }
    // What the archive the last run wrote lacks or holds otherwise than whole, as recorded
    // beside it (zidoZip::notesPath()); empty when it lacks nothing.
    QList<zidoZip::Note> archiveNotes() const { return archiveLacks; }
    // The calls of SQLite's backup step the last run's copies made (every restart included),
    // and the most restarts by other programs' commits that one of them met.
    int copyStepCount() const { return copySteps; }
    int copyRestartCount() const { return copyRestarts; }
    // Why the settings copy of the last run was not written; empty when it was or none was
    // asked for.
    QString settingsFailure() const { return settingsError; }
    // The archive's records, as collected at the start (after runNow(); a run start() began
    // lets them go in its worker once the archive is written).
    QStringList files() const { return packer ? packer->files : QStringList(); }
    // The start of the names of an archive's work folders.
    static QString workFolder(const QString &archivePath);
    // Removes every work folder of the archive, and of the archives whose names the series
    // matches (beside it).
    static void removeWorkFolders(const QString &archivePath,
                                  const QRegularExpression &series = QRegularExpression());
    // Removes the copies in one work folder, and the folder when that empties it.
    static void removeWorkFolder(const QString &folder);

signals:
    void finished(bool written);

private:
    struct Copy
    {
        std::unique_ptr<DatabaseCopy> copy;
        int entry = 0; // in entries
        bool own = false;
    };
    struct Outcome
    {
        bool ok = false;
        QString why;
        QStringList warnings;
        QList<zidoZip::Note> notes;
        int code = 0; // the system's error number behind `why`
        bool settingsTried = false;
        bool settingsKept = false;
        QString settingsWhy;
    };
    static Outcome writeOut(zidoZip &writer, const QList<zidoZip::Entry> &list,
                            const QList<zidoZip::Note> &lacks, const QString &path,
                            const QString &name, const QString &settings, const QString &work,
                            const QRegularExpression &series, const std::atomic<bool> *cancel);
    void take(const Outcome &outcome);
    // The entry is packed as its file's bytes, with a note saying why.
    void packAsBytes(int entry, const QString &why);
    // The entry is left out of the archive, with a note saying why (another file than the walked
    // one stands under its name).
    void leaveOut(int entry, const QString &why);
    // The entries to write: all but the ones left out.
    QList<zidoZip::Entry> toWrite() const;
    // The walk's entry of a file packed (by its relative path), or nullptr.
    const FolderWalk::Entry *walkedEntry(const QString &relative) const;
    // The failure, with the space the backup needs and had when the disk was full.
    QString withSpace(const QString &why) const;
    static QString copyFailure(const DatabaseCopy &copy);
    // A copy failed: an own database's fails the run (false, error set), another's entry is
    // packed as its bytes (true).
    bool copyFailed(Copy &copy);
    // Counts a copy that ended, and notes one taken in one step.
    void noteCopy(const Copy &copy);
    bool copyToTheEnd();
    // A run's fields set for a new run (the owner's thread): -> listing.
    void begin(zidoZip &writer, const QString &archivePath, const QString &title);
    // The listing (the worker's, or the caller's for runNow()): the walk, the entries, the work
    // folder, the copies of the databases that are not served begun; false with `error`.
    bool gather(zidoZip &writer, const QString &folder, const QString &archivePath,
                const QList<QString> &served, const std::atomic<bool> *stop);
    // The copies begun by gather() (none served) made to their end, in the worker.
    bool copyOwn(const std::atomic<bool> *stop);
    // The served databases' copies begun, in the owner's thread; false with `error`.
    bool startServedCopies(const QHash<QString, sqlite3 *> &served);
    // The worker's listing of this run ended.
    void listed(quint64 run);
    // The worker joined and the served copies begun: -> copying; else -> failed (false).
    bool takeListing();
    // The run's work undone and `error` set; false. failStart() fails the run too.
    bool failGather(const QString &why, int rc = 0, int systemErrno = 0);
    bool failStart(const QString &why, int rc = 0, int systemErrno = 0);
    void stepCopies();
    void startWriting();
    void written(quint64 run);
    void end(State state, const QString &why);
    void removeWork();

    State current = State::Idle;
    QString error;
    QString archive;
    QString title;
    QString work;
    std::unique_ptr<zidoZip> own;
    zidoZip *packer = nullptr;
    QList<zidoZip::Entry> entries;
    QSet<int> leftOutEntries;
    // Into the packer's walk, which lives until the archive is written.
    QHash<QString, const FolderWalk::Entry *> walkedByPath;
    std::vector<Copy> copies;
    // The entries of the served databases, whose copies the owner's thread begins, and the
    // connections of the run start() began.
    QList<int> servedEntries;
    QHash<QString, sqlite3 *> servedNow;
    int copyNumber = 0;
    // Written by the worker's listing, read once it is joined.
    bool listedOk = false;
    QString settingsFile;
    QRegularExpression series;
    QStringList notes;
    // What the archive lacks so far (names it cannot store, databases packed as their bytes),
    // and what the archive written lacks, as recorded beside it.
    QList<zidoZip::Note> lacks;
    QList<zidoZip::Note> archiveLacks;
    // SQLite's result code and the system's error number behind the failure: a full disk
    // (SQLITE_FULL, ENOSPC) is told with the sizes below.
    int failedRc = 0;
    int failedErrno = 0;
    // The sizes behind a full disk's message.
    qint64 copyBytes = 0;
    qint64 fileBytes = 0;
    qint64 freeBytes = -1;
    int copySteps = 0;
    int copyRestarts = 0;
    bool settingsKept = false;
    QString settingsError;
    // Written by the worker, read once it is joined.
    Outcome workerOutcome;
    QTimer turn;
    std::thread worker;
    std::atomic<bool> cancel{false};
    // Counts the runs, so that a result the worker posted for a run stopped since is ignored.
    quint64 runs = 0;
};
