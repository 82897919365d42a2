#pragma once

// The daily job of one project server: the backup archive of the project folder (when the
// project enables it) and the recalculation of the stored fields that depend on today's date.
// The server runs it after loading and when the window's midnight timer asks; a date stamp
// ("td", "yyyyMMdd", group "Properties" of the project's "Zodi6_0.ini") makes a second run on
// the same day do nothing.
//
// One run is a single synchronous call, run(), that goes through these steps; the backup it
// starts goes on after it returns (below):
//   earlier   a backup of an earlier date still running (it began before the date changed) is
//             completed first, in this thread (ProjectBackup::finishNow()), so that its date
//             keeps its archive; then today's is due like any other.
//   check     "td" is today (by Clock::today): the run ends here unless today's backup is due
//             (backupDue(): "AutoArchive" non-zero, no archive of today and none being
//             written), as after a backup that failed or that a stop cut; then the monitor
//             record "Auto backup" names it, only the backup step runs, and the run ends. With
//             today's archive there and no settings copy beside it, the copy is made.
//             Otherwise one monitor record names what runs: "Auto backup, recalc" when the
//             backup is due, "Recalc" alone when it is not (off, today's archive exists or is
//             being written).
//   recalc    every object of the server's list that has a "~today" field gets its plan and its
//             recalculation. A plan that fails ends the run without "td" (the backup is still
//             started, below), so the next run repeats the whole job; a failed recalculation of
//             one object is reported and the run goes on.
//   stamp     "td" = today is written (settingsedit.h: in one step, never waiting on a lock or
//             copy a cut run left beside the file). "td" says the recalculation of the day ran;
//             whether the day has its backup is said by its archive alone (check, above). The
//             edit is made off the project's thread, in the file's queue of edits that the
//             process's other writers of the file share (core/settingswriter.h), so the
//             project's thread never waits on other programs' edits of the file nor on the
//             disk, and the edit waits within its own bounds only (its turn in the queue
//             included); run() returns meanwhile, and the backup step follows the stamp's end
//             (stampPending() until then). A stamp not written is told (monitor record, text
//             log whatever the "log" setting, standard error) with the file and the system's
//             reason, once for each cause (stampFailure()). The day stays
//             recalculated for this server: a later run of the day writes the stamp again and
//             goes on as a run that finds it (check), without the recalculation; only a later
//             load elsewhere (another server, zido-nightly-run) recalculates again. A run that
//             finds the stamp of an earlier run still being written completes it first, and
//             what was to follow it; a stop completes it without starting its backup.
//   backup    autoBackup(), after the stamp, so that the list of the folder's files it takes is
//             taken with the settings file written and nothing of this run writing beside it:
//             with "AutoArchive" non-zero and no archive of today under
//             "<projects root>/../Backup/<name>_<yyyy-MM-dd>.zbase", the backup of the folder
//             is started (projectbackup.h): its database is copied through the server's own
//             connection (Host::servedDatabases), so the copy holds every transaction committed
//             before the backup began, the recalculated values among them, in whatever journal
//             mode, and the server's locks stay. The project's own databases fail the backup
//             when they cannot be copied; any other file of the folder is packed, as its bytes
//             when SQLite cannot copy it, read again or in part when it changes while read, and
//             left out when it cannot be read or its name stored (a text-log line and a monitor
//             record for each such file, whatever the "log" setting). A backup that cannot
//             start is a failed backup, told at once (below); so is a backup folder that
//             cannot be made, named with the folder that could not be and the system's reason
//             (core/systemerror.h).
//   report    the distinct messages of the walks (circular references), one monitor record each,
//             and the time taken.
// The backup then runs beside the server's requests: a worker thread walks the folder, looks at
// its files' first bytes and copies the databases the server does not hold, the copy of the
// server's own advances a few milliseconds per turn of the server's event loop (the only part
// that needs its connection), then the worker compresses and writes the archive,
// writes the project's settings file beside it ("<name>_<yyyy-MM-dd>.ini", owner only, for a
// restore of a lost project) and only then gives the archive its name. Every work folder a
// crash or a kill left of any of the project's archives is removed then. When it ends:
//   written   a text-log line with its file and size, and (text log and monitor) how many files
//             it lacks or holds in part, when any, recorded beside it (zidoZip::notesPath()); a
//             settings copy that failed is told (text log and standard error), the backup stands
//             and the next run makes the copy; a folder that could not be synced after the rename
//             is a warning line, the archive standing.
//   failed    no archive under that name (and yesterday's intact); a monitor record, a text-log
//             line and a line on standard error say why (the system's reason: a full disk, a
//             permission), whatever the "log" setting; the next run of the same day (the
//             server's next load: the midnight timer asks once a date) tries it again.
//   stopped   stopBackup() (the server stops or closes its database: Stop, Exit, a termination
//             signal): the archive is left unwritten, and a text-log line and a monitor record,
//             whatever the "log" setting, name it and say that the next start of its day makes
//             it (a start on a later day makes that day's archive only: an archive holds the
//             folder as it was on its date, so a day a stop cut keeps none); the next run of
//             the day tries it again.
// A backup of an earlier date that ends (written or failed) after the date changed is followed
// by today's when it is due, with the monitor record "Auto backup".
// What became of the last backup the job decided on is its own record, lastBackup(), never
// worked out again from a date (a run that starts before midnight may name its archive by the
// next date, when the backup begins after it):
//   NotDue    backups off, or the archive of the date the backup step ran was there already
//             (its path in `archive`);
//   Running   a backup runs, writing `archive`;
//   Written   the backup wrote `archive`;
//   Failed    the backup of `archive` failed or could not start (`why`, as told);
//   Stopped   stopBackup() cut the backup of `archive`, which is left unwritten.
// A run that finds a backup running keeps that backup's record. A backup that follows one of an
// earlier date (above) is recorded like any other; found not due, it leaves the earlier one's
// record. backupPending() holds from the earlier one's end until the follow-up started or was
// found not due.
// Invariants: "td" is written only after every object that needs it got its plan; the
// recalculation runs at most once for a day that has "td", and at most once a day in one
// server; at most one stamp is being written, and at most one backup runs; the
// archive's name never holds a partial archive, so a missing archive of today with none being
// written always means one is due; a running backup is stopped before the server's connection
// closes.
//
// Runs in the project server's thread only; the server handles no request during run(), and
// serves its requests while the backup runs.

#include <QHash>
#include <QList>
#include <QString>

#include <functional>
#include <memory>

class ProjectBackup;
class QRegularExpression;
class SettingsWriter;
class Recalculation;
class omObject;
struct sqlite3;

class NightlyJob
{
public:
    struct Host
    {
        std::function<QString()> projectName;
        // The folder that holds the project folders ("Project").
        std::function<QString()> projectsRoot;
        std::function<const QList<omObject *> &()> objects;
        std::function<void(const QString &event)> monitor;
        std::function<void(const QString &line)> log;
        // The databases of the project folder the server holds open, by their name in the
        // folder, with the connection that holds each.
        std::function<QHash<QString, sqlite3 *>()> servedDatabases;
    };

    NightlyJob(Host host, Recalculation &recalculation);
    ~NightlyJob();

    struct BackupOutcome
    {
        enum class State { None, NotDue, Running, Written, Failed, Stopped };
        State state = State::None;
        QString archive;
        QString why;
    };

    void run();
    // Starts today's backup when one is due; false only when one was due and could not start
    // (told as a failed backup).
    bool autoBackup();
    bool backupRunning() const;
    // A backup runs, or one is to follow: the day's stamp being written, or one of an earlier
    // date that just ended.
    bool backupPending() const;
    // The day's stamp is being written (the backup step follows it).
    bool stampPending() const;
    // Why the stamp of the last run that wrote one is not saved (settingsedit.h's text, naming
    // the file); empty when it was saved or none was written.
    QString stampFailure() const { return stampError; }
    // The last backup the job decided on (above); State::None before any.
    const BackupOutcome &lastBackup() const { return outcome; }
    // Stops a running backup, leaving its archive unwritten; a stamp being written is completed
    // first (its backup is not started). Returns at once when neither runs.
    void stopBackup();
    // Whether stored values of the object can change with the date: a period field with a side
    // "~today", or a calculated field whose formula holds "~today".
    static bool needsDailyRecalc(const omObject *object);

    // The archive of the day for the project, in the backup folder beside the projects root.
    QString backupPath() const;
    // The project's properties file.
    QString settingsPath() const;
    // Whether today's archive is still to be written: the project enables the backup, the
    // backup folder holds no archive of today and none is being written.
    bool backupDue() const;

private:
    QString projectFolder() const;
    bool archiveEnabled() const;
    // Starts the stamp's edit; `then` runs once it ended, written or not.
    void writeStamp(const QString &today, std::function<void()> then);
    // The end of the stamp's edit of `path`, as the writer tells it.
    void stampEdited(const QString &path, bool written, const QString &why);
    void stampEnded(const QString &today, bool written, const QString &why);
    // A stamp being written completed now; `proceed`: what follows it runs too.
    void finishStamp(bool proceed);
    // The backup step of a run that finds the day recalculated.
    void backupOnly();
    // The names of the project's archives, of any date.
    QRegularExpression archiveSeries() const;
    // A running backup of another date than today's is completed now (in this thread).
    void finishEarlierBackup();
    // Writes today's archive's settings copy when the archive stands without it.
    void keepMissingSettingsCopy();
    // The backup's warnings as text-log lines.
    void tellWarnings();
    // The monitor record and the text-log line of a backup that failed, for the reason given.
    void backupFailed(const QString &why);
    void backupEnded(bool written, const QString &target);
    void record(BackupOutcome::State state, const QString &archive, const QString &why = {});

    Host host;
    Recalculation &recalc;
    std::unique_ptr<ProjectBackup> backup;
    BackupOutcome outcome;
    bool followUp = false;
    std::unique_ptr<SettingsWriter> stampWriter;
    // The stamp being written: its file and its date; stampFile is empty when none is.
    QString stampFile;
    QString stampDate;
    std::function<void()> stampThen;
    // The day ("yyyyMMdd") this server recalculated last.
    QString recalculated;
    QString stampError;
    // The cause of the stamp's failure last told.
    QString stampTold;
};
