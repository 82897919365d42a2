// make_demo_project run as a user runs it: a folder that holds a project is left as it is, with
// a line that says so, unless --replace is given; a project that a manager serves (or whose
// database another program holds) is never replaced, --replace or not.

#include "core/projectsettings.h"
#include "tests/support/demoproject.h"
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

private:
    // Runs the tool with --fixtures and the arguments; its exit status and what it printed.
    int run(const QStringList &arguments, QByteArray *output);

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

int tst_makedemoproject::run(const QStringList &arguments, QByteArray *output)
{
    return ToolRun::run(
        DemoProject::makerPath(),
        QStringList{QStringLiteral("--fixtures"),
                    qEnvironmentVariable("ZIDO_SOURCE_DIR") + QStringLiteral("/tools/demo")} +
            arguments,
        output);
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

// The old database's journal is set aside while the new database takes the name, never removed
// first: a rename that fails (here, a folder stands at the database's name) puts it back, and a
// replacement that succeeds leaves neither it nor a file of the run's beside the project.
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
    QByteArray output;
    const QStringList make{QStringLiteral("--out"), folder, QStringLiteral("--orders"),
                           QStringLiteral("10"), QStringLiteral("--replace")};
    QVERIFY2(run(make, &output) != 0, output.constData());
    QVERIFY2(output.contains("cannot rename"), output.constData());
    QCOMPARE(fileBytes(journal), QByteArray("the old journal"));
    QVERIFY(QFileInfo(database).isDir());

    QVERIFY(QDir(database).removeRecursively());
    QCOMPARE(run(make, &output), 0);
    QVERIFY(fileBytes(database).startsWith("SQLite format 3"));
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System),
             (QStringList{QStringLiteral("Zodi6_0.ini"), QStringLiteral("Zodi6_0.kdb"),
                          QStringLiteral("Zodi6_0.rst")}));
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
