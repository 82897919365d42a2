#pragma once

// The daily job of one project server: the backup archive of the project folder (when the
// project enables it) and the recalculation of the stored fields that depend on today's date.
// The server runs it after loading and when the window's midnight timer asks; a date stamp
// ("td", "yyyyMMdd", group "Properties" of the project's "Zodi6_0.ini") makes a second run on
// the same day do nothing.
//
// One run is a single synchronous call, run(), that goes through these steps:
//   check     "td" is today (by Clock::today): the run ends here, silently, unless today's
//             backup is due (backupDue(): "AutoArchive" non-zero and no archive of today), as
//             after a backup that failed; then only the backup step runs, and the run ends.
//             Otherwise one monitor record names what runs: "Auto backup, recalc" when the
//             backup is due, "Recalc" alone when it is not (off, or today's archive exists).
//   backup    autoBackup(): with "AutoArchive" non-zero, the folder is packed into
//             "<projects root>/../Backup/<name>_<yyyy-MM-dd>.zbase" unless that file exists. A
//             written archive gives a text-log line with its file and size. A failed pack
//             leaves no archive under that name (and yesterday's intact), gives a monitor
//             record, a text-log line and a line on standard error that say why (the system's
//             reason: a full disk, a permission), and the next run of the same day (a load, the
//             midnight timer) tries it again; the run goes on. Both lines are written whatever
//             the "log" setting. Beside a written archive the project's settings file is copied
//             ("<name>_<yyyy-MM-dd>.ini", owner only), for a restore of a lost project; a copy
//             that fails is told the same way (text log and standard error), the backup stands.
//   recalc    every object of the server's list that has a "~today" field gets its plan and its
//             recalculation. A plan that fails ends the run at once without "td", so the next
//             run repeats the whole job; a failed recalculation of one object is reported and
//             the run goes on.
//   stamp     "td" = today is written.
//   report    the distinct messages of the walks (circular references), one monitor record each,
//             and the time taken.
// Invariants: "td" is written only after every object that needs it got its plan; the
// recalculation runs at most once for a day that has "td"; the run never leaves a partial
// archive under the final name, so a missing archive of today always means one is due.
//
// Runs in the project server's thread only; the server handles no request meanwhile.

#include <QList>
#include <QString>

#include <functional>

class Recalculation;
class omObject;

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
    };

    NightlyJob(Host host, Recalculation &recalculation);

    void run();
    // False only when an archive was due and could not be written.
    bool autoBackup();
    // Whether stored values of the object can change with the date: a period field with a side
    // "~today", or a calculated field whose formula holds "~today".
    static bool needsDailyRecalc(const omObject *object);

    // The archive of the day for the project, in the backup folder beside the projects root.
    QString backupPath() const;
    // The project's properties file.
    QString settingsPath() const;
    // Whether today's archive is still to be written: the project enables the backup and the
    // backup folder holds no archive of today.
    bool backupDue() const;

private:
    QString projectFolder() const;
    bool archiveEnabled() const;
    bool writeStamp(const QString &today);
    // The monitor record and the text-log line of a backup that failed, for the reason given.
    void backupFailed(const QString &why);

    Host host;
    Recalculation &recalc;
};
