// The archive tool (bin/zido-archive) run as a user runs it: what it lists, the damaged archives
// it refuses (naming the record) without writing anything, the project folders it leaves alone
// unless told to replace them, and a project restored from a backup that a project server then
// serves with the same rows.

#include "core/projectsettings.h"
#include "services/zidozip.h"
#include "tests/support/loadedserver.h"
#include "tests/support/standinprogram.h"
#include "tests/support/toolrun.h"

#include <QtTest>

#include <QProcess>

using ToolRun::fileBytes;
using ToolRun::writeBytes;

namespace {

// Departments (t2) of the fixture's structure, enough of them for a database of many pages.
QStringList manyDepartments()
{
    QStringList statements = ProjectFixture::defaultStatements();
    statements << QStringLiteral(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
        "INSERT INTO t2 (f1) SELECT 'Department ' || i FROM n");
    return statements;
}

const QString departmentsPage =
    QStringLiteral("4:2||;L||;t2||;2||.0||:2||.1||;||;20||,2990||;0:1:ASC");

// Every file below the folder with its content.
QMap<QString, QByteArray> tree(const QString &folder)
{
    QMap<QString, QByteArray> files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(QDir(folder).relativeFilePath(path), fileBytes(path));
    }
    return files;
}

} // namespace

class tst_zidoarchive : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void list();
    void damagedArchivesAreRefused_data();
    void damagedArchivesAreRefused();
    void projectFoldersAreLeftAlone_data();
    void projectFoldersAreLeftAlone();
    void keyedDatabaseIsCheckedWithItsKey();
    void restoredProjectServesTheSameRows();

private:
    QString tool() const;
    // Runs the tool to its end; its exit status (-1 when it crashed or hung) and its output.
    int run(const QStringList &arguments, QByteArray *output);
    // The fixture project with many departments under the projects root, packed into
    // archive(); its folder.
    QString packedProject(const QString &name);
    QString archive() const
    {
        return f.dir.filePath(QStringLiteral("Backup/Shop_2025-03-05.zbase"));
    }
    // The page of departments a stand-in client gets from the served project.
    QByteArray servedPage(const QString &name);

    LoadedServer f;
};

void tst_zidoarchive::initTestCase()
{
    QVERIFY(f.prepare());
}

void tst_zidoarchive::init()
{
    if (!QFileInfo(tool()).isExecutable())
        QSKIP("zido-archive is not built");
    f.stop();
    QDir(f.projectsRoot()).removeRecursively();
    QDir(f.dir.filePath(QStringLiteral("Backup"))).removeRecursively();
    QVERIFY(QDir().mkpath(f.projectsRoot()));
    QVERIFY(QDir().mkpath(f.dir.filePath(QStringLiteral("Backup"))));
}

QString tst_zidoarchive::tool() const
{
    return ToolRun::builtProgram(QStringLiteral("zido-archive"));
}

int tst_zidoarchive::run(const QStringList &arguments, QByteArray *output)
{
    return ToolRun::run(tool(), arguments, output);
}

QString tst_zidoarchive::packedProject(const QString &name)
{
    const QString folder =
        ProjectFixture::write(f.projectsRoot(), name, LoadedServer::defaultStructure(), false);
    if (!ProjectFixture::writeDatabase(QDir(folder).filePath(QStringLiteral("Zodi6_0.kdb")),
                                       manyDepartments()))
        return QString();
    zidoZip zip;
    return zip.pack(folder, archive(), name) ? folder : QString();
}

QByteArray tst_zidoarchive::servedPage(const QString &name)
{
    f.create(ProjectSettings::read(QDir(f.projectsRoot()).filePath(name)))->Load();
    if (!f.server->databaseLoaded() || !f.serve())
        return "<not served>";
    QProcess child;
    child.setProcessChannelMode(QProcess::MergedChannels);
    StandInProgram::start(child, QStringLiteral("secret"),
                          {QStringLiteral("--port"), QString::number(f.server->datagramPort()),
                           QStringLiteral("--login"), QStringLiteral("ann"),
                           QStringLiteral("--password-env"), QStringLiteral("ZIDO_TEST_PASSWORD"),
                           QStringLiteral("--request"), departmentsPage,
                           QStringLiteral("--timeout"), QStringLiteral("60000")});
    QByteArray output;
    const bool ended = StandInProgram::finish(child, output, 60000);
    if (!ended) {
        child.kill();
        child.waitForFinished();
    }
    f.stop();
    // From the answer on: the login answer holds the session's client id.
    const int answer = output.indexOf("answer code 4:");
    return ended && answer >= 0 ? output.mid(answer) : "<no answer>\n" + output;
}

void tst_zidoarchive::list()
{
    QVERIFY(!packedProject(QStringLiteral("Shop")).isEmpty());
    QByteArray output;
    QCOMPARE(run({QStringLiteral("list"), archive()}, &output), 0);
    const QList<QByteArray> lines = output.trimmed().split('\n');
    QCOMPARE(lines.size(), 4);
    QVERIFY2(lines.at(0).endsWith("project \"Shop\""), output.constData());
    QVERIFY2(lines.at(1).trimmed().startsWith("1  Zodi6_0.kdb  "), output.constData());
    QVERIFY2(lines.at(2).trimmed().startsWith("2  Zodi6_0.rst  "), output.constData());
    QVERIFY2(lines.at(3).startsWith("2 files, "), output.constData());
    const qint64 size = QFileInfo(QDir(f.projectsRoot()).filePath("Shop/Zodi6_0.kdb")).size();
    QVERIFY2(lines.at(1).contains(" " + QByteArray::number(size) + " bytes"), output.constData());
}

void tst_zidoarchive::damagedArchivesAreRefused_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QString>("message");
    QTest::newRow("cut short in the last record")
        << "truncated"
        << "record 2 (Zodi6_0.rst): broken data: block cut short";
    QTest::newRow("a bad block in the database's data")
        << "bad block"
        << "record 1 (Zodi6_0.kdb): data is corrupt";
    QTest::newRow("a database that fails SQLite's integrity check") << "broken database"
                                                                    << "Zodi6_0.kdb: the database";
    QTest::newRow("no database") << "no database"
                                 << "holds no project database";
    QTest::newRow("not an archive") << "not an archive"
                                    << "is not a project archive";
}

// check and restore refuse it with the same message; restore writes nothing.
void tst_zidoarchive::damagedArchivesAreRefused()
{
    QFETCH(QString, damage);
    QFETCH(QString, message);
    const QString folder = packedProject(QStringLiteral("Shop"));
    QVERIFY(!folder.isEmpty());
    QByteArray bytes = fileBytes(archive());
    const QString database = QDir(folder).filePath(QStringLiteral("Zodi6_0.kdb"));
    if (damage == QLatin1String("truncated")) {
        bytes.chop(10);
    } else if (damage == QLatin1String("bad block")) {
        // Inside the first data block: magic, title, path, then the block's length and data.
        const int data = 7 + 4 + 4 + 4 + 11 + 4;
        for (int i = data + 200; i < data + 260; ++i)
            bytes[i] = char(bytes.at(i) ^ 0x5a);
    } else if (damage == QLatin1String("broken database")) {
        // Pages of the table overwritten: the file stays a database, its tree does not.
        QByteArray db = fileBytes(database);
        QVERIFY(db.size() > 8 * 4096);
        for (int i = 2 * 4096; i < 6 * 4096; ++i)
            db[i] = char(0x55);
        QVERIFY(writeBytes(database, db));
    } else if (damage == QLatin1String("no database")) {
        QVERIFY(QFile::remove(database));
    } else {
        bytes = "PK\x03\x04 not ours";
    }
    if (damage == QLatin1String("broken database") || damage == QLatin1String("no database")) {
        zidoZip zip;
        QVERIFY(zip.pack(folder, archive(), QStringLiteral("Shop")));
    } else {
        QVERIFY(writeBytes(archive(), bytes));
    }

    QByteArray output;
    QCOMPARE(run({QStringLiteral("check"), archive()}, &output), 1);
    QVERIFY2(output.contains(message.toUtf8()), output.constData());

    const QString target = QDir(f.projectsRoot()).filePath(QStringLiteral("Restored"));
    QCOMPARE(run({QStringLiteral("restore"), archive(), target}, &output), 1);
    QVERIFY2(output.contains(message.toUtf8()), output.constData());
    QVERIFY2(output.contains("nothing restored"), output.constData());
    QVERIFY(!QFileInfo::exists(target));
    QCOMPARE(
        QDir(f.projectsRoot()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList{QStringLiteral("Shop")});
}

void tst_zidoarchive::projectFoldersAreLeftAlone_data()
{
    QTest::addColumn<QString>("held");
    QTest::newRow("a database") << "Zodi6_0.kdb";
    QTest::newRow("a structure") << "Zodi6_0.rst";
    QTest::newRow("a settings file") << "Zodi6_0.ini";
}

// A folder that holds a project is refused without --replace; with it, the archive's files
// replace the folder's, and what the archive leaves out stays.
void tst_zidoarchive::projectFoldersAreLeftAlone()
{
    QFETCH(QString, held);
    const QString folder = packedProject(QStringLiteral("Shop"));
    QVERIFY(!folder.isEmpty());
    const QString target = QDir(f.projectsRoot()).filePath(QStringLiteral("Target"));
    QVERIFY(QDir().mkpath(target + QStringLiteral("/_files/1")));
    QVERIFY(writeBytes(QDir(target).filePath(held), "the user's " + held.toUtf8()));
    QVERIFY(writeBytes(target + QStringLiteral("/_files/1/scan.pdf"), "attached"));
    const auto before = tree(target);

    QByteArray output;
    QCOMPARE(run({QStringLiteral("restore"), archive(), target}, &output), 3);
    QVERIFY2(output.contains("holds a project (" + held.toUtf8() + "): left as it is; --replace"),
             output.constData());
    QCOMPARE(tree(target), before);

    // A journal left by the old database would be rolled back into the restored one.
    QVERIFY(writeBytes(target + QStringLiteral("/Zodi6_0.kdb-journal"), "old journal"));
    QCOMPARE(
        run({QStringLiteral("restore"), QStringLiteral("--replace"), archive(), target}, &output),
        0);
    const auto after = tree(target);
    QCOMPARE(after.value(QStringLiteral("Zodi6_0.kdb")),
             fileBytes(QDir(folder).filePath(QStringLiteral("Zodi6_0.kdb"))));
    QCOMPARE(after.value(QStringLiteral("Zodi6_0.rst")),
             fileBytes(QDir(folder).filePath(QStringLiteral("Zodi6_0.rst"))));
    QCOMPARE(after.value(QStringLiteral("_files/1/scan.pdf")), QByteArray("attached"));
    QVERIFY(!after.contains(QStringLiteral("Zodi6_0.kdb-journal")));
    if (held == QLatin1String("Zodi6_0.ini"))
        QCOMPARE(after.value(held), "the user's " + held.toUtf8());
    else
        QVERIFY(after.value(QStringLiteral("Zodi6_0.ini")).contains("Type=2"));
    // No staging folder is left beside it.
    QCOMPARE(
        QDir(f.projectsRoot()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        (QStringList{QStringLiteral("Shop"), QStringLiteral("Target")}));
}

// A keyed database inside an archive is checked with the key from the environment; without it
// the check fails and says the database looks keyed.
void tst_zidoarchive::keyedDatabaseIsCheckedWithItsKey()
{
    const QString folder = packedProject(QStringLiteral("Shop"));
    QVERIFY(!folder.isEmpty());
    const QString connection = QStringLiteral("keying");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("KSQLITE"), connection);
        db.setDatabaseName(QDir(folder).filePath(QStringLiteral("Zodi6_0.kdb")));
        db.setConnectOptions(QStringLiteral("QSQLITE_CREATE_KEY"));
        QVERIFY(db.open(QString(), QStringLiteral("k3y")));
        QSqlQuery q(db);
        QVERIFY(q.exec(QStringLiteral("SELECT count(*) FROM t2")) && q.next());
        q.finish();
        db.close();
    }
    QSqlDatabase::removeDatabase(connection);
    QVERIFY(!ToolRun::fileBytes(QDir(folder).filePath(QStringLiteral("Zodi6_0.kdb")))
                 .startsWith("SQLite format 3"));
    zidoZip zip;
    QVERIFY(zip.pack(folder, archive(), QStringLiteral("Shop")));

    QByteArray output;
    QCOMPARE(run({QStringLiteral("check"), archive()}, &output), 1);
    QVERIFY2(output.contains("the database looks keyed"), output.constData());
    qputenv("ZIDO_TEST_KEY", "k3y");
    QCOMPARE(run({QStringLiteral("check"), QStringLiteral("--key-env"),
                  QStringLiteral("ZIDO_TEST_KEY"), archive()},
                 &output),
             0);
    QVERIFY2(output.contains("the database passes SQLite's integrity check"), output.constData());
    qputenv("ZIDO_TEST_KEY", "wrong");
    QCOMPARE(run({QStringLiteral("check"), QStringLiteral("--key-env"),
                  QStringLiteral("ZIDO_TEST_KEY"), archive()},
                 &output),
             1);
    qunsetenv("ZIDO_TEST_KEY");
}

// The nightly backup of a lost project restored into a fresh folder, with the project's settings
// file the user kept: a project server loads it and a client gets the same rows.
void tst_zidoarchive::restoredProjectServesTheSameRows()
{
    if (StandInProgram::path().isEmpty())
        QSKIP("the stand-in client program is not built");
    const QString folder = packedProject(QStringLiteral("Shop"));
    QVERIFY(!folder.isEmpty());
    const QByteArray original = servedPage(QStringLiteral("Shop"));
    QVERIFY2(original.contains("3001 records") && original.contains("Department 999"),
             original.constData());

    // The project is lost but for its backup and the settings file the user kept.
    const QString kept = f.dir.filePath(QStringLiteral("Shop.ini"));
    QVERIFY(QFile::copy(QDir(folder).filePath(QStringLiteral("Zodi6_0.ini")), kept));
    QVERIFY(QDir(folder).removeRecursively());
    QByteArray output;
    QCOMPARE(run({QStringLiteral("restore"), QStringLiteral("--settings"), kept, archive(), folder},
                 &output),
             0);
    QVERIFY2(output.startsWith("restored 2 files of "), output.constData());
    QCOMPARE(servedPage(QStringLiteral("Shop")), original);
}

QTEST_MAIN(tst_zidoarchive)
#include "tst_zidoarchive.moc"
