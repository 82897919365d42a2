#pragma once

// Restoring a project archive into a project folder, all or nothing.
//
// Where things happen. The target folder is taken with its links resolved. Everything is
// written on the file system of the folder's own files, so that every later step is a rename:
//   - a folder that exists: in ".zido-restore" inside it (the packer never packs that name);
//   - a folder that does not exist yet: in ".zido-restore-NAME" beside it (hidden, so a manager
//     that scans its projects meanwhile does not take it for one), whose "new" folder becomes
//     the project folder by one rename.
// The staging folder S holds "new" (the archive's files, the settings file restore puts in),
// "old" (the folder's files set aside), "plan" and, once done, "committed".
//
// Steps of run(), each of which either ends the run with the folder as it was or goes on:
//   resolve   the folder and its parent; refused when the folder is no folder.
//   exclude   an exclusive flock on the folder (or its parent) against a second restore, and a
//             write lock on SQLite's lock bytes of the folder's database: a manager serving the
//             project holds SQLite's lock there, and is refused ("stop the project first").
//   recover   an S left by an interrupted run: with "committed" it is removed (the restore was
//             whole); else every rename of its plan is undone (a file moved in goes back to
//             "new", a file set aside comes back), then it is removed.
//   refuse    a folder holding a project without --replace; a --settings file that is missing.
//   stage     every record inflated in pieces straight into its file under S/new (each file
//             created anew, so a path given twice, or a file where a folder is needed, is found
//             here), refused records (settings file, attached files, cache, logs, journals,
//             which the packer never writes) and broken data ending the run; the database's
//             integrity check; the settings file put in (below); every file synced, then the
//             file system; the staged database locked too.
//   plan      (existing folder) S/new walked against the folder: an entry the folder lacks is
//             moved in whole; a file replaces the folder's file at its place; folders are
//             entered. A file of the folder where the archive has a folder (or the reverse), a
//             link or another file system on the way, is a clash: the run ends before anything
//             moves. The plan is written, synced and renamed into place: from then on an
//             interruption is undone by the next run.
//   swap      the folder's replaced files and the old database's journals set aside into
//             S/old (the database first), then the new files renamed in (the database last),
//             then the file system synced and "committed" written: the commit point. A failed
//             rename undoes the renames made, at once.
//   clean     S removed (with the files set aside).
//
// Settings: --settings FILE always wins; else the folder's own settings file stays; else the
// copy the nightly job keeps beside the archive ("NAME_yyyy-MM-dd.ini" beside
// "NAME_yyyy-MM-dd.zbase") is taken; else, with --users OBJECT, a new one serves the project
// with that users object; else none is written and the project is left unserved (the manager
// serves only folders whose settings file says Type=2), never open to every login.
//
// A test hook: ZIDO_ARCHIVE_FAULT="fail:N" makes the N-th write, sync or rename of a run fail
// as a full disk would, "kill:N" kills the run there (SIGKILL) and "term:N" sends it SIGTERM
// there, so that tests reach every step.

#include <QString>

class ProjectRestore
{
public:
    struct Options
    {
        QString archive;
        // As the user gave it: messages name it so.
        QString folder;
        bool replace = false;
        QString settings;
        QString users;
        QString key;
    };

    explicit ProjectRestore(Options options);
    ~ProjectRestore();
    ProjectRestore(const ProjectRestore &) = delete;
    ProjectRestore &operator=(const ProjectRestore &) = delete;

    // Runs the restore; the tool's exit status (0 done, 1 damaged archive or failed write, 2
    // usage, 3 refused). Says what it did on standard output, what failed on standard error.
    int run();

private:
    struct Private;
    Private *d;
};

// Reads the whole archive into folder (an empty folder) for the check: the database written
// whole, every other record inflated and counted but written as an empty file, so that paths
// given twice or files where folders are needed are found as restore finds them. Empty when the
// archive is whole, else what is wrong with it; *files receives the number of records.
QString checkArchiveInto(const QString &archive, const QString &folder, const QString &key,
                         int *files);
