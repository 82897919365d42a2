#pragma once

// The backup of a project folder into an archive (zidozip.h) that does not hold up the thread
// that asks for it: the folder's SQLite databases are copied through SQLite between that
// thread's other work, and the archive is compressed and written by a worker thread.
//
// What goes into the archive: every file zidoZip::collectFiles() finds, but a SQLite database
// among them is packed as its copy (databasecopy.h), never as its bytes on disk:
//   - a path given in `served` is read through that connection (the project server's own,
//     which holds the database locked; the copy keeps its key);
//   - a file with a plain SQLite header is read through a connection of the backup's own;
//   - a file with a keyed database's header and no connection given cannot be read through
//     SQLite without its key: its bytes are packed as they are when no journal that is being
//     or was left written (one with a journal header) stands beside it; with one the backup
//     fails and says why (fail closed: its bytes alone are no consistent database).
// The copies are made in a work folder beside the archive (".NAME.parts-XXXXXX" for the archive
// NAME, a new one each run), removed when the backup ends however it ends: by the worker after
// the writing, with any such folder a crash left, or by stop().
//
// States and the function behind each transition:
//   idle     -> copying   start(): the folder walked, the work folder made, every database's
//                         copy begun; else -> failed (finished(false) is not emitted: start()
//                         returns false).
//   copying  -> copying   a turn of the owner's event loop: the copies step for at most
//                         sliceMs milliseconds, then the loop serves whatever waits.
//   copying  -> writing   every copy done: a worker thread writes the archive under a
//                         temporary name and renames it over the archive's name when whole.
//   writing  -> done      the worker wrote the archive: finished(true).
//   copying, writing -> failed   a copy or the writing failed: errorString() says where and
//                         why, nothing is left under the archive's name (a previous archive
//                         stays as it was): finished(false).
//   copying, writing -> stopped  stop(): the copies abandoned, the worker told to stop and
//                         joined (it stops within one piece of its work), the archive left
//                         unwritten. finished() is not emitted.
//   done, failed, stopped -> copying   start() again.
// runNow() makes the whole backup in the calling thread (copies to the end, then the writing),
// for callers that may wait: idle -> done or failed, without signals.
// Invariants: a worker thread exists only in "writing"; the archive's name only ever holds a
// whole archive; the work folder exists only in "copying" and "writing"; the served connections
// are only read through, never closed, and only in the owner's thread. The owner must stop() a
// running backup before it closes a served connection.

#include "services/databasecopy.h"
#include "services/zidozip.h"

#include <QHash>
#include <QObject>
#include <QTimer>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

struct sqlite3;

class ProjectBackup : public QObject
{
    Q_OBJECT
public:
    enum class State { Idle, Copying, Writing, Done, Failed, Stopped };

    // How long the copies may run in one turn of the owner's event loop.
    static constexpr int sliceMs = 4;

    explicit ProjectBackup(QObject *parent = nullptr);
    ~ProjectBackup() override;

    bool start(const QString &folder, const QString &archivePath, const QString &title,
               const QHash<QString, sqlite3 *> &served = {});
    bool runNow(zidoZip &writer, const QString &folder, const QString &archivePath,
                const QString &title, const QHash<QString, sqlite3 *> &served = {});
    void stop();

    State state() const { return current; }
    bool running() const { return current == State::Copying || current == State::Writing; }
    QString errorString() const { return error; }
    QString archivePath() const { return archive; }
    // The archive's records, as collected at the start.
    QStringList files() const { return packer ? packer->files : QStringList(); }
    // The start of the names of an archive's work folders.
    static QString workFolder(const QString &archivePath);
    // Removes every work folder of the archive.
    static void removeWorkFolders(const QString &archivePath);
    // Removes the copies in one work folder, and the folder when that empties it.
    static void removeWorkFolder(const QString &folder);

signals:
    void finished(bool written);

private:
    bool prepare(zidoZip &writer, const QString &folder, const QString &archivePath,
                 const QString &title, const QHash<QString, sqlite3 *> &served);
    bool failStart(const QString &why);
    void stepCopies();
    void startWriting();
    void written(quint64 run, bool ok, const QString &why);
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
    std::vector<std::unique_ptr<DatabaseCopy>> copies;
    QTimer turn;
    std::thread worker;
    std::atomic<bool> cancel{false};
    // Counts the runs, so that a result the worker posted for a run stopped since is ignored.
    quint64 runs = 0;
};
