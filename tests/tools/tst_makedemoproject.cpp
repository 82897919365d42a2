// make_demo_project run as a user runs it: a folder that holds a project is left as it is, with
// a line that says so, unless --replace is given; a project that a manager serves (or whose
// database another program holds) is never replaced, --replace or not.

#include "core/projectsettings.h"
#include "tests/support/demoproject.h"
#include "tests/support/leftmidwrite.h"
#include "tests/support/loadedserver.h"
#include "tests/support/toolrun.h"

#include <sqlite3.h>

#include <memory>
#include <sys/stat.h>

#include <QtTest>

using ToolRun::fileBytes;

#include <QProcess>
#include <QTemporaryDir>

class tst_makedemoproject : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void projectFolderIsLeftAlone_data();
    void projectFolderIsLeftAlone();
    void servedProjectIsRefused_data();
    void servedProjectIsRefused();
    void failedReplacementKeepsTheOldJournal();
    void oldDatabaseGoesWithItsSideFiles_data();
    void oldDatabaseGoesWithItsSideFiles();
    void killedReplacementIsDecidedFromWhatIsInPlace_data();
    void killedReplacementIsDecidedFromWhatIsInPlace();

private:
    // Runs the tool with --fixtures and the arguments; its exit status and what it printed.
    int run(const QStringList &arguments, QByteArray *output,
            const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment(),
            const QString &fixtures = QString());

    LoadedServer f;
};

void tst_makedemoproject::initTestCase()
{
    QVERIFY(f.prepare());
}

void tst_makedemoproject::init()
{
    if (DemoProject::makerPath().isEmpty())
        QSKIP("make_demo_project is not built");
}

int tst_makedemoproject::run(const QStringList &arguments, QByteArray *output,
                             const QProcessEnvironment &env, const QString &fixtures)
{
    return ToolRun::run(DemoProject::makerPath(),
                        QStringList{QStringLiteral("--fixtures"),
                                    fixtures.isEmpty() ? qEnvironmentVariable("ZIDO_SOURCE_DIR") +
                                                             QStringLiteral("/tools/demo")
                                                       : fixtures} +
                            arguments,
                        output, env);
}

namespace {

// Every entry of the folder, hidden ones included, with its bytes ("<folder>" for a folder).
QMap<QString, QByteArray> entriesOf(const QString &folder)
{
    QMap<QString, QByteArray> found;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        found.insert(QDir(folder).relativeFilePath(path),
                     QFileInfo(path).isDir() ? QByteArray("<folder>") : fileBytes(path));
    }
    return found;
}

// What a program opening the demo's database finds: whole, no table of the old database, the
// demo's 10 orders.
const QStringList demoChecks{
    QStringLiteral("PRAGMA integrity_check"),
    QStringLiteral("SELECT count(*) FROM sqlite_master WHERE name IN ('old_only', 'messages')"),
    QStringLiteral("SELECT count(*) FROM t4")};
const QString demoFound = QStringLiteral("ok|0|10");

const QStringList projectFiles{QStringLiteral("Zodi6_0.ini"), QStringLiteral("Zodi6_0.kdb"),
                               QStringLiteral("Zodi6_0.rst")};

void addOldStates()
{
    QTest::addColumn<int>("how");
    QTest::newRow("a hot journal") << int(LeftMidWrite::How::HotJournal);
    QTest::newRow("left in WAL mode, a -wal and -shm") << int(LeftMidWrite::How::Wal);
    QTest::newRow("a hot journal, its database gone") << int(LeftMidWrite::How::OrphanJournal);
}

} // namespace

void tst_makedemoproject::oldDatabaseGoesWithItsSideFiles_data()
{
    addOldStates();
}

// The old database as a writer left it when it died (its hot journal, its -wal and -shm, or a
// hot journal beside its name alone): --replace sets them aside with it, so the demo's database
// holds nothing of the old one, and none of them is left beside it.
void tst_makedemoproject::oldDatabaseGoesWithItsSideFiles()
{
    QFETCH(int, how);
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("Shop"));
    const QString database = QDir(folder).filePath(QStringLiteral("Zodi6_0.kdb"));
    const QString left = LeftMidWrite::make(database, LeftMidWrite::How(how));
    QVERIFY2(left.isEmpty(), qPrintable(left));
    QByteArray output;
    QCOMPARE(run({QStringLiteral("--out"), folder, QStringLiteral("--orders"), QStringLiteral("10"),
                  QStringLiteral("--replace")},
                 &output),
             0);
    QVERIFY2(output.isEmpty(), output.constData());
    QCOMPARE(entriesOf(folder).keys(), projectFiles);
    QCOMPARE(LeftMidWrite::answers(database, demoChecks), demoFound);
}

void tst_makedemoproject::killedReplacementIsDecidedFromWhatIsInPlace_data()
{
    addOldStates();
}

// A replacement killed at each of its writes, syncs, renames and removals in turn, then a run
// that recovers the folder and fails at once (its fixtures missing): the folder is as it was
// (the old database with its side files, byte for byte, beside the run's hidden new one), or
// the demo's database stands without any of them; once the demo stood, every later kill leaves
// it so. A whole run then leaves the demo, nothing of the old database in it.
void tst_makedemoproject::killedReplacementIsDecidedFromWhatIsInPlace()
{
    QFETCH(int, how);
    QTemporaryDir dir;
    const QString pristine = dir.filePath(QStringLiteral("pristine"));
    const QString left = LeftMidWrite::make(QDir(pristine).filePath(QStringLiteral("Zodi6_0.kdb")),
                                            LeftMidWrite::How(how));
    QVERIFY2(left.isEmpty(), qPrintable(left));
    const auto before = entriesOf(pristine);
    const QString folder = dir.filePath(QStringLiteral("Shop"));
    const QString database = QDir(folder).filePath(QStringLiteral("Zodi6_0.kdb"));
    const QString hidden = QStringLiteral(".making-Zodi6_0.kdb");
    const QStringList make{QStringLiteral("--out"), folder, QStringLiteral("--orders"),
                           QStringLiteral("10"), QStringLiteral("--replace")};
    const QString noFixtures = dir.filePath(QStringLiteral("no-fixtures"));
    QVERIFY(QDir().mkpath(noFixtures));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    bool demo = false;
    int step = 1;
    for (;; ++step) {
        QVERIFY(step < 100);
        QVERIFY(QDir(folder).removeRecursively() && QDir().mkpath(folder));
        for (auto it = before.begin(); it != before.end(); ++it)
            QVERIFY(ToolRun::writeBytes(QDir(folder).filePath(it.key()), it.value()));
        env.insert(QStringLiteral("ZIDO_DEMO_FAULT"), QStringLiteral("kill:%1").arg(step));
        QByteArray output;
        const int status = run(make, &output, env);
        if (output.contains("test hook: step " + QByteArray::number(step) + " was not reached")) {
            QVERIFY2(status == 0, output.constData());
            break;
        }
        const QByteArray at = "killed at step " + QByteArray::number(step) + ": " + output;
        QVERIFY2(status == -1, at.constData());
        QByteArray said;
        QVERIFY2(run(make, &said, QProcessEnvironment::systemEnvironment(), noFixtures) == 1,
                 (at + said).constData());
        QVERIFY2(said.contains("cannot read"), (at + said).constData());
        auto now = entriesOf(folder);
        now.remove(hidden);
        const bool undone = now == before;
        if (!undone) {
            QVERIFY2(now.keys() == QStringList{QStringLiteral("Zodi6_0.kdb")},
                     (at + said + now.keys().join(' ').toUtf8()).constData());
            QVERIFY2(LeftMidWrite::answers(database, demoChecks) == demoFound,
                     (at + said).constData());
        }
        QVERIFY2(!undone || !demo, at.constData());
        demo = demo || !undone;
        QCOMPARE(run(make, &said), 0);
        QCOMPARE(entriesOf(folder).keys(), projectFiles);
        QCOMPARE(LeftMidWrite::answers(database, demoChecks), demoFound);
    }
    QVERIFY2(step > 5 && demo, qPrintable(QString::number(step)));
    QCOMPARE(entriesOf(folder).keys(), projectFiles);
    QCOMPARE(LeftMidWrite::answers(database, demoChecks), demoFound);
}

void tst_makedemoproject::projectFolderIsLeftAlone_data()
{
    QTest::addColumn<QString>("held"); // a file the folder holds before, or "" for none
    QTest::addColumn<bool>("refused");
    QTest::newRow("no folder") << QString() << false;
    QTest::newRow("an empty folder") << QStringLiteral("-") << false;
    QTest::newRow("a folder of other files") << QStringLiteral("notes.txt") << false;
    QTest::newRow("a database") << QStringLiteral("Zodi6_0.kdb") << true;
    QTest::newRow("a structure") << QStringLiteral("Zodi6_0.rst") << true;
    QTest::newRow("a settings file") << QStringLiteral("Zodi6_0.ini") << true;
}

void tst_makedemoproject::projectFolderIsLeftAlone()
{
    QFETCH(QString, held);
    QFETCH(bool, refused);
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("Project/Shop"));
    const QString kept = QDir(folder).filePath(held);
    if (!held.isEmpty()) {
        QVERIFY(QDir().mkpath(folder));
        if (held != QLatin1String("-")) {
            QFile file(kept);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write("the user's data") == 15);
        }
    }

    QByteArray output;
    const QStringList make{QStringLiteral("--out"), folder, QStringLiteral("--orders"),
                           QStringLiteral("10")};
    QCOMPARE(run(make, &output), refused ? 3 : 0);
    const QString database = QDir(folder).filePath(QStringLiteral("Zodi6_0.kdb"));
    if (refused) {
        QVERIFY2(output.contains(QDir::toNativeSeparators(folder).toUtf8() + " holds a project (" +
                                 held.toUtf8() + "): left as it is; --replace"),
                 output.constData());
        QCOMPARE(QDir(folder).entryList(QDir::Files), QStringList{held});
        QCOMPARE(fileBytes(kept), QByteArray("the user's data"));
    } else {
        QVERIFY2(output.isEmpty(), output.constData());
        QVERIFY(QFileInfo(database).size() > 0);
    }

    // With --replace the demo takes its place; a second run without it is refused.
    QCOMPARE(run(make + QStringList{QStringLiteral("--replace")}, &output), 0);
    QVERIFY(QFileInfo(database).size() > 0);
    QVERIFY(fileBytes(database).startsWith("SQLite format 3"));
    QCOMPARE(run(make, &output), 3);
}

// The old database's journal, log and log index are set aside while the new database takes the
// name, never removed first: a rename that fails (here, a folder stands at the database's name)
// puts them back, and a replacement that succeeds leaves neither them nor a file of the run's
// beside the project.
void tst_makedemoproject::failedReplacementKeepsTheOldJournal()
{
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("Shop"));
    const QString database = QDir(folder).filePath(QStringLiteral("Zodi6_0.kdb"));
    const QString journal = database + QStringLiteral("-journal");
    QVERIFY(QDir().mkpath(QDir(database).filePath(QStringLiteral("inside"))));
    {
        QFile file(journal);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("the old journal") == 15);
    }
    QVERIFY(ToolRun::writeBytes(database + QStringLiteral("-wal"), "the old log"));
    QVERIFY(ToolRun::writeBytes(database + QStringLiteral("-shm"), "the old index"));
    QByteArray output;
    const QStringList make{QStringLiteral("--out"), folder, QStringLiteral("--orders"),
                           QStringLiteral("10"), QStringLiteral("--replace")};
    QVERIFY2(run(make, &output) != 0, output.constData());
    QVERIFY2(output.contains("cannot rename"), output.constData());
    QCOMPARE(fileBytes(journal), QByteArray("the old journal"));
    QCOMPARE(fileBytes(database + QStringLiteral("-wal")), QByteArray("the old log"));
    QCOMPARE(fileBytes(database + QStringLiteral("-shm")), QByteArray("the old index"));
    QVERIFY(QFileInfo(database).isDir());

    QVERIFY(QDir(database).removeRecursively());
    QCOMPARE(run(make, &output), 0);
    QVERIFY(fileBytes(database).startsWith("SQLite format 3"));
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System),
             (QStringList{QStringLiteral("Zodi6_0.ini"), QStringLiteral("Zodi6_0.kdb"),
                          QStringLiteral("Zodi6_0.rst")}));
    QCOMPARE(entriesOf(folder).keys(), projectFiles);
}

void tst_makedemoproject::servedProjectIsRefused_data()
{
    // "manager": a project server of this process loaded it (the served mark and SQLite's
    // exclusive lock, as a manager holds them); "sqlite": only a connection of this process in
    // exclusive locking mode (a manager of an earlier version, or another program).
    QTest::addColumn<QString>("holder");
    QTest::newRow("a manager serves it") << QStringLiteral("manager");
    QTest::newRow("a program holds its database") << QStringLiteral("sqlite");
}

void tst_makedemoproject::servedProjectIsRefused()
{
    QFETCH(QString, holder);
    const QString folder =
        QDir(f.projectsRoot()).filePath(QStringLiteral("Shop_%1").arg(QTest::currentDataTag()));
    const QString database = QDir(folder).filePath(QStringLiteral("Zodi6_0.kdb"));
    QByteArray output;
    const QStringList make{QStringLiteral("--out"), folder, QStringLiteral("--orders"),
                           QStringLiteral("10"), QStringLiteral("--replace")};
    QCOMPARE(run(make, &output), 0);

    // Read before a connection of this process locks it: closing another descriptor of the
    // file would drop the connection's record locks (a manager's served mark is a flock, which
    // stays).
    QByteArray bytes = fileBytes(database);
    sqlite3 *handle = nullptr;
    if (holder == QLatin1String("manager")) {
        f.create(ProjectSettings::read(folder))->Load();
        QVERIFY(f.server->databaseLoaded());
        bytes = fileBytes(database);
    } else {
        QCOMPARE(sqlite3_open(QFile::encodeName(database).constData(), &handle), SQLITE_OK);
    }
    std::unique_ptr<sqlite3, int (*)(sqlite3 *)> connection(handle, sqlite3_close);
    if (handle)
        QCOMPARE(sqlite3_exec(handle, "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; COMMIT;",
                              nullptr, nullptr, nullptr),
                 SQLITE_OK);
    const auto identity = [&database] {
        struct stat st;
        return ::stat(QFile::encodeName(database).constData(), &st) == 0
                   ? QPair<quint64, quint64>(st.st_dev, st.st_ino)
                   : QPair<quint64, quint64>();
    };
    const auto before = identity();
    const QStringList files = QDir(folder).entryList(QDir::Files | QDir::Hidden);

    QCOMPARE(run(make, &output), 3);
    QVERIFY2(output.contains(QDir::toNativeSeparators(folder).toUtf8() +
                             " is served by a running manager: stop the project first") &&
                 output.contains("nothing replaced"),
             output.constData());
    // The served database is the same file with the same bytes, and nothing was added beside.
    QCOMPARE(identity(), before);
    QCOMPARE(fileBytes(database), bytes);
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), files);
    if (f.server) {
        QSqlQuery q(f.server->database());
        QVERIFY(q.exec(QStringLiteral("SELECT COUNT(*) FROM t4")) && q.next());
        QCOMPARE(q.value(0).toInt(), 10);
    }

    // Once the project is no longer served, --replace makes the demo in its place.
    f.stop();
    connection.reset();
    QCOMPARE(run(make, &output), 0);
    QVERIFY(identity() != before);
    QVERIFY(!QFileInfo::exists(QDir(folder).filePath(".making-Zodi6_0.kdb")));
}

QTEST_MAIN(tst_makedemoproject)
#include "tst_makedemoproject.moc"
