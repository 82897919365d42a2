// Loads one project the way the manager does (the day's nightly job runs right after the load),
// waits for the day's backup, and exits: a stand-in for the manager in tests that kill it in the
// middle of the job.
//
//   zido-nightly-run --program <folder> --project <name> [--today yyyy-MM-dd]
//
// <folder> holds "Project/<name>"; its settings file's language is that of the project's text
// log, as with the manager. The exit status says what became of the day's backup as the job
// itself tells it (NightlyJob::lastBackup()), never worked out again from a date: a run begun
// just before midnight names its archive by the date its backup began. 0 the job wrote its
// archive ("Backup/<name>_yyyy-MM-dd.zbase", named in the project's text log), 3 no backup was due
// (backups off, or the day's archive was there before), 4 the backup failed (the project's text
// log and standard error say why), 5 the backup was stopped before its archive was written (the
// project's database closed, or a termination signal such as SIGTERM stopped the tool while it
// waited: the project's text log says which archive), 1 the project did not load, 2 wrong
// usage, 6 the day's recalculation ran but its date ("td" in the project's settings file) could
// not be saved, so a later load of the day recalculates again (the text log and standard error
// name the file and why: a full disk, a read-only one, a file that may not be changed); 6 is
// said in place of 0 and 3 only, a failed or stopped backup being said first. A backup of an
// earlier date that ends after midnight is followed by the new date's, which the tool waits for
// too.

#include "core/clock.h"
#include "core/paths.h"
#include "core/projectsettings.h"
#include "core/settings.h"
#include "core/translator.h"
#include "core/types.h"
#include "core/usefulfunctions.h"
#include "platform/terminationsignals.h"
#include "server/dbmanager.h"
#include "sqlitecipher/sqlitecipherdriver.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>

#include <cstdio>

namespace {

enum Status {
    Written = 0,
    NotLoaded = 1,
    Usage = 2,
    NotDue = 3,
    Failed = 4,
    Stopped = 5,
    StampNotSaved = 6
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Loads one project as the manager does (its nightly job runs after the "
                       "load), waits for the day's backup and exits.\n"
                       "Exit status: 0 today's backup written (the project's text log names it), "
                       "1 the project did not load, 2 usage, 3 no backup due (off, or today's "
                       "archive already there), 4 the backup failed (the project's text log "
                       "says why), 5 the backup was stopped before its archive was written, "
                       "6 the day's date td could not be saved in the project's settings file "
                       "(standard error names the file and why; said in place of 0 and 3)."));
    parser.addHelpOption();
    const QCommandLineOption programOption(
        QStringLiteral("program"), QStringLiteral("Program folder."), QStringLiteral("folder"));
    const QCommandLineOption projectOption(QStringLiteral("project"),
                                           QStringLiteral("Project name."), QStringLiteral("name"));
    const QCommandLineOption todayOption(QStringLiteral("today"),
                                         QStringLiteral("The date taken as today."),
                                         QStringLiteral("yyyy-MM-dd"));
    parser.addOptions({programOption, projectOption, todayOption});
    parser.process(app);
    if (!parser.isSet(programOption) || !parser.isSet(projectOption)) {
        std::fprintf(stderr, "zido-nightly-run: --program and --project are needed\n");
        return Usage;
    }
    if (parser.isSet(todayOption)) {
        const QDate today = QDate::fromString(parser.value(todayOption), Qt::ISODate);
        if (!today.isValid()) {
            std::fprintf(stderr, "zido-nightly-run: --today needs a date\n");
            return Usage;
        }
        Clock::setNow(QDateTime(today, QTime(0, 0)));
    }

    Paths::setProgramDir(parser.value(programOption));
    SQLiteCipherDriver::registerDriver();
    registerSharedMetaTypes();
    // The project's text log in the folder's language, as the manager writes it.
    Translator translator(Settings::folderLanguage());
    translator.setupLanguages();
    usefulFunctions uf;
    uf.dateFormat = QStringLiteral("dd.MM.yyyy");

    const QString folder = QDir(parser.value(programOption))
                               .filePath(QStringLiteral("Project/") + parser.value(projectOption));
    Settings settings;
    DBManager server(ProjectSettings::read(folder), fileStorage(), 0, settings);
    // A termination signal stops the wait as it stops the manager: the project's database is
    // closed below, which stops a backup still running (told as stopped).
    TerminationSignals termination;
    termination.deadlineExitCode = Stopped;
    bool stopping = false;
    QObject::connect(&termination, &TerminationSignals::stopRequested, &app,
                     [&stopping](int) { stopping = true; });
    termination.install();
    server.Load();
    // The day's backup goes on after the job returns, between the server's events.
    while (server.backupPending() && !stopping)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const bool loaded = server.databaseLoaded();
    server.preparingToDie();
    if (!loaded)
        return NotLoaded;
    // After the stop: a backup it cut is told as stopped, and a stamp still being written has
    // ended.
    const NightlyJob::BackupOutcome backup = server.lastBackup();
    const bool stamped = server.stampFailure().isEmpty();
    using State = NightlyJob::BackupOutcome::State;
    switch (backup.state) {
    case State::Written:
        return stamped ? Written : StampNotSaved;
    case State::Failed:
        return Failed;
    case State::Stopped:
    case State::Running:
        return Stopped;
    case State::None:
    case State::NotDue:
        break;
    }
    return stamped ? NotDue : StampNotSaved;
}
