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
// "old" (the folder's files set aside) and "plan".
//
// Side files. SQLite keeps what a database has not yet made its own beside it: a -journal that
// it rolls back into the database, a -wal that it replays into it, and the -wal's index -shm.
// Opened beside another database of the same name they would break it, so they go with the
// file they stand beside: whenever a restore replaces a file or puts one in where the folder
// had none, the -journal, -wal and -shm beside that name are set aside with it, recorded in
// the plan after it, removed with it once the run is done and put back with it when the run
// is undone, if that file may be a database. What may be one is told by the files, for every
// file of the restore alike (the project database, the chat, any other database of the folder
// or a name the folder lacks): the folder's file or the archive's is empty (SQLite's empty
// database), begins with SQLite's header or a keyed database's page 1, or cannot be read to
// tell. Before the first file moves in, the swap checks that no side file stands beside any of
// them (one that appeared meanwhile, of a program writing that database, ends the run).
//
// The plan ("plan", written as "plan.part", synced, then renamed) names every entry the swap
// moves, the database first, each with the identity (file system, inode, size, modification
// time, and birth time where the file system keeps one, as statx gives them; a rename keeps
// them all) of the staged entry and of the folder's file it sets aside. Every file the restore
// stages carries its mark: a modification time with nanoseconds drawn at random. A file is the
// one recorded when it has the same file system and inode (whatever was written into it since);
// a file system comes back under another number after a remount or a reboot (btrfs, overlayfs,
// FUSE and network file systems number theirs when mounted), and there a file is the one
// recorded when its inode and birth time are those recorded (whatever was written into it
// since: an inode used again is a file born later), or, where the file system keeps no birth
// time, when its inode, size and marked time are those recorded (a folder: its inode). No mark
// says how far a run got: the next run tells it from what is in place, by the staged
// database's identity:
//   - no plan: nothing of the folder moved (or a finished run's last removals were cut short):
//     S is the run's own copy of the archive and is removed, unless a file stands in S/old
//     (set aside from the folder, which only a plan accounts for): then nothing is removed;
//   - the staged database in the folder (under another file system number without birth
//     times, one written into since is told by its inode, with "new" holding no database and
//     the old one standing in "old" as recorded): the swap got past its last rename, the
//     archive's project stands whole, with whatever was written into its database since.
//     The run is finished forward, never undone: the files set aside are removed, then the plan,
//     then S;
//   - the staged database still in S/new: the swap did not get there. It is undone: each file
//     moved in goes back to S/new, each file set aside comes back (the database last), then the
//     plan is removed, then S;
//   - neither: whether it got there cannot be told; nothing is moved or removed, and the run
//     says so, what it found at each place the staged database may be (the folder's database,
//     the one in "new", the folder's own set aside in "old") and what it could not tell there
//     (another file, or one of the staged inode that no birth time tells apart), and what to do.
// Recovery moves or removes no file that does not stand as the plan recorded it (changed since,
// or another file in its place): it checks all of them first, and when one does not, nothing is
// moved or removed; the run says which file, what it found and what to do (exit status 1).
// A folder whose database is in place (the old one, or the archive's past the last rename) is
// changed only by restore --replace, and only when no manager serves it: a run without
// --replace leaves it and S as they are (exit status 3), as check and list always do. A folder
// with no database in place (a manager does not serve it) is recovered by any restore.
//
// At every instant of a run the folder is therefore the old folder, the archive's project
// whole, or a folder without a database (mid-swap, the database set aside first and moved in
// last), each with S beside its files until the run or the next one is done.
//
// Steps of run(), each of which either ends the run with the folder as it was or goes on:
//   resolve   the folder and its parent; refused when the folder is no folder.
//   exclude   an exclusive flock on the folder (or its parent) against a second restore, and a
//             write lock on SQLite's lock bytes of the folder's database: a manager serving the
//             project holds SQLite's lock there, and is refused ("stop the project first").
//   recover   an S left by an interrupted run, as above.
//   refuse    a folder holding a project without --replace; a --settings file that is missing.
//   stage     every record inflated in pieces straight into its file under S/new (each file
//             created anew, so a path given twice, or a file where a folder is needed, is found
//             here), refused records (settings file, attached files, cache, logs, journals,
//             which the packer never writes) and broken data ending the run (a lock or
//             temporary copy of the settings file, which earlier versions packed, is read and
//             passed over); the database's integrity check; the settings file put in and its
//             users object checked (below); every file synced, then every folder of S; the
//             staged database locked too.
//   plan      (existing folder) S/new walked against the folder: an entry the folder lacks is
//             moved in whole; a file replaces the folder's file at its place; folders are
//             entered. A file of the folder where the archive has a folder (or the reverse), a
//             link or another file system on the way, is a clash: the run ends before anything
//             moves. Each file is followed by the side files that go with it (above). The plan
//             is written, synced and renamed into place.
//   swap      the folder's replaced files, each with its side files, set aside into S/old
//             (the database first; each the file the plan recorded), then the new files
//             renamed in (never over an entry), the folders touched synced, and the database
//             renamed in last: past that rename the run is only finished, never undone. A failed
//             rename before it undoes the renames made, at once; a signal (SIGINT, SIGTERM,
//             SIGHUP) before it does the same at the next step, and after it is let finish.
//   clean     the folder synced, the files set aside removed, then the emptied folders of S,
//             then the plan, then S. A failure here leaves the archive's project in place and
//             is told (exit status 1); the next restore --replace finishes it.
// A new folder is made by renaming S/new to it: past that rename the run is done (S, then
// empty, is removed).
//
// Settings: --settings FILE always wins; else the folder's own settings file stays; else the
// copy the nightly job keeps beside the archive ("NAME_yyyy-MM-dd.ini" beside
// "NAME_yyyy-MM-dd.zbase") is taken; else, with --users OBJECT, a new one serves the project
// with that users object; else none is written and the project is left unserved (the manager
// serves only folders whose settings file says Type=2), never open to every login. Settings
// that name a users object (UsersObj other than -1) the archive's structure lacks, or one that
// is no number, would open the project to every login: the restore is refused (exit status 3,
// the folder as it was), naming the file, the object and the structure's objects. Settings
// that name none (-1, or no UsersObj) serve the project without logins, as they say.
//
// Test hooks: ZIDO_ARCHIVE_DEVICE="N" adds N to every file system number the run sees (a file
// system back under another number); ZIDO_ARCHIVE_NO_BIRTH="1" makes it see no birth times (a
// file system that keeps none). ZIDO_ARCHIVE_FAULT="fail:N" makes the N-th write, sync, rename
// or removal of a run fail as a full disk would, "kill:N" kills the run there (SIGKILL) and
// "term:N" sends it SIGTERM there, so that tests reach every step; a run that never reaches step N
// says so on standard error, with the number of steps it made.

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
