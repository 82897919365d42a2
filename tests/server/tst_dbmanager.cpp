// Project server: loading, the database lock, and the stop.

#include "core/projectaccess.h"
#include "core/projectsettings.h"
#include "core/usefulfunctions.h"
#include "model/omobject.h"
#include "server/tcpclient.h"
#include "server/tcpserver.h"
#include "tests/support/loadedserver.h"
#include "tests/support/stderrcapture.h"

#include <QtTest>

#include <QHostAddress>
#include <QProcess>
#include <QSettings>
#include <QTcpSocket>
#include <QThread>
#include <QUdpSocket>

#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <string>

namespace {

// Child roles: a second program that holds or probes a project database.
int holdLock(const char *path)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open(path, &db) != SQLITE_OK)
        return 1;
    // In exclusive locking mode SQLite keeps its file lock when a transaction ends, so this empty
    // transaction takes the lock and the connection holds it until it is closed.
    if (sqlite3_exec(db, "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; COMMIT;", nullptr,
                     nullptr, nullptr) != SQLITE_OK)
        return 1;
    // The parent waits for this line before it loads the project. Without the flush the text would
    // stay in the buffer of the pipe, and the parent would wait out its time limit.
    std::printf("locked\n");
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line); // hold until the parent closes our input
    sqlite3_close(db);
    return 0;
}

// 0: the write went through; 2: the database is busy or locked; 1: any other failure.
int tryWrite(const char *path)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open(path, &db) != SQLITE_OK)
        return 1;
    // With no busy timeout a lock held elsewhere is reported at once instead of being waited for.
    sqlite3_busy_timeout(db, 0);
    // The insert makes this a real write even when the table is left from an earlier probe.
    // sqlite3_exec stops at the first statement that fails, so rc tells of that one.
    const int rc = sqlite3_exec(db,
                                "CREATE TABLE IF NOT EXISTS probe(x); INSERT INTO probe "
                                "VALUES (1);",
                                nullptr, nullptr, nullptr);
    sqlite3_close(db);
    if (rc == SQLITE_OK)
        return 0;
    return (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) ? 2 : 1;
}

// Reads argument 1 of each recorded AddMonitorRecord signal, in the order they were emitted;
// argument 0 is the project's name.
QStringList monitorEvents(const QSignalSpy &spy)
{
    QStringList events;
    for (const QList<QVariant> &args : spy)
        events << args.at(1).value<monitorRecord>().event;
    return events;
}

// Builds the project's settings by hand, without an ini file. The number 3 comes back as the tag
// "#3", and users object 1 is one that the fixture's structure holds, so a load is not refused
// because of it.
dbOwn projectNamed(const QString &name)
{
    dbOwn p;
    p.name = name;
    p.number = 3;
    p.usersObjId = 1;
    return p;
}

} // namespace

// Most tests write a project folder with ProjectFixture, build a DBManager for it, call Load(),
// read the recorded signals and end with preparingToDie(). The server then lives in the test's own
// thread, so the signals can be counted right after the call; loadsInItsOwnThread() is the one
// that moves it to another thread.
class tst_dbmanager : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void loadsInItsOwnThread();
    void failedLoads_data();
    void failedLoads();
    void lockedByAnotherProcess_data();
    void lockedByAnotherProcess();
    void databaseHeldExclusively();
    void stopClosesBothListenersAndEveryClient();
    void stopAfterFailedLoad();
    void usersData_data();
    void usersData();
    void usersObjectTheStructureLacks_data();
    void usersObjectTheStructureLacks();
    void usersObjectNoNumberWithObjectZero();
    void templatesResourcesAndChat();
    void statementHeadsAreDefined();
    void demoProjectLoads();

private:
    // The children are this same test program: main() takes a child role when it is started with a
    // role and a path.
    QString childPath() const { return QCoreApplication::applicationFilePath(); }
    QString projectsRoot() const { return loaded.projectsRoot(); }
    int runChild(const QString &role, const QString &path);

    // Shared by all tests for the projects root and the settings. Several tests declare a signal
    // spy of the same name, which hides this member from there on, so loaded.settings has to be
    // used above that declaration.
    LoadedServer loaded;
};

void tst_dbmanager::initTestCase()
{
    QVERIFY(loaded.prepare());
}

// Gives the child's exit code, or -1 when it could not start or did not end within 10 seconds. The
// roles exit with 0, 1 or 2, so -1 cannot be mistaken for an answer of theirs.
int tst_dbmanager::runChild(const QString &role, const QString &path)
{
    QProcess child;
    child.start(childPath(), {role, path});
    if (!child.waitForFinished(10000))
        return -1;
    return child.exitCode();
}

void tst_dbmanager::loadsInItsOwnThread()
{
    ProjectFixture::write(projectsRoot(), QStringLiteral("Alpha"));
    // Made without a parent, because Qt does not move an object that has one to another thread.
    // The test therefore deletes it itself at the end.
    auto *server =
        new DBManager(projectNamed(QStringLiteral("Alpha")), fileStorage(), 0, loaded.settings);
    QThread thread;
    server->moveToThread(&thread);
    connect(&thread, &QThread::started, server, &DBManager::threadStarted);

    QThread *loadThread = nullptr;
    // A direct connection runs the lambda in the thread that emits the signal, so it records where
    // the load took place. It is connected before the spy, so loadThread is set by the time the
    // spy has the signal.
    connect(
        server, &DBManager::DbLoadFinished, server,
        [&loadThread] { loadThread = QThread::currentThread(); }, Qt::DirectConnection);
    QSignalSpy loaded(server, &DBManager::DbLoadFinished);
    QSignalSpy monitor(server, &DBManager::AddMonitorRecord);
    QSignalSpy finished(server, &DBManager::Finished);
    thread.start();
    QVERIFY(loaded.wait(10000));

    QCOMPARE(loaded.first().at(0).toString(), QStringLiteral("Alpha"));
    QCOMPARE(loaded.first().at(1).toBool(), true);
    QCOMPARE(loadThread, &thread);
    // Loading runs the day's nightly job right after the load record.
    QCOMPARE(monitorEvents(monitor), (QStringList{"Database loaded", "Recalc"}));
    QCOMPARE(monitor.first().at(0).toString(), QStringLiteral("Alpha"));

    // The stop has to run in the server's own thread. The blocking call returns when the slot has
    // ended, so the Finished signal is already counted on the next line; it would deadlock if the
    // server lived in the calling thread.
    QVERIFY(QMetaObject::invokeMethod(server, "preparingToDie", Qt::BlockingQueuedConnection));
    QCOMPARE(finished.count(), 1);
    thread.quit();
    QVERIFY(thread.wait(5000));
    // The thread has ended: its members can be read here.
    QVERIFY(server->databaseLoaded());
    QCOMPARE(server->loadedObjects().size(), 2);
    QCOMPARE(server->objectSequence(), (QStringList{QStringLiteral("1"), QStringLiteral("2")}));
    QCOMPARE(server->loadedForms().size(), 1);
    QCOMPARE(server->projectNumberTag(), QStringLiteral("#3"));
    // Allowed here because the thread has ended; while it ran, it could still have been delivering
    // events to the server.
    delete server;
}

void tst_dbmanager::failedLoads_data()
{
    // An empty value asks failedLoads() to put a file without content in the structure's place.
    QTest::addColumn<QByteArray>("structure");
    // The database: "file", "none", "folder" (a folder in its place), "mode 000", "injected"
    // (the system's answer replaced by a permission refusal), "folder injected" (the same for
    // the project folder), "structure folder" (a folder in the structure file's place).
    QTest::addColumn<QString>("fixture");
    // The short text of the Monitor's info column, or "Database loaded" for a project that loads.
    QTest::addColumn<QString>("info");
    // Pieces of the message that the Monitor, the text log and standard error all show.
    QTest::addColumn<QStringList>("parts");

    const QJsonObject good = ProjectFixture::structure();
    // Undefined removes the key, while null stays in the JSON as a value of its own. The rows need
    // both, since a missing "ver" is refused and a null one loads.
    auto withVer = [&good](const QJsonValue &ver) {
        QJsonObject s = good;
        if (ver.isUndefined())
            s.remove(QStringLiteral("ver"));
        else
            s.insert(QStringLiteral("ver"), ver);
        return QJsonDocument(s).toJson(QJsonDocument::Compact);
    };
    // QJson values are copies: "OO" is taken out, changed and put back, because a change to the
    // copy alone would not reach the structure.
    QJsonObject emptyOl = good;
    QJsonObject oo = emptyOl.value(QStringLiteral("OO")).toObject();
    oo.insert(QStringLiteral("OL"), QJsonArray());
    emptyOl.insert(QStringLiteral("OO"), oo);

    const QString project = QStringLiteral("Load project failed");
    const QString structure = QStringLiteral("Load structure failed");
    const QString database = QStringLiteral("Zodi6_0.kdb cannot be opened for reading and writing");
    const QString badStructure =
        QStringLiteral("Zodi6_0.rst cannot be used: it is damaged, or not a structure of version "
                       "6.0 with objects. Restore the project from its backup");
    // The message names the account that runs the process, so the expected text is built from the
    // same call instead of a fixed name.
    const QString user = ProjectAccess::userName();
    const QString rights = QStringLiteral("Let the user %1, who runs the manager, read and write "
                                          "it (chown or chmod), then Launch the project.")
                               .arg(user);
    const QByteArray v60 = withVer(QStringLiteral("6.0"));

    QTest::newRow("no database file")
        << v60 << "none" << project
        << QStringList{database, ": No such file or directory. Restore the project from its "
                                 "backup (zido-archive restore) or put the file back"};
    // A restore sets the folder's database aside (its staging folder inside the folder), or
    // had not yet renamed a new folder's files in (staging beside it); "after the check": the
    // database went while the load read the structure (the check's answer replaced).
    const QString interrupted =
        QStringLiteral(" is missing: a restore into its folder was interrupted and left ");
    const QString again = QStringLiteral("Run zido-archive restore --replace ARCHIVE ");
    QTest::newRow("database set aside by a restore")
        << v60 << "restore inside" << project
        << QStringList{"Zodi6_0.kdb" + interrupted, "/.zido-restore. " + again,
                       " again with the "
                       "archive"};
    QTest::newRow("database set aside by a restore after the check")
        << v60 << "restore after check" << project
        << QStringList{"Zodi6_0.kdb" + interrupted, "/.zido-restore. " + again};
    // The second piece spells out the project name that failedLoads() makes from this row's tag,
    // with "F_" in front and underscores for the spaces. Renaming the row means changing this text
    // too.
    QTest::newRow("new folder of an interrupted restore")
        << v60 << "restore beside" << project
        << QStringList{"is missing: a restore into it was interrupted and left ",
                       "/.zido-restore-F_new_folder_of_an_interrupted_restore. Run zido-archive "
                       "restore ARCHIVE "};
    QTest::newRow("a folder in the database's place")
        << v60 << "folder" << project
        << QStringList{database, ": Is a directory. Put the project's own file in its place"};
    QTest::newRow("database not readable (injected)")
        << v60 << "injected" << project << QStringList{database, ": Permission denied. " + rights};
    QTest::newRow("database of mode 000")
        << v60 << "mode 000" << project << QStringList{database, ": Permission denied. " + rights};
    QTest::newRow("project folder not readable (injected)")
        << v60 << "folder injected" << project
        << QStringList{"its folder", "cannot be read and written: Permission denied. " + rights};
    QTest::newRow("a folder in the structure file's place")
        << v60 << "structure folder" << structure
        << QStringList{"its structure file", "Zodi6_0.rst cannot be read: Is a directory."};
    QTest::newRow("ver 6.1") << withVer(QStringLiteral("6.1")) << "file" << structure
                             << QStringList{badStructure};
    // The right version written as a JSON number is refused as well; it has to be the string
    // "6.0".
    QTest::newRow("ver a number") << withVer(6.0) << "file" << structure
                                  << QStringList{badStructure};
    QTest::newRow("ver missing") << withVer(QJsonValue::Undefined) << "file" << structure
                                 << QStringList{badStructure};
    // The forms are left in place, so the empty object list alone makes this structure unusable.
    QTest::newRow("forms but an empty OL") << QJsonDocument(emptyOl).toJson(QJsonDocument::Compact)
                                           << "file" << structure << QStringList{badStructure};
    QTest::newRow("not compressed JSON")
        << QByteArray() << "file" << structure << QStringList{badStructure};
    // The one row that loads, which shows that the refusals above come from their own change to
    // "ver". There is no failure message, hence no pieces to look for.
    QTest::newRow("ver null loads as 6.0") << withVer(QJsonValue::Null) << "file"
                                           << QStringLiteral("Database loaded") << QStringList();
}

void tst_dbmanager::failedLoads()
{
    QFETCH(QByteArray, structure);
    QFETCH(QString, fixture);
    QFETCH(QString, info);
    QFETCH(QStringList, parts);
    if (fixture == QLatin1String("mode 000") && ::geteuid() == 0)
        QSKIP("permissions do not stop root from reading; the injected row covers the server's "
              "part, tst_projectaccess the system's answer as the user nobody");
    // The row's tag becomes part of the folder name, so the rows do not share a project or a text
    // log.
    const QString name = QStringLiteral("F_%1").arg(QTest::currentDataTag()).replace(' ', '_');
    // The rows "none", "folder" and those that begin with "restore" get no database file. "folder
    // injected" does get one, through its ending, because there only the answer of the permission
    // check is replaced.
    const bool withDatabase =
        fixture == QLatin1String("file") || fixture.endsWith(QLatin1String("injected")) ||
        fixture.startsWith(QLatin1String("structure")) || fixture == QLatin1String("mode 000");
    const QString folder = ProjectFixture::write(projectsRoot(), name, structure, withDatabase);
    const QString databasePath = QDir(folder).filePath("Zodi6_0.kdb");
    // Opening for writing cuts the file to zero bytes, whatever write() put there, and the
    // temporary QFile closes it again at once.
    if (structure.isEmpty()) // a plain text file in place of the compressed structure
        QVERIFY(QFile(QDir(folder).filePath("Zodi6_0.rst")).open(QIODevice::WriteOnly));
    if (fixture == QLatin1String("folder"))
        QVERIFY(QDir(folder).mkdir(QStringLiteral("Zodi6_0.kdb")));
    if (fixture == QLatin1String("structure folder")) {
        // The file has to go first, since mkdir fails on a name that is taken.
        QVERIFY(QFile::remove(QDir(folder).filePath("Zodi6_0.rst")));
        QVERIFY(QDir(folder).mkdir(QStringLiteral("Zodi6_0.rst")));
    }
    // An empty set of permissions is mode 000, which refuses even the file's owner.
    if (fixture == QLatin1String("mode 000"))
        QVERIFY(QFile::setPermissions(databasePath, QFileDevice::Permissions()));
    // What the restore left: its plan, and the database it set aside.
    const QString staging = fixture == QLatin1String("restore beside")
                                ? QDir(projectsRoot()).filePath(".zido-restore-" + name)
                                : QDir(folder).filePath(".zido-restore");
    // Rebuilds what an interrupted restore leaves: "old" with a usable database in it, an empty
    // "new" and a file "plan". The staging folder lies in the project's folder, or beside it for
    // "restore beside".
    if (fixture.startsWith(QLatin1String("restore"))) {
        QVERIFY(QDir().mkpath(staging + "/old") && QDir().mkpath(staging + "/new"));
        QVERIFY(ProjectFixture::writeDatabase(staging + "/old/Zodi6_0.kdb",
                                              ProjectFixture::defaultStatements()));
        // Opening it is enough, as the test only needs the file to exist. It stays empty.
        QFile plan(staging + "/plan");
        QVERIFY(plan.open(QIODevice::WriteOnly));
    }
    // Here the restore had not yet put the new folder in place, so the project's folder goes and
    // only the staging folder beside it is left.
    if (fixture == QLatin1String("restore beside"))
        QVERIFY(QDir(folder).removeRecursively());
    // Hidden is needed because the name of the staging folder begins with a dot and would not be
    // listed otherwise.
    const QDir::Filters everything = QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden;
    const QStringList entries = QDir(folder).entryList(everything);
    // Answers 0, no error, for the database that is not there, so the load gets past its check and
    // meets the missing file only later. Other paths still get the system's answer.
    if (fixture == QLatin1String("restore after check"))
        ProjectAccess::setCheck([databasePath](const QString &path, ProjectAccess::Need need) {
            return path == QDir::toNativeSeparators(databasePath)
                       ? 0
                       : ProjectAccess::systemCheck(path.toLocal8Bit().constData(), need);
        });
    // The replaced check compares whole paths, so the refused one must be spelled with native
    // separators, as the server passes it.
    const QString refused = QDir::toNativeSeparators(
        fixture == QLatin1String("folder injected") ? folder : databasePath);
    if (fixture.endsWith(QLatin1String("injected")))
        ProjectAccess::setCheck([refused](const QString &path, ProjectAccess::Need need) {
            return path == refused
                       ? EACCES
                       : ProjectAccess::systemCheck(path.toLocal8Bit().constData(), need);
        });
    QVERIFY(!loaded.settings.log); // failures are told whatever the "log" setting
    // A log left by an earlier project of this name could satisfy the search below; after this the
    // text found there comes from this load.
    QFile::remove(Logger::logFilePath(name));

    DBManager server(projectNamed(name), fileStorage(), 0, loaded.settings);
    QSignalSpy loaded(&server, &DBManager::DbLoadFinished);
    QSignalSpy monitor(&server, &DBManager::AddMonitorRecord);
    QSignalSpy finished(&server, &DBManager::Finished);
    StderrCapture stderrText;
    server.Load();
    const QString told = QString::fromLocal8Bit(stderrText.take());
    // Put back before the first comparison: a failing QCOMPARE returns from the test at once, and
    // a check left in place would go on answering in the rows that follow.
    ProjectAccess::setCheck({});
    // Gives the database of the "mode 000" row its access back. The result is ignored, since some
    // rows have no such file.
    QFile::setPermissions(databasePath, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // The info column also says which outcome the row expects, so there is no separate column for
    // success.
    const bool ok = info == QLatin1String("Database loaded");
    QCOMPARE(loaded.count(), 1);
    QCOMPARE(loaded.first().at(1).toBool(), ok);
    QCOMPARE(server.databaseLoaded(), ok);
    // The file may be missing after a load that went well, and its text is then taken as empty.
    QFile textLog(Logger::logFilePath(name));
    const QString logText =
        textLog.open(QIODevice::ReadOnly) ? QString::fromUtf8(textLog.readAll()) : QString();
    if (ok) {
        // A loaded project runs the day's nightly job right after the load record.
        QCOMPARE(monitorEvents(monitor), (QStringList{info, QStringLiteral("Recalc")}));
        QVERIFY2(!told.contains(QLatin1String("Error:")), qPrintable(told));
    } else {
        // One record: the message, with the short text in the info column.
        QCOMPARE(monitor.count(), 1);
        const monitorRecord record = monitor.first().at(1).value<monitorRecord>();
        QCOMPARE(record.info, info);
        const QString message = record.event;
        QVERIFY2(message.startsWith(QStringLiteral("Project %1 cannot be loaded: ").arg(name)),
                 qPrintable(message));
        QVERIFY2(message.endsWith(QLatin1String("then Launch the project.")), qPrintable(message));
        for (const QString &part : qAsConst(parts))
            QVERIFY2(message.contains(part), qPrintable(message));
        // The project's name stands in the message and comes from the row's tag, so a tag with the
        // word "database" also leads to the first branch. A message that speaks of "its folder"
        // goes to the second one, even when it names the database too.
        if (message.contains(QLatin1String("database")) && !message.contains("its folder"))
            QVERIFY2(message.contains(QDir::toNativeSeparators(databasePath)), qPrintable(message));
        else
            QVERIFY2(message.contains(QDir::toNativeSeparators(folder)), qPrintable(message));
        // Messages about a restore can say "its folder" and then pass the check above with the
        // folder's path alone, so the exact path is asked for here: the database, or the folder
        // when that is what is missing.
        if (fixture.startsWith(QLatin1String("restore")))
            QVERIFY2(message.contains(QDir::toNativeSeparators(
                         fixture == QLatin1String("restore beside") ? folder : databasePath)),
                     qPrintable(message));
        // The two spaces before and the line end after show that the log holds the message whole,
        // as the end of one line.
        QVERIFY2(logText.contains(QStringLiteral("  ") + message + QStringLiteral("\r\n")),
                 qPrintable(logText));
        QVERIFY2(told.contains(QStringLiteral("Error: ") + message + QLatin1Char('\n')),
                 qPrintable(told));
    }
    // A load that fails for want of a database must not leave a new resource folder behind.
    if (fixture == QLatin1String("none"))
        QVERIFY(!QDir(folder).exists(QStringLiteral("_resource")));
    if (fixture.startsWith(QLatin1String("restore"))) {
        // Nothing made in the database's place, nor the folder of a restore not yet in place;
        // what the restore left is as it was.
        QVERIFY(!QFileInfo::exists(databasePath));
        // A journal beside the path would mean that SQLite had begun to write a database there.
        QVERIFY(!QFileInfo::exists(databasePath + QStringLiteral("-journal")));
        if (fixture == QLatin1String("restore beside"))
            QVERIFY(!QFileInfo::exists(folder));
        // Compares the folder with the list taken before the load, hidden names included, so even
        // one new file would show.
        if (fixture == QLatin1String("restore inside"))
            QCOMPARE(QDir(folder).entryList(everything), entries);
        QCOMPARE(QDir(staging).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 (QStringList{"new", "old", "plan"}));
    }

    // The stop must also work after a load that failed. With no clients to wait for, it has
    // finished by the time the call returns.
    server.preparingToDie();
    QCOMPARE(finished.count(), 1);
    QVERIFY(!server.database().isValid());
}

void tst_dbmanager::lockedByAnotherProcess_data()
{
    // "program": another program holds SQLite's exclusive lock; "tool": a tool that replaces
    // the project's files (a restore, the demo maker) holds the served mark exclusive.
    QTest::addColumn<QString>("holder");
    QTest::addColumn<QString>("cause"); // as the message names it
    QTest::newRow("a program holds SQLite's lock") << "program"
                                                   << "database is locked";
    QTest::newRow("a tool replaces its files")
        << "tool"
        << "a tool replaces its files (zido-archive restore or make_demo_project)";
}

void tst_dbmanager::lockedByAnotherProcess()
{
    QFETCH(QString, holder);
    QFETCH(QString, cause);
    // The two rows get different folders, so the lock of one cannot reach into the other.
    const QString name = QStringLiteral("Held_%1").arg(holder);
    const QString folder = ProjectFixture::write(projectsRoot(), name);
    const QString database = QDir(folder).filePath(QStringLiteral("Zodi6_0.kdb"));
    QProcess program;
    // Declared outside the branch so that it stays in scope, with the mark held, while the server
    // loads.
    ServedProjectLock tool;
    if (holder == QLatin1String("program")) {
        program.start(childPath(), {QStringLiteral("--hold-lock"), database});
        // The child prints its line after it has the lock. Loading before that would be a race
        // that the server could win.
        QVERIFY(program.waitForReadyRead(10000));
        QCOMPARE(program.readLine().trimmed(), QByteArray("locked"));
    } else {
        // The test process plays the tool itself, so this row needs no child.
        QCOMPARE(tool.take(database, true), ServedProjectLock::Result::Held);
    }

    DBManager server(projectNamed(name), fileStorage(), 0, loaded.settings);
    // The lock is not released while the load runs, so a long wait would only delay the failure.
    // The limit has to be set before Load() opens the database.
    server.setBusyTimeout(50);
    QSignalSpy loaded(&server, &DBManager::DbLoadFinished);
    QSignalSpy monitor(&server, &DBManager::AddMonitorRecord);
    server.Load();
    QCOMPARE(loaded.count(), 1);
    QCOMPARE(loaded.first().at(1).toBool(), false);
    // One record that names the database and what to do, in the text log whatever the "log"
    // setting.
    QCOMPARE(monitor.count(), 1);
    const monitorRecord record = monitor.first().at(1).value<monitorRecord>();
    QCOMPARE(record.info, QStringLiteral("Project is locked"));
    // The cause is SQLite's own, or the tool's.
    QCOMPARE(record.event,
             QStringLiteral("Project %1 cannot be loaded: its database %2 is used by another "
                            "program, which holds its lock (%3). Close that program, then Launch "
                            "the project.")
                 .arg(name, QDir::toNativeSeparators(database), cause));
    QFile textLog(Logger::logFilePath(name));
    QVERIFY(textLog.open(QIODevice::ReadOnly));
    QVERIFY(QString::fromUtf8(textLog.readAll()).contains(record.event));
    // Made after the load, so it counts only what the stop emits.
    QSignalSpy finished(&server, &DBManager::Finished);
    server.preparingToDie();
    QCOMPARE(finished.count(), 1);

    if (holder == QLatin1String("program")) {
        // Closing the pipe ends the child's wait for a line; it then closes its database and exits
        // with 0.
        program.closeWriteChannel();
        QVERIFY(program.waitForFinished(10000));
        QCOMPARE(program.exitCode(), 0);
    }
}

void tst_dbmanager::databaseHeldExclusively()
{
    const QString folder = ProjectFixture::write(projectsRoot(), QStringLiteral("Exclusive"));
    const QString path = QDir(folder).filePath(QStringLiteral("Zodi6_0.kdb"));
    DBManager server(projectNamed(QStringLiteral("Exclusive")), fileStorage(), 0, loaded.settings);
    server.Load();
    QVERIFY(server.databaseLoaded());

    // Another program can neither write nor wait its way in while the server runs.
    QCOMPARE(runChild(QStringLiteral("--try-write"), path), 2);
    // The server object still exists at the second probe, so it is the stop that gives up the lock
    // and not the destructor.
    server.preparingToDie();
    QCOMPARE(runChild(QStringLiteral("--try-write"), path), 0);
}

void tst_dbmanager::stopClosesBothListenersAndEveryClient()
{
    ProjectFixture::write(projectsRoot(), QStringLiteral("Working"));
    DBManager server(projectNamed(QStringLiteral("Working")), fileStorage(), 0, loaded.settings);
    server.Load();
    QVERIFY(server.databaseLoaded());
    server.work();
    QVERIFY(server.tcpListener() && server.datagramListener());
    // Read now because the listeners are gone after the stop, and the ports are needed below to
    // see whether they were released.
    const quint16 tcpPort = server.tcpPort();
    const quint16 udpPort = server.datagramPort();
    QVERIFY(tcpPort != 0 && udpPort != 0);

    // One client in each table: a LAN TCP connection, a LAN datagram client, an internet one.
    TcpClient *accepted = nullptr;
    connect(server.tcpListener(), &TcpServer::newClient, this,
            [&accepted](TcpClient *c) { accepted = c; });
    QTcpSocket peer;
    peer.connectToHost(QHostAddress::LocalHost, tcpPort);
    QVERIFY(peer.waitForConnected(5000));
    // The connection can count as made on the peer's side before the server has accepted it. The
    // listener lives in this thread and needs the event loop, which this macro runs while it
    // waits.
    QTRY_VERIFY_WITH_TIMEOUT(accepted != nullptr, 5000);
    // No login takes place in this test, so the id is given by hand, the same as the key used in
    // the table.
    accepted->id = 2;
    server.addTcpClient(2, accepted);
    server.addLanClient(3, new VirtClient(3, QStringLiteral("::ffff:127.0.0.1"), 4000, &server));
    server.addMidClient(9, new VirtClient(9, QStringLiteral("127.0.0.2"), 4001, &server));
    // A lock of client 2 and a subscription of client 9 give the stop something to clear; without
    // them the checks for empty lists below would prove nothing.
    server.lockRecord(2, false, QStringLiteral("1||:1"));
    server.subscribe(9, true, 1);

    // TCP mode: the stop used to close only the TCP listener and the TCP clients.
    server.setRelayOverDtls(false);
    // Both spies are in place before the stop, because the exits of clients may be signalled
    // within that call.
    QSignalSpy exits(&server, &DBManager::ClientExit);
    QSignalSpy finished(&server, &DBManager::Finished);
    server.preparingToDie();
    // Once the TCP client has its notice (or at the stop's limit).
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 5000);
    // One exit for each of the clients 2, 3 and 9, so none of the three tables was passed over.
    QCOMPARE(exits.count(), 3);
    QVERIFY(server.tcpClientCount() == 0);
    QVERIFY(server.lanClientCount() == 0);
    QVERIFY(server.midClientCount() == 0);
    QVERIFY(server.recordLocks().isEmpty());
    QVERIFY(server.subscriptions().isEmpty());
    QVERIFY(!server.tcpListener() && !server.datagramListener());
    // Objects given to deleteLater() go away only when their event is handled. Handling those
    // events here destroys them before the ports are tried.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // Both ports are free again.
    QTRY_VERIFY_WITH_TIMEOUT(peer.state() == QAbstractSocket::UnconnectedState, 5000);
    QTcpSocket late;
    late.connectToHost(QHostAddress::LocalHost, tcpPort);
    QVERIFY(!late.waitForConnected(1000));
    // A datagram port has nobody to refuse a connection, so its release is shown by taking it with
    // another socket.
    QUdpSocket rebind;
    QVERIFY(rebind.bind(QHostAddress::Any, udpPort));
}

void tst_dbmanager::stopAfterFailedLoad()
{
    // Nothing but the log table was opened: no listeners, no timers, no database.
    DBManager server(projectNamed(QStringLiteral("Nowhere")), fileStorage(), 0, loaded.settings);
    // No folder was written for this project, so Load() has nothing to open and fails early.
    QSignalSpy finished(&server, &DBManager::Finished);
    server.Load();
    QVERIFY(!server.databaseLoaded());
    server.preparingToDie();
    QCOMPARE(finished.count(), 1);
    QVERIFY(server.isStopping());
    // A project without a folder must not leave a file of its own one level up, in the projects
    // root.
    QVERIFY(!QDir(projectsRoot()).exists(QStringLiteral("Zodi6_0.log")));
}

void tst_dbmanager::usersData_data()
{
    QTest::addColumn<QJsonArray>("usersFields");
    // Here and in the next column -1 stands for a field that the layout does not have.
    QTest::addColumn<int>("loginField");
    QTest::addColumn<int>("passwordField");
    // Names and paths belong together by position, so both lists have the same length in each row.
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("paths");

    using ProjectFixture::field;
    // The password field gets neither a name nor a path. The "pr" text goes in front of the name,
    // giving "u.Name". The link is followed to the naming field of object 2: "1||.4||,2||.1" leads
    // from field 4 of object 1 to field 1 of object 2.
    QTest::newRow("login, password, name, department link")
        << QJsonArray{field(1, 1, "Login", {{"sub", 1}}), field(2, 1, "Password", {{"sub", 6}}),
                      field(3, 1, "Name", {{"sub", 1}, {"pr", "u."}}),
                      field(4, 10, "Department", {{"oid", 2}})}
        << 1 << 2 << QStringList{"~f0", "Login", "u.Name", "Department.Title"}
        << QStringList{"1||.0", "1||.1", "1||.3", "1||.4||,2||.1"};
    // The order of the fields decides: with the password first no login field is recognised, and
    // then the password field and both lists stay empty too, although both fields exist.
    QTest::newRow("password first: no login field")
        << QJsonArray{field(2, 1, "Password", {{"sub", 6}}), field(1, 1, "Login", {{"sub", 1}})}
        << -1 << -1 << QStringList() << QStringList();
    // A login field alone still counts, so the names are listed while the password field stays -1.
    QTest::newRow("no password field")
        << QJsonArray{field(1, 1, "Login", {{"sub", 1}})} << 1 << -1 << QStringList{"~f0", "Login"}
        << QStringList{"1||.0", "1||.1"};
    // The "Hint" of object 3 still gives a name, but its path is an empty string, which keeps the
    // later positions of the two lists in step.
    QTest::newRow("link to an object with no naming field")
        << QJsonArray{field(1, 1, "Login", {{"sub", 1}}), field(5, 10, "Badge", {{"oid", 3}})} << 1
        << -1 << QStringList{"~f0", "Login", "Badge.Hint"} << QStringList{"1||.0", "1||.1", ""};
}

void tst_dbmanager::usersData()
{
    QFETCH(QJsonArray, usersFields);
    QFETCH(int, loginField);
    QFETCH(int, passwordField);
    QFETCH(QStringList, names);
    QFETCH(QStringList, paths);

    using ProjectFixture::field;
    QJsonObject s = ProjectFixture::structure();
    // Object 1 takes the row's fields. Objects 2 and 3 are the targets of the links in them: one
    // has a "Title" that can name it, the other has no such field.
    const QJsonArray ol{
        ProjectFixture::object(1, "Users", usersFields),
        ProjectFixture::object(2, "Departments", {field(1, 1, "Title", {{"sub", 1}})}),
        ProjectFixture::object(3, "Badges", {field(1, 20, "Label"), field(2, 29, "Hint")})};
    // Replaces the whole "OO" entry, so "seq" has to list the ids of the new objects as well.
    s.insert("OO", QJsonObject{{"seq", "1,2,3"}, {"OL", ol}});
    const QString name = QStringLiteral("U_%1").arg(QTest::currentDataTag()).replace(' ', '_');
    ProjectFixture::write(projectsRoot(), name, QJsonDocument(s).toJson());

    DBManager server(projectNamed(name), fileStorage(), 0, loaded.settings);
    server.Load();
    QVERIFY(server.databaseLoaded());
    QCOMPARE(server.usersObjectId(), 1);
    QCOMPARE(server.usersLayout().loginFieldId, loginField);
    QCOMPARE(server.usersLayout().passwordFieldId, passwordField);
    QCOMPARE(server.usersLayout().fieldNames, names);
    QCOMPARE(server.usersLayout().fieldPaths, paths);

    // An object the structure lacks is refused and keeps its id with no login field (every
    // login refused), never taken as none (every login accepted).
    QVERIFY(!server.setUsersOid(77));
    // The refused id is kept on purpose: falling back to -1 would mean a project with no users
    // object.
    QCOMPARE(server.usersObjectId(), 77);
    QCOMPARE(server.usersLayout().loginFieldId, -1);
    QVERIFY(server.usersLayout().fieldNames.isEmpty());
    server.preparingToDie();
}

// Settings that name a users object the structure lacks (edited by hand, or a structure
// changed under them) never open the project, which would then take every login with every
// form; settings that name none keep that rule. The login goes in through the server's
// datagram path, its answers leave through the tap.
void tst_dbmanager::usersObjectTheStructureLacks_data()
{
    // The settings' text, the id a load reads from it.
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("usersObject");
    QTest::addColumn<bool>("loads");
    // Whether a login that matches no user is taken, which is right only for a project that names
    // no users object.
    QTest::addColumn<bool>("intruderAccepted");
    QTest::newRow("an object the structure lacks") << "987" << 987 << false << false;
    QTest::newRow("the structure's users object") << "1" << 1 << true << false;
    QTest::newRow("none") << "-1" << -1 << true << true;
    // Numbers past int's range are no ids: never -1 or 1 by a wrap into range.
    QTest::newRow("2^32 - 1") << "4294967295" << 0 << false << false;
    QTest::newRow("2^32 + 1") << "4294967297" << 0 << false << false;
    // Cut to 32 bits, 4294967295 and -4294967297 would both read as -1 and open the project to
    // everyone, and 4294967297 would read as 1, the real users object. All three must come out as
    // 0 and be refused.
    QTest::newRow("-(2^32 + 1)") << "-4294967297" << 0 << false << false;
    QTest::newRow("no number") << "Users" << 0 << false << false;
}

void tst_dbmanager::usersObjectTheStructureLacks()
{
    QFETCH(QString, text);
    QFETCH(int, usersObject);
    QFETCH(bool, loads);
    QFETCH(bool, intruderAccepted);
    // Turns "-1" into "Users_m1", so the name has no minus sign and still differs from "Users_1".
    const QString name = QStringLiteral("Users_%1").arg(text).replace('-', 'm');
    const QString folder =
        ProjectFixture::write(projectsRoot(), name, LoadedServer::defaultStructure(), true,
                              {{QStringLiteral("UsersObj"), text}});
    // Read from the file and not built by projectNamed(), because turning the text into an id is
    // part of what is tested.
    const dbOwn project = ProjectSettings::read(folder);
    QCOMPARE(project.usersObjId, usersObject);
    // Made through the shared helper so that the answers the server sends are collected in
    // loaded.sent, which is searched below.
    DBManager *server = loaded.create(project);
    QSignalSpy monitor(server, &DBManager::AddMonitorRecord);
    server->Load();
    QCOMPARE(server->databaseLoaded(), loads);
    if (!loads) {
        QCOMPARE(monitor.count(), 1);
        const monitorRecord record = monitor.first().at(1).value<monitorRecord>();
        QCOMPARE(record.info, QStringLiteral("Load project failed"));
        const QString expected =
            QStringLiteral("Project %1 cannot be loaded: its settings file %2 names the users "
                           "object %3, which its structure file %4 lacks. Choose the users "
                           "object (or none) in the project's properties, then Launch the "
                           "project.")
                .arg(name, QDir::toNativeSeparators(QDir(folder).filePath("Zodi6_0.ini")),
                     QString::number(usersObject),
                     QDir::toNativeSeparators(QDir(folder).filePath("Zodi6_0.rst")));
        QCOMPARE(record.event, expected);
        QCOMPARE(server->snapshot().loadFailure, expected);
    }

    server->setAcceptedVersions({});
    // Sent in the rows that failed to load too: a server without its database must refuse the
    // login and not just stay closed by its listeners.
    const QByteArray login = QJsonDocument(QJsonObject{{"Login", "intruder"},
                                                       {"Password", "any"},
                                                       {"Comp", "box"},
                                                       {"AuthEmpty", "0"},
                                                       {"V", "6.0.6"},
                                                       {"OS", "2"}})
                                 .toJson(QJsonDocument::Compact);
    // Cuts the login into datagrams and hands each to the server's slot, as if it had come from
    // port 5000 of this machine; no socket is involved. The slot is called by its name, so QVERIFY
    // also catches a name or argument types that no longer match.
    for (const QByteArray &datagram : packetUdp(2, 0, 1, 0, login).toDatagrams(16, 40, {}, 1000))
        QVERIFY(QMetaObject::invokeMethod(
            server, "lanDatagramReceived", Qt::DirectConnection, Q_ARG(QByteArray, datagram),
            Q_ARG(QString, QStringLiteral("127.0.0.1")), Q_ARG(ushort, 5000)));
    bool accepted = false;
    // An answer of code 2 counts as the acceptance. All answers are searched, as others may be
    // sent before it.
    for (const SentDatagram &sent : qAsConst(loaded.sent))
        accepted = accepted || sent.code == 2;
    QCOMPARE(accepted, intruderAccepted);
    // The table must agree with the answer: an accepted login leaves one LAN client, and a refused
    // one must not.
    QCOMPARE(server->lanClientCount() == 1, intruderAccepted);
    loaded.stop();
}

// A settings value that is no number reads as 0; a structure that holds an object 0 laid out
// as a users object (a login field first) still never has it taken as the users object.
void tst_dbmanager::usersObjectNoNumberWithObjectZero()
{
    using ProjectFixture::field;
    QJsonObject s = ProjectFixture::structure();
    QJsonObject oo = s.value("OO").toObject();
    QJsonArray ol = oo.value("OL").toArray();
    // Without this object the load would fail simply because id 0 is missing. With it, the id read
    // from the bad text does exist in the structure and even has a login field first, so only a
    // rule about 0 itself can refuse it.
    ol.prepend(ProjectFixture::object(
        0, "Staff", {field(1, 1, "Login", {{"sub", 1}}), field(2, 1, "Password", {{"sub", 6}})}));
    // As these are copies, the list goes back into "OO" and "OO" into the structure; "seq" gets
    // the new id as well.
    oo.insert("OL", ol);
    oo.insert("seq", "0,1,2");
    s.insert("OO", oo);
    const QString folder =
        ProjectFixture::write(projectsRoot(), QStringLiteral("UsersZero"),
                              QJsonDocument(s).toJson(QJsonDocument::Compact), true,
                              {{QStringLiteral("UsersObj"), QStringLiteral("Users")}});
    const dbOwn project = ProjectSettings::read(folder);
    QCOMPARE(project.usersObjId, 0);
    DBManager *server = loaded.create(project);
    server->Load();
    QVERIFY(!server->databaseLoaded());
    QCOMPARE(server->usersObjectId(), 0);
    QCOMPARE(server->usersLayout().loginFieldId, -1);
    QVERIFY(server->usersLayout().fieldNames.isEmpty());
    // The refusal holds for a direct call too, not just during a load.
    QVERIFY(!server->setUsersOid(0));
    QCOMPARE(server->usersLayout().loginFieldId, -1);
    loaded.stop();
}

void tst_dbmanager::templatesResourcesAndChat()
{
    const QString folder = ProjectFixture::write(
        projectsRoot(), QStringLiteral("Rich"), QJsonDocument(ProjectFixture::structure()).toJson(),
        true, {{QStringLiteral("Chat"), true}});
    QDir f(folder);
    // QVERIFY returns from the lambda only, so a file that cannot be opened is recorded as a
    // failure while the test itself goes on.
    auto touch = [](const QString &path, int size) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(size, 'x'));
    };
    // Object "Users": no templates of its own, two subfolders that hold some: listed twice.
    QVERIFY(f.mkpath("Users/a") && f.mkpath("Users/b") && f.mkpath("Users/c"));
    touch(f.filePath("Users/a/letter.dotx"), 10);
    touch(f.filePath("Users/b/sheet.ott"), 10);
    touch(f.filePath("Users/c/readme.txt"), 10);
    // Object "Departments": a template in the folder itself.
    QVERIFY(f.mkpath("Departments"));
    touch(f.filePath("Departments/list.xltx"), 10);
    // Resources: 65535 bytes listed, 65536 not, "~" names not, other masks not.
    QVERIFY(f.mkpath("_resource"));
    // The two sizes lie on either side of the limit: 65535 is the largest that is listed, and one
    // byte more is left out.
    touch(f.filePath("_resource/logo.png"), 65535);
    touch(f.filePath("_resource/big.png"), 65536);
    touch(f.filePath("_resource/~temp.png"), 10);
    touch(f.filePath("_resource/photo.jpg"), 10);
    touch(f.filePath("_resource/notes.txt"), 10);

    DBManager server(projectNamed(QStringLiteral("Rich")), fileStorage(), 0, loaded.settings);
    QSignalSpy monitor(&server, &DBManager::AddMonitorRecord);
    server.Load();
    QVERIFY(server.databaseLoaded());
    // Objects first (Users twice, Departments), then forms: the form "Users" shares the folder.
    QCOMPARE(server.loadedTemplateIds(), (QStringList{"1", "1", "2", "1", "1"}));
    QCOMPARE(server.loadedResources().keys(), (QStringList{"logo.png", "photo.jpg"}));
    // This is the length of the value kept for the resource, not of its file, which has 65535
    // bytes.
    QCOMPARE(server.loadedResources().value("logo.png").size(), 14);
    QVERIFY(f.exists("Zodi6_0.chat"));
    QVERIFY(server.chatDatabase().isOpen());
    QCOMPARE(monitorEvents(monitor), (QStringList{"Database loaded", "Recalc"}));
    server.preparingToDie();
    // The stop must drop the chat connection as well as open it no more; an invalid handle shows
    // that the server holds none.
    QVERIFY(!server.chatDatabase().isValid());

    // Without "Chat" no chat database is made.
    const QString plain = ProjectFixture::write(projectsRoot(), QStringLiteral("Plain"));
    DBManager other(projectNamed(QStringLiteral("Plain")), fileStorage(), 0, loaded.settings);
    other.Load();
    QVERIFY(other.databaseLoaded());
    QVERIFY(!QDir(plain).exists("Zodi6_0.chat"));
    other.preparingToDie();
}

void tst_dbmanager::statementHeadsAreDefined()
{
    // Built before its folder is written: the heads must be there without any load.
    DBManager server(projectNamed(QStringLiteral("Heads")), fileStorage(), 0, loaded.settings);
    const QStringList keys{"S_I", "S_U", "S_D1", "S_D2", "S_S1", "S_S2", "S_SC"};
    // Equal counts together with a text for each key mean that there are exactly these seven heads
    // and no others.
    QCOMPARE(server.allStatementHeads().size(), keys.size());
    for (const QString &key : keys)
        QVERIFY2(!server.allStatementHeads().value(key).isEmpty(), qPrintable(key));
    // Filled heads run on a real table.
    const QString folder = ProjectFixture::write(projectsRoot(), QStringLiteral("Heads"));
    server.Load();
    QVERIFY(server.databaseLoaded());
    const auto &h = server.allStatementHeads();
    // The statements below build on each other. Table t2 starts with one row, "Sales"; the insert
    // adds row 2, the update renames it, and the two deletes leave the table empty.
    QSqlQuery q(server.database());
    QVERIFY(q.prepare(h["S_I"].arg("t2", "f1", "?")));
    q.addBindValue("Support");
    QVERIFY(q.exec());
    // The last argument is the id of the row to change, here the one that was just inserted.
    QVERIFY(q.prepare(h["S_U"].arg("t2", "f1 = ?", "2")));
    q.addBindValue("Help desk");
    QVERIFY(q.exec());
    QVERIFY(q.exec(h["S_SC"].arg("t2")) && q.next());
    QCOMPARE(q.value(0).toInt(), 2);
    // This head takes the bare numbers 2 and 1 for the table and the field, where the others take
    // "t2" and "f1". Value 1 of the result is therefore field f1.
    QVERIFY(q.exec(h["S_S2"].arg(2).arg(1) + " WHERE f0 = 2") && q.next());
    QCOMPARE(q.value(1).toString(), QStringLiteral("Help desk"));
    QVERIFY(q.exec(h["S_S1"].arg("t2", "f0, f1") + " ORDER BY f0") && q.next());
    QCOMPARE(q.value(1).toString(), QStringLiteral("Sales"));
    // Deletes by a field's value and removes "Sales", the row that the next statement does not
    // name.
    QVERIFY(q.prepare(h["S_D1"].arg("t2", "f1", "?")));
    q.addBindValue("Sales");
    QVERIFY(q.exec());
    // Deletes by a list of ids. Row 3 does not exist, which is no error in SQL, so the count of 0
    // afterwards shows that each delete removed its own row.
    QVERIFY(q.exec(h["S_D2"].arg("t2", "2, 3")));
    QVERIFY(q.exec(h["S_SC"].arg("t2")) && q.next());
    QCOMPARE(q.value(0).toInt(), 0);
    // An open result keeps its statement active on the connection, so it is ended before the
    // server closes the database.
    q.finish();
    server.preparingToDie();
    Q_UNUSED(folder)
}

void tst_dbmanager::demoProjectLoads()
{
    // The demo project that the build makes beside the manager.
    const QDir demo(qEnvironmentVariable("ZIDO_BINARY_DIR") + QStringLiteral("/bin/Project/Demo"));
    // The demo is a separate build target, so a tree without it skips this test and does not fail
    // it.
    if (!demo.exists(QStringLiteral("Zodi6_0.kdb")))
        QSKIP("the demo project has not been built (target demo_project)");
    // Loading runs the nightly job, which may write to the database, so the test works on a copy
    // and leaves the built demo as it is.
    const QDir copy(QDir(projectsRoot()).filePath(QStringLiteral("Demo")));
    QVERIFY(QDir().mkpath(copy.path()));
    // QFile::copy does not overwrite, so a file already at the target would fail here instead of
    // being tested by mistake.
    for (const QString &file : {"Zodi6_0.kdb", "Zodi6_0.rst", "Zodi6_0.ini"})
        QVERIFY(QFile::copy(demo.filePath(file), copy.filePath(file)));

    // Read from the demo's own ini file, so the settings that go with the demo are checked too.
    dbOwn project = ProjectSettings::read(copy.path());
    QCOMPARE(project.type, 2);
    QCOMPARE(project.usersObjId, 1);
    // The program's utility object evaluates the formulas of the nightly recalculation.
    usefulFunctions uf;
    DBManager server(project, fileStorage(), 0, loaded.settings);
    QSignalSpy monitor(&server, &DBManager::AddMonitorRecord);
    server.Load();
    QVERIFY(server.databaseLoaded());
    QCOMPARE(server.loadedObjects().size(), 5);
    QCOMPARE(server.loadedForms().size(), 6);
    // The reminder e-mail rule is valid, so loading scheduled its object.
    QCOMPARE(server.emailNotifications().scheduledObjects(), QList<int>{5});
    QVERIFY(server.emailNotifications().timerRunning());
    QCOMPARE(monitorEvents(monitor), (QStringList{"Database loaded", "Recalc"}));
    QCOMPARE(server.usersLayout().loginFieldId, 1);
    QCOMPARE(server.usersLayout().passwordFieldId, 2);
    QSqlQuery q(server.database());
    // Looks for the demo's administrator by login and password, in the fields 1 and 2 that the
    // layout above named.
    QVERIFY(q.exec(QStringLiteral("SELECT COUNT(*) FROM t1 WHERE f1 = 'admin' AND f2 = "
                                  "'admin-demo-1'")) &&
            q.next());
    QCOMPARE(q.value(0).toInt(), 1);
    QVERIFY(q.exec(QStringLiteral("SELECT COUNT(*) FROM t4")) && q.next());
    QVERIFY(q.value(0).toInt() >= 1000);
    q.finish();
    server.preparingToDie();

    // The demo's mail account, written into the program settings beside it, stays on loopback.
    QSettings settings(QFileInfo(demo.path() + "/../..").absoluteFilePath() + "/Zodi6_0.ini",
                       QSettings::IniFormat);
    // The settings file lies two folders above the demo, in "bin". QSettings opens a missing file
    // without complaint and reads it as empty, so this check also shows that the file was found.
    QVERIFY(settings.contains("EA"));
    const QList<emailAccount> accounts =
        Settings::decodeEmailAccounts(settings.value("EA").toByteArray(), nullptr);
    // An empty list would let the loop below pass without having looked at an account.
    QVERIFY(!accounts.isEmpty());
    // The server has to be written as a literal address such as 127.0.0.1. QHostAddress does not
    // resolve names, so even "localhost" would give a null address and fail.
    for (const emailAccount &account : accounts)
        QVERIFY2(QHostAddress(account.smtp).isLoopback(), qPrintable(account.smtp));
    QCOMPARE(accounts.first().email, QStringLiteral("demo@zido.local"));
}

// The child roles are handled before any Qt object exists, and their result is the exit code that
// the parent reads. Otherwise Qt Test would take the role and the path as arguments of its own.
int main(int argc, char **argv)
{
    if (argc == 3 && qstrcmp(argv[1], "--hold-lock") == 0)
        return holdLock(argv[2]);
    if (argc == 3 && qstrcmp(argv[1], "--try-write") == 0)
        return tryWrite(argv[2]);
    QCoreApplication app(argc, argv);
    tst_dbmanager test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_dbmanager.moc"
