// Loads one project the way the manager does (the day's nightly job runs right after the load),
// waits for the day's backup, and exits: a stand-in for the manager in tests that kill it in the
// middle of the job.
//
//   zido-nightly-run --program <folder> --project <name> [--today yyyy-MM-dd]
//
// <folder> holds "Project/<name>"; its settings file's language is that of the project's text
// log, as with the manager. The exit status says what became of the day's backup, decided from
// what is in place: 0 the job wrote today's archive ("Backup/<name>_yyyy-MM-dd.zbase"), 3 no
// backup was due (backups off, or today's archive was there before), 4 one was due and none
// was written (the backup failed: the project's text log says why), 1 the project did not load,
// 2 wrong usage.

#include "core/clock.h"
#include "core/paths.h"
#include "core/projectsettings.h"
#include "core/settings.h"
#include "core/translator.h"
#include "core/types.h"
#include "core/usefulfunctions.h"
#include "server/dbmanager.h"
#include "sqlitecipher/sqlitecipherdriver.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSettings>

#include <cstdio>

namespace {

enum Status { Written = 0, NotLoaded = 1, Usage = 2, NotDue = 3, Failed = 4 };

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Loads one project as the manager does (its nightly job runs after the "
                       "load), waits for the day's backup and exits.\n"
                       "Exit status: 0 today's backup written, 1 the project did not load, "
                       "2 usage, 3 no backup due (off, or today's archive already there), "
                       "4 the backup failed (the project's text log says why)."));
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
    // Today's archive, where the nightly job writes it, and whether one is due: backups on and
    // none of today there yet.
    const QString archive =
        QDir(parser.value(programOption))
            .filePath(QStringLiteral("Backup/%1_%2.zbase")
                          .arg(parser.value(projectOption), Clock::today().toString(Qt::ISODate)));
    const bool due = QFileInfo::exists(folder) && !QFileInfo::exists(archive) &&
                     QSettings(ProjectSettings::fileName(folder), QSettings::IniFormat)
                             .value(QStringLiteral("Properties/AutoArchive"))
                             .toInt() != 0;
    Settings settings;
    DBManager server(ProjectSettings::read(folder), fileStorage(), 0, settings);
    server.Load();
    // The day's backup goes on after the job returns, between the server's events.
    while (server.backupRunning())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const bool loaded = server.databaseLoaded();
    server.preparingToDie();
    if (!loaded)
        return NotLoaded;
    if (!due)
        return NotDue;
    return QFileInfo::exists(archive) ? Written : Failed;
}
