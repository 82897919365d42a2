// Lists, checks and restores a project archive (the nightly backup "NAME_yyyy-MM-dd.zbase").
//
//   zido-archive list ARCHIVE
//   zido-archive check [--key-env NAME] ARCHIVE
//   zido-archive restore [--replace] [--settings FILE] [--key-env NAME] ARCHIVE PROJECT_FOLDER
//
// list prints the title and every record (path, size, packed size) as the archive declares
// them. check reads every record whole and uncompresses it, and runs SQLite's integrity check
// on the project database inside ("Zodi6_0.kdb"; a keyed one with the key in the environment
// variable NAME). restore checks the archive the same way in a hidden folder beside the project
// folder and only then moves its files into the project folder: a damaged archive leaves the
// folder as it was. A folder that holds a project already is left alone unless --replace is
// given; then the archive's files replace theirs, the journal of the old database is removed,
// and what the archive leaves out (the settings file, the attached files "_files", the logs)
// stays. The settings file comes from --settings, else the folder's own, else a new one that
// makes the folder a project (its users object is then chosen in the window's Properties).
//
// Exit status: 0 done, 1 the archive is damaged or a file cannot be written, 2 wrong usage,
// 3 the folder holds a project and --replace was not given.

#include "services/zidozip.h"
#include "sqlitecipher/sqlitecipherdriver.h"
#include "tools/projectfolder.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <cstdio>

namespace {

const QString databaseName = ProjectFolder::databaseName();
const QString settingsName = ProjectFolder::settingsName();

enum Status { Done = 0, Damaged = 1, Usage = 2, Refused = 3 };

void say(const QString &text)
{
    std::printf("%s\n", qPrintable(text));
}

void complain(const QString &text)
{
    std::fprintf(stderr, "zido-archive: %s\n", qPrintable(text));
}

QString shown(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

// SQLite's integrity check of the database file: empty when it passes, else what failed.
QString integrityProblem(const QString &path, const QString &key)
{
    const QString connection = QStringLiteral("zido-archive-check");
    QString problem;
    {
        QSqlDatabase db =
            QSqlDatabase::addDatabase(QLatin1String(SQLiteCipherDriver::driverName), connection);
        db.setDatabaseName(path);
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        if (!db.open(QString(), key)) {
            problem = QStringLiteral("the database does not open: %1").arg(db.lastError().text());
        } else {
            QSqlQuery q(db);
            QStringList lines;
            if (!q.exec(QStringLiteral("PRAGMA integrity_check"))) {
                problem =
                    QStringLiteral("the database cannot be checked: %1").arg(q.lastError().text());
            } else {
                while (q.next())
                    lines << q.value(0).toString();
                if (lines != QStringList{QStringLiteral("ok")})
                    problem = QStringLiteral("the database fails SQLite's integrity check: %1")
                                  .arg(lines.mid(0, 5).join(QStringLiteral("; ")));
            }
            q.finish();
            db.close();
        }
    }
    QSqlDatabase::removeDatabase(connection);
    if (!problem.isEmpty() && key.isEmpty()) {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly) && !file.read(16).startsWith("SQLite format 3"))
            problem += QStringLiteral(" (the database looks keyed: give its key in an "
                                      "environment variable named by --key-env)");
    }
    return problem;
}

int list(const QString &archive)
{
    zidoZipReader reader;
    if (!reader.open(archive)) {
        complain(reader.errorString());
        return Damaged;
    }
    say(QStringLiteral("archive %1, project \"%2\"").arg(shown(archive), reader.title()));
    zidoZipReader::Record record;
    qint64 total = 0;
    while (reader.next(&record, false)) {
        say(QStringLiteral("%1  %2  %3 bytes, %4 packed")
                .arg(QStringLiteral("%1").arg(record.number, 4), record.path,
                     QString::number(record.declaredSize), QString::number(record.packedSize)));
        total += qMax<qint64>(0, record.declaredSize);
    }
    if (reader.failed()) {
        complain(reader.errorString());
        return Damaged;
    }
    say(QStringLiteral("%1 files, %2 bytes").arg(reader.count()).arg(total));
    return Done;
}

// Reads every record whole; the database record is written to the folder for the integrity
// check. Empty when the archive is whole, else what is wrong with it.
QString checkInto(const QString &archive, const QString &folder, const QString &key, int *files)
{
    QString why;
    if (!zidoZip::unpack(archive, folder, &why, zidoZip::maxFileSize, files))
        return why;
    const QString database = QDir(folder).filePath(databaseName);
    if (!QFileInfo::exists(database))
        return QStringLiteral("archive %1 holds no project database (%2)")
            .arg(shown(archive), databaseName);
    const QString problem = integrityProblem(database, key);
    return problem.isEmpty()
               ? QString()
               : QStringLiteral("archive %1, %2: %3").arg(shown(archive), databaseName, problem);
}

int check(const QString &archive, const QString &key)
{
    QTemporaryDir scratch;
    if (!scratch.isValid()) {
        complain(QStringLiteral("cannot make a temporary folder: %1").arg(scratch.errorString()));
        return Damaged;
    }
    int files = 0;
    const QString problem = checkInto(archive, scratch.path(), key, &files);
    if (!problem.isEmpty()) {
        complain(problem);
        return Damaged;
    }
    say(QStringLiteral("archive %1: %2 files read whole, the database passes SQLite's integrity "
                       "check")
            .arg(shown(archive), QString::number(files)));
    return Done;
}

// Moves every file below from into the same place below to, replacing what is there. Empty
// when done, else what failed.
QString moveFiles(const QString &from, const QString &to)
{
    QDirIterator it(from, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    const QDir source(from);
    QStringList relative;
    while (it.hasNext())
        relative << source.relativeFilePath(it.next());
    // The database last: a folder left half restored still holds its old database.
    std::stable_sort(relative.begin(), relative.end(), [](const QString &a, const QString &b) {
        return (a == databaseName) < (b == databaseName);
    });
    for (const QString &path : qAsConst(relative)) {
        const QString target = QDir(to).filePath(path);
        if (!QDir().mkpath(QFileInfo(target).path()))
            return QStringLiteral("cannot make folder %1").arg(shown(QFileInfo(target).path()));
        if (QFileInfo::exists(target) && !QFile::remove(target))
            return QStringLiteral("cannot replace %1").arg(shown(target));
        if (!QFile::rename(source.filePath(path), target))
            return QStringLiteral("cannot move %1 to %2")
                .arg(shown(source.filePath(path)), shown(target));
    }
    return QString();
}

int restore(const QString &archive, const QString &folder, bool replace, const QString &settings,
            const QString &key)
{
    const QString target = QDir::cleanPath(QDir(folder).absolutePath());
    const QString held = ProjectFolder::projectFileIn(target);
    if (!held.isEmpty() && !replace) {
        complain(QStringLiteral("%1 holds a project (%2): left as it is; --replace restores the "
                                "archive over it")
                     .arg(shown(target), held));
        return Refused;
    }
    if (!settings.isEmpty() && !QFileInfo(settings).isFile()) {
        complain(QStringLiteral("no settings file %1").arg(shown(settings)));
        return Usage;
    }
    const QString parent = QFileInfo(target).path();
    if (!QDir().mkpath(parent)) {
        complain(QStringLiteral("cannot make folder %1").arg(shown(parent)));
        return Damaged;
    }
    // Beside the project folder, so that its files move by renaming; hidden, so that a manager
    // scanning its projects meanwhile does not take it for one.
    QTemporaryDir staging(QDir(parent).filePath(QStringLiteral(".zido-restore-XXXXXX")));
    if (!staging.isValid()) {
        complain(QStringLiteral("cannot make a folder in %1: %2")
                     .arg(shown(parent), staging.errorString()));
        return Damaged;
    }
    int files = 0;
    const QString problem = checkInto(archive, staging.path(), key, &files);
    if (!problem.isEmpty()) {
        complain(problem + QStringLiteral("; nothing restored"));
        return Damaged;
    }

    QString settingsNote;
    const QString staged = QDir(staging.path()).filePath(settingsName);
    if (!settings.isEmpty()) {
        if (!QFile::copy(settings, staged)) {
            complain(QStringLiteral("cannot copy %1").arg(shown(settings)));
            return Damaged;
        }
        settingsNote = QStringLiteral("settings from %1").arg(shown(settings));
    } else if (QFileInfo::exists(QDir(target).filePath(settingsName))) {
        settingsNote = QStringLiteral("its settings file kept");
    } else {
        QSettings written(staged, QSettings::IniFormat);
        written.setValue(QStringLiteral("Properties/Type"), 2);
        written.sync();
        if (written.status() != QSettings::NoError) {
            complain(QStringLiteral("cannot write %1").arg(shown(staged)));
            return Damaged;
        }
        settingsNote = QStringLiteral("a new settings file (the archive holds none: choose the "
                                      "users object in the window's Properties)");
    }

    if (!QDir().mkpath(target)) {
        complain(QStringLiteral("cannot make folder %1").arg(shown(target)));
        return Damaged;
    }
    // A journal of the old database would be rolled back into the restored one.
    for (const char *suffix : {"-journal", "-wal", "-shm"}) {
        const QString stale = QDir(target).filePath(databaseName + QLatin1String(suffix));
        if (QFileInfo::exists(stale) && !QFile::remove(stale)) {
            complain(QStringLiteral("cannot remove %1; nothing restored").arg(shown(stale)));
            return Damaged;
        }
    }
    const QString failed = moveFiles(staging.path(), target);
    if (!failed.isEmpty()) {
        complain(failed + QStringLiteral("; the project folder is restored only in part"));
        return Damaged;
    }
    say(QStringLiteral("restored %1 files of %2 into %3, %4")
            .arg(files)
            .arg(shown(archive), shown(target), settingsNote));
    return Done;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zido-archive"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Lists, checks and restores a project archive (a nightly backup, NAME_yyyy-MM-dd.zbase).\n"
        "\n"
        "  list ARCHIVE                    the project's name and every file it holds\n"
        "  check ARCHIVE                   reads every file whole and runs SQLite's integrity\n"
        "                                  check on the project database inside\n"
        "  restore ARCHIVE PROJECT_FOLDER  checks the archive, then puts its files into the\n"
        "                                  project folder (for instance Project/NAME of the\n"
        "                                  program folder; stop the manager first)\n"
        "\n"
        "The archive holds neither the project's settings file (Zodi6_0.ini) nor its attached\n"
        "files (_files): restore keeps those of the folder, or takes --settings.\n"
        "Exit status: 0 done, 1 damaged archive or write failure, 2 usage, 3 refused."));
    parser.addHelpOption();
    const QCommandLineOption replaceOption(
        QStringLiteral("replace"),
        QStringLiteral("restore: replace the project the folder holds (without it such a folder "
                       "is left alone)."));
    const QCommandLineOption settingsOption(
        QStringLiteral("settings"),
        QStringLiteral("restore: the project settings file to put in the folder."),
        QStringLiteral("file"));
    const QCommandLineOption keyOption(
        QStringLiteral("key-env"),
        QStringLiteral("check, restore: the environment variable that holds the key of a keyed "
                       "project database."),
        QStringLiteral("name"));
    parser.addOptions({replaceOption, settingsOption, keyOption});
    parser.addPositionalArgument(QStringLiteral("command"),
                                 QStringLiteral("list, check or restore"));
    parser.addPositionalArgument(QStringLiteral("archive"), QStringLiteral("The archive file."));
    parser.addPositionalArgument(QStringLiteral("folder"),
                                 QStringLiteral("restore: the project folder."),
                                 QStringLiteral("[folder]"));
    parser.process(app);

    const QStringList args = parser.positionalArguments();
    const QString command = args.value(0);
    const int wanted = command == QLatin1String("restore") ? 3 : 2;
    if ((command != QLatin1String("list") && command != QLatin1String("check") &&
         command != QLatin1String("restore")) ||
        args.size() != wanted) {
        complain(QStringLiteral("give list ARCHIVE, check ARCHIVE or restore ARCHIVE "
                                "PROJECT_FOLDER; --help tells more"));
        return Usage;
    }
    if ((parser.isSet(replaceOption) || parser.isSet(settingsOption)) &&
        command != QLatin1String("restore")) {
        complain(QStringLiteral("--replace and --settings belong to restore"));
        return Usage;
    }
    QString key;
    if (parser.isSet(keyOption)) {
        const QString name = parser.value(keyOption);
        if (!qEnvironmentVariableIsSet(qPrintable(name))) {
            complain(QStringLiteral("the environment variable %1 is not set").arg(name));
            return Usage;
        }
        key = qEnvironmentVariable(qPrintable(name));
    }
    SQLiteCipherDriver::registerDriver();
    if (command == QLatin1String("list"))
        return list(args.at(1));
    if (command == QLatin1String("check"))
        return check(args.at(1), key);
    return restore(args.at(1), args.at(2), parser.isSet(replaceOption),
                   parser.value(settingsOption), key);
}
