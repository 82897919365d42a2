// Lists, checks and restores a project archive (the nightly backup "NAME_yyyy-MM-dd.zbase").
//
//   zido-archive list ARCHIVE
//   zido-archive check [--key-env NAME] ARCHIVE
//   zido-archive restore [--replace] [--settings FILE] [--users OBJECT] [--key-env NAME]
//                        ARCHIVE PROJECT_FOLDER
//
// list prints the title and every record (path, size, packed size) as the archive declares
// them. check inflates every record in pieces (each checked against its size field), writes
// the project database inside ("Zodi6_0.kdb") to a temporary folder and runs SQLite's
// integrity check on it (a keyed one with the key in the environment variable NAME). restore
// is all or nothing (projectrestore.h): a damaged archive, a clash with the folder's files, a
// full disk or an interruption leaves the folder as it was. The -journal, -wal and -shm beside
// every database it replaces or puts in are set aside with it. list, check and a restore done
// also print what the archive lacks of the project folder (files left out, packed in part or
// as their bytes; links, special files and folders it left out, each named as what it is),
// as the backup recorded it beside the archive ("NAME_yyyy-MM-dd.notes");
// check fails on a notes file there that is not the archive's.
//
// An interrupted restore is finished or undone by the next restore into the folder, deciding
// from what is in place; a folder whose database is in place only by restore --replace. list
// and check never touch a project folder.
//
// Exit status: 0 done, 1 the archive is damaged, a file cannot be written, or what an
// interrupted restore left does not stand as it left it, 2 wrong usage, 3 refused (the folder
// holds a project and --replace was not given, a manager serves it, or the settings name a
// users object the archive's structure lacks).

#include "services/zidozip.h"
#include "sqlitecipher/sqlitecipherdriver.h"
#include "tools/zido_archive/projectrestore.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <cstdio>

namespace {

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

// What the archive lacks of the project folder, as the backup recorded it beside the archive:
// one line each, after a line that names the notes file. False when a notes file is there but
// cannot be taken as this archive's (told on standard error).
bool tellNotes(const QString &archive, const QString &whose)
{
    QList<zidoZip::Note> notes;
    QString why;
    if (!zidoZip::readNotes(archive, &notes, &why)) {
        complain(QStringLiteral("%1; what the archive lacks of the project folder is not known")
                     .arg(why));
        return false;
    }
    if (notes.isEmpty())
        return true;
    say(QStringLiteral("%1 lacks %2 files of the project folder or holds them only in part or as "
                       "their bytes, as the backup recorded in %3:")
            .arg(whose, QString::number(notes.size()), shown(zidoZip::notesPath(archive))));
    for (const zidoZip::Note &note : qAsConst(notes))
        say(QStringLiteral("  ") + zidoZip::noteLine(note));
    return true;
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
    while (reader.next(&record)) {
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
    tellNotes(archive, QStringLiteral("the archive"));
    return Done;
}

int check(const QString &archive, const QString &key)
{
    QTemporaryDir scratch;
    if (!scratch.isValid()) {
        complain(QStringLiteral("cannot make a temporary folder: %1").arg(scratch.errorString()));
        return Damaged;
    }
    int files = 0;
    const QString problem = checkArchiveInto(archive, scratch.path(), key, &files);
    if (!problem.isEmpty()) {
        complain(problem);
        return Damaged;
    }
    say(QStringLiteral("archive %1: %2 files read whole, the database passes SQLite's integrity "
                       "check")
            .arg(shown(archive), QString::number(files)));
    return tellNotes(archive, QStringLiteral("the archive")) ? Done : Damaged;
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
        "  restore ARCHIVE PROJECT_FOLDER  checks the archive and writes it whole beside the\n"
        "                                  folder's files, then swaps them in by renames: all\n"
        "                                  or nothing (a project the manager serves is refused:\n"
        "                                  stop it first); the -journal, -wal and -shm beside\n"
        "                                  each database it replaces go with that database\n"
        "\n"
        "The archive holds neither the project's settings file (Zodi6_0.ini) nor its attached\n"
        "files (_files). Restore takes the settings file from --settings FILE when given\n"
        "(over the folder's own), else keeps the folder's own, else takes the copy the\n"
        "nightly backup keeps beside the archive (NAME_yyyy-MM-dd.ini), else makes one with\n"
        "--users OBJECT as the users object; without any it leaves the project unserved.\n"
        "Settings naming a users object that the archive's structure lacks are refused.\n"
        "What the backup left out of the archive (a file it could not read, too large, or\n"
        "whose name an archive cannot store or is not UTF-8, shown as its bytes \\xHH; a\n"
        "link, a named pipe, a socket or a device node, which it never opens or follows;\n"
        "a folder it could not read), or packed in part or as its bytes, is recorded\n"
        "beside it (NAME_yyyy-MM-dd.notes): list, check and restore print it.\n"
        "A restore that was interrupted is finished or undone by the next one into the\n"
        "folder (with --replace when the folder's database is in place).\n"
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
    const QCommandLineOption usersOption(
        QStringLiteral("users"),
        QStringLiteral("restore: the users object (its id or name in the archive's structure) of "
                       "a project restored without a settings file."),
        QStringLiteral("object"));
    parser.addOptions({replaceOption, settingsOption, usersOption, keyOption});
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
    if ((parser.isSet(replaceOption) || parser.isSet(settingsOption) ||
         parser.isSet(usersOption)) &&
        command != QLatin1String("restore")) {
        complain(QStringLiteral("--replace, --settings and --users belong to restore"));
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
    ProjectRestore::Options options;
    options.archive = args.at(1);
    options.folder = args.at(2);
    options.replace = parser.isSet(replaceOption);
    options.settings = parser.value(settingsOption);
    options.users = parser.value(usersOption);
    options.key = key;
    const int status = ProjectRestore(options).run();
    if (status == Done)
        tellNotes(options.archive,
                  QStringLiteral("the restored project %1").arg(shown(options.folder)));
    return status;
}
