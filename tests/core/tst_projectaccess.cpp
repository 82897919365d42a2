// What the manager can use of a project folder, asked of the system (as root too: folders in a
// file's place, files in a folder's place, a FIFO; permissions as the user nobody), the message
// that tells a project that cannot be loaded, and the scan of the projects folder.

#include "core/projectaccess.h"
#include "core/projectscan.h"
#include "core/translator.h"
#include "tests/support/otheruser.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <sys/stat.h>

namespace {

using Need = ProjectAccess::Need;
using Part = ProjectAccess::Part;

// True means that the file opened and that write() took the whole of data. The default of one byte
// makes a file that is not empty.
bool writeFile(const QString &path, const QByteArray &data = QByteArray("x"))
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

// A project folder's settings file with the given type.
bool writeSettings(const QString &folder, int type)
{
    QSettings ini(QDir(folder).filePath(QStringLiteral("Zodi6_0.ini")), QSettings::IniFormat);
    ini.setValue(QStringLiteral("Properties/Type"), type);
    // sync() writes the value now, so that status() can tell of a failed write. Left to the
    // destructor, the write would come after the result was worked out.
    ini.sync();
    return ini.status() == QSettings::NoError;
}

// Gives the folder and everything below it its permissions back.
void openUp(const QString &folder)
{
    ::chmod(folder.toLocal8Bit().constData(), 0755);
    // The listing comes after the folder's own chmod, because a folder of mode 000 cannot be
    // listed by an ordinary user. Hidden entries are included for the sake of scan()'s .Shop.
    const QFileInfoList entries =
        QDir(folder).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    for (const QFileInfo &entry : entries) {
        // isDir() follows links, so without the second test a link to a folder would lead the
        // recursion out of the tree, or round in a circle.
        if (entry.isDir() && !entry.isSymLink())
            openUp(entry.filePath());
        else
            ::chmod(entry.filePath().toLocal8Bit().constData(), 0644);
    }
}

} // namespace

// Each data row works in a temporary folder of its own, while one translator serves the whole run.
// Enum values and errno numbers travel through the tables as int, and the test bodies cast them
// back to Need or Part. An error of 0 means that the entry can be used as asked.
class tst_ProjectAccess : public QObject
{
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> dir;
    // Made once in initTestCase(). The rows of loadFailure() switch its language, and cleanup()
    // switches it back to English.
    std::unique_ptr<Translator> translator;

    QString path(const QString &name) const { return dir->filePath(name); }

private slots:
    void initTestCase()
    {
        translator = std::make_unique<Translator>(QStringLiteral("en"));
        translator->setupLanguages();
    }

    // QtTest calls this before each row, so the fixtures named entry and Project do not meet those
    // of an earlier row.
    void init()
    {
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
        // The user nobody of the permission rows reaches the fixtures through this folder.
        QVERIFY(QFile::setPermissions(
            dir->path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                             QFileDevice::ReadGroup | QFileDevice::ExeGroup |
                             QFileDevice::ReadOther | QFileDevice::ExeOther));
    }

    // Runs even after a failed comparison has left a row early. The check that scan() injects and
    // the language that loadFailure() sets would otherwise carry over into the next row.
    void cleanup()
    {
        ProjectAccess::setCheck({});
        translator->setCurrentLanguage(QStringLiteral("en"));
        // Folders left without permissions are given them back, so that they can be removed.
        openUp(dir->path());
        // Destroying the object removes the folder with its contents, so this has to follow
        // openUp().
        dir.reset();
    }

    // Kinds of entry that no user may use as asked, root included.
    void systemCheck_data()
    {
        QTest::addColumn<QString>("fixture"); // "folder", "file", "fifo", "none"
        QTest::addColumn<int>("need");
        QTest::addColumn<int>("error");
        QTest::newRow("a folder, as a folder") << "folder" << int(Need::Folder) << 0;
        QTest::newRow("a folder, to list") << "folder" << int(Need::ReadFolder) << 0;
        QTest::newRow("a file, to read") << "file" << int(Need::ReadFile) << 0;
        QTest::newRow("a file, to read and write") << "file" << int(Need::WriteFile) << 0;
        // A wrong kind of entry needs its exact errno, not just some failure, because
        // loadFailure() picks its advice by it: EISDIR asks for the project's own file to be put
        // in place, ENOENT for a restore from the backup.
        QTest::newRow("a file in a folder's place") << "file" << int(Need::Folder) << ENOTDIR;
        QTest::newRow("a folder in a file's place, to read")
            << "folder" << int(Need::ReadFile) << EISDIR;
        QTest::newRow("a folder in a file's place, to write")
            << "folder" << int(Need::WriteFile) << EISDIR;
        // Opening a FIFO for reading normally blocks until a writer comes, so a check that simply
        // opened the path would hang here. EINVAL has to come back at once instead.
        QTest::newRow("a FIFO in a file's place is not waited on")
            << "fifo" << int(Need::ReadFile) << EINVAL;
        QTest::newRow("nothing, as a folder") << "none" << int(Need::Folder) << ENOENT;
        QTest::newRow("nothing, as a file") << "none" << int(Need::WriteFile) << ENOENT;
    }

    void systemCheck()
    {
        QFETCH(QString, fixture);
        QFETCH(int, need);
        QFETCH(int, error);
        // For the fixture "none" no branch below makes anything, and the path stays missing.
        const QString target = path(QStringLiteral("entry"));
        if (fixture == QLatin1String("folder"))
            QVERIFY(QDir().mkpath(target));
        else if (fixture == QLatin1String("file"))
            QVERIFY(writeFile(target));
        else if (fixture == QLatin1String("fifo"))
            QCOMPARE(::mkfifo(target.toLocal8Bit().constData(), 0600), 0);
        // The direct check takes the path as local 8-bit bytes, check() takes a QString. With no
        // check injected both have to give the same errno.
        QCOMPARE(ProjectAccess::systemCheck(target.toLocal8Bit().constData(), Need(need)), error);
        QCOMPARE(ProjectAccess::check(target, Need(need)), error);
    }

    // Permissions, checked by a user they apply to (nobody, when the tests run as root).
    void permissions_data()
    {
        QTest::addColumn<QString>("fixture"); // "folder" or "file"
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("need");
        QTest::addColumn<int>("error");
        QTest::newRow("an open folder") << "folder" << 0777 << int(Need::Folder) << 0;
        QTest::newRow("a folder of mode 000") << "folder" << 0 << int(Need::ReadFolder) << EACCES;
        // Need::Folder includes writing: mode 0555 lets a user list and enter the folder but not
        // make files in it, so the answer is EACCES. The next row asks for ReadFolder on the same
        // mode and gets 0.
        QTest::newRow("a folder that cannot be written")
            << "folder" << 0555 << int(Need::Folder) << EACCES;
        QTest::newRow("a folder that cannot be written, to list")
            << "folder" << 0555 << int(Need::ReadFolder) << 0;
        QTest::newRow("an open file") << "file" << 0666 << int(Need::WriteFile) << 0;
        QTest::newRow("a database of mode 000") << "file" << 0 << int(Need::WriteFile) << EACCES;
        // The same split for files: mode 0444 fails WriteFile, which a database needs, and passes
        // ReadFile, which is enough for the settings file in the next row.
        QTest::newRow("a read-only database") << "file" << 0444 << int(Need::WriteFile) << EACCES;
        QTest::newRow("a read-only settings file") << "file" << 0444 << int(Need::ReadFile) << 0;
    }

    void permissions()
    {
        QFETCH(QString, fixture);
        QFETCH(int, mode);
        QFETCH(int, need);
        QFETCH(int, error);
        // A text that is not empty says why no check can be run as another user. The row is then
        // skipped, not failed.
        const QString why = OtherUser::unavailable();
        if (!why.isEmpty())
            QSKIP(qPrintable(why));
        const QString target = path(QStringLiteral("entry"));
        QVERIFY(fixture == QLatin1String("folder") ? QDir().mkpath(target) : writeFile(target));
        // The mode is set after the entry is made, because mkpath() and QFile create entries with
        // a mode cut down by the umask; 0777 could come out as 0755.
        QCOMPARE(::chmod(target.toLocal8Bit().constData(), mode_t(mode)), 0);
        QCOMPARE(OtherUser::check(target, Need(need)), error);
    }

    // The message names the project, what and where, the system's cause and what to do; names
    // and paths holding place-holders are carried as they are.
    void loadFailure_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<int>("part");
        QTest::addColumn<int>("error");
        // Fragments that must all occur in the message. Adjacent literals and the + user between
        // them form one fragment; a comma starts another.
        QTest::addColumn<QStringList>("parts");
        // Taken at run time, since the message names whoever runs the test.
        const QString user = ProjectAccess::userName();
        // Shop%1 and /p/Shop%1%2 would show a message built by chained arg() calls: once the name
        // is inserted, its %1 would be taken for a place-holder and replaced by the next argument.
        QTest::newRow("folder, permission")
            << "en" << int(Part::Folder) << EACCES
            << QStringList{"Project Shop%1 cannot be loaded: its folder /p/Shop%1%2 cannot be read "
                           "and written: Permission denied. Let the user " +
                           user + ", who runs the manager, read and write it"};
        QTest::newRow("database, missing")
            << "en" << int(Part::Database) << ENOENT
            << QStringList{"its database /p/Shop%1%2 cannot be opened for reading and writing: No "
                           "such file or directory. Restore the project from its backup "
                           "(zido-archive restore) or put the file back"};
        QTest::newRow("database, a folder")
            << "en" << int(Part::Database) << EISDIR
            << QStringList{"Is a directory. Put the project's own file in its place"};
        QTest::newRow("settings, read-only file system")
            << "en" << int(Part::Settings) << EROFS
            << QStringList{"its settings file /p/Shop%1%2 cannot be read: Read-only file system. "
                           "Mount its file system for writing"};
        // Two fragments, so the path that stands between them is not compared in this row.
        QTest::newRow("structure, input/output error")
            << "en" << int(Part::Structure) << EIO
            << QStringList{"its structure file", "Input/output error. Check the disk"};
        // The system's cause is expected in Russian as well, not just the text around it.
        QTest::newRow("Russian, folder, permission")
            << "ru" << int(Part::Folder) << EACCES
            << QStringList{"Проект Shop%1 не загружен: его папку /p/Shop%1%2 нельзя прочитать и "
                           "изменить: Отказано в доступе. Разрешите пользователю " +
                           user +
                           ", от имени которого работает менеджер, чтение и запись (chown или "
                           "chmod)"};
        QTest::newRow("Russian, database, a folder")
            << "ru" << int(Part::Database) << EISDIR
            << QStringList{"его базу данных /p/Shop%1%2 нельзя открыть для чтения и записи: Это "
                           "каталог. Поместите"};
    }

    void loadFailure()
    {
        QFETCH(QString, language);
        QFETCH(int, part);
        QFETCH(int, error);
        QFETCH(QStringList, parts);
        // loadFailure() takes no language argument, so the current one has to be set before the
        // call.
        translator->setCurrentLanguage(language);
        const QString text = ProjectAccess::loadFailure(QStringLiteral("Shop%1"), Part(part),
                                                        QStringLiteral("/p/Shop%1%2"), error);
        for (const QString &p : parts)
            QVERIFY2(text.contains(p), qPrintable(text));
        // The closing instruction to launch the project is the same for each part and error; only
        // the language changes it.
        QVERIFY2(text.endsWith(language == QLatin1String("ru")
                                   ? QStringLiteral("затем запустите проект.")
                                   : QStringLiteral("then Launch the project.")),
                 qPrintable(text));
    }

    // The scan lists projects and the folders it cannot read, and nothing else.
    void scan_data()
    {
        QTest::addColumn<QString>("fixture");
        QTest::addColumn<bool>("listed");
        QTest::addColumn<bool>("readable");
        // part and error count only for a folder that is listed but not readable. In the other
        // rows the zeros are fillers that scan() returns before reading.
        QTest::addColumn<int>("part");
        QTest::addColumn<int>("error");
        QTest::newRow("a project") << "project" << true << true << 0 << 0;
        // Settings with a type other than 2 do not make a project, so the folder is left out and
        // not reported as a failure.
        QTest::newRow("another type") << "type 1" << false << false << 0 << 0;
        QTest::newRow("no settings file") << "empty" << false << false << 0 << 0;
        QTest::newRow("a hidden project") << "hidden" << false << false << 0 << 0;
        QTest::newRow("a folder in the settings file's place")
            << "settings folder" << true << false << int(Part::Settings) << EISDIR;
        // Gives the unreadable folder a row that also works for root, whom mode 000 does not stop.
        QTest::newRow("a folder the system does not let it read (injected)")
            << "injected" << true << false << int(Part::Folder) << EACCES;
        QTest::newRow("a folder of mode 000")
            << "mode 000" << true << false << int(Part::Folder) << EACCES;
    }

    void scan()
    {
        QFETCH(QString, fixture);
        QFETCH(bool, listed);
        QFETCH(bool, readable);
        QFETCH(int, part);
        QFETCH(int, error);
        if (fixture == QLatin1String("mode 000") && ::geteuid() == 0)
            QSKIP("permissions do not stop root from reading; the injected row and the "
                  "permission rows as nobody cover it");
        const QString root = path(QStringLiteral("Project"));
        // The leading dot is what hides the folder; its settings are those of a good project.
        const QString name =
            fixture == QLatin1String("hidden") ? QStringLiteral(".Shop") : QStringLiteral("Shop");
        const QString folder = QDir(root).filePath(name);
        QVERIFY(QDir().mkpath(folder));
        // Alpha is a good project in every row. It shows that a bad neighbour does not stop the
        // scan, and it keeps the list from being empty when Shop is left out.
        QVERIFY(QDir().mkpath(QDir(root).filePath(QStringLiteral("Alpha"))));
        QVERIFY(writeSettings(QDir(root).filePath(QStringLiteral("Alpha")), 2));
        // The injected and mode 000 rows get valid settings too, so that access is the one thing
        // wrong with them.
        if (fixture == QLatin1String("project") || fixture == QLatin1String("hidden") ||
            fixture == QLatin1String("injected") || fixture == QLatin1String("mode 000"))
            QVERIFY(writeSettings(folder, 2));
        else if (fixture == QLatin1String("type 1"))
            QVERIFY(writeSettings(folder, 1));
        else if (fixture == QLatin1String("settings folder"))
            QVERIFY(QDir(folder).mkdir(QStringLiteral("Zodi6_0.ini")));
        if (fixture == QLatin1String("injected")) {
            // Fails for the project folder alone and passes every other path on to the system, so
            // Alpha still loads. The folder is captured by value, because the check stays set
            // until cleanup(), after this function's locals are gone.
            ProjectAccess::setCheck([folder](const QString &p, Need need) {
                return p == QDir::toNativeSeparators(folder)
                           ? EACCES
                           : ProjectAccess::systemCheck(p.toLocal8Bit().constData(), need);
            });
        } else if (fixture == QLatin1String("mode 000")) {
            // Done after the settings are written, since an ordinary user can make no file in a
            // folder of mode 000.
            QCOMPARE(::chmod(folder.toLocal8Bit().constData(), 0), 0);
        }

        const QList<ProjectScan::Entry> entries = ProjectScan::scan(root);
        QStringList names;
        for (const ProjectScan::Entry &e : entries)
            names << e.name;
        // Compares the order too: Alpha comes before Shop. A mismatch ends the test here, so
        // first() and last() below have entries to return.
        QCOMPARE(names, listed ? QStringList({"Alpha", "Shop"}) : QStringList{"Alpha"});
        QVERIFY(entries.first().readable);
        QVERIFY(entries.first().message().isEmpty());
        // Without Shop, last() would be Alpha again and the checks below would look at the wrong
        // entry.
        if (!listed)
            return;
        const ProjectScan::Entry &entry = entries.last();
        QCOMPARE(entry.readable, readable);
        if (readable) {
            QVERIFY(entry.message().isEmpty());
            return;
        }
        QCOMPARE(int(entry.part), part);
        QCOMPARE(entry.error, error);
        // A fault of the settings file is reported with that file's path, a fault of the folder
        // with the folder's.
        const QString expectedPath = QDir::toNativeSeparators(
            part == int(Part::Settings) ? QDir(folder).filePath(QStringLiteral("Zodi6_0.ini"))
                                        : folder);
        QCOMPARE(entry.path, expectedPath);
        // The entry's message has to be the very text loadFailure() builds; its wording is checked
        // in the rows of that test.
        QCOMPARE(entry.message(), ProjectAccess::loadFailure(QStringLiteral("Shop"), Part(part),
                                                             expectedPath, error));
        // One folder alone, as Launch looks at it again.
        const std::optional<ProjectScan::Entry> again = ProjectScan::look(root, name);
        // The optional is tested before it is used, as reading an empty one is undefined.
        QVERIFY(again && !again->readable);
        QCOMPARE(again->message(), entry.message());
    }
};

QTEST_GUILESS_MAIN(tst_ProjectAccess)
#include "tst_projectaccess.moc"
