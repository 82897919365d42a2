// The daily job of a project server with an injected today: the date stamp, the backup archive,
// which objects are recalculated, a failing plan and the messages of the field walk.

#include "core/clock.h"
#include "core/logger.h"
#include "core/translator.h"
#include "core/usefulfunctions.h"
#include "server/nightlyjob.h"
#include "server/recalculation.h"
#include "services/neverpacked.h"
#include "services/projectbackup.h"
#include "services/zidozip.h"
#include "tests/support/crashedwriter.h"
#include "tests/support/demoproject.h"
#include "tests/support/heldgate.h"
#include "tests/support/immutablefile.h"
#include "tests/support/loadedserver.h"
#include "tests/support/lockedsettings.h"
#include "tests/support/outsidewriter.h"
#include "tests/support/smalltmpfs.h"
#include "tests/support/stderrcapture.h"

#include <QDirIterator>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSqlRecord>
#include <QSysInfo>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// The job's monitor record for a project without backups; "Auto backup, recalc" with one due.
const QString jobRecord = QStringLiteral("Recalc");
const QString backupRecord = QStringLiteral("Auto backup, recalc");
// A run that finds today's recalculation done and runs the backup alone.
const QString backupAlone = QStringLiteral("Auto backup");
// Today is 5 March 2025; a calculated date "[~today]+1" gives 06.03.2025.
const QDate today(2025, 3, 5);
const QString tomorrow = QStringLiteral("06.03.2025");

QJsonObject calc(int id, const QString &name, const QString &formula, int res = 1)
{
    return ProjectFixture::field(id, 24, name,
                                 {{QStringLiteral("fla"), formula},
                                  {QStringLiteral("dec"), 0},
                                  {QStringLiteral("res"), res}});
}

QJsonObject number(int id, const QString &name)
{
    return ProjectFixture::field(id, 2, name, {{QStringLiteral("dec"), 0}});
}

QJsonObject link(int id, const QString &name, int to)
{
    return ProjectFixture::field(id, 10, name, {{QStringLiteral("oid"), to}});
}

// The users and departments of the fixture followed by these objects, in this order.
QByteArray structureWith(const QJsonArray &objects)
{
    QJsonObject s = ProjectFixture::structure();
    QJsonObject oo = s.value(QStringLiteral("OO")).toObject();
    QJsonArray list = oo.value(QStringLiteral("OL")).toArray();
    QStringList seq{QStringLiteral("1"), QStringLiteral("2")};
    for (const QJsonValue &o : objects) {
        list.append(o);
        seq << QString::number(o.toObject().value(QStringLiteral("id")).toInt());
    }
    oo.insert(QStringLiteral("OL"), list);
    oo.insert(QStringLiteral("seq"), seq.join(QLatin1Char(',')));
    s.insert(QStringLiteral("OO"), oo);
    return QJsonDocument(s).toJson(QJsonDocument::Compact);
}

// Plain (3): Twice = [N]*2, nothing of today. Dated (4): Tomorrow = [~today]+1.
QJsonArray plainAndDated()
{
    return {ProjectFixture::object(3, QStringLiteral("Plain"),
                                   {number(1, QStringLiteral("N")),
                                    calc(2, QStringLiteral("Twice"), QStringLiteral("[N]*2"))}),
            ProjectFixture::object(
                4, QStringLiteral("Dated"),
                {number(1, QStringLiteral("N")),
                 calc(2, QStringLiteral("Tomorrow"), QStringLiteral("[~today]+1"), 2)})};
}

QStringList tables(const QList<int> &ids)
{
    QStringList statements = ProjectFixture::defaultStatements();
    for (int id : ids) {
        statements
            << QStringLiteral("CREATE TABLE t%1 (f0 INTEGER PRIMARY KEY, f1 TEXT, f2 TEXT, "
                              "f3 TEXT)")
                   .arg(id)
            << QStringLiteral("INSERT INTO t%1 (f1, f2, f3) VALUES ('5', 'stale', '1')").arg(id);
    }
    return statements;
}

// Amount (f7) and Age (f8) of every order, by record id; empty when the database cannot be read.
QHash<int, QPair<QVariant, QVariant>> orderValues(const QString &path, QString *integrity)
{
    QHash<int, QPair<QVariant, QVariant>> values;
    const QString connection = QStringLiteral("orders-check");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("KSQLITE"), connection);
        db.setDatabaseName(path);
        if (db.open()) {
            QSqlQuery q(db);
            if (integrity && q.exec(QStringLiteral("PRAGMA integrity_check")) && q.next())
                *integrity = q.value(0).toString();
            if (q.exec(QStringLiteral("SELECT f0, f7, f8 FROM t4")))
                while (q.next())
                    values.insert(q.value(0).toInt(), qMakePair(q.value(1), q.value(2)));
            q.finish();
            db.close();
        }
    }
    QSqlDatabase::removeDatabase(connection);
    return values;
}

// Serves the server's event loop until its backup ended, and the day's stamp that comes before it
// (the backup runs between requests and in a worker thread); false when it did not end within a
// minute.
bool backupEnds(DBManager *server)
{
    return QTest::qWaitFor([server] { return !server->backupPending(); }, 60000);
}

// Serves the server's event loop until the day's stamp is written or given up (in a worker),
// and with it the backup that follows it started; false when that took more than a minute.
bool stampEnds(DBManager *server)
{
    return QTest::qWaitFor([server] { return !server->stampPending(); }, 60000);
}

// The archive's database unpacked and read: SQLite's integrity check, then the columns of the
// first row of the query; "<...>" texts for what fails.
QStringList archivedDatabase(const QString &archive, const QString &query, QStringList *files)
{
    QTemporaryDir out;
    QString error;
    if (!zidoZip::unpack(archive, out.path(), &error))
        return {QStringLiteral("<unpack: %1>").arg(error)};
    *files = QDir(out.path()).entryList(QDir::Files | QDir::Hidden);
    QStringList values;
    const QString connection = QStringLiteral("archived");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("KSQLITE"), connection);
        db.setDatabaseName(QDir(out.path()).filePath(QStringLiteral("Zodi6_0.kdb")));
        if (db.open()) {
            QSqlQuery q(db);
            values << (q.exec(QStringLiteral("PRAGMA integrity_check")) && q.next()
                           ? q.value(0).toString()
                           : QStringLiteral("<integrity check>"));
            if (q.exec(query) && q.next())
                for (int i = 0; i < q.record().count(); ++i)
                    values << q.value(i).toString();
            q.finish();
            db.close();
        } else {
            values << QStringLiteral("<open>");
        }
    }
    QSqlDatabase::removeDatabase(connection);
    return values;
}

// The hidden work folders beside the archives of a backup folder.
QStringList workFolders(const QString &backupFolder)
{
    return QDir(backupFolder)
        .entryList({QStringLiteral(".*.parts-*")}, QDir::Dirs | QDir::Hidden, QDir::Name);
}

bool makeFiles(const QString &folder, const QStringList &names)
{
    if (!QDir().mkpath(folder))
        return false;
    for (const QString &name : names) {
        QFile file(QDir(folder).filePath(name));
        if (!file.open(QIODevice::WriteOnly) || file.write("x") != 1)
            return false;
    }
    return true;
}

QStringList monitorEvents(const QSignalSpy &spy)
{
    QStringList events;
    for (const QList<QVariant> &args : spy)
        events << args.at(1).value<monitorRecord>().event;
    return events;
}

} // namespace

class tst_NightlyJob : public QObject
{
    Q_OBJECT
    LoadedServer loaded;
    std::unique_ptr<usefulFunctions> uf;
    std::unique_ptr<Translator> translator;

    QString folder(const QString &name) const { return QDir(loaded.projectsRoot()).filePath(name); }
    // The server stopped, no backups yet, and a project `name` made anew with backups on and a
    // database of two tables; not loaded.
    bool freshProjectWithBackups(const QString &name)
    {
        QDir(loaded.dir.filePath(QStringLiteral("Backup"))).removeRecursively();
        loaded.stop();
        QDir(folder(name)).removeRecursively();
        ProjectFixture::write(loaded.projectsRoot(), name, structureWith(plainAndDated()), false,
                              {{QStringLiteral("AutoArchive"), 1}});
        return ProjectFixture::writeDatabase(QDir(folder(name)).filePath("Zodi6_0.kdb"),
                                             tables({3, 4}));
    }
    QString iniPath(const QString &name) const
    {
        return QDir(folder(name)).filePath(QStringLiteral("Zodi6_0.ini"));
    }
    QString stamp(const QString &name) const
    {
        return QSettings(iniPath(name), QSettings::IniFormat)
            .value(QStringLiteral("Properties/td"))
            .toString();
    }
    QString archivePath(const QString &name) const
    {
        return loaded.dir.filePath(QStringLiteral("Backup/%1_2025-03-05.zbase").arg(name));
    }
    static QString value(DBManager *server, int table)
    {
        QSqlQuery q(server->database());
        if (!q.exec(QStringLiteral("SELECT f2 FROM t%1 WHERE f0=1").arg(table)) || !q.next())
            return QStringLiteral("<none>");
        return q.value(0).toString();
    }

    // Writes the project (its properties as given) and loads it, recording the monitor.
    // With a writer, it runs on the database before the load (another program that wrote to it
    // and died). Without waitForBackup the load returns with the day's backup under way (the
    // day's stamp written before it). Files
    // (relative path, "/" between folders, to content) are added to the project folder.
    DBManager *load(const QString &name, const QByteArray &structure, const QStringList &statements,
                    const QVariantMap &properties, QSignalSpy **spy,
                    const QStringList &crashedWriter = {}, bool waitForBackup = true,
                    const QMap<QString, QByteArray> &files = {},
                    const std::function<void()> &beforeLoad = {})
    {
        loaded.stop();
        QDir(folder(name)).removeRecursively();
        ProjectFixture::write(loaded.projectsRoot(), name, structure, false, properties);
        for (auto file = files.cbegin(); file != files.cend(); ++file) {
            const QString path = QDir(folder(name)).filePath(file.key());
            QFile out(path);
            if (!QDir().mkpath(QFileInfo(path).path()) || !out.open(QIODevice::WriteOnly) ||
                out.write(file.value()) != file.value().size())
                return nullptr;
        }
        if (!ProjectFixture::writeDatabase(QDir(folder(name)).filePath("Zodi6_0.kdb"), statements))
            return nullptr;
        if (!crashedWriter.isEmpty()) {
            const QString failed = CrashedWriter::run(
                QDir(folder(name)).filePath(QStringLiteral("Zodi6_0.kdb")), crashedWriter);
            if (!failed.isEmpty()) {
                qWarning("%s", qPrintable(failed));
                return nullptr;
            }
        }
        if (beforeLoad)
            beforeLoad();
        DBManager *server = loaded.create(LoadedServer::projectNamed(name));
        *spy = new QSignalSpy(server, &DBManager::AddMonitorRecord);
        server->Load();
        if (waitForBackup ? !backupEnds(server) : !stampEnds(server))
            return nullptr;
        return server->databaseLoaded() ? server : nullptr;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(loaded.prepare());
        translator = std::make_unique<Translator>(QStringLiteral("en"));
        translator->setupLanguages();
        uf = std::make_unique<usefulFunctions>();
        uf->dateFormat = QStringLiteral("dd.MM.yyyy");
        Clock::setNow(QDateTime(today, QTime(0, 0, 5)));
    }

    void cleanupTestCase()
    {
        loaded.stop();
        Clock::reset();
    }

    // The job runs at load unless "td" is today; it recalculates only objects with a field of
    // today, and writes "td".
    void stamp_data()
    {
        QTest::addColumn<QVariant>("td");
        QTest::addColumn<bool>("runs");
        QTest::newRow("first run") << QVariant() << true;
        QTest::newRow("malformed td") << QVariant("2025-03-05") << true;
        QTest::newRow("yesterday") << QVariant("20250304") << true;
        QTest::newRow("today") << QVariant("20250305") << false;
    }

    void stamp()
    {
        QFETCH(QVariant, td);
        QFETCH(bool, runs);
        QVariantMap properties;
        if (td.isValid())
            properties.insert(QStringLiteral("td"), td);
        QSignalSpy *spy = nullptr;
        DBManager *server = load(QStringLiteral("Stamp"), structureWith(plainAndDated()),
                                 tables({3, 4}), properties, &spy);
        std::unique_ptr<QSignalSpy> owner(spy);
        QVERIFY(server);
        QCOMPARE(monitorEvents(*spy).count(jobRecord), runs ? 1 : 0);
        QCOMPARE(value(server, 3), QStringLiteral("stale")); // no field of today
        QCOMPARE(value(server, 4), runs ? tomorrow : QStringLiteral("stale"));
        QCOMPARE(stamp(QStringLiteral("Stamp")), QStringLiteral("20250305"));

        // Loading again the same day does nothing.
        spy->clear();
        server = loaded.create(LoadedServer::projectNamed(QStringLiteral("Stamp")));
        QSignalSpy again(server, &DBManager::AddMonitorRecord);
        server->Load();
        QVERIFY(server->databaseLoaded());
        QCOMPARE(monitorEvents(again), QStringList{QStringLiteral("Database loaded")});
        loaded.stop();
    }

    // Another program holds the lock of the project's settings file for a long while (on the
    // Clock: each try moves it 10 ms; the holder lets go after 3 s, far past what the project's
    // thread could wait): the load returns with the stamp still being written and the server
    // serving; once the lock is free the stamp is written, then the day's backup, and nothing
    // is told as failed.
    void stampWaitsOffTheProjectsThread()
    {
        const QString name = QStringLiteral("Held");
        const QString ini = iniPath(name);
        const QDateTime start = Clock::now();
        std::atomic<int> waits{0};
        int holder = -1;
        auto unhook = qScopeGuard([&] {
            SettingsEdit::setWaitHook({});
            if (holder >= 0)
                ::close(holder);
            Clock::setNow(start);
        });
        QSignalSpy *spy = nullptr;
        DBManager *server =
            load(name, structureWith(plainAndDated()), tables({3, 4}),
                 {{QStringLiteral("AutoArchive"), 1},
                  {QStringLiteral("td"), QStringLiteral("20250304")}},
                 &spy, {}, false, {}, [&] {
                     holder = ::open(QFile::encodeName(ini).constData(), O_RDWR | O_CLOEXEC);
                     QVERIFY(holder >= 0 && ::flock(holder, LOCK_EX) == 0);
                     SettingsEdit::setWaitHook([&] {
                         Clock::advance(10);
                         // The holder lets go; its descriptor is closed by the
                         // guard.
                         if (++waits == 300)
                             ::flock(holder, LOCK_UN);
                     });
                 });
        std::unique_ptr<QSignalSpy> owner(spy);
        QVERIFY(server);
        // Recalculated; the server's thread is free meanwhile.
        QCOMPARE(value(server, 4), tomorrow);
        QVERIFY(backupEnds(server));
        QVERIFY2(waits.load() >= 300, qPrintable(QString::number(waits.load())));
        QCOMPARE(stamp(name), QStringLiteral("20250305"));
        QVERIFY(server->stampFailure().isEmpty());
        QVERIFY(zidoZip::isArchive(archivePath(name)));
        QCOMPARE(int(server->lastBackup().state), int(NightlyJob::BackupOutcome::State::Written));
        QCOMPARE(monitorEvents(*spy).filter(QStringLiteral("(td)")), QStringList());
        loaded.stop();
        QDir(loaded.dir.filePath(QStringLiteral("Backup"))).removeRecursively();
    }

    // A stop while the stamp waits for another program's lock (the Clock fixed: the edit never
    // gives up meanwhile): the stop completes the stamp, once the holder lets go, and starts no
    // backup, then or later.
    void stopCompletesTheStampWithoutItsBackup()
    {
        const QString name = QStringLiteral("Stopped");
        const QString ini = iniPath(name);
        std::atomic<bool> stopping{false};
        int holder = -1;
        auto unhook = qScopeGuard([&] {
            SettingsEdit::setWaitHook({});
            if (holder >= 0)
                ::close(holder);
        });
        loaded.stop();
        QDir(folder(name)).removeRecursively();
        ProjectFixture::write(loaded.projectsRoot(), name, structureWith(plainAndDated()), false,
                              {{QStringLiteral("AutoArchive"), 1},
                               {QStringLiteral("td"), QStringLiteral("20250304")}});
        QVERIFY(ProjectFixture::writeDatabase(QDir(folder(name)).filePath("Zodi6_0.kdb"),
                                              tables({3, 4})));
        holder = ::open(QFile::encodeName(ini).constData(), O_RDWR | O_CLOEXEC);
        QVERIFY(holder >= 0 && ::flock(holder, LOCK_EX) == 0);
        SettingsEdit::setWaitHook([&] {
            if (stopping)
                ::flock(holder, LOCK_UN);
        });
        DBManager *server = loaded.create(LoadedServer::projectNamed(name));
        QSignalSpy monitor(server, &DBManager::AddMonitorRecord);
        server->Load();
        QVERIFY(server->databaseLoaded());
        QCOMPARE(value(server, 4), tomorrow);
        QVERIFY(server->stampPending());
        QVERIFY(!server->backupRunning());
        stopping = true;
        server->preparingToDie();
        QVERIFY(!server->stampPending());
        QCOMPARE(stamp(name), QStringLiteral("20250305"));
        QVERIFY(server->stampFailure().isEmpty());
        QCoreApplication::processEvents();
        QVERIFY(!server->backupPending());
        QCOMPARE(int(server->lastBackup().state), int(NightlyJob::BackupOutcome::State::None));
        QVERIFY(!QFileInfo::exists(archivePath(name)));
        QCOMPARE(monitorEvents(monitor).filter(QStringLiteral("(td)")), QStringList());
        loaded.stop();
        QDir(loaded.dir.filePath(QStringLiteral("Backup"))).removeRecursively();
    }

    // The stamp cannot be written: another program keeps the file's lock without writing (hung
    // or stopped), the file may not be changed (immutable), its disk is full or read-only (the
    // settings file a link to a file on a small file system of its own, the database beside
    // it on the test's disk). The day is recalculated and its backup written all the same; the
    // failure is told once, in the Monitor, the text log (whatever the "log" setting) and on
    // standard error, naming the file and the system's reason. Later runs of the day on the
    // same server try the stamp again without recalculating and without telling the same
    // failure again; once the file can be written, the next run saves it.
    void stampNotSaved_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("reason");
        QTest::newRow("another program keeps the lock") << "locked"
                                                        << "stays locked by another program";
        QTest::newRow("immutable settings file") << "immutable"
                                                 << "Operation not permitted";
        QTest::newRow("full disk") << "full"
                                   << "No space left on device";
        QTest::newRow("read-only file system") << "read-only"
                                               << "Read-only file system";
    }

    void stampNotSaved()
    {
        QFETCH(QString, how);
        QFETCH(QString, reason);
        const QString name = QStringLiteral("Unsaved");
        const QString ini = iniPath(name);
        const QString backupDir = loaded.dir.filePath(QStringLiteral("Backup"));
        QDir(backupDir).removeRecursively();
        const QDateTime start = Clock::now();
        const QString elsewhere = loaded.dir.filePath(QStringLiteral("small"));
        std::unique_ptr<SmallTmpfs> disk;
        std::unique_ptr<ImmutableFile> fixed;
        std::unique_ptr<LockedSettings> held;
        QString skip;
        auto restore = qScopeGuard([&] {
            held.reset();
            fixed.reset();
            loaded.stop();
            disk.reset();
            Clock::setNow(start);
        });
        const auto unwritable = [&] {
            if (how == QLatin1String("locked")) {
                held = std::make_unique<LockedSettings>(ini);
                Clock::setNow(start);
                if (!held->isLocked())
                    skip = QStringLiteral("the settings file cannot be locked");
            } else if (how == QLatin1String("immutable")) {
                fixed = std::make_unique<ImmutableFile>(ini);
                if (!fixed->isSet())
                    skip = fixed->error();
            } else {
                disk = std::make_unique<SmallTmpfs>(elsewhere, 256);
                if (!disk->mounted()) {
                    skip = disk->error();
                    return;
                }
                const QString target = QDir(elsewhere).filePath(QStringLiteral("Zodi6_0.ini"));
                if (!QFile::rename(ini, target) || !QFile::link(target, ini) ||
                    !(how == QLatin1String("full") ? disk->fill() : disk->setReadOnly(true)))
                    skip = QStringLiteral("cannot put the settings file on the small disk");
            }
        };
        QFile::remove(Logger::logFilePath(name));
        QVERIFY(!loaded.settings.log);
        StderrCapture err;
        QSignalSpy *spy = nullptr;
        DBManager *server = load(name, structureWith(plainAndDated()), tables({3, 4}),
                                 {{QStringLiteral("AutoArchive"), 1},
                                  {QStringLiteral("td"), QStringLiteral("20250304")}},
                                 &spy, {}, true, {}, unwritable);
        std::unique_ptr<QSignalSpy> owner(spy);
        if (!skip.isEmpty())
            QSKIP(qPrintable(skip));
        QVERIFY(server);
        QCOMPARE(value(server, 4), tomorrow);
        QCOMPARE(stamp(name), QStringLiteral("20250304"));
        QVERIFY(zidoZip::isArchive(archivePath(name)));
        const QString why = server->stampFailure();
        // The file, or its folder where the folder refused the new file beside it.
        const QFileInfo real(QFileInfo(ini).canonicalFilePath());
        QVERIFY2(why.contains(QDir::toNativeSeparators(real.filePath())) ||
                     why.contains(QDir::toNativeSeparators(ini)) ||
                     why.contains(
                         QStringLiteral("%1 into its folder %2")
                             .arg(real.fileName(), QDir::toNativeSeparators(real.absolutePath()))),
                 qPrintable(why));
        QVERIFY2(why.contains(reason), qPrintable(why));
        const QString told =
            QStringLiteral("The day's recalculation ran, but its date (td) is not saved: %1. "
                           "Until it is, every start of the project today recalculates again: "
                           "free space on the file's disk or let the manager write the file.")
                .arg(why);
        QCOMPARE(monitorEvents(*spy).filter(QStringLiteral("(td)")), QStringList{told});
        const QString log = QString::fromUtf8(loaded.textLog());
        QCOMPARE(log.count(told), 1);

        // Again the same day on the same server: no second recalculation, the same failure not
        // told again.
        QSqlQuery q(server->database());
        QVERIFY(q.exec(QStringLiteral("UPDATE t4 SET f2='stale'")));
        q.finish();
        spy->clear();
        server->autoBackup_RecalcAll_ForToday();
        QVERIFY(backupEnds(server));
        QCOMPARE(monitorEvents(*spy), QStringList());
        QCOMPARE(value(server, 4), QStringLiteral("stale"));
        QCOMPARE(server->stampFailure(), why);
        QCOMPARE(stamp(name), QStringLiteral("20250304"));

        // Writable again: the next run saves the stamp, still without recalculating.
        if (how == QLatin1String("locked")) {
            held.reset();
            Clock::setNow(start);
        } else if (how == QLatin1String("immutable")) {
            QVERIFY(fixed->release());
        } else if (how == QLatin1String("full")) {
            QVERIFY(QFile::remove(QDir(elsewhere).filePath(QStringLiteral("filler"))));
        } else {
            QVERIFY(disk->setReadOnly(false));
        }
        server->autoBackup_RecalcAll_ForToday();
        QVERIFY(backupEnds(server));
        QCOMPARE(monitorEvents(*spy), QStringList());
        QCOMPARE(value(server, 4), QStringLiteral("stale"));
        QVERIFY(server->stampFailure().isEmpty());
        QCOMPARE(stamp(name), QStringLiteral("20250305"));
        const QByteArray said = err.take();
        QCOMPARE(QString::fromLocal8Bit(said).count(QStringLiteral("Error: ") + told +
                                                    QLatin1Char('\n')),
                 1);
        QCOMPARE(QString::fromUtf8(loaded.textLog()).count(told), 1);
        loaded.stop();
        if (disk)
            QFile::remove(ini);
        QDir(backupDir).removeRecursively();
    }

    // One archive per project and day, written whole or not at all; the recalculation runs
    // whatever the backup did.
    void backup_data()
    {
        QTest::addColumn<int>("autoArchive");
        QTest::addColumn<QString>("before"); // "", "archive" (today's exists), "blocked"
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("record"); // the job's record: what it runs
        QTest::newRow("disabled") << 0 << QString() << QString() << jobRecord;
        QTest::newRow("written") << 1 << QString() << QString() << backupRecord;
        QTest::newRow("today's archive exists")
            << 1 << QStringLiteral("archive") << QString() << jobRecord;
        QTest::newRow("backup folder cannot be made")
            << 1 << QStringLiteral("blocked")
            << QStringLiteral("Auto backup failed: Cannot make "
                              "the backup folder ")
            << backupRecord;
    }

    void backup()
    {
        QFETCH(int, autoArchive);
        QFETCH(QString, before);
        QFETCH(QString, failure);
        QFETCH(QString, record);
        const QString name = QStringLiteral("Shop");
        QFile::remove(Logger::logFilePath(name));
        QVERIFY(!loaded.settings.log); // what follows is written whatever the "log" setting
        const QString backupDir = loaded.dir.filePath(QStringLiteral("Backup"));
        QDir(backupDir).removeRecursively();
        QFile::remove(backupDir);
        if (before == QLatin1String("archive")) {
            QVERIFY(QDir().mkpath(backupDir));
            QFile f(archivePath(name));
            QVERIFY(f.open(QIODevice::WriteOnly) && f.write("last run") == 8);
        } else if (before == QLatin1String("blocked")) {
            QFile f(backupDir); // a file where the folder should be
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        QSignalSpy *spy = nullptr;
        DBManager *server = load(name, structureWith(plainAndDated()), tables({3, 4}),
                                 {{QStringLiteral("AutoArchive"), autoArchive}}, &spy);
        std::unique_ptr<QSignalSpy> owner(spy);
        QVERIFY(server);
        QCOMPARE(value(server, 4), tomorrow);
        QCOMPARE(stamp(name), QStringLiteral("20250305"));
        const QStringList events = monitorEvents(*spy);
        QCOMPARE(events.filter(QStringLiteral("Auto backup failed")).size(),
                 failure.isEmpty() ? 0 : 1);
        QCOMPARE(events.count(jobRecord) + events.count(backupRecord), 1);
        QCOMPARE(events.count(record), 1);
        // The text log: the failure as the monitor says it, or the archive written with its
        // size, or nothing of a backup.
        const QString log = QString::fromUtf8(loaded.textLog());
        const QString written = QStringLiteral("Auto backup written: %1, %2 bytes\r\n")
                                    .arg(QDir::toNativeSeparators(archivePath(name)))
                                    .arg(QFileInfo(archivePath(name)).size());
        // The job's own record of the backup, which zido-nightly-run reports.
        using State = NightlyJob::BackupOutcome::State;
        const NightlyJob::BackupOutcome outcome = server->lastBackup();
        QCOMPARE(int(outcome.state), int(autoArchive == 0      ? State::NotDue
                                         : !failure.isEmpty()  ? State::Failed
                                         : before == "archive" ? State::NotDue
                                                               : State::Written));
        QCOMPARE(outcome.archive, autoArchive == 0 ? QString() : archivePath(name));
        if (!failure.isEmpty()) {
            const QString told = events.filter(failure).value(0);
            QVERIFY2(!told.isEmpty(), qPrintable(events.join('\n')));
            QCOMPARE(told, QStringLiteral("Auto backup failed: ") + outcome.why);
            // The folder named, and why: something else stands in its place.
            QVERIFY2(told.endsWith(QDir::toNativeSeparators(backupDir) +
                                   QStringLiteral(": Not a directory")),
                     qPrintable(told));
            QVERIFY2(log.contains(QStringLiteral("  ") + told + QStringLiteral("\r\n")),
                     qPrintable(log));
            QVERIFY(!log.contains(QLatin1String("Auto backup written")));
        } else if (autoArchive != 0 && before.isEmpty()) {
            QVERIFY(QFileInfo(archivePath(name)).size() > 0);
            QCOMPARE(log.count(QLatin1String("Auto backup")), 1);
            QVERIFY2(log.contains(written), qPrintable(log));
        } else {
            QVERIFY2(!log.contains(QLatin1String("Auto backup")), qPrintable(log));
        }
        if (autoArchive == 0) {
            QVERIFY(!QFileInfo::exists(archivePath(name)));
        } else if (before == QLatin1String("archive")) {
            QFile f(archivePath(name));
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(f.readAll(), QByteArray("last run"));
        } else if (before.isEmpty()) {
            QVERIFY(zidoZip::isArchive(archivePath(name)));
            QTemporaryDir out;
            QVERIFY(zidoZip::unpack(archivePath(name), out.path()));
            QVERIFY(QFileInfo::exists(QDir(out.path()).filePath(QStringLiteral("Zodi6_0.kdb"))));
            // The settings file beside it, which the archive leaves out, for the owner only.
            const QString copy = zidoZip::settingsCopyPath(archivePath(name));
            QVERIFY(copy.endsWith(QStringLiteral("/Shop_2025-03-05.ini")));
            QFile kept(copy);
            QVERIFY(kept.open(QIODevice::ReadOnly));
            QVERIFY(kept.readAll().contains("AutoArchive=1"));
            QCOMPARE(int(kept.permissions() & 0x0077), 0); // nothing for group and others
            QVERIFY(kept.permissions().testFlag(QFileDevice::ReadOwner));
        }
        loaded.stop();
        QDir(backupDir).removeRecursively();
        QFile::remove(backupDir);
    }

    // A file of the user's that the archive cannot hold costs the day nothing: the archive is
    // written, and the Monitor and the text log name the file and why, and how many files the
    // archive lacks, recorded beside it.
    void filesLeftOutAreNamed()
    {
        const QString name = QStringLiteral("Kept");
        QFile::remove(Logger::logFilePath(name));
        const QString backupDir = loaded.dir.filePath(QStringLiteral("Backup"));
        QDir(backupDir).removeRecursively();
        QSignalSpy *spy = nullptr;
        DBManager *server = load(name, structureWith(plainAndDated()), tables({3, 4}),
                                 {{QStringLiteral("AutoArchive"), 1}}, &spy, {}, true,
                                 {{QStringLiteral("_resource/a\\b.txt"), "lost"},
                                  {QStringLiteral("_resource/kept.txt"), "kept"}});
        std::unique_ptr<QSignalSpy> owner(spy);
        QVERIFY(server);
        const QStringList events = monitorEvents(*spy);
        QVERIFY2(events.filter(QStringLiteral("Auto backup failed")).isEmpty(),
                 qPrintable(events.join('\n')));
        QVERIFY(zidoZip::isArchive(archivePath(name)));
        const QString file = QDir(folder(name)).filePath(QStringLiteral("_resource/a\\b.txt"));
        const QString named = QStringLiteral("Auto backup: %1 is left out of the archive %2: its "
                                             "name holds a \"\\\", which an archive cannot store")
                                  .arg(QDir::toNativeSeparators(file), archivePath(name));
        const QString lacks =
            QStringLiteral("Auto backup: the archive %1 lacks 1 files of the project folder or "
                           "holds them only in part or as their bytes, as recorded in %2")
                .arg(QDir::toNativeSeparators(archivePath(name)),
                     QDir::toNativeSeparators(zidoZip::notesPath(archivePath(name))));
        QCOMPARE(events.count(named), 1);
        QCOMPARE(events.count(lacks), 1);
        const QString log = QString::fromUtf8(loaded.textLog());
        QVERIFY2(log.contains(named + QStringLiteral("\r\n")), qPrintable(log));
        QVERIFY2(log.contains(lacks + QStringLiteral("\r\n")), qPrintable(log));
        QVERIFY2(log.contains(QStringLiteral("Auto backup written: ")), qPrintable(log));
        QList<zidoZip::Note> notes;
        QString why;
        QVERIFY2(zidoZip::readNotes(archivePath(name), &notes, &why), qPrintable(why));
        QCOMPARE(notes.size(), 1);
        QCOMPARE(notes.first().path, QStringLiteral("_resource/a\\b.txt"));
        QTemporaryDir out;
        QVERIFY(zidoZip::unpack(archivePath(name), out.path()));
        QFile kept(QDir(out.path()).filePath(QStringLiteral("_resource/kept.txt")));
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), QByteArray("kept"));
        loaded.stop();
        QDir(backupDir).removeRecursively();
    }

    // A backup that fails says why, as the system gives it, and is tried again at the next load
    // or midnight run of the same day, without a second recalculation.
    void failedBackupTriedAgain_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("retry"); // "load" or "midnight"
        QTest::addColumn<QString>("reason");
        QTest::newRow("disk full, next load") << "full"
                                              << "load"
                                              << "No space left on device";
        QTest::newRow("disk full, midnight run") << "full"
                                                 << "midnight"
                                                 << "No space left on device";
        QTest::newRow("read-only file system, next load") << "read-only"
                                                          << "load"
                                                          << "Read-only file system";
        QTest::newRow("folder without write permission, next load") << "permission"
                                                                    << "load"
                                                                    << "Permission denied";
    }

    void failedBackupTriedAgain()
    {
        QFETCH(QString, how);
        QFETCH(QString, retry);
        QFETCH(QString, reason);
        const QString name = QStringLiteral("Retry");
        const QString backupDir = loaded.dir.filePath(QStringLiteral("Backup"));
        QDir(backupDir).removeRecursively();
        QVERIFY(QDir().mkpath(backupDir));
        std::unique_ptr<SmallTmpfs> disk;
        if (how == QLatin1String("permission")) {
            QVERIFY(
                QFile::setPermissions(backupDir, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
            QFile probe(QDir(backupDir).filePath(QStringLiteral("probe")));
            if (probe.open(QIODevice::WriteOnly)) {
                probe.remove();
                QFile::setPermissions(backupDir, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                     QFileDevice::ExeOwner);
                QSKIP("Permissions do not stop this user from writing (root); the read-only "
                      "file system covers it");
            }
        } else {
            disk = std::make_unique<SmallTmpfs>(backupDir, 256);
            if (!disk->mounted())
                QSKIP(qPrintable(QStringLiteral("no small file system: ") + disk->error()));
            QVERIFY(how == QLatin1String("full") ? disk->fill() : disk->setReadOnly(true));
        }

        QSignalSpy *spy = nullptr;
        DBManager *server = load(name, structureWith(plainAndDated()), tables({3, 4}),
                                 {{QStringLiteral("AutoArchive"), 1}}, &spy);
        std::unique_ptr<QSignalSpy> owner(spy);
        QVERIFY(server);
        const QStringList failures =
            monitorEvents(*spy).filter(QStringLiteral("Auto backup failed: "));
        QCOMPARE(failures.size(), 1);
        QVERIFY2(failures.first().contains(reason), qPrintable(failures.first()));
        QVERIFY2(failures.first().contains(archivePath(name)), qPrintable(failures.first()));
        // The folder it could not write in is named (never a blank name before the reason).
        QVERIFY2(failures.first().contains(QDir::toNativeSeparators(backupDir)),
                 qPrintable(failures.first()));
        QVERIFY2(!failures.first().contains(QStringLiteral(" : ")), qPrintable(failures.first()));
        using State = NightlyJob::BackupOutcome::State;
        QCOMPARE(int(server->lastBackup().state), int(State::Failed));
        QCOMPARE(QStringLiteral("Auto backup failed: ") + server->lastBackup().why,
                 failures.first());
        QVERIFY(!loaded.settings.log);
        QVERIFY2(QString::fromUtf8(loaded.textLog()).contains(failures.first()),
                 qPrintable(QString::fromUtf8(loaded.textLog())));
        QVERIFY(!QFileInfo::exists(archivePath(name)));
        QCOMPARE(value(server, 4), tomorrow);
        QCOMPARE(stamp(name), QStringLiteral("20250305"));

        // A value the recalculation would set again shows whether it runs a second time.
        QSqlQuery q(server->database());
        QVERIFY(q.exec(QStringLiteral("UPDATE t4 SET f2='stale'")));
        q.finish();
        if (how == QLatin1String("full"))
            QVERIFY(QFile::remove(QDir(backupDir).filePath(QStringLiteral("filler"))));
        else if (how == QLatin1String("read-only"))
            QVERIFY(disk->setReadOnly(false));
        else
            QVERIFY(QFile::setPermissions(backupDir, QFileDevice::ReadOwner |
                                                         QFileDevice::WriteOwner |
                                                         QFileDevice::ExeOwner));

        std::unique_ptr<QSignalSpy> again;
        if (retry == QLatin1String("load")) {
            server = loaded.create(LoadedServer::projectNamed(name));
            again = std::make_unique<QSignalSpy>(server, &DBManager::AddMonitorRecord);
            server->Load();
            QVERIFY(server->databaseLoaded());
            QVERIFY(backupEnds(server));
            // The run names what it does: the backup alone.
            QCOMPARE(monitorEvents(*again),
                     (QStringList{QStringLiteral("Database loaded"), backupAlone}));
        } else {
            again = std::make_unique<QSignalSpy>(server, &DBManager::AddMonitorRecord);
            server->autoBackup_RecalcAll_ForToday();
            QVERIFY(backupEnds(server));
            QCOMPARE(monitorEvents(*again), QStringList{backupAlone});
        }
        QVERIFY(zidoZip::isArchive(archivePath(name)));
        QCOMPARE(int(server->lastBackup().state), int(State::Written));
        QCOMPARE(server->lastBackup().archive, archivePath(name));
        QTemporaryDir out;
        QVERIFY(zidoZip::unpack(archivePath(name), out.path()));
        QVERIFY(QFileInfo::exists(QDir(out.path()).filePath(QStringLiteral("Zodi6_0.kdb"))));
        QCOMPARE(value(server, 4), QStringLiteral("stale"));
        QCOMPARE(stamp(name), QStringLiteral("20250305"));

        // With today's archive written, the day's job is done.
        again->clear();
        server->autoBackup_RecalcAll_ForToday();
        QCOMPARE(monitorEvents(*again), QStringList());
        loaded.stop();
        disk.reset();
        QDir(backupDir).removeRecursively();
    }

    // The backup reads the database file the server holds locked; another program still cannot
    // write the database afterwards, whether the backup ran at load or at a later day's run.
    void backupKeepsTheDatabaseLocked_data()
    {
        QTest::addColumn<int>("laterDays");
        QTest::newRow("backup at load") << 0;
        QTest::newRow("backup at the next day's run") << 1;
    }

    void backupKeepsTheDatabaseLocked()
    {
        QFETCH(int, laterDays);
        const QString name = QStringLiteral("Held");
        const QString backupDir = loaded.dir.filePath(QStringLiteral("Backup"));
        QDir(backupDir).removeRecursively();
        QSignalSpy *spy = nullptr;
        DBManager *server = load(name, structureWith(plainAndDated()), tables({3, 4}),
                                 {{QStringLiteral("AutoArchive"), 1}}, &spy);
        std::unique_ptr<QSignalSpy> owner(spy);
        QVERIFY(server);
        QVERIFY(zidoZip::isArchive(archivePath(name)));
        const QDate day = today.addDays(laterDays);
        if (laterDays > 0) {
            Clock::setNow(QDateTime(day, QTime(0, 0, 5)));
            server->autoBackup_RecalcAll_ForToday();
            QVERIFY(backupEnds(server));
            Clock::setNow(QDateTime(today, QTime(0, 0, 5)));
        }
        QVERIFY(zidoZip::isArchive(QDir(backupDir).filePath(
            name + day.toString(QStringLiteral("_yyyy-MM-dd")) + QStringLiteral(".zbase"))));
        const OutsideWrite write =
            OutsideWrite::to(QDir(folder(name)).filePath(QStringLiteral("Zodi6_0.kdb")));
        QVERIFY2(
            write.refusedAsLocked(),
            qPrintable(QStringLiteral("exit %1: %2").arg(write.exitCode).arg(write.errorText)));
        // The server still reads and writes its own database.
        QCOMPARE(value(server, 4), day.addDays(1).toString(QStringLiteral("dd.MM.yyyy")));
        loaded.stop();
        QDir(backupDir).removeRecursively();
    }

    // A plan that fails ends the job before later objects and leaves "td" unwritten, so the
    // next invocation runs it all again.
    void failingPlan()
    {
        QJsonArray objects{
            ProjectFixture::object(5, QStringLiteral("Broken"),
                                   {number(1, QStringLiteral("N")),
                                    calc(2, QStringLiteral("A"), QStringLiteral("[B]+[~today]")),
                                    calc(3, QStringLiteral("B"), QStringLiteral("[A]+1"))})};
        objects.append(plainAndDated().at(1));
        QSignalSpy *spy = nullptr;
        DBManager *server =
            load(QStringLiteral("Broken"), structureWith(objects), tables({4, 5}), {}, &spy);
        std::unique_ptr<QSignalSpy> owner(spy);
        QVERIFY(server);
        QCOMPARE(monitorEvents(*spy).count(QStringLiteral("Database update failed.")), 1);
        QCOMPARE(value(server, 4), QStringLiteral("stale"));
        QVERIFY(stamp(QStringLiteral("Broken")).isEmpty());
        server->autoBackup_RecalcAll_ForToday();
        QCOMPARE(monitorEvents(*spy).count(jobRecord), 2);
        QCOMPARE(monitorEvents(*spy).count(QStringLiteral("Database update failed.")), 2);
        QVERIFY(stamp(QStringLiteral("Broken")).isEmpty());
        loaded.stop();
    }

    // A -> B -> C -> A, with two links from A to B: the walk meets the same circle twice and
    // the job shows it once.
    void circularMessageOnce()
    {
        const QJsonArray objects{
            ProjectFixture::object(
                3, QStringLiteral("A"),
                {link(1, QStringLiteral("First"), 4), link(2, QStringLiteral("Second"), 4),
                 calc(3, QStringLiteral("Due"), QStringLiteral("[~today]+1"), 2)}),
            ProjectFixture::object(4, QStringLiteral("B"), {link(1, QStringLiteral("ToC"), 5)}),
            ProjectFixture::object(5, QStringLiteral("C"), {link(1, QStringLiteral("ToA"), 3)})};
        QSignalSpy *spy = nullptr;
        DBManager *server =
            load(QStringLiteral("Circle"), structureWith(objects), tables({3, 4, 5}), {}, &spy);
        std::unique_ptr<QSignalSpy> owner(spy);
        QVERIFY(server);
        QCOMPARE(server->recalculation().errors().size(), 2);
        const QString message =
            QStringLiteral("Structure contains circular reference: object C has reference to "
                           "object A");
        QCOMPARE(monitorEvents(*spy).count(message), 1);
        QCOMPARE(stamp(QStringLiteral("Circle")), QStringLiteral("20250305"));
        loaded.stop();
    }

    // The manager killed in the middle of the nightly recalculation of 100000 orders: the
    // database is whole, each record holds its old or its new value, and the next run finishes
    // the job.
    void killedMidRecalculation()
    {
        const QString runner =
            qEnvironmentVariable("ZIDO_BINARY_DIR") + QStringLiteral("/bin/zido-nightly-run");
        if (DemoProject::makerPath().isEmpty() || !QFileInfo::exists(runner))
            QSKIP("make_demo_project and zido-nightly-run have not been built");
        QTemporaryDir program;
        const QString project = QDir(program.path()).filePath(QStringLiteral("Project/Big"));
        QVERIFY(DemoProject::build(project, 100000));
        const QString database = QDir(project).filePath(QStringLiteral("Zodi6_0.kdb"));
        // Half the amounts are missing, so both fields have records to write.
        QVERIFY(ProjectFixture::writeDatabase(
            database, {QStringLiteral("UPDATE t4 SET f7=NULL WHERE f0%2=0")}));
        const auto before = orderValues(database, nullptr);
        QCOMPARE(before.size(), 100000);

        const QStringList arguments{QStringLiteral("--program"), program.path(),
                                    QStringLiteral("--project"), QStringLiteral("Big"),
                                    QStringLiteral("--today"),   QStringLiteral("2025-03-05")};
        QProcess run;
        run.start(runner, arguments);
        QVERIFY(run.waitForStarted());
        // The journal exists while a field's transaction has written pages.
        const QString journal = database + QStringLiteral("-journal");
        QElapsedTimer waited;
        waited.start();
        while (!QFileInfo::exists(journal) && run.state() == QProcess::Running &&
               waited.elapsed() < 120000)
            QThread::usleep(200);
        QVERIFY2(run.state() == QProcess::Running, "the job ended before it could be killed");
        QVERIFY(QFileInfo::exists(journal));
        ::kill(pid_t(run.processId()), SIGKILL);
        QVERIFY(run.waitForFinished(10000));
        QCOMPARE(run.exitStatus(), QProcess::CrashExit);
        QVERIFY(
            QSettings(QDir(project).filePath(QStringLiteral("Zodi6_0.ini")), QSettings::IniFormat)
                .value(QStringLiteral("Properties/td"))
                .toString()
                .isEmpty());

        QString integrity;
        const auto killed = orderValues(database, &integrity);
        QCOMPARE(integrity, QStringLiteral("ok"));
        QCOMPARE(killed.size(), 100000);

        QProcess again;
        again.start(runner, arguments);
        QVERIFY(again.waitForFinished(240000));
        QCOMPARE(again.exitStatus(), QProcess::NormalExit);
        // The job ran whole; the project has no backups, so none was due (status 3).
        QCOMPARE(again.exitCode(), 3);
        const auto after = orderValues(database, &integrity);
        QCOMPARE(integrity, QStringLiteral("ok"));
        QCOMPARE(
            QSettings(QDir(project).filePath(QStringLiteral("Zodi6_0.ini")), QSettings::IniFormat)
                .value(QStringLiteral("Properties/td"))
                .toString(),
            QStringLiteral("20250305"));
        int mixed = 0;
        int filled = 0;
        for (auto it = killed.cbegin(); it != killed.cend(); ++it) {
            const auto old = before.value(it.key());
            const auto done = after.value(it.key());
            if (done.first.isNull() || done.second.isNull())
                ++filled;
            if ((it->first != old.first && it->first != done.first) ||
                (it->second != old.second && it->second != done.second))
                ++mixed;
        }
        QCOMPARE(mixed, 0);
        QCOMPARE(filled, 0); // the completed run left no value unset
    }

    // The project's database left by another program that wrote to it and died: rows only in
    // its write-ahead log, or a hot journal of a transaction it never committed. The backup holds
    // the database as the server sees it: every committed row, none of the rest, no side file.
    void backupOfADatabaseLeftMidWrite_data()
    {
        QTest::addColumn<QStringList>("writer");
        QTest::addColumn<int>("rows");
        const QString insert500 =
            QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE "
                           "i < 500) INSERT INTO t3 (f1, f2) SELECT i, 'outside' FROM n");
        QTest::newRow("rows only in the write-ahead log")
            << QStringList{QStringLiteral("PRAGMA journal_mode=WAL"), insert500} << 501;
        QTest::newRow("hot journal")
            << QStringList{insert500, QStringLiteral("PRAGMA cache_size=5"),
                           QStringLiteral("BEGIN"),
                           QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + "
                                          "1 FROM n WHERE i < 3000) INSERT INTO t3 (f1, f2) SELECT "
                                          "i, hex(randomblob(800)) FROM n")}
            << 501;
    }

    void backupOfADatabaseLeftMidWrite()
    {
        QFETCH(QStringList, writer);
        QFETCH(int, rows);
        const QString name = QStringLiteral("Crashed");
        const QString backupDir = loaded.dir.filePath(QStringLiteral("Backup"));
        QDir(backupDir).removeRecursively();
        QSignalSpy *spy = nullptr;
        DBManager *server = load(
            name, structureWith(plainAndDated()), tables({3, 4}),
            {{QStringLiteral("AutoArchive"), 1}, {QStringLiteral("td"), "20250305"}}, &spy, writer);
        std::unique_ptr<QSignalSpy> owner(spy);
        QVERIFY(server);
        QVERIFY2(monitorEvents(*spy).filter(QStringLiteral("failed")).isEmpty(),
                 qPrintable(monitorEvents(*spy).join('\n')));
        QVERIFY(zidoZip::isArchive(archivePath(name)));
        QStringList files;
        const QStringList values = archivedDatabase(
            archivePath(name), QStringLiteral("SELECT count(*), sum(f2 = 'outside') FROM t3"),
            &files);
        QCOMPARE(files,
                 (QStringList{QStringLiteral("Zodi6_0.kdb"), QStringLiteral("Zodi6_0.rst")}));
        QCOMPARE(values,
                 (QStringList{QStringLiteral("ok"), QString::number(rows), QStringLiteral("500")}));
        loaded.stop();
        QDir(backupDir).removeRecursively();
    }

    // The backup goes on between the server's requests: a client's writes meanwhile are served,
    // and the archive holds a whole database with every write acknowledged before the backup
    // began, and of the later ones a first run without a gap.
    void backupWhileAClientWrites()
    {
        const QString name = QStringLiteral("Busy");
        const QString backupDir = loaded.dir.filePath(QStringLiteral("Backup"));
        QDir(backupDir).removeRecursively();
        QStringList statements = tables({3, 4});
        // About 16 MiB, so that the copy takes many turns of the server's loop.
        statements << QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                                     "FROM n WHERE i < 4000) INSERT INTO t3 (f1, f2) SELECT i, "
                                     "hex(randomblob(2000)) FROM n");
        QSignalSpy *spy = nullptr;
        DBManager *server = load(name, structureWith(plainAndDated()), statements,
                                 {{QStringLiteral("AutoArchive"), 1}}, &spy, {}, false);
        std::unique_ptr<QSignalSpy> owner(spy);
        QVERIFY(server);
        QVERIFY(server->backupRunning());
        QSqlQuery q(server->database());
        QVERIFY(q.exec(QStringLiteral("SELECT max(f0) FROM t3")) && q.next());
        const int before = q.value(0).toInt();
        int last = before;
        int served = 0;
        QTimer client;
        client.setInterval(0);
        QObject::connect(&client, &QTimer::timeout, [&] {
            if (!server->backupRunning())
                return;
            QSqlQuery insert(server->database());
            if (insert.exec(QStringLiteral("INSERT INTO t3 (f1, f2) VALUES ('%1', 'late')")
                                .arg(last + 1))) {
                ++last;
                ++served;
            }
        });
        client.start();
        QVERIFY(backupEnds(server));
        client.stop();
        QVERIFY2(served > 0, "no write was served while the backup ran");
        QVERIFY(zidoZip::isArchive(archivePath(name)));
        QStringList files;
        const QStringList values = archivedDatabase(
            archivePath(name), QStringLiteral("SELECT count(*), max(f0) FROM t3"), &files);
        QCOMPARE(values.size(), 3);
        QCOMPARE(values.at(0), QStringLiteral("ok"));
        const int rows = values.at(1).toInt();
        QVERIFY2(rows >= before && rows <= last, qPrintable(values.join(' ')));
        QCOMPARE(values.at(2).toInt(), rows);
        loaded.stop();
        QDir(backupDir).removeRecursively();
    }

    // The server stops while its backup runs: the stop ends it, leaving no archive under the
    // day's name, no work folder, and the database's lock released only with its connection.
    // The stop is told in the monitor and the text log with the archive; the next start the
    // same day writes that archive, a start the next day writes the next day's only.
    void stopDuringTheBackup_data()
    {
        QTest::addColumn<int>("startAfterDays");
        QTest::newRow("next start the same day") << 0;
        QTest::newRow("next start the next day") << 1;
    }

    void stopDuringTheBackup()
    {
        QFETCH(int, startAfterDays);
        const QString name = QStringLiteral("Stopped");
        const QString backupDir = loaded.dir.filePath(QStringLiteral("Backup"));
        QDir(backupDir).removeRecursively();
        QSignalSpy *spy = nullptr;
        DBManager *server = load(name, structureWith(plainAndDated()), tables({3, 4}),
                                 {{QStringLiteral("AutoArchive"), 1}}, &spy, {}, false);
        std::unique_ptr<QSignalSpy> owner(spy);
        QVERIFY(server);
        QVERIFY(server->backupRunning());
        QCOMPARE(int(server->lastBackup().state), int(NightlyJob::BackupOutcome::State::Running));
        server->preparingToDie();
        QVERIFY(!server->backupRunning());
        QCOMPARE(int(server->lastBackup().state), int(NightlyJob::BackupOutcome::State::Stopped));
        QCOMPARE(server->lastBackup().archive, archivePath(name));
        QCoreApplication::processEvents();
        QVERIFY(!QFileInfo::exists(archivePath(name)));
        QCOMPARE(QDir(backupDir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList());
        QVERIFY(monitorEvents(*spy).filter(QStringLiteral("Auto backup failed")).isEmpty());
        const QString told =
            QStringLiteral("Auto backup stopped before its archive %1 was written; the project's "
                           "next start today makes it")
                .arg(QDir::toNativeSeparators(archivePath(name)));
        QVERIFY2(monitorEvents(*spy).filter(told).size() == 1,
                 qPrintable(monitorEvents(*spy).join(QLatin1Char('\n'))));
        QVERIFY2(QString::fromUtf8(loaded.textLog()).contains(told),
                 qPrintable(QString::fromUtf8(loaded.textLog())));

        // The next start, by the injected clock.
        const QDate day = today.addDays(startAfterDays);
        Clock::setNow(QDateTime(day, QTime(8, 0)));
        auto back = qScopeGuard([] { Clock::setNow(QDateTime(today, QTime(0, 0, 5))); });
        loaded.stop();
        DBManager *again = loaded.create(LoadedServer::projectNamed(name));
        again->Load();
        QVERIFY(again->databaseLoaded());
        QVERIFY(backupEnds(again));
        QCOMPARE(int(again->lastBackup().state), int(NightlyJob::BackupOutcome::State::Written));
        const QString dayArchive = QDir(backupDir).filePath(
            name + day.toString(QStringLiteral("_yyyy-MM-dd")) + QStringLiteral(".zbase"));
        QCOMPARE(again->lastBackup().archive, dayArchive);
        QVERIFY(zidoZip::isArchive(dayArchive));
        // The stopped day keeps no archive when the start comes a day later.
        QCOMPARE(QFileInfo::exists(archivePath(name)), startAfterDays == 0);
        loaded.stop();
        QDir(backupDir).removeRecursively();
    }

    // A backup still running when the date changes (copying, or its worker writing): the new
    // date's run completes it under its own date's name, then starts the new date's once its
    // stamp is written. With the window's restart (a stop and a new load right after the
    // midnight run) the stop completes the stamp without starting the new date's backup, which
    // the load then writes, naming it in the monitor. Both dates have
    // their archive and settings copy, and no work folder is left.
    void backupAcrossMidnight_data()
    {
        QTest::addColumn<QString>("at");
        QTest::addColumn<bool>("restart");
        QTest::newRow("copying at midnight") << "copying" << false;
        QTest::newRow("copying at midnight, restart") << "copying" << true;
        QTest::newRow("writing at midnight") << "writing" << false;
        QTest::newRow("writing at midnight, restart") << "writing" << true;
    }

    void backupAcrossMidnight()
    {
        QFETCH(QString, at);
        QFETCH(bool, restart);
        const QString name = QStringLiteral("Late");
        const QString backupDir = loaded.dir.filePath(QStringLiteral("Backup"));
        QDir(backupDir).removeRecursively();
        const QString before = QDir(backupDir).filePath(QStringLiteral("Late_2025-03-04.zbase"));
        const QString after = archivePath(name);
        // The old date's worker held a moment at its first record, so that midnight finds it
        // writing; the bound lets the completion's wait end.
        const auto gate = HeldGate::make();
        std::atomic<bool> held{false};
        if (at == QLatin1String("writing"))
            ProjectBackup::setStageHook([&](ProjectBackup::Stage stage, const QString &path) {
                if (stage == ProjectBackup::Stage::Writing && path == before &&
                    !held.exchange(true))
                    gate->hold(300);
            });
        auto unhook = qScopeGuard([] {
            ProjectBackup::setStageHook(nullptr);
            Clock::setNow(QDateTime(today, QTime(0, 0, 5)));
        });
        Clock::setNow(QDateTime(today.addDays(-1), QTime(23, 59, 59)));
        QSignalSpy *spy = nullptr;
        DBManager *server = load(name, structureWith(plainAndDated()), tables({3, 4}),
                                 {{QStringLiteral("AutoArchive"), 1}}, &spy, {}, false);
        std::unique_ptr<QSignalSpy> owner(spy);
        QVERIFY(server);
        loaded.clearTextLog();
        QVERIFY(server->backupRunning());
        if (at == QLatin1String("writing"))
            QVERIFY(QTest::qWaitFor([&] { return gate->entered.load() > 0; }, 60000));
        QVERIFY(!QFileInfo::exists(before));

        Clock::setNow(QDateTime(today, QTime(0, 0, 0, 250)));
        spy->clear();
        server->autoBackup_RecalcAll_ForToday();
        QVERIFY(zidoZip::isArchive(before));
        QCOMPARE(monitorEvents(*spy), QStringList{backupRecord});
        if (restart) {
            // Right after the run: the stop completes the stamp and starts no backup.
            loaded.stop();
            QCOMPARE(stamp(name), QStringLiteral("20250305"));
            QVERIFY(!QFileInfo::exists(after));
            server = loaded.create(LoadedServer::projectNamed(name));
            QSignalSpy again(server, &DBManager::AddMonitorRecord);
            server->Load();
            QVERIFY(server->databaseLoaded());
            QCOMPARE(monitorEvents(again),
                     (QStringList{QStringLiteral("Database loaded"), backupAlone}));
        } else {
            QVERIFY(stampEnds(server));
            QCOMPARE(stamp(name), QStringLiteral("20250305"));
        }
        QVERIFY(backupEnds(server));
        QCoreApplication::processEvents();
        QVERIFY(!server->backupRunning());
        for (const QString &archive : {before, after}) {
            QVERIFY2(zidoZip::isArchive(archive), qPrintable(archive));
            QVERIFY(QFileInfo::exists(zidoZip::settingsCopyPath(archive)));
            QStringList files;
            QCOMPARE(archivedDatabase(archive, QStringLiteral("SELECT count(*) FROM t3"), &files)
                         .value(0),
                     QStringLiteral("ok"));
        }
        QCOMPARE(workFolders(backupDir), QStringList());
        const QString log = QString::fromUtf8(loaded.textLog());
        QVERIFY2(
            log.contains(
                QStringLiteral("Auto backup written: %1").arg(QDir::toNativeSeparators(after))),
            qPrintable(log));
        loaded.stop();
        QDir(backupDir).removeRecursively();
    }

    // A run begun in the last moment before midnight: the job names its archive by the date its
    // backup began, and its own record (lastBackup(), what zido-nightly-run reports) names the
    // archive it wrote, whichever date that is; nothing works the outcome out again from a date.
    // The date turns before the backup step (the monitor record of the run, which comes after
    // the check), or while the old date's archive is being written (its worker, before the
    // rename: that archive is written, and the new date's follows it).
    void recordAcrossMidnight_data()
    {
        QTest::addColumn<QString>("turn");      // "check", "writing"
        QTest::addColumn<bool>("newDateThere"); // the new date's archive there before
        QTest::addColumn<int>("state");
        QTest::addColumn<QStringList>("archives"); // the dates written by the run
        using State = NightlyJob::BackupOutcome::State;
        QTest::newRow("date turns before the backup step")
            << "check" << false << int(State::Written) << QStringList{"2025-03-05"};
        QTest::newRow("date turns before the backup step, its archive there")
            << "check" << true << int(State::NotDue) << QStringList();
        QTest::newRow("date turns while the archive is written")
            << "writing" << false << int(State::Written) << QStringList{"2025-03-04", "2025-03-05"};
    }

    void recordAcrossMidnight()
    {
        QFETCH(QString, turn);
        QFETCH(bool, newDateThere);
        QFETCH(int, state);
        QFETCH(QStringList, archives);
        const QString name = QStringLiteral("Edge");
        QVERIFY(freshProjectWithBackups(name));
        const QString backupDir = loaded.dir.filePath(QStringLiteral("Backup"));
        const QString before = QDir(backupDir).filePath(QStringLiteral("Edge_2025-03-04.zbase"));
        const QString after = archivePath(name);
        if (newDateThere)
            QVERIFY(makeFiles(backupDir, {QFileInfo(after).fileName()}));
        const QDateTime midnight(today, QTime(0, 0, 0, 50));
        auto restore = qScopeGuard([] {
            ProjectBackup::setStageHook(nullptr);
            Clock::setNow(QDateTime(today, QTime(0, 0, 5)));
        });
        Clock::setNow(QDateTime(today.addDays(-1), QTime(23, 59, 59, 950)));
        if (turn == QLatin1String("writing"))
            ProjectBackup::setStageHook([&](ProjectBackup::Stage stage, const QString &path) {
                if (stage == ProjectBackup::Stage::SettingsKept && path == before)
                    Clock::setNow(midnight);
            });
        DBManager *server = loaded.create(LoadedServer::projectNamed(name));
        QSignalSpy spy(server, &DBManager::AddMonitorRecord);
        QMetaObject::Connection turning;
        if (turn == QLatin1String("check"))
            turning = connect(server, &DBManager::AddMonitorRecord, this,
                              [&](const QString &, const monitorRecord &record) {
                                  if (record.event == backupRecord)
                                      Clock::setNow(midnight);
                              });
        server->Load();
        disconnect(turning);
        QVERIFY(server->databaseLoaded());
        QVERIFY(QTest::qWaitFor([server] { return !server->backupPending(); }, 60000));
        QCOMPARE(Clock::today(), today);
        const NightlyJob::BackupOutcome outcome = server->lastBackup();
        QCOMPARE(int(outcome.state), state);
        QCOMPARE(outcome.archive, after);
        QVERIFY2(outcome.why.isEmpty(), qPrintable(outcome.why));
        QStringList written;
        for (const QString &archive : {before, after})
            if (zidoZip::isArchive(archive))
                written << QFileInfo(archive).completeBaseName().mid(name.size() + 1);
        QCOMPARE(written, archives);
        QVERIFY(monitorEvents(spy).filter(QStringLiteral("Auto backup failed")).isEmpty());
        QCOMPARE(workFolders(backupDir), QStringList());
        loaded.stop();
        QDir(backupDir).removeRecursively();
    }

    // Today's archive standing without its settings copy beside it (a run cut between the two,
    // or a copy that failed): the next run writes the copy, whether it runs the whole job or
    // finds today's done; the archive stays as it was.
    void missingSettingsCopyCompleted_data()
    {
        QTest::addColumn<QVariant>("td");
        QTest::newRow("next run is the day's first") << QVariant();
        QTest::newRow("next run finds the day's job done") << QVariant("20250305");
    }

    void missingSettingsCopyCompleted()
    {
        QFETCH(QVariant, td);
        const QString name = QStringLiteral("Kept");
        const QString backupDir = loaded.dir.filePath(QStringLiteral("Backup"));
        QDir(backupDir).removeRecursively();
        QVERIFY(QDir().mkpath(backupDir));
        {
            QTemporaryDir earlier;
            QVERIFY(makeFiles(earlier.path(), {QStringLiteral("Zodi6_0.rst")}));
            zidoZip zip;
            QVERIFY(zip.pack(earlier.path(), archivePath(name), name));
        }
        const QByteArray archived = [&] {
            QFile f(archivePath(name));
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        }();
        QVariantMap properties{{QStringLiteral("AutoArchive"), 1}};
        if (td.isValid())
            properties.insert(QStringLiteral("td"), td);
        QSignalSpy *spy = nullptr;
        DBManager *server =
            load(name, structureWith(plainAndDated()), tables({3, 4}), properties, &spy);
        std::unique_ptr<QSignalSpy> owner(spy);
        QVERIFY(server);
        const QString copy = zidoZip::settingsCopyPath(archivePath(name));
        QFile kept(copy);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QVERIFY(kept.readAll().contains("AutoArchive=1"));
        QCOMPARE(int(kept.permissions() & 0x0077), 0);
        QFile f(archivePath(name));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), archived);
        QVERIFY(monitorEvents(*spy).filter(QStringLiteral("Auto backup")).isEmpty());
        loaded.stop();
        QDir(backupDir).removeRecursively();
    }

    // The work folders a killed backup left, of any date of the project, go with the next
    // backup's end; those of another project (even one whose name starts the same) and any
    // file the backup did not make stay.
    void workFoldersOfEveryDateRemoved()
    {
        const QString name = QStringLiteral("Swept");
        const QString backupDir = loaded.dir.filePath(QStringLiteral("Backup"));
        QDir(backupDir).removeRecursively();
        const QDir backup(backupDir);
        QVERIFY(makeFiles(backup.filePath(QStringLiteral(".Swept_2025-03-01.zbase.parts-Ab12Cd")),
                          {"1.db", "2.db-journal", "archive.part", "settings.part"}));
        QVERIFY(makeFiles(backup.filePath(QStringLiteral(".Swept_2024-12-31.zbase.parts-Zz99Yy")),
                          {"1.db"}));
        QVERIFY(makeFiles(backup.filePath(QStringLiteral(".Swept_2025-03-02.zbase.parts-Qq11Rr")),
                          {"1.db", "keep.txt"}));
        QVERIFY(makeFiles(backup.filePath(QStringLiteral(".Sweeper_2025-03-04.zbase.parts-Ab12Cd")),
                          {"1.db"}));
        QSignalSpy *spy = nullptr;
        DBManager *server = load(name, structureWith(plainAndDated()), tables({3, 4}),
                                 {{QStringLiteral("AutoArchive"), 1}}, &spy);
        std::unique_ptr<QSignalSpy> owner(spy);
        QVERIFY(server);
        QVERIFY(zidoZip::isArchive(archivePath(name)));
        QCOMPARE(workFolders(backupDir),
                 (QStringList{QStringLiteral(".Sweeper_2025-03-04.zbase.parts-Ab12Cd"),
                              QStringLiteral(".Swept_2025-03-02.zbase.parts-Qq11Rr")}));
        QCOMPARE(QDir(backup.filePath(QStringLiteral(".Swept_2025-03-02.zbase.parts-Qq11Rr")))
                     .entryList(QDir::Files),
                 QStringList{QStringLiteral("keep.txt")});
        loaded.stop();
        QDir(backupDir).removeRecursively();
    }

    // A file of the project folder that SQLite cannot copy (a database cut in half) is packed as
    // its bytes: the day's archive is written, and the text log names the file and why,
    // whatever the "log" setting.
    void damagedFileDoesNotStopTheBackup()
    {
        const QString name = QStringLiteral("Docs");
        const QString backupDir = loaded.dir.filePath(QStringLiteral("Backup"));
        QVERIFY(freshProjectWithBackups(name));
        const QString report = QDir(folder(name)).filePath(QStringLiteral("docs/report.sqlite"));
        QVERIFY(QDir().mkpath(QFileInfo(report).path()));
        QVERIFY(ProjectFixture::writeDatabase(report, tables({3, 4, 5, 6, 7, 8, 9})));
        QVERIFY(QFile::resize(report, QFileInfo(report).size() / 2));
        const QByteArray bytes = [&] {
            QFile f(report);
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        }();
        DBManager *server = loaded.create(LoadedServer::projectNamed(name));
        loaded.clearTextLog();
        QSignalSpy spy(server, &DBManager::AddMonitorRecord);
        server->Load();
        QVERIFY(server->databaseLoaded());
        QVERIFY(backupEnds(server));
        QVERIFY2(monitorEvents(spy).filter(QStringLiteral("failed")).isEmpty(),
                 qPrintable(monitorEvents(spy).join('\n')));
        QVERIFY(zidoZip::isArchive(archivePath(name)));
        const QString log = QString::fromUtf8(loaded.textLog());
        QVERIFY2(log.contains(QStringLiteral("Auto backup: %1 is packed as its bytes")
                                  .arg(QDir::toNativeSeparators(report))),
                 qPrintable(log));
        QTemporaryDir out;
        QVERIFY(zidoZip::unpack(archivePath(name), out.path()));
        QFile back(QDir(out.path()).filePath(QStringLiteral("docs/report.sqlite")));
        QVERIFY(back.open(QIODevice::ReadOnly));
        QCOMPARE(back.readAll(), bytes);
        loaded.stop();
        QDir(backupDir).removeRecursively();
    }

    // A lock or a temporary copy that a run cut while it wrote the settings file left beside
    // it, or beside a settings file deeper in the folder: the job writes "td" and the day's
    // archive, which holds none of them.
    void settingsLeftoversNeitherFailNorArePacked_data()
    {
        QTest::addColumn<QString>("leftover");
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("an empty lock a power cut left") << "Zodi6_0.ini.lock" << QByteArray();
        QTest::newRow("a lock of a process that is gone")
            << "Zodi6_0.ini.lock" << QByteArray("999999999\nzido\nhost\n");
        // QSettings' writing took this one for a live lock until it was 30 s old.
        QTest::newRow("a lock naming a live program of this name")
            << "Zodi6_0.ini.lock" << QByteArray("@live");
        QTest::newRow("QSettings' temporary copy")
            << "Zodi6_0.ini.Ab12Cd" << QByteArray("[Properties]\nAutoArchive=0\n");
        QTest::newRow("the new file of a write cut before its rename")
            << ".Zodi6_0.ini.0123abcd.part" << QByteArray("[Properties]\nAutoArchive=0\n");
        QTest::newRow("a lock beside a settings file in a subfolder")
            << "docs/Zodi6_0.ini.lock" << QByteArray();
        QTest::newRow("a temporary copy in a subfolder, in another letter case")
            << "docs/ZODI6_0.INI.x9Y8z7" << QByteArray("[Properties]\n");
    }

    void settingsLeftoversNeitherFailNorArePacked()
    {
        QFETCH(QString, leftover);
        QFETCH(QByteArray, content);
        if (content == "@live")
            content = QByteArray::number(QCoreApplication::applicationPid()) + '\n' +
                      QFileInfo(QCoreApplication::applicationFilePath()).fileName().toUtf8() +
                      '\n' + QSysInfo::machineHostName().toUtf8() + '\n';
        const QString name = QStringLiteral("Notes");
        const QString backupDir = loaded.dir.filePath(QStringLiteral("Backup"));
        QVERIFY(freshProjectWithBackups(name));
        const QString left = QDir(folder(name)).filePath(leftover);
        QVERIFY(QDir().mkpath(QFileInfo(left).path()));
        QVERIFY(makeFiles(QFileInfo(left).path(), {QStringLiteral("kept.txt")}));
        {
            QFile f(left);
            QVERIFY(f.open(QIODevice::WriteOnly) && f.write(content) == content.size());
        }
        DBManager *server = loaded.create(LoadedServer::projectNamed(name));
        loaded.clearTextLog();
        QSignalSpy spy(server, &DBManager::AddMonitorRecord);
        server->Load();
        QVERIFY(server->databaseLoaded());
        QVERIFY(backupEnds(server));
        QVERIFY2(monitorEvents(spy).filter(QStringLiteral("failed")).isEmpty(),
                 qPrintable(monitorEvents(spy).join('\n')));
        QCOMPARE(stamp(name), QStringLiteral("20250305"));
        // The leftover of QSettings stays as it was: nothing of the job waited on it or took it.
        if (!leftover.endsWith(QLatin1String(".part"))) {
            QFile f(left);
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(f.readAll(), content);
        }
        QVERIFY(zidoZip::isArchive(archivePath(name)));
        QTemporaryDir out;
        QVERIFY(zidoZip::unpack(archivePath(name), out.path()));
        QStringList packed;
        QDirIterator it(out.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            packed << QDir(out.path()).relativeFilePath(it.next());
        QVERIFY2(packed.contains(QStringLiteral("Zodi6_0.kdb")), qPrintable(packed.join(' ')));
        const QString keptFile =
            QDir(folder(name)).relativeFilePath(QDir(QFileInfo(left).path()).filePath("kept.txt"));
        QVERIFY2(packed.contains(keptFile), qPrintable(packed.join(' ')));
        for (const QString &file : qAsConst(packed))
            QVERIFY2(!NeverPacked::isSettingsSideFile(QFileInfo(file).fileName()),
                     qPrintable(file));
        loaded.stop();
        QDir(backupDir).removeRecursively();
    }

    void needsDailyRecalc()
    {
        QSignalSpy *spy = nullptr;
        DBManager *server = load(QStringLiteral("Needs"), structureWith(plainAndDated()),
                                 tables({3, 4}), {{QStringLiteral("td"), "20250305"}}, &spy);
        std::unique_ptr<QSignalSpy> owner(spy);
        QVERIFY(server);
        QVERIFY(!server->needsDailyRecalc(server->objectById(3)));
        QVERIFY(server->needsDailyRecalc(server->objectById(4)));
        QVERIFY(!server->needsDailyRecalc(nullptr));
        loaded.stop();
    }
};

QTEST_MAIN(tst_NightlyJob)
#include "tst_nightlyjob.moc"
