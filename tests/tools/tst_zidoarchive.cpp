// The archive tool (bin/zido-archive) run as a user runs it: what it lists, the damaged archives
// it refuses (naming the record) without writing anything, the project folders it leaves alone
// unless told to replace them, and a project restored from a backup that a project server then
// serves with the same rows. Restore is all or nothing: a fault at any of its writes and
// renames, a kill or a signal there, a full disk or a clash leaves the folder byte for byte as
// it was (or, after a kill, the next run puts it back); records the packer never writes are
// refused; a served project is refused; a lost project keeps its users object or stays
// unserved. Hostile archives come from a writer of their own (zlib directly), and the tool's
// memory on them is measured in a child run of its own.

#include "core/projectsettings.h"
#include "core/settingswriter.h"
#include "platform/servedprojectlock.h"
#include "services/zidozip.h"
#include "sqlitecipher/sqlitecipherdriver.h"
#include "tests/support/leftmidwrite.h"
#include "tests/support/loadedserver.h"
#include "tests/support/standinprogram.h"
#include "tests/support/toolrun.h"

#include <QtTest>

#include <QDirIterator>
#include <QProcess>
#include <QRegularExpression>

#include <cstring>
#include <functional>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "tests/support/smalltmpfs.h"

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

// Every entry below the folder: files with their content, folders as "<folder>", links as
// "-> target".
QMap<QString, QByteArray> tree(const QString &folder)
{
    QMap<QString, QByteArray> files;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        QByteArray value;
        if (info.isSymLink())
            value = "-> " + info.symLinkTarget().toUtf8();
        else if (info.isDir())
            value = "<folder>";
        else
            value = fileBytes(path);
        files.insert(QDir(folder).relativeFilePath(path), value);
    }
    return files;
}

// ---- an archive writer of its own, for archives the packer would never write -------------

QByteArray le32(qint64 value)
{
    QByteArray bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[i] = char((quint64(value) >> (8 * i)) & 0xff);
    return bytes;
}

QByteArray be32(qint64 value)
{
    QByteArray bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[3 - i] = char((quint64(value) >> (8 * i)) & 0xff);
    return bytes;
}

// A data block: the size field as given, then content deflated by zlib at level 9.
QByteArray block(const QByteArray &content, qint64 declared)
{
    uLongf length = compressBound(uLong(content.size()));
    QByteArray out(int(length), '\0');
    compress2(reinterpret_cast<Bytef *>(out.data()), &length,
              reinterpret_cast<const Bytef *>(content.constData()), uLong(content.size()), 9);
    out.resize(int(length));
    return be32(declared) + out;
}

QByteArray block(const QByteArray &content)
{
    return block(content, content.size());
}

// A block of `zeros` zero bytes, deflated a MiB at a time, with the size field as given.
QByteArray zeroBlock(qint64 zeros, qint64 declared)
{
    z_stream zs = {};
    deflateInit(&zs, 9);
    const QByteArray piece(1 << 20, '\0');
    QByteArray out = be32(declared);
    QByteArray buffer(1 << 16, '\0');
    for (qint64 left = zeros; left >= 0; left -= piece.size()) {
        const bool last = left <= piece.size();
        zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(piece.constData()));
        zs.avail_in = uInt(std::min<qint64>(left, piece.size()));
        int rc = Z_OK;
        do {
            zs.next_out = reinterpret_cast<Bytef *>(buffer.data());
            zs.avail_out = uInt(buffer.size());
            rc = deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
            out.append(buffer.constData(), buffer.size() - int(zs.avail_out));
        } while (zs.avail_out == 0 || (last && rc != Z_STREAM_END));
        if (last)
            break;
    }
    deflateEnd(&zs);
    return out;
}

QByteArray record(const QByteArray &path, const QByteArray &data)
{
    return le32(path.size()) + path + le32(data.size()) + data;
}

QByteArray archiveOf(const QByteArray &records)
{
    return "Zido500" + le32(4) + "Shop" + records;
}

// The names of the folder's entries, hidden ones included.
QStringList entries(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                  QDir::NoDotAndDotDot);
}

// The tree without the staging folder a restore keeps inside the folder.
QMap<QString, QByteArray> withoutStaging(QMap<QString, QByteArray> files)
{
    for (auto it = files.begin(); it != files.end();)
        it = it.key().startsWith(QLatin1String(".zido-restore")) ? files.erase(it) : it + 1;
    return files;
}

// Copies the folder's entries (links as links, files with their permissions) into to, made
// when missing.
bool copyTree(const QString &from, const QString &to)
{
    if (!QDir().mkpath(to))
        return false;
    const QFileInfoList found = QDir(from).entryInfoList(QDir::AllEntries | QDir::Hidden |
                                                         QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : found) {
        const QString copy = QDir(to).filePath(entry.fileName());
        const bool ok = entry.isSymLink() ? QFile::link(entry.symLinkTarget(), copy)
                        : entry.isDir()   ? copyTree(entry.filePath(), copy)
                                          : QFile::copy(entry.filePath(), copy);
        if (!ok)
            return false;
    }
    return true;
}

// A row written into the departments of the database, as any SQLite program writes it.
bool writeRow(const QString &database, const QString &text)
{
    const QString connection = QStringLiteral("writing");
    bool ok = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("KSQLITE"), connection);
        db.setDatabaseName(database);
        QSqlQuery q(db);
        ok = db.open() && q.prepare(QStringLiteral("INSERT INTO t2 (f1) VALUES (?)"));
        q.addBindValue(text);
        ok = ok && q.exec();
        q.finish();
        db.close();
    }
    QSqlDatabase::removeDatabase(connection);
    return ok;
}

// How many departments the database holds by that name; -1 when it cannot be read.
int rowsNamed(const QString &database, const QString &text)
{
    const QString connection = QStringLiteral("reading");
    int rows = -1;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("KSQLITE"), connection);
        db.setDatabaseName(database);
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        QSqlQuery q(db);
        if (db.open() && q.prepare(QStringLiteral("SELECT count(*) FROM t2 WHERE f1 = ?"))) {
            q.addBindValue(text);
            if (q.exec() && q.next())
                rows = q.value(0).toInt();
        }
        q.finish();
        db.close();
    }
    QSqlDatabase::removeDatabase(connection);
    return rows;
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
    void neverPackedRecordsAreRefused_data();
    void neverPackedRecordsAreRefused();
    void settingsLeftoversOfEarlierArchivesArePassedOver_data();
    void settingsLeftoversOfEarlierArchivesArePassedOver();
    void clashesAreFoundBeforeAnythingMoves_data();
    void clashesAreFoundBeforeAnythingMoves();
    void faultAtEveryStepLeavesTheFolder_data();
    void faultAtEveryStepLeavesTheFolder();
    void fullDiskLeavesTheFolder_data();
    void fullDiskLeavesTheFolder();
    void interruptedRestoreIsDecidedFromWhatIsInPlace_data();
    void interruptedRestoreIsDecidedFromWhatIsInPlace();
    void sideFilesOfTheChatGoWithIt_data();
    void sideFilesOfTheChatGoWithIt();
    void sideFilesOfAnotherDatabaseGoWithIt_data();
    void sideFilesOfAnotherDatabaseGoWithIt();
    void databasesAreToldByTheirFiles_data();
    void databasesAreToldByTheirFiles();
    void changedFilesStopTheRecovery_data();
    void changedFilesStopTheRecovery();
    void interruptedRestoreIsDecidedUnderAnotherDevice_data();
    void interruptedRestoreIsDecidedUnderAnotherDevice();
    void undecidedRecoveryNamesWhatIsInPlace_data();
    void undecidedRecoveryNamesWhatIsInPlace();
    void filesSetAsideWithoutAPlanAreKept_data();
    void filesSetAsideWithoutAPlanAreKept();
    void interruptedRecoveryIsFinishedByTheNext_data();
    void interruptedRecoveryIsFinishedByTheNext();
    void signalsAtRandomMomentsOfALargeRestore_data();
    void signalsAtRandomMomentsOfALargeRestore();
    void servedProjectIsRefused();
    void servedProjectKeepsAnInterruptedRestore_data();
    void servedProjectKeepsAnInterruptedRestore();
    void lostProjectKeepsItsUsers_data();
    void lostProjectKeepsItsUsers();
    void missingUsersObjectIsRefused_data();
    void missingUsersObjectIsRefused();
    void helpSaysWhichSettingsRestoreTakes_data();
    void helpSaysWhichSettingsRestoreTakes();
    void hostileRecordsAreBounded_data();
    void hostileRecordsAreBounded();
    void whatTheArchiveLacksIsTold_data();
    void whatTheArchiveLacksIsTold();

private:
    QString tool() const;
    // Runs the tool to its end; its exit status (-1 when it crashed or hung) and its output.
    int run(const QStringList &arguments, QByteArray *output);
    // The fixture project (with many departments unless told) under the projects root, packed
    // into archive(); its folder.
    QString packedProject(const QString &name, bool many = true);
    QString archive() const
    {
        return f.dir.filePath(QStringLiteral("Backup/Shop_2025-03-05.zbase"));
    }
    // The page of departments a stand-in client gets from the served project.
    QByteArray servedPage(const QString &name);
    // The records of the packed fixture (database, structure), as the writer above writes them.
    QByteArray fixtureRecords(const QString &folder) const;
    // A project folder "Target" under root (the projects root unless given), with files of its
    // own; its path.
    QString userProject(const QString &root = QString());
    // Where a restore --replace of the small archive over userProject() stands once killed:
    // its plan written, the old database in place; the database set aside and the structure
    // moved in; the archive's database moved in, the old one still set aside; the archive's
    // database moved in and the old one set aside removed, the plan still there (its last
    // removals cut short).
    enum class Midway { Planned, Half, In, Cleaning, Other };
    Midway midwayOf(const QString &target, const QString &pristine) const;
    // The harness of the interrupted restores below: a restore --replace of the small archive
    // over userProject() (on a tmpfs of its own when told) killed or signalled (mode) at its
    // steps, each followed by the runs that find what it left. With beside, the archive holds
    // that database too and the folder holds it as a writer left it (a LeftMidWrite::How).
    // With otherDevice, the runs after the kill see the file system under another number.
    void killedAtEveryStep(bool tmpfs, const QString &mode, const QString &beside, int how,
                           bool otherDevice = false);
    // Resets target to pristine (userProject() as it was made) and kills a restore --replace of
    // the small archive into it at the first step that leaves it as wanted; that step, or 0.
    int killedAt(const QString &target, const QString &pristine, Midway wanted);

    LoadedServer f;
    // The first step of that restore leaving each Midway, found once for the run of the tests.
    QMap<Midway, int> midwaySteps;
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

QString tst_zidoarchive::packedProject(const QString &name, bool many)
{
    const QString folder =
        ProjectFixture::write(f.projectsRoot(), name, LoadedServer::defaultStructure(), false);
    QStringList statements = many ? manyDepartments() : ProjectFixture::defaultStatements();
    if (!many)
        statements << QStringLiteral("INSERT INTO t2 (f1) VALUES ('Archived')");
    if (!ProjectFixture::writeDatabase(QDir(folder).filePath(QStringLiteral("Zodi6_0.kdb")),
                                       statements))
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
    QTest::newRow("a database that is no SQLite database")
        << "not sqlite"
        << "the file is no SQLite database: its header is neither SQLite's nor a keyed database's";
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
    } else if (damage == QLatin1String("not sqlite")) {
        QVERIFY(writeBytes(database, QByteArray(8192, 'x')));
    } else if (damage == QLatin1String("no database")) {
        QVERIFY(QFile::remove(database));
    } else {
        bytes = "PK\x03\x04 not ours";
    }
    if (damage == QLatin1String("no database")) {
        zidoZip zip;
        QVERIFY(zip.pack(folder, archive(), QStringLiteral("Shop")));
    } else if (damage == QLatin1String("broken database") ||
               damage == QLatin1String("not sqlite")) {
        // The backup refuses a damaged project database; such an archive is written as is, as
        // a program of another make could write it.
        zidoZip zip;
        QVERIFY(!zip.pack(folder, archive(), QStringLiteral("Shop")));
        QVERIFY2(zip.errorString().contains(QStringLiteral("Zodi6_0.kdb")),
                 qPrintable(zip.errorString()));
        QVERIFY(zip.collect(folder));
        QList<zidoZip::Entry> entries;
        for (const QString &file : qAsConst(zip.files))
            entries << zidoZip::Entry{file, zip.diskPath(file)};
        QVERIFY2(zip.writeArchive(archive(), QStringLiteral("Shop"), entries),
                 qPrintable(zip.errorString()));
    } else {
        QVERIFY(writeBytes(archive(), bytes));
    }

    QByteArray output;
    QCOMPARE(run({QStringLiteral("check"), archive()}, &output), 1);
    QVERIFY2(output.contains(message.toUtf8()), output.constData());
    // Said only of a file with a keyed database's header.
    QVERIFY2(!output.contains("looks keyed"), output.constData());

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
    if (held == QLatin1String("Zodi6_0.ini")) {
        QCOMPARE(after.value(held), "the user's " + held.toUtf8());
    } else {
        // No settings file to take: the project is left unserved, never open to every login.
        QVERIFY(!after.contains(QStringLiteral("Zodi6_0.ini")));
        QVERIFY2(output.contains("is left unserved") && output.contains("--users OBJECT"),
                 output.constData());
    }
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
    // Packed through a connection that holds the key, as the server's is: without one the
    // backup cannot check it.
    {
        zidoZip zip;
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("KSQLITE"), connection);
        db.setDatabaseName(QDir(folder).filePath(QStringLiteral("Zodi6_0.kdb")));
        QVERIFY(db.open(QString(), QStringLiteral("k3y")));
        auto *handle = qvariant_cast<sqlite3 *>(db.driver()->handle());
        QVERIFY(handle);
        QVERIFY2(zip.pack(folder, archive(), QStringLiteral("Shop"),
                          {{QStringLiteral("Zodi6_0.kdb"), handle}}),
                 qPrintable(zip.errorString()));
        db.close();
    }
    QSqlDatabase::removeDatabase(connection);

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

QByteArray tst_zidoarchive::fixtureRecords(const QString &folder) const
{
    return record("Zodi6_0.kdb", block(fileBytes(QDir(folder).filePath("Zodi6_0.kdb")))) +
           record("Zodi6_0.rst", block(fileBytes(QDir(folder).filePath("Zodi6_0.rst"))));
}

QString tst_zidoarchive::userProject(const QString &root)
{
    const QString in = root.isEmpty() ? f.projectsRoot() : root;
    const QString target = QDir(in).filePath(QStringLiteral("Target"));
    const QString made =
        ProjectFixture::write(in, QStringLiteral("Target"), LoadedServer::defaultStructure(), true,
                              {{QStringLiteral("AutoArchive"), 1}});
    if (made != target)
        return QString();
    writeBytes(target + QStringLiteral("/_files/1/scan.pdf"), "attached");
    writeBytes(target + QStringLiteral("/_resource/logo.png"), "the user's logo");
    writeBytes(target + QStringLiteral("/Zodi6_0.kdb-journal"), "old journal");
    return target;
}

void tst_zidoarchive::neverPackedRecordsAreRefused_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::newRow("a settings file") << QByteArray("Zodi6_0.ini");
    QTest::newRow("attached files") << QByteArray("_files\\1\\scan.pdf");
    QTest::newRow("the cache") << QByteArray("_cache\\x");
    QTest::newRow("the activity log") << QByteArray("Zodi6_0.log");
    QTest::newRow("the database's journal") << QByteArray("Zodi6_0.kdb-journal");
    QTest::newRow("a write-ahead log") << QByteArray("Zodi6_0.kdb-wal");
    QTest::newRow("a settings file deeper down") << QByteArray("_resource\\Zodi6_0.ini");
    QTest::newRow("a restore's leftovers") << QByteArray(".zido-restore\\plan");
}

// An archive holding what the packer never writes is refused by check and restore, naming the
// record; restore leaves the folder as it was, with --settings too.
void tst_zidoarchive::neverPackedRecordsAreRefused()
{
    QFETCH(QByteArray, path);
    const QString folder = packedProject(QStringLiteral("Shop"));
    QVERIFY(!folder.isEmpty());
    QVERIFY(writeBytes(archive(), archiveOf(fixtureRecords(folder) +
                                            record(path, block("[Properties]\nType=2\n")))));
    const QString target = userProject();
    QVERIFY(!target.isEmpty());
    const auto before = tree(target);
    const QByteArray named = "record 3 (" + path + "): the nightly backup never holds";

    QByteArray output;
    QCOMPARE(run({QStringLiteral("check"), archive()}, &output), 1);
    QVERIFY2(output.contains(named), output.constData());
    const QString kept = f.dir.filePath(QStringLiteral("kept.ini"));
    QVERIFY(writeBytes(kept, "[Properties]\nType=2\nUsersObj=1\n"));
    for (const QStringList &options :
         {QStringList{QStringLiteral("--replace")},
          QStringList{QStringLiteral("--replace"), QStringLiteral("--settings"), kept}}) {
        QCOMPARE(
            run(QStringList{QStringLiteral("restore")} + options + QStringList{archive(), target},
                &output),
            1);
        QVERIFY2(output.contains(named) && output.contains("nothing restored"), output.constData());
        QCOMPARE(tree(target), before);
    }
}

void tst_zidoarchive::settingsLeftoversOfEarlierArchivesArePassedOver_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::newRow("QSettings' temporary copy") << QByteArray("Zodi6_0.ini.Ab12Cd");
    QTest::newRow("one deeper down, in another letter case")
        << QByteArray("_resource\\ZODI6_0.INI.x1Y2z3");
    QTest::newRow("the new file of a cut write") << QByteArray(".Zodi6_0.ini.0123abcd.part");
}

// A temporary copy of the settings file, which earlier versions packed: check reads the archive
// as whole, and restore puts in everything else of it, not the copy.
void tst_zidoarchive::settingsLeftoversOfEarlierArchivesArePassedOver()
{
    QFETCH(QByteArray, path);
    const QString folder = packedProject(QStringLiteral("Shop"));
    QVERIFY(!folder.isEmpty());
    QVERIFY(writeBytes(archive(), archiveOf(fixtureRecords(folder) +
                                            record(path, block("[Properties]\nType=2\n")))));
    const QString target = userProject();
    QVERIFY(!target.isEmpty());
    QByteArray output;
    QVERIFY2(run({QStringLiteral("check"), archive()}, &output) == 0, output.constData());
    QVERIFY2(run({QStringLiteral("restore"), QStringLiteral("--replace"), archive(), target},
                 &output) == 0,
             output.constData());
    QCOMPARE(fileBytes(QDir(target).filePath(QStringLiteral("Zodi6_0.kdb"))),
             fileBytes(QDir(folder).filePath(QStringLiteral("Zodi6_0.kdb"))));
    const QString name = QString::fromUtf8(path).section(QLatin1Char('\\'), -1);
    QDirIterator it(target, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        QVERIFY2(QFileInfo(it.next()).fileName().compare(name, Qt::CaseInsensitive) != 0,
                 qPrintable(it.filePath()));
}

void tst_zidoarchive::clashesAreFoundBeforeAnythingMoves_data()
{
    QTest::addColumn<QString>("made");
    QTest::addColumn<QByteArray>("records");
    QTest::addColumn<QString>("message");
    const QByteArray png = record("_resource\\x.png", block("png"));
    QTest::newRow("a file of the folder where the archive has a folder")
        << "_resource=file" << png << "record 3 (_resource\\x.png): ";
    QTest::newRow("a folder of the folder where the archive has a file")
        << "_resource/x.png/" << png << "_resource/x.png is a folder, where the archive has a file";
    QTest::newRow("a link where the archive has a folder")
        << "_resource=link" << png << "_resource is a link, where the archive has a folder";
    QTest::newRow("a path given twice") << "" << record("a", block("1")) + record("a", block("2"))
                                        << "record 4 (a): its path is given twice";
    QTest::newRow("a file of the archive where it has a folder")
        << "" << record("a", block("1")) + record("a\\b", block("2"))
        << "record 4 (a\\b): its folder a is a file of an earlier record";
}

// A clash between the archive's paths and the folder's, or within the archive, ends the restore
// before any of the folder's files moves.
void tst_zidoarchive::clashesAreFoundBeforeAnythingMoves()
{
    QFETCH(QString, made);
    QFETCH(QByteArray, records);
    QFETCH(QString, message);
    const QString folder = packedProject(QStringLiteral("Shop"));
    QVERIFY(!folder.isEmpty());
    const QString target = userProject();
    QVERIFY(!target.isEmpty());
    QDir(target + QStringLiteral("/_resource")).removeRecursively();
    if (made == QLatin1String("_resource=file")) {
        QVERIFY(writeBytes(target + QStringLiteral("/_resource"), "a file"));
    } else if (made == QLatin1String("_resource=link")) {
        QVERIFY(QDir().mkpath(f.dir.filePath(QStringLiteral("elsewhere"))));
        QVERIFY(QFile::link(f.dir.filePath(QStringLiteral("elsewhere")),
                            target + QStringLiteral("/_resource")));
    } else if (!made.isEmpty()) {
        QVERIFY(QDir().mkpath(QDir(target).filePath(made)));
    }
    QVERIFY(writeBytes(archive(), archiveOf(fixtureRecords(folder) + records)));
    const auto before = tree(target);
    QByteArray output;
    QCOMPARE(
        run({QStringLiteral("restore"), QStringLiteral("--replace"), archive(), target}, &output),
        1);
    QVERIFY2(output.contains(message.toUtf8()), output.constData());
    QVERIFY2(output.contains("Archive " + archive().toUtf8()), output.constData());
    QVERIFY2(output.contains("nothing restored"), output.constData());
    QCOMPARE(tree(target), before);
    QCOMPARE(entries(f.projectsRoot()),
             (QStringList{QStringLiteral("Shop"), QStringLiteral("Target")}));
}

void tst_zidoarchive::faultAtEveryStepLeavesTheFolder_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("existing");
    for (const char *mode : {"fail", "kill", "term"}) {
        QTest::addRow("%s at each step, over a project", mode) << QString::fromLatin1(mode) << true;
        QTest::addRow("%s at each step, into a new folder", mode)
            << QString::fromLatin1(mode) << false;
    }
}

// The tool's hook fails (as a full disk would), kills or signals the run at its N-th write,
// sync or rename, for every N up to a run that meets no fault. A failed or signalled run leaves
// the folder byte for byte as it was; a killed one leaves what the next run puts back (or, once
// past the commit point, finishes): as it was, or wholly restored.
void tst_zidoarchive::faultAtEveryStepLeavesTheFolder()
{
    QFETCH(QString, mode);
    QFETCH(bool, existing);
    const QString folder = packedProject(QStringLiteral("Shop"));
    QVERIFY(!folder.isEmpty());
    const QString target =
        existing ? userProject() : QDir(f.projectsRoot()).filePath(QStringLiteral("Target"));
    QVERIFY(!target.isEmpty());
    const auto before = tree(target);
    const QStringList restore{QStringLiteral("restore"), QStringLiteral("--replace"), archive(),
                              target};
    const QString broken = f.dir.filePath(QStringLiteral("broken.zbase"));
    QVERIFY(writeBytes(broken, "not an archive"));
    const QStringList recovery{QStringLiteral("restore"), QStringLiteral("--replace"), broken,
                               target};

    // The folder as a whole restore leaves it.
    const QString model = f.dir.filePath(QStringLiteral("model"));
    QDir(model).removeRecursively();
    QByteArray output;
    if (existing)
        QVERIFY(copyTree(target, model));
    QCOMPARE(
        run({QStringLiteral("restore"), QStringLiteral("--replace"), archive(), model}, &output),
        0);
    const auto restored = tree(model);
    QVERIFY(restored != before);

    const QString pristine = f.dir.filePath(QStringLiteral("pristine"));
    QDir(pristine).removeRecursively();
    if (existing)
        QVERIFY(copyTree(target, pristine));
    auto reset = [&]() {
        QDir(target).removeRecursively();
        return !existing || copyTree(pristine, target);
    };

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    int step = 1;
    bool committed = false;
    for (;; ++step) {
        QVERIFY2(step < 500, "the run never ends without a fault");
        env.insert(QStringLiteral("ZIDO_ARCHIVE_FAULT"),
                   QStringLiteral("%1:%2").arg(mode).arg(step));
        const int status = ToolRun::run(tool(), restore, &output, env);
        if (output.contains("test hook: step " + QByteArray::number(step) + " was not reached")) {
            QVERIFY2(status == 0, output.constData());
            break;
        }
        const QByteArray at = "step " + QByteArray::number(step) + ": " + output;
        bool past = false;
        if (mode == QLatin1String("kill")) {
            QVERIFY2(status == -1, at.constData());
            // The next run recovers first, then meets the broken archive.
            QCOMPARE(run(recovery, &output), 1);
            QVERIFY2(output.contains("is not a project archive"), output.constData());
            const bool there = QFileInfo::exists(target);
            past = there && tree(target) == restored;
            if (!past)
                QVERIFY2(there == existing && tree(target) == before, at.constData());
        } else if (status == 0 || output.contains("the archive's project is in place")) {
            // Past the last rename the run is finished, never undone: a signal there ends it
            // done; a failure there leaves its cleaning up to the next run.
            past = true;
            if (status != 0) {
                QVERIFY2(status == 1 && mode == QLatin1String("fail"), at.constData());
                QCOMPARE(run(recovery, &output), 1);
                QVERIFY2(output.contains("is not a project archive"), output.constData());
            }
            QVERIFY2(tree(target) == restored, at.constData());
        } else {
            QVERIFY2(status == 1, at.constData());
            QVERIFY2(output.contains("nothing restored"), at.constData());
            QVERIFY2(QFileInfo::exists(target) == existing && tree(target) == before,
                     at.constData());
        }
        // Once a fault came past the last rename, every later one does too.
        QVERIFY2(past || !committed, at.constData());
        committed = committed || past;
        QCOMPARE(entries(f.projectsRoot()),
                 existing || past ? (QStringList{QStringLiteral("Shop"), QStringLiteral("Target")})
                                  : QStringList{QStringLiteral("Shop")});
        QVERIFY(!QFileInfo::exists(target + QStringLiteral("/.zido-restore")));
        if (mode == QLatin1String("kill") || past)
            QVERIFY(reset());
    }
    QVERIFY2(step > 5 && committed, qPrintable(QString::number(step)));
    QCOMPARE(tree(target), restored);
}

void tst_zidoarchive::fullDiskLeavesTheFolder_data()
{
    QTest::addColumn<bool>("existing");
    QTest::newRow("the project folder is a full file system of its own") << true;
    QTest::newRow("a new folder on a full file system") << false;
}

// The project folder (or its parent) is a small file system of its own, nearly full: the
// archive cannot be written there, and the folder stays as it was.
void tst_zidoarchive::fullDiskLeavesTheFolder()
{
    QFETCH(bool, existing);
    const QString folder = packedProject(QStringLiteral("Shop"));
    QVERIFY(!folder.isEmpty());
    const QString mount = QDir(f.projectsRoot()).filePath(QStringLiteral("Disk"));
    SmallTmpfs disk(mount, 256);
    if (!disk.mounted())
        QSKIP(qPrintable(disk.error()));
    const QString target = existing ? mount : mount + QStringLiteral("/Target");
    if (existing) {
        const QString made = ProjectFixture::write(f.projectsRoot(), QStringLiteral("Disk"),
                                                   LoadedServer::defaultStructure(), true);
        QCOMPARE(made, mount);
    }
    // Room for 16 KiB, less than the archive's database.
    QVERIFY(disk.fill());
    const QString filler = mount + QStringLiteral("/filler");
    QVERIFY(QFile::resize(filler, QFileInfo(filler).size() - 16 * 1024));
    QVERIFY(QFileInfo(QDir(folder).filePath(QStringLiteral("Zodi6_0.kdb"))).size() > 64 * 1024);
    const auto before = tree(mount);
    QByteArray output;
    QCOMPARE(
        run({QStringLiteral("restore"), QStringLiteral("--replace"), archive(), target}, &output),
        1);
    QVERIFY2(output.contains("record 1 (Zodi6_0.kdb): cannot write") &&
                 output.contains("No space left on device") && output.contains("nothing restored"),
             output.constData());
    QCOMPARE(tree(mount), before);
}

void tst_zidoarchive::interruptedRestoreIsDecidedFromWhatIsInPlace_data()
{
    QTest::addColumn<bool>("tmpfs");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("otherDevice");
    QTest::newRow("killed at every step, on the disk") << false << "kill" << false;
    QTest::newRow("killed at every step, on tmpfs") << true << "kill" << false;
    QTest::newRow("signalled at a few steps, on the disk") << false << "term" << false;
    QTest::newRow("signalled at a few steps, on tmpfs") << true << "term" << false;
    QTest::newRow("killed at every step, on the disk back under another number")
        << false << "kill" << true;
}

void tst_zidoarchive::interruptedRestoreIsDecidedFromWhatIsInPlace()
{
    QFETCH(bool, tmpfs);
    QFETCH(QString, mode);
    QFETCH(bool, otherDevice);
    killedAtEveryStep(tmpfs, mode, QString(), 0, otherDevice);
}

namespace {

void addLeftStates(bool orphan)
{
    QTest::addColumn<int>("how");
    QTest::newRow("a hot journal") << int(LeftMidWrite::How::HotJournal);
    QTest::newRow("a -wal and -shm") << int(LeftMidWrite::How::Wal);
    if (orphan)
        QTest::newRow("a hot journal, the folder without its database")
            << int(LeftMidWrite::How::OrphanJournal);
}

} // namespace

void tst_zidoarchive::sideFilesOfTheChatGoWithIt_data()
{
    addLeftStates(false);
}

// The chat database as a writer left it when it died, killed at every step and recovered.
void tst_zidoarchive::sideFilesOfTheChatGoWithIt()
{
    QFETCH(int, how);
    killedAtEveryStep(false, QStringLiteral("kill"), QStringLiteral("Zodi6_0.chat"), how);
}

void tst_zidoarchive::sideFilesOfAnotherDatabaseGoWithIt_data()
{
    addLeftStates(true);
}

// Another SQLite file of the folder, found as such by its bytes, the same; or its hot journal
// beside its name alone.
void tst_zidoarchive::sideFilesOfAnotherDatabaseGoWithIt()
{
    QFETCH(int, how);
    killedAtEveryStep(false, QStringLiteral("kill"), QStringLiteral("docs/report.sqlite"), how);
}

void tst_zidoarchive::databasesAreToldByTheirFiles_data()
{
    // The archive's file ("<database>": a SQLite database), the folder's file at its name
    // ("<none>": none), and whether the file "-journal" beside that name stays.
    QTest::addColumn<QByteArray>("archived");
    QTest::addColumn<QByteArray>("old");
    QTest::addColumn<bool>("kept");
    QTest::newRow("text over text: the user's file beside it stays")
        << QByteArray("new notes") << QByteArray("old notes") << true;
    QTest::newRow("text where the folder has none: it stays")
        << QByteArray("new notes") << QByteArray("<none>") << true;
    QTest::newRow("a database over text: set aside")
        << QByteArray("<database>") << QByteArray("old notes") << false;
    QTest::newRow("text over an empty file (SQLite's empty database): set aside")
        << QByteArray("new notes") << QByteArray() << false;
    QTest::newRow("text over a database: set aside")
        << QByteArray("new notes") << QByteArray("<database>") << false;
}

// What is a database is told by the files, whatever their names: the side file beside a name
// the restore replaces goes with it when the folder's file or the archive's may be a database,
// and a file of the user's beside two files that are none stays.
void tst_zidoarchive::databasesAreToldByTheirFiles()
{
    QFETCH(QByteArray, archived);
    QFETCH(QByteArray, old);
    QFETCH(bool, kept);
    const QString shop = packedProject(QStringLiteral("Shop"), false);
    QVERIFY(!shop.isEmpty());
    const QString name = QStringLiteral("docs/notes.dat");
    const auto put = [](const QString &path, const QByteArray &bytes) {
        if (bytes == "<database>")
            return QDir().mkpath(QFileInfo(path).path()) &&
                   ProjectFixture::writeDatabase(path, {LeftMidWrite::messagesTable()});
        return bytes == "<none>" || writeBytes(path, bytes);
    };
    QVERIFY(put(QDir(shop).filePath(name), archived));
    zidoZip zip;
    QVERIFY(zip.pack(shop, archive(), QStringLiteral("Shop")));
    const QString target = userProject();
    QVERIFY(!target.isEmpty());
    QVERIFY(put(QDir(target).filePath(name), old));
    const QString side = QDir(target).filePath(name + QStringLiteral("-journal"));
    QVERIFY(writeBytes(side, "a file of the user's"));
    QByteArray output;
    QCOMPARE(
        run({QStringLiteral("restore"), QStringLiteral("--replace"), archive(), target}, &output),
        0);
    QCOMPARE(fileBytes(QDir(target).filePath(name)), fileBytes(QDir(shop).filePath(name)));
    QCOMPARE(QFileInfo::exists(side), kept);
    QVERIFY(!QFileInfo::exists(target + QStringLiteral("/.zido-restore")));
}

// A restore over a project killed before each of its file-system changes and syncs in turn (or
// sent SIGTERM at a few of them) leaves the old folder, the archive's project whole, or a folder
// without a database; once it left the archive's project, every later step does too. A write
// into the database in place then stays through a restore without --replace (refused), a check
// and a list; a restore --replace finishes or undoes the interrupted one and leaves the
// archive's project whole, nothing of its staging left. A database of the folder that a writer
// left mid-write (its hot journal, or its -wal and -shm) goes with its side files: the restored
// database reads the archive's rows and nothing of the old state, whole or interrupted, and an
// undone run puts the side files back with it. All of it holds too when the file system comes
// back under another number after the kill.
void tst_zidoarchive::killedAtEveryStep(bool tmpfs, const QString &mode, const QString &beside,
                                        int how, bool otherDevice)
{
    const QString shop = packedProject(QStringLiteral("Shop"), false);
    QVERIFY(!shop.isEmpty());
    if (!beside.isEmpty()) {
        QVERIFY(QDir().mkpath(QFileInfo(QDir(shop).filePath(beside)).path()));
        QVERIFY(ProjectFixture::writeDatabase(
            QDir(shop).filePath(beside),
            {LeftMidWrite::messagesTable(),
             LeftMidWrite::messageRows(QStringLiteral("archived"), 200)}));
        zidoZip zip;
        QVERIFY(zip.pack(shop, archive(), QStringLiteral("Shop")));
    }
    // What a program opening the restored database finds: the archive's rows only.
    const QString archived = QStringLiteral("ok|200|0|0");
    const QStringList checks = LeftMidWrite::messageChecks(QStringLiteral("archived"));
    const auto sideFilesIn = [&beside](const QString &folder) {
        QStringList found;
        for (const char *suffix : {"-journal", "-wal", "-shm"})
            if (QFileInfo::exists(QDir(folder).filePath(beside + QLatin1String(suffix))))
                found << beside + QLatin1String(suffix);
        return found;
    };
    std::unique_ptr<SmallTmpfs> disk;
    QString root = f.projectsRoot();
    if (tmpfs) {
        root = QDir(f.projectsRoot()).filePath(QStringLiteral("Disk"));
        disk = std::make_unique<SmallTmpfs>(root, 16 * 1024);
        if (!disk->mounted())
            QSKIP(qPrintable(disk->error()));
    }
    const QString target = userProject(root);
    QVERIFY(!target.isEmpty());
    if (!beside.isEmpty()) {
        const QString left =
            LeftMidWrite::make(QDir(target).filePath(beside), LeftMidWrite::How(how));
        QVERIFY2(left.isEmpty(), qPrintable(left));
        QVERIFY(!sideFilesIn(target).isEmpty());
    }
    const auto before = tree(target);
    const QString pristine = f.dir.filePath(QStringLiteral("pristine"));
    const QString model = f.dir.filePath(QStringLiteral("model"));
    QDir(pristine).removeRecursively();
    QDir(model).removeRecursively();
    QVERIFY(copyTree(target, pristine) && copyTree(target, model));
    QByteArray output;
    QCOMPARE(
        run({QStringLiteral("restore"), QStringLiteral("--replace"), archive(), model}, &output),
        0);
    const auto restored = tree(model);
    QVERIFY(restored != before);
    if (!beside.isEmpty()) {
        QCOMPARE(sideFilesIn(model), QStringList());
        QCOMPARE(LeftMidWrite::answers(QDir(model).filePath(beside), checks), archived);
    }
    const QStringList replace{QStringLiteral("restore"), QStringLiteral("--replace"), archive(),
                              target};
    const QString database = QDir(target).filePath(QStringLiteral("Zodi6_0.kdb"));
    const QStringList rootEntries =
        tmpfs ? QStringList{QStringLiteral("Target")}
              : QStringList{QStringLiteral("Shop"), QStringLiteral("Target")};

    // How many steps a whole restore makes.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ZIDO_ARCHIVE_FAULT"), QStringLiteral("kill:100000"));
    QCOMPARE(ToolRun::run(tool(), replace, &output, env), 0);
    const QRegularExpressionMatch made =
        QRegularExpression(QStringLiteral("the run made (\\d+) steps"))
            .match(QString::fromUtf8(output));
    QVERIFY2(made.hasMatch(), output.constData());
    const int steps = made.captured(1).toInt();
    QVERIFY2(steps > 10, output.constData());
    QCOMPARE(tree(target), restored);
    QList<int> points;
    if (mode == QLatin1String("kill")) {
        for (int step = 1; step <= steps; ++step)
            points << step;
    } else {
        points = {1, steps / 2, steps - 3, steps - 1, steps};
    }

    bool past = false;
    for (int step : qAsConst(points)) {
        QVERIFY(QDir(target).removeRecursively() && copyTree(pristine, target));
        env.insert(QStringLiteral("ZIDO_ARCHIVE_FAULT"),
                   QStringLiteral("%1:%2").arg(mode).arg(step));
        const int status = ToolRun::run(tool(), replace, &output, env);
        const QByteArray at = mode.toUtf8() + " at step " + QByteArray::number(step) + " of " +
                              QByteArray::number(steps) + ": " + output;
        const bool inPlace = QFileInfo::exists(database);
        const auto left = withoutStaging(tree(target));
        const bool whole = left == restored;
        QVERIFY2(!inPlace || whole || left == before, at.constData());
        QVERIFY2(whole || !past, at.constData());
        past = past || whole;
        if (mode == QLatin1String("kill")) {
            QVERIFY2(status == -1, at.constData());
        } else {
            // A signal ends the run with the folder as it was, or (past the last rename) done.
            QVERIFY2(status == (whole ? 0 : 1), at.constData());
            QVERIFY2(tree(target) == (whole ? restored : before), at.constData());
        }

        // The runs after the kill, on the file system as it comes back.
        QProcessEnvironment after = QProcessEnvironment::systemEnvironment();
        if (otherDevice)
            after.insert(QStringLiteral("ZIDO_ARCHIVE_DEVICE"), QStringLiteral("7"));
        // A write into the database in place; where there is none, nothing makes one.
        if (inPlace)
            QVERIFY2(writeRow(database, QStringLiteral("written since")), at.constData());
        const auto written = tree(target);
        // A restore without --replace, a check and a list, run side by side: none of them
        // changes the folder (without a database in place, the interrupted run is undone, the
        // side files set aside back with their database). Beside another database, the
        // restore alone.
        QList<QStringList> runs{{QStringLiteral("restore"), archive(), target},
                                {QStringLiteral("check"), archive()},
                                {QStringLiteral("list"), archive()}};
        if (!beside.isEmpty())
            runs = runs.mid(0, 1);
        std::vector<std::unique_ptr<QProcess>> children;
        for (const QStringList &arguments : runs) {
            children.push_back(std::make_unique<QProcess>());
            children.back()->setProcessChannelMode(QProcess::MergedChannels);
            children.back()->setProcessEnvironment(after);
            children.back()->start(tool(), arguments);
        }
        QList<int> statuses;
        QByteArray said;
        for (const auto &child : children) {
            const bool ended = child->waitForFinished(60000);
            said += child->readAll();
            statuses << (ended && child->exitStatus() == QProcess::NormalExit ? child->exitCode()
                                                                              : -1);
        }
        QVERIFY2(statuses == (QList<int>{3, 0, 0}).mid(0, runs.size()), (at + said).constData());
        QVERIFY2(said.contains("holds a project"), (at + said).constData());
        QVERIFY2(tree(target) == (inPlace ? written : before), (at + said).constData());
        if (inPlace)
            QVERIFY2(rowsNamed(database, QStringLiteral("written since")) == 1, at.constData());

        QVERIFY2(ToolRun::run(tool(), replace, &said, after) == 0, (at + said).constData());
        QVERIFY2(tree(target) == restored, (at + said).constData());
        QCOMPARE(entries(root), rootEntries);
    }
    QVERIFY(past);
    if (!beside.isEmpty())
        QCOMPARE(LeftMidWrite::answers(QDir(target).filePath(beside), checks), archived);
}

tst_zidoarchive::Midway tst_zidoarchive::midwayOf(const QString &target,
                                                  const QString &pristine) const
{
    const QString staging = target + QStringLiteral("/.zido-restore/");
    if (!QFileInfo::exists(staging + QStringLiteral("plan")))
        return Midway::Other;
    const QByteArray database = fileBytes(QDir(target).filePath(QStringLiteral("Zodi6_0.kdb")));
    const bool aside = QFileInfo::exists(staging + QStringLiteral("old/Zodi6_0.kdb"));
    if (!aside && database == fileBytes(QDir(pristine).filePath(QStringLiteral("Zodi6_0.kdb"))))
        return Midway::Planned;
    if (aside && database == "<missing>" &&
        !QFileInfo::exists(staging + QStringLiteral("new/Zodi6_0.rst")))
        return Midway::Half;
    const QByteArray archived = fileBytes(QDir(f.projectsRoot()).filePath("Shop/Zodi6_0.kdb"));
    if (aside && database == archived)
        return Midway::In;
    if (!aside && database == archived)
        return Midway::Cleaning;
    return Midway::Other;
}

int tst_zidoarchive::killedAt(const QString &target, const QString &pristine, Midway wanted)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QStringList restore{QStringLiteral("restore"), QStringLiteral("--replace"), archive(),
                              target};
    QByteArray output;
    auto killAt = [&](int step) {
        env.insert(QStringLiteral("ZIDO_ARCHIVE_FAULT"), QStringLiteral("kill:%1").arg(step));
        return QDir(target).removeRecursively() && copyTree(pristine, target) &&
               ToolRun::run(tool(), restore, &output, env) == -1;
    };
    if (midwaySteps.isEmpty()) {
        for (int step = 1; step < 500 && killAt(step); ++step) {
            const Midway midway = midwayOf(target, pristine);
            if (!midwaySteps.contains(midway))
                midwaySteps.insert(midway, step);
        }
    }
    const int step = midwaySteps.value(wanted);
    return step > 0 && killAt(step) && midwayOf(target, pristine) == wanted ? step : 0;
}

void tst_zidoarchive::changedFilesStopTheRecovery_data()
{
    QTest::addColumn<QString>("changed");
    QTest::addColumn<bool>("databaseIn");
    QTest::addColumn<QString>("message");
    // What the run says once the file is out of the way; empty when it goes on.
    QTest::addColumn<QString>("afterwards");
    QTest::newRow("the old database set aside, changed, before the new one is in")
        << ".zido-restore/old/Zodi6_0.kdb" << false << "is not the file the restore set aside"
        << "";
    QTest::newRow("the old database set aside, changed, once the new one is in")
        << ".zido-restore/old/Zodi6_0.kdb" << true << "is not the file the restore set aside"
        << "";
    QTest::newRow("the archive's structure moved in, changed, before the database is in")
        << "Zodi6_0.rst" << false
        << "the archive's file that the restore moved in, does not "
           "stand as it did: its size is "
        << "";
    QTest::newRow("the archive's database staged, changed, before it is in")
        << ".zido-restore/new/Zodi6_0.kdb" << false
        << "staged by the restore, does not stand as it did: its size is "
        << "whether it got past its last rename cannot be told; nothing is moved or removed";
}

// A restore killed midway, then a file that it set aside or moved in changed: the next run
// neither moves nor removes anything, and says which file and what to do.
void tst_zidoarchive::changedFilesStopTheRecovery()
{
    QFETCH(QString, changed);
    QFETCH(bool, databaseIn);
    QFETCH(QString, message);
    QFETCH(QString, afterwards);
    const QString folder = packedProject(QStringLiteral("Shop"), false);
    QVERIFY(!folder.isEmpty());
    const QString target = userProject();
    QVERIFY(!target.isEmpty());
    const QString pristine = f.dir.filePath(QStringLiteral("pristine"));
    QDir(pristine).removeRecursively();
    QVERIFY(copyTree(target, pristine));
    const QString database = QDir(target).filePath(QStringLiteral("Zodi6_0.kdb"));
    const QByteArray archived = fileBytes(QDir(folder).filePath(QStringLiteral("Zodi6_0.kdb")));
    const QString file = QDir(target).filePath(changed);
    QVERIFY(killedAt(target, pristine, databaseIn ? Midway::In : Midway::Half) > 0);
    QVERIFY(QFileInfo::exists(file));
    {
        QFile append(file);
        QVERIFY(append.open(QIODevice::Append) && append.write("changed since") == 13);
    }
    const auto before = tree(target);
    QByteArray output;
    QCOMPARE(
        run({QStringLiteral("restore"), QStringLiteral("--replace"), archive(), target}, &output),
        1);
    QVERIFY2(output.contains(message.toUtf8()), output.constData());
    QVERIFY2(output.contains("nothing is moved or removed. Move " + file.toUtf8()),
             output.constData());
    QVERIFY2(output.contains("then run zido-archive restore --replace again"), output.constData());
    QCOMPARE(tree(target), before);
    // Out of the way, the next run goes on (or, without the staged database, tells why not).
    const QString kept = f.dir.filePath(QStringLiteral("kept"));
    QFile::remove(kept);
    QVERIFY(QFile::rename(file, kept));
    if (!afterwards.isEmpty()) {
        const auto now = tree(target);
        QCOMPARE(run({QStringLiteral("restore"), QStringLiteral("--replace"), archive(), target},
                     &output),
                 1);
        QVERIFY2(output.contains(afterwards.toUtf8()), output.constData());
        QCOMPARE(tree(target), now);
        return;
    }
    QCOMPARE(
        run({QStringLiteral("restore"), QStringLiteral("--replace"), archive(), target}, &output),
        0);
    QVERIFY(!QFileInfo::exists(target + QStringLiteral("/.zido-restore")));
    QCOMPARE(fileBytes(database), archived);
}

namespace {

// Test hook of the tool: its runs see no birth times, as on a file system that keeps none; for
// the life of the object.
struct BirthTimesHidden
{
    explicit BirthTimesHidden(bool hidden)
    {
        if (hidden)
            qputenv("ZIDO_ARCHIVE_NO_BIRTH", "1");
    }
    ~BirthTimesHidden() { qunsetenv("ZIDO_ARCHIVE_NO_BIRTH"); }
};

} // namespace

void tst_zidoarchive::interruptedRestoreIsDecidedUnderAnotherDevice_data()
{
    QTest::addColumn<int>("midway");
    QTest::addColumn<bool>("written");
    // Whether the file system keeps birth times.
    QTest::addColumn<bool>("births");
    for (const bool births : {true, false}) {
        const char *where = births ? "" : ", on a file system without birth times";
        QTest::addRow("killed once its plan is written%s", where)
            << int(Midway::Planned) << false << births;
        QTest::addRow("killed just before the database's rename%s", where)
            << int(Midway::Half) << false << births;
        QTest::addRow("killed just after the database's rename%s", where)
            << int(Midway::In) << false << births;
        QTest::addRow("killed just after the database's rename, the database written since%s",
                      where)
            << int(Midway::In) << true << births;
        QTest::addRow("killed in its last removals, the old database removed%s", where)
            << int(Midway::Cleaning) << false << births;
    }
    QTest::newRow("killed in its last removals, the old database removed, the database written "
                  "since")
        << int(Midway::Cleaning) << true << true;
}

// A restore --replace killed before or after its last rename (as a power loss cuts it), or in
// its last removals, then the file system back under another number (a remount, a reboot:
// ZIDO_ARCHIVE_DEVICE): the next restore --replace tells from what is in place how far the run
// got and undoes or finishes it (a run whose archive cannot be read does that alone: the old
// folder back, or the archive's project with what was written into its database since), and
// then restores the archive.
void tst_zidoarchive::interruptedRestoreIsDecidedUnderAnotherDevice()
{
    QFETCH(int, midway);
    QFETCH(bool, written);
    QFETCH(bool, births);
    const BirthTimesHidden hidden(!births);
    const QString folder = packedProject(QStringLiteral("Shop"), false);
    QVERIFY(!folder.isEmpty());
    const QString target = userProject();
    QVERIFY(!target.isEmpty());
    const auto before = tree(target);
    const QString pristine = f.dir.filePath(QStringLiteral("pristine"));
    QDir(pristine).removeRecursively();
    QVERIFY(copyTree(target, pristine));
    const QString database = QDir(target).filePath(QStringLiteral("Zodi6_0.kdb"));
    const QByteArray archived = fileBytes(QDir(folder).filePath(QStringLiteral("Zodi6_0.kdb")));
    QByteArray output;
    const QString model = f.dir.filePath(QStringLiteral("model"));
    QDir(model).removeRecursively();
    QVERIFY(copyTree(target, model));
    QCOMPARE(
        run({QStringLiteral("restore"), QStringLiteral("--replace"), archive(), model}, &output),
        0);
    const auto restored = tree(model);

    QVERIFY(killedAt(target, pristine, Midway(midway)) > 0);
    if (written)
        QVERIFY(writeRow(database, QStringLiteral("written since")));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ZIDO_ARCHIVE_DEVICE"), QStringLiteral("7"));
    const QString broken = f.dir.filePath(QStringLiteral("broken.zbase"));
    QVERIFY(writeBytes(broken, "not an archive"));
    QCOMPARE(ToolRun::run(tool(),
                          {QStringLiteral("restore"), QStringLiteral("--replace"), broken, target},
                          &output, env),
             1);
    QVERIFY2(output.contains("is not a project archive"), output.constData());
    QVERIFY(!QFileInfo::exists(target + QStringLiteral("/.zido-restore")));
    const bool forward = Midway(midway) == Midway::In || Midway(midway) == Midway::Cleaning;
    QVERIFY2(output.contains(forward ? "finished, the files it had set aside are removed"
                                     : "undone, the folder is as it was before it"),
             output.constData());
    auto recovered = tree(target);
    if (written) {
        QCOMPARE(rowsNamed(database, QStringLiteral("written since")), 1);
        QCOMPARE(rowsNamed(database, QStringLiteral("Archived")), 1);
        recovered.remove(QStringLiteral("Zodi6_0.kdb"));
        auto expected = restored;
        expected.remove(QStringLiteral("Zodi6_0.kdb"));
        QCOMPARE(recovered, expected);
    } else {
        QCOMPARE(recovered, forward ? restored : before);
    }

    QVERIFY(killedAt(target, pristine, Midway(midway)) > 0);
    if (written)
        QVERIFY(writeRow(database, QStringLiteral("written since")));
    const QStringList replace{QStringLiteral("restore"), QStringLiteral("--replace"), archive(),
                              target};
    QVERIFY2(ToolRun::run(tool(), replace, &output, env) == 0, output.constData());
    QVERIFY(!QFileInfo::exists(target + QStringLiteral("/.zido-restore")));
    QCOMPARE(fileBytes(database), archived);
    QCOMPARE(tree(target), restored);
}

void tst_zidoarchive::undecidedRecoveryNamesWhatIsInPlace_data()
{
    QTest::addColumn<int>("midway");
    // What is done to the folder after the kill: "write" a row into its database, "copy" its
    // database over itself (another file of the same bytes), "unstage" the staged database
    // moved out of the staging folder, "plan" a line of the plan broken.
    QTest::addColumn<QString>("then");
    QTest::addColumn<bool>("births");
    QTest::addColumn<bool>("otherDevice");
    // What the refusal says, "|" between its parts.
    QTest::addColumn<QString>("found");
    QTest::newRow("killed in its last removals, written since, under another file system "
                  "number, without birth times")
        << int(Midway::Cleaning) << "write" << false << true
        << "Target/Zodi6_0.kdb has the inode of the database the restore staged, on a file "
           "system now numbered|and its size and modification time are no longer those "
           "recorded (written since, or another file); whether it is that file cannot be told, "
           "as this file system tells no birth time|Target/.zido-restore/new holds no Zodi6_0.kdb "
           "(the restore's last rename moves "
           "it out)|Target/.zido-restore/old/Zodi6_0.kdb, where the restore set the "
           "folder's own database aside, is missing";
    QTest::newRow("killed in its last removals, the database replaced by a copy")
        << int(Midway::Cleaning) << "copy" << true << false
        << "Target/Zodi6_0.kdb is another file than the database the restore staged (inode ";
    QTest::newRow("killed in its last removals, the database replaced by a copy, under another "
                  "file system number")
        << int(Midway::Cleaning) << "copy" << true << true
        << "Target/Zodi6_0.kdb is another file than the database the restore staged (inode ";
    QTest::newRow("killed just before the database's rename, the staged database moved away")
        << int(Midway::Half) << "unstage" << true << false
        << "Target/Zodi6_0.kdb is missing|Target/.zido-restore/new holds no Zodi6_0.kdb (the "
           "restore's last rename moves it out)|Target/.zido-restore/old/Zodi6_0.kdb is the "
           "folder's own database, as the "
           "restore set it aside";
    QTest::newRow("killed just before the database's rename, its plan broken")
        << int(Midway::Half) << "plan" << true << false
        << "and its plan cannot be read: |/.zido-restore/plan holds a line that is not the "
           "plan's|The folder's files it set aside are in |/.zido-restore/old, the archive's it "
           "had not moved in in |/.zido-restore/new: ";
}

// A restore --replace killed midway, then the folder changed so that where the database it
// staged is cannot be told: the next restore moves and removes nothing, names the folder's
// database, the staging folder's and the one set aside, each as it found it, and what it
// cannot tell; the folder's database is kept as it stands. Once the user did what it says
// (the staging folder removed), a restore --replace goes on.
void tst_zidoarchive::undecidedRecoveryNamesWhatIsInPlace()
{
    QFETCH(int, midway);
    QFETCH(QString, then);
    QFETCH(bool, births);
    QFETCH(bool, otherDevice);
    QFETCH(QString, found);
    const BirthTimesHidden hidden(!births);
    const QString folder = packedProject(QStringLiteral("Shop"), false);
    QVERIFY(!folder.isEmpty());
    const QString target = userProject();
    QVERIFY(!target.isEmpty());
    const QString pristine = f.dir.filePath(QStringLiteral("pristine"));
    QDir(pristine).removeRecursively();
    QVERIFY(copyTree(target, pristine));
    const QString database = QDir(target).filePath(QStringLiteral("Zodi6_0.kdb"));
    const QString staging = target + QStringLiteral("/.zido-restore");
    QVERIFY(killedAt(target, pristine, Midway(midway)) > 0);
    if (then == QLatin1String("write")) {
        QVERIFY(writeRow(database, QStringLiteral("written since")));
    } else if (then == QLatin1String("copy")) {
        const QString copy = database + QStringLiteral(".copy");
        QVERIFY(QFile::copy(database, copy));
        QVERIFY(QFile::remove(database) && QFile::rename(copy, database));
    } else if (then == QLatin1String("unstage")) {
        const QString kept = f.dir.filePath(QStringLiteral("kept"));
        QFile::remove(kept);
        QVERIFY(QFile::rename(staging + QStringLiteral("/new/Zodi6_0.kdb"), kept));
    } else {
        const QString planFile = staging + QStringLiteral("/plan");
        QByteArray lines = fileBytes(planFile);
        const int second = lines.indexOf('\n') + 1;
        QVERIFY(second > 0 && second < lines.size());
        lines.insert(second, "R broken\n");
        QVERIFY(QFile::remove(planFile) && writeBytes(planFile, lines));
    }
    const bool plan = then == QLatin1String("plan");
    const auto before = tree(target);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (otherDevice)
        env.insert(QStringLiteral("ZIDO_ARCHIVE_DEVICE"), QStringLiteral("7"));
    const QStringList replace{QStringLiteral("restore"), QStringLiteral("--replace"), archive(),
                              target};
    QByteArray output;
    QCOMPARE(ToolRun::run(tool(), replace, &output, env), 1);
    for (const QString &part : found.split(QLatin1Char('|')))
        QVERIFY2(output.contains(part.toUtf8()), output.constData());
    QVERIFY2(output.contains(plan ? "So which of the folder's files it set aside and which of the "
                                    "archive's it moved in cannot be told; nothing is moved or "
                                    "removed"
                                  : "So whether it got past its last rename cannot be told; "
                                    "nothing is moved or removed"),
             output.constData());
    // What to do, naming what to move: the folder's files set aside, the staging folder.
    QVERIFY2(output.contains((plan ? "put back into " + target.toUtf8() + " what you need of "
                                   : QByteArray("keep what you need of ")) +
                             staging.toUtf8() + "/old"),
             output.constData());
    QVERIFY2(output.contains("then remove " + staging.toUtf8()), output.constData());
    QCOMPARE(tree(target), before);
    if (then == QLatin1String("write"))
        QCOMPARE(rowsNamed(database, QStringLiteral("written since")), 1);

    // The folder's own database put back where the restore had set it aside and none is in
    // place, then the staging folder removed.
    if (!QFileInfo::exists(database))
        QVERIFY(QFile::rename(staging + QStringLiteral("/old/Zodi6_0.kdb"), database));
    QVERIFY(QDir(staging).removeRecursively());
    QVERIFY2(ToolRun::run(tool(), replace, &output, env) == 0, output.constData());
    QVERIFY(!QFileInfo::exists(staging));
    QCOMPARE(fileBytes(database), fileBytes(QDir(folder).filePath(QStringLiteral("Zodi6_0.kdb"))));
}

void tst_zidoarchive::filesSetAsideWithoutAPlanAreKept_data()
{
    QTest::addColumn<bool>("replace");
    QTest::newRow("restore --replace") << true;
    QTest::newRow("restore") << false;
}

// A restore killed once it set the folder's database aside, then its plan lost: the staging
// folder holds the folder's own files, which no run removes; it says where they are.
void tst_zidoarchive::filesSetAsideWithoutAPlanAreKept()
{
    QFETCH(bool, replace);
    QVERIFY(!packedProject(QStringLiteral("Shop"), false).isEmpty());
    const QString target = userProject();
    QVERIFY(!target.isEmpty());
    const QString pristine = f.dir.filePath(QStringLiteral("pristine"));
    QDir(pristine).removeRecursively();
    QVERIFY(copyTree(target, pristine));
    QVERIFY(killedAt(target, pristine, Midway::Half) > 0);
    QVERIFY(QFile::remove(target + QStringLiteral("/.zido-restore/plan")));
    const auto before = tree(target);
    QStringList arguments{QStringLiteral("restore"), archive(), target};
    if (replace)
        arguments.insert(1, QStringLiteral("--replace"));
    QByteArray output;
    QCOMPARE(run(arguments, &output), 1);
    QVERIFY2(output.contains("with no plan of where it belongs; nothing is moved or removed"),
             output.constData());
    QVERIFY2(output.contains("/.zido-restore/old"), output.constData());
    QCOMPARE(tree(target), before);
    QCOMPARE(fileBytes(target + QStringLiteral("/.zido-restore/old/Zodi6_0.kdb")),
             fileBytes(QDir(pristine).filePath(QStringLiteral("Zodi6_0.kdb"))));
}

void tst_zidoarchive::interruptedRecoveryIsFinishedByTheNext_data()
{
    QTest::addColumn<bool>("databaseIn");
    QTest::newRow("an undo killed at each of its steps") << false;
    QTest::newRow("a finish killed at each of its steps") << true;
}

// A restore killed midway, then the run that recovers it killed at each of its own steps in
// turn: the run after that still ends the recovery the same way (the old folder back, or the
// archive's project), nothing of the staging left.
void tst_zidoarchive::interruptedRecoveryIsFinishedByTheNext()
{
    QFETCH(bool, databaseIn);
    const QString folder = packedProject(QStringLiteral("Shop"), false);
    QVERIFY(!folder.isEmpty());
    const QString target = userProject();
    QVERIFY(!target.isEmpty());
    const auto before = tree(target);
    const QString pristine = f.dir.filePath(QStringLiteral("pristine"));
    const QString model = f.dir.filePath(QStringLiteral("model"));
    QDir(pristine).removeRecursively();
    QDir(model).removeRecursively();
    QVERIFY(copyTree(target, pristine) && copyTree(target, model));
    QByteArray output;
    QCOMPARE(
        run({QStringLiteral("restore"), QStringLiteral("--replace"), archive(), model}, &output),
        0);
    const auto restored = tree(model);
    // Killed where the most is to put back or to finish: just before the database moves in,
    // or just after.
    const int killed = killedAt(target, pristine, databaseIn ? Midway::In : Midway::Half);
    QVERIFY(killed > 0);
    const QString broken = f.dir.filePath(QStringLiteral("broken.zbase"));
    QVERIFY(writeBytes(broken, "not an archive"));
    const QStringList recovery{QStringLiteral("restore"), QStringLiteral("--replace"), broken,
                               target};
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (int step = 1;; ++step) {
        QVERIFY(step < 100);
        QVERIFY(QDir(target).removeRecursively() && copyTree(pristine, target));
        env.insert(QStringLiteral("ZIDO_ARCHIVE_FAULT"), QStringLiteral("kill:%1").arg(killed));
        QCOMPARE(ToolRun::run(
                     tool(),
                     {QStringLiteral("restore"), QStringLiteral("--replace"), archive(), target},
                     &output, env),
                 -1);
        env.insert(QStringLiteral("ZIDO_ARCHIVE_FAULT"), QStringLiteral("kill:%1").arg(step));
        const int status = ToolRun::run(tool(), recovery, &output, env);
        const QByteArray at = "recovery killed at step " + QByteArray::number(step) + ": " + output;
        const bool done = output.contains("was not reached");
        QVERIFY2(status == (done ? 1 : -1), at.constData());
        if (!done) {
            QVERIFY2(run(recovery, &output) == 1, (at + output).constData());
            QVERIFY2(output.contains("is not a project archive"), (at + output).constData());
        }
        QVERIFY2(tree(target) == (databaseIn ? restored : before), (at + output).constData());
        QCOMPARE(entries(f.projectsRoot()),
                 (QStringList{QStringLiteral("Shop"), QStringLiteral("Target")}));
        if (done)
            break;
    }
}

void tst_zidoarchive::signalsAtRandomMomentsOfALargeRestore_data()
{
    QTest::addColumn<bool>("kill");
    QTest::newRow("SIGKILL") << true;
    QTest::newRow("SIGTERM") << false;
}

// A restore of a larger archive (many departments, a resource of some MiB) over a project,
// sent the signal from outside at moments drawn at random (the seed told on failure) within
// its run: it leaves the old folder, the archive's project whole, or a folder without a
// database (a signal it catches: the old folder, or the archive's project, nothing of its
// staging left), and restore --replace then leaves the archive's project whole.
void tst_zidoarchive::signalsAtRandomMomentsOfALargeRestore()
{
    QFETCH(bool, kill);
    const QString folder = packedProject(QStringLiteral("Shop"));
    QVERIFY(!folder.isEmpty());
    QByteArray resource(4 << 20, '\0');
    QRandomGenerator bytes(7);
    for (int i = 0; i < resource.size(); i += 4) {
        const quint32 word = bytes.generate();
        std::memcpy(resource.data() + i, &word, 4);
    }
    QVERIFY(writeBytes(folder + QStringLiteral("/_resource/scan.bin"), resource));
    zidoZip zip;
    QVERIFY(zip.pack(folder, archive(), QStringLiteral("Shop")));
    const QString target = userProject();
    QVERIFY(!target.isEmpty());
    const auto before = tree(target);
    const QString pristine = f.dir.filePath(QStringLiteral("pristine"));
    const QString model = f.dir.filePath(QStringLiteral("model"));
    QDir(pristine).removeRecursively();
    QDir(model).removeRecursively();
    QVERIFY(copyTree(target, pristine) && copyTree(target, model));
    const QStringList replace{QStringLiteral("restore"), QStringLiteral("--replace"), archive(),
                              target};
    QByteArray output;
    QElapsedTimer whole;
    whole.start();
    QCOMPARE(
        run({QStringLiteral("restore"), QStringLiteral("--replace"), archive(), model}, &output),
        0);
    // Moments within a whole run, kept within a few hundred ms.
    const int span = int(qBound<qint64>(20, whole.elapsed(), 300));
    const auto restored = tree(model);
    const QString database = QDir(target).filePath(QStringLiteral("Zodi6_0.kdb"));
    const quint32 seed = QRandomGenerator::global()->generate();
    QRandomGenerator moments(seed);
    for (int round = 0; round < 4; ++round) {
        QVERIFY(QDir(target).removeRecursively() && copyTree(pristine, target));
        const int moment = moments.bounded(span);
        const QByteArray at = "seed " + QByteArray::number(seed) + ", round " +
                              QByteArray::number(round) + ", at " + QByteArray::number(moment) +
                              " ms: ";
        QProcess child;
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(tool(), replace);
        QVERIFY(child.waitForStarted());
        if (!child.waitForFinished(moment)) {
            if (kill)
                child.kill();
            else
                child.terminate();
            QVERIFY(child.waitForFinished(60000));
        }
        const QByteArray said = at + child.readAll();
        const bool caught = child.exitStatus() == QProcess::NormalExit;
        const auto left = withoutStaging(tree(target));
        const bool inPlace = QFileInfo::exists(database);
        QVERIFY2(!inPlace || left == before || left == restored, said.constData());
        if (caught) {
            QVERIFY2(child.exitCode() == 0 ? tree(target) == restored : tree(target) == before,
                     said.constData());
        }
        QVERIFY2(run(replace, &output) == 0, (said + output).constData());
        QVERIFY2(tree(target) == restored, (said + output).constData());
    }
}

// A project that a manager serves (here a project server loaded in this process, which holds
// the served mark on its database) is refused, even after the test read the database file (a
// close that drops the server's SQLite locks); once it stops, the restore goes through. A
// manager cannot load a project that a restore holds.
void tst_zidoarchive::servedProjectIsRefused()
{
    const QString folder = packedProject(QStringLiteral("Shop"));
    QVERIFY(!folder.isEmpty());
    {
        // While a restore holds the project, a manager cannot load it.
        ServedProjectLock restoring;
        QVERIFY(restoring.take(QDir(folder).filePath(QStringLiteral("Zodi6_0.kdb")), true) ==
                ServedProjectLock::Result::Held);
        f.create(ProjectSettings::read(folder))->Load();
        QVERIFY(!f.server->databaseLoaded());
        f.stop();
    }
    f.create(ProjectSettings::read(folder))->Load();
    QVERIFY(f.server->databaseLoaded());
    // The load's own edit of the settings file (the day's stamp) is made off its thread: done
    // before the folder is looked at.
    QVERIFY(SettingsWriter::waitForAll());
    QVERIFY(writeBytes(folder + QStringLiteral("/_resource/new.png"), "added since"));
    const auto before = tree(folder);
    QByteArray output;
    QCOMPARE(
        run({QStringLiteral("restore"), QStringLiteral("--replace"), archive(), folder}, &output),
        3);
    QVERIFY2(output.contains("is served by a running manager") &&
                 output.contains("stop the project first"),
             output.constData());
    QCOMPARE(tree(folder), before);
    f.stop();
    QCOMPARE(
        run({QStringLiteral("restore"), QStringLiteral("--replace"), archive(), folder}, &output),
        0);
}

void tst_zidoarchive::servedProjectKeepsAnInterruptedRestore_data()
{
    QTest::addColumn<bool>("databaseIn");
    QTest::newRow("killed once the archive's database was in") << true;
    QTest::newRow("killed with its plan written, the old database in place") << false;
}

// A restore killed with a database in the folder (the archive's, or the old one still) leaves a
// project that a manager may load and serve: while it does, no restore finishes or undoes the
// interrupted one, with --replace or without, and the served database keeps what was written
// into it before. Once the manager stops, restore --replace goes through.
void tst_zidoarchive::servedProjectKeepsAnInterruptedRestore()
{
    QFETCH(bool, databaseIn);
    const QString folder = packedProject(QStringLiteral("Shop"), false);
    QVERIFY(!folder.isEmpty());
    const QString target = userProject();
    QVERIFY(!target.isEmpty());
    const QString pristine = f.dir.filePath(QStringLiteral("pristine"));
    QDir(pristine).removeRecursively();
    QVERIFY(copyTree(target, pristine));
    const QString database = QDir(target).filePath(QStringLiteral("Zodi6_0.kdb"));
    QVERIFY(killedAt(target, pristine, databaseIn ? Midway::In : Midway::Planned) > 0);
    QVERIFY(writeRow(database, QStringLiteral("written since")));
    f.create(ProjectSettings::read(target))->Load();
    QVERIFY(f.server->databaseLoaded());
    QVERIFY(SettingsWriter::waitForAll());
    const auto before = tree(target);
    QByteArray output;
    for (const QStringList &options : {QStringList{QStringLiteral("--replace")}, QStringList()}) {
        QCOMPARE(
            run(QStringList{QStringLiteral("restore")} + options + QStringList{archive(), target},
                &output),
            3);
        QVERIFY2(output.contains("is served by a running manager"), output.constData());
        QCOMPARE(tree(target), before);
    }
    f.stop();
    QCOMPARE(rowsNamed(database, QStringLiteral("written since")), 1);
    QCOMPARE(
        run({QStringLiteral("restore"), QStringLiteral("--replace"), archive(), target}, &output),
        0);
    QCOMPARE(fileBytes(database), fileBytes(QDir(folder).filePath(QStringLiteral("Zodi6_0.kdb"))));
    QVERIFY(!QFileInfo::exists(target + QStringLiteral("/.zido-restore")));
}

void tst_zidoarchive::lostProjectKeepsItsUsers_data()
{
    QTest::addColumn<QString>("given");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("users");
    QTest::addColumn<QString>("message");
    QTest::newRow("the copy beside the archive")
        << "copy" << QStringList() << 0 << "2"
        << "settings from the copy kept beside the archive";
    QTest::newRow("--settings wins over the copy")
        << "copy" << QStringList{QStringLiteral("--settings"), QStringLiteral("GIVEN")} << 0 << "1"
        << "settings from ";
    QTest::newRow("no copy: left unserved")
        << "none" << QStringList() << 0 << ""
        << "is left unserved: the archive holds no settings file and none was kept beside it";
    QTest::newRow("no copy, the users object named")
        << "none" << QStringList{QStringLiteral("--users"), QStringLiteral("Users")} << 0 << "1"
        << "a new settings file";
    QTest::newRow("no copy, an object the structure lacks")
        << "none" << QStringList{QStringLiteral("--users"), QStringLiteral("Nobody")} << 2 << ""
        << "--users Nobody: the structure has no such object; its objects: 1 ";
}

// A lost project restored from its backup keeps its users object and backup setting (from the
// settings copy the nightly job keeps beside the archive, or a file given), or gets the users
// object named, or is left unserved; never served to every login.
void tst_zidoarchive::lostProjectKeepsItsUsers()
{
    QFETCH(QString, given);
    QFETCH(QStringList, options);
    QFETCH(int, status);
    QFETCH(QString, users);
    QFETCH(QString, message);
    const QString folder = packedProject(QStringLiteral("Shop"));
    QVERIFY(!folder.isEmpty());
    {
        QSettings ini(QDir(folder).filePath(QStringLiteral("Zodi6_0.ini")), QSettings::IniFormat);
        ini.setValue(QStringLiteral("Properties/UsersObj"), 2);
        ini.setValue(QStringLiteral("Properties/AutoArchive"), 1);
    }
    const QString copy = f.dir.filePath(QStringLiteral("Backup/Shop_2025-03-05.ini"));
    QString why;
    if (given == QLatin1String("copy")) {
        QVERIFY2(zidoZip::keepSettingsCopy(QDir(folder).filePath(QStringLiteral("Zodi6_0.ini")),
                                           archive(), &why),
                 qPrintable(why));
        QCOMPARE(zidoZip::settingsCopyPath(archive()), copy);
        QCOMPARE(int(QFile::permissions(copy) & 0x0077), 0); // nothing for group and others
    }
    const QString kept = f.dir.filePath(QStringLiteral("given.ini"));
    QVERIFY(writeBytes(kept, "[Properties]\nType=2\nUsersObj=1\n"));
    options.replaceInStrings(QStringLiteral("GIVEN"), kept);
    QVERIFY(QDir(folder).removeRecursively());

    QByteArray output;
    QCOMPARE(run(QStringList{QStringLiteral("restore")} + options + QStringList{archive(), folder},
                 &output),
             status);
    QVERIFY2(output.contains(message.toUtf8()), output.constData());
    const QString settings = QDir(folder).filePath(QStringLiteral("Zodi6_0.ini"));
    if (status != 0) {
        QVERIFY(!QFileInfo::exists(folder));
        return;
    }
    if (users.isEmpty()) {
        QVERIFY(!QFileInfo::exists(settings));
        QVERIFY2(output.contains("the structure's objects: 1 "), output.constData());
        return;
    }
    const QSettings ini(settings, QSettings::IniFormat);
    QCOMPARE(ini.value(QStringLiteral("Properties/Type")).toInt(), 2);
    QCOMPARE(ini.value(QStringLiteral("Properties/UsersObj")).toString(), users);
    if (given == QLatin1String("copy") && options.isEmpty()) {
        QCOMPARE(fileBytes(settings), fileBytes(copy));
        QVERIFY2(output.contains("nightly backups on"), output.constData());
    }
    QCOMPARE(int(QFile::permissions(settings) & 0x0077), 0); // nothing for group and others
}

void tst_zidoarchive::missingUsersObjectIsRefused_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("users");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");
    const QString lacks = QStringLiteral("names users object 987, which the archive's structure "
                                         "lacks (its objects: 1 Users, 2 Departments): a project "
                                         "whose users object is missing would let every login "
                                         "in, so it is not restored");
    QTest::newRow("--settings naming an object the structure lacks") << "given"
                                                                     << "987" << 3 << lacks;
    QTest::newRow("the copy beside the archive naming one it lacks") << "copy"
                                                                     << "987" << 3 << lacks;
    QTest::newRow("the folder's own settings naming one it lacks") << "folder"
                                                                   << "987" << 3 << lacks;
    QTest::newRow("settings naming no object id")
        << "given"
        << "Users" << 3 << "names users object \"Users\", which is no object id";
    QTest::newRow("--settings naming no users object")
        << "given"
        << "-1" << 0 << "served, no users object: every login is let in";
    QTest::newRow("the folder's own settings naming one it has")
        << "folder"
        << "2" << 0 << "served, users object 2 (Departments)";
}

// Settings (given, kept beside the archive or the folder's own) that name a users object the
// restored structure lacks would open the project to every login: the restore is refused,
// saying why, and the folder stays as it was. Settings naming none (-1) serve it so, as told.
void tst_zidoarchive::missingUsersObjectIsRefused()
{
    QFETCH(QString, source);
    QFETCH(QString, users);
    QFETCH(int, status);
    QFETCH(QString, message);
    QVERIFY(!packedProject(QStringLiteral("Shop"), false).isEmpty());
    const QByteArray settings = "[Properties]\nType=2\nUsersObj=" + users.toUtf8() + "\n";
    QString target = QDir(f.projectsRoot()).filePath(QStringLiteral("Lost"));
    QStringList options;
    if (source == QLatin1String("given")) {
        const QString given = f.dir.filePath(QStringLiteral("given.ini"));
        QVERIFY(writeBytes(given, settings));
        options << QStringLiteral("--settings") << given;
    } else if (source == QLatin1String("copy")) {
        QVERIFY(writeBytes(zidoZip::settingsCopyPath(archive()), settings));
    } else {
        target = userProject();
        QVERIFY(!target.isEmpty());
        QVERIFY(writeBytes(QDir(target).filePath(QStringLiteral("Zodi6_0.ini")), settings));
        options << QStringLiteral("--replace");
    }
    const bool existed = QFileInfo::exists(target);
    const auto before = tree(target);
    QByteArray output;
    QCOMPARE(run(QStringList{QStringLiteral("restore")} + options + QStringList{archive(), target},
                 &output),
             status);
    QVERIFY2(output.contains(message.toUtf8()), output.constData());
    if (status != 0) {
        QVERIFY2(output.contains("nothing restored"), output.constData());
        QCOMPARE(QFileInfo::exists(target), existed);
        QCOMPARE(tree(target), before);
    } else {
        const QSettings ini(QDir(target).filePath(QStringLiteral("Zodi6_0.ini")),
                            QSettings::IniFormat);
        QCOMPARE(ini.value(QStringLiteral("Properties/UsersObj")).toString(), users);
    }
    QVERIFY(!QFileInfo::exists(target + QStringLiteral("/.zido-restore")));
    QVERIFY(!entries(f.projectsRoot()).join(QLatin1Char(' ')).contains(QLatin1String(".zido")));
}

void tst_zidoarchive::helpSaysWhichSettingsRestoreTakes_data()
{
    // The settings files there are before the restore: given (--settings), the folder's own,
    // the copy beside the archive; and --users OBJECT.
    QTest::addColumn<QStringList>("sources");
    QTest::newRow("all three") << QStringList{QStringLiteral("given"), QStringLiteral("folder"),
                                              QStringLiteral("copy")};
    QTest::newRow("given and the folder's")
        << QStringList{QStringLiteral("given"), QStringLiteral("folder")};
    QTest::newRow("given and the copy")
        << QStringList{QStringLiteral("given"), QStringLiteral("copy")};
    QTest::newRow("the folder's and the copy")
        << QStringList{QStringLiteral("folder"), QStringLiteral("copy")};
    QTest::newRow("the copy alone") << QStringList{QStringLiteral("copy")};
    QTest::newRow("--users alone") << QStringList{QStringLiteral("users")};
}

// What --help says of the settings file a restore takes is what a restore does: of the sources
// there are, the one the help names first is the one the restored folder holds, and the
// restore's own line names it.
void tst_zidoarchive::helpSaysWhichSettingsRestoreTakes()
{
    QFETCH(QStringList, sources);
    QByteArray help;
    QCOMPARE(run({QStringLiteral("--help")}, &help), 0);
    const QString text = QString::fromUtf8(help).simplified();
    const int from = text.indexOf(QStringLiteral("Restore takes the settings file"));
    const int to = text.indexOf(QStringLiteral("leaves the project unserved"), from);
    QVERIFY2(from >= 0 && to > from, help.constData());
    const QString rule = text.mid(from, to - from);
    const QHash<QString, QString> named{
        {QStringLiteral("given"), QStringLiteral("from --settings FILE")},
        {QStringLiteral("folder"), QStringLiteral("keeps the folder's own")},
        {QStringLiteral("copy"), QStringLiteral("the copy the nightly backup keeps")},
        {QStringLiteral("users"), QStringLiteral("makes one with --users OBJECT")}};
    QString first;
    for (const QString &source : qAsConst(sources)) {
        const int at = rule.indexOf(named.value(source));
        QVERIFY2(at >= 0, qPrintable(QStringLiteral("the help names no %1: %2").arg(source, rule)));
        if (first.isEmpty() || at < rule.indexOf(named.value(first)))
            first = source;
    }

    QVERIFY(!packedProject(QStringLiteral("Shop"), false).isEmpty());
    auto settingsOf = [](const QString &source) {
        return "[Properties]\nType=2\nUsersObj=2\nFrom=" + source.toUtf8() + "\n";
    };
    QString target = QDir(f.projectsRoot()).filePath(QStringLiteral("Lost"));
    QStringList options;
    if (sources.contains(QStringLiteral("folder"))) {
        target = userProject();
        QVERIFY(!target.isEmpty());
        QVERIFY(writeBytes(QDir(target).filePath(QStringLiteral("Zodi6_0.ini")),
                           settingsOf(QStringLiteral("folder"))));
        options << QStringLiteral("--replace");
    }
    const QString given = f.dir.filePath(QStringLiteral("given.ini"));
    if (sources.contains(QStringLiteral("given"))) {
        QVERIFY(writeBytes(given, settingsOf(QStringLiteral("given"))));
        options << QStringLiteral("--settings") << given;
    }
    if (sources.contains(QStringLiteral("copy")))
        QVERIFY(
            writeBytes(zidoZip::settingsCopyPath(archive()), settingsOf(QStringLiteral("copy"))));
    if (sources.contains(QStringLiteral("users")))
        options << QStringLiteral("--users") << QStringLiteral("Departments");

    QByteArray output;
    QCOMPARE(run(QStringList{QStringLiteral("restore")} + options + QStringList{archive(), target},
                 &output),
             0);
    const QHash<QString, QByteArray> said{
        {QStringLiteral("given"), "settings from " + given.toUtf8()},
        {QStringLiteral("folder"), "its settings file kept"},
        {QStringLiteral("copy"), "settings from the copy kept beside the archive"},
        {QStringLiteral("users"), "a new settings file"}};
    QVERIFY2(output.contains(said.value(first)), output.constData());
    const QSettings ini(QDir(target).filePath(QStringLiteral("Zodi6_0.ini")), QSettings::IniFormat);
    QCOMPARE(ini.value(QStringLiteral("Properties/From")).toString(),
             first == QLatin1String("users") ? QString() : first);
    QCOMPARE(ini.value(QStringLiteral("Properties/UsersObj")).toInt(), 2);
}

void tst_zidoarchive::hostileRecordsAreBounded_data()
{
    QTest::addColumn<qint64>("zeros");
    QTest::addColumn<qint64>("declared");
    QTest::addColumn<QString>("message");
    const qint64 big = 256LL << 20;
    QTest::newRow("a bomb whose size field says it") << big << big << "";
    QTest::newRow("a size field 1000 under a large stream")
        << big << big - 1000
        << "record 3 (_resource\\big.bin): data is corrupt: the data is larger than its size "
           "field says";
    QTest::newRow("a size field 1000 over a large stream")
        << big << big + 1000
        << "record 3 (_resource\\big.bin): data is corrupt: the data ends after 268435456 bytes, "
           "short of the 268436456 bytes";
    QTest::newRow("a size field of 2147483646 over 100 bytes")
        << qint64(100) << qint64(2147483646)
        << "record 3 (_resource\\big.bin): data is corrupt: the data ends after 100 bytes";
    QTest::newRow("a size field beyond the largest file")
        << qint64(100) << qint64(4294967295LL)
        << "record 3 (_resource\\big.bin): data is larger than 2147483646 bytes";
}

// Records that inflate far, or whose size field lies, are read in pieces: check names the
// record, and its peak memory on them stays within a few MiB of its peak on a small archive.
void tst_zidoarchive::hostileRecordsAreBounded()
{
    QFETCH(qint64, zeros);
    QFETCH(qint64, declared);
    QFETCH(QString, message);
    const QString folder = packedProject(QStringLiteral("Shop"));
    QVERIFY(!folder.isEmpty());
    QByteArray output;
    long small = 0;
    QCOMPARE(ToolRun::runMeasured(tool(), {QStringLiteral("check"), archive()}, &output, &small),
             0);
    QVERIFY(
        writeBytes(archive(), archiveOf(fixtureRecords(folder) +
                                        record("_resource\\big.bin", zeroBlock(zeros, declared)))));
    long hostile = 0;
    const int status =
        ToolRun::runMeasured(tool(), {QStringLiteral("check"), archive()}, &output, &hostile);
    QCOMPARE(status, message.isEmpty() ? 0 : 1);
    QVERIFY2(output.contains(message.toUtf8()), output.constData());
    if (!message.isEmpty())
        QVERIFY2(output.contains("Archive " + archive().toUtf8()), output.constData());
    // The bound is loose: what matters is that it does not grow with the record.
    QVERIFY2(hostile - small < 16 * 1024,
             qPrintable(QStringLiteral("%1 KiB against %2 KiB").arg(hostile).arg(small)));
    if (zeros > (1 << 20) && !message.isEmpty()) {
        // Restore refuses it without leaving anything, its scratch never beyond the size field.
        const QString target = QDir(f.projectsRoot()).filePath(QStringLiteral("Target"));
        QCOMPARE(ToolRun::runMeasured(tool(), {QStringLiteral("restore"), archive(), target},
                                      &output, &hostile),
                 1);
        QVERIFY2(output.contains(message.toUtf8()), output.constData());
        QVERIFY(!QFileInfo::exists(target));
        QCOMPARE(entries(f.projectsRoot()), QStringList{QStringLiteral("Shop")});
    }
}

// What the backup left out of an archive (or packed in part or as its bytes) is recorded beside
// it: list, check and a restore say what the restored project lacks. Notes that are not the
// archive's (another archive's size) fail check, which cannot then tell what it lacks.
void tst_zidoarchive::whatTheArchiveLacksIsTold_data()
{
    // "packed" (a name the archive cannot store), "pipe", "link", "bytes" (a name in no
    // encoding), "none", "another archive's"
    QTest::addColumn<QString>("notes");
    QTest::addColumn<int>("checkStatus");
    QTest::addColumn<QString>("told");
    QTest::newRow("a file whose name an archive cannot store")
        << "packed" << 0 << "_resource/a\\b.txt: left out: its name holds a \"\\\"";
    // Entries the walk takes for what they are: named as what they are, never read.
    QTest::newRow("a named pipe") << "pipe" << 0 << "_resource/pipe: left out: it is a named pipe";
    QTest::newRow("a link to a file outside the folder")
        << "link" << 0 << "_resource/secret.lnk: left out: it is a symbolic link to";
    QTest::newRow("a name that is not UTF-8")
        << "bytes" << 0 << "_resource/caf\\xE9.txt: left out: its name is not UTF-8";
    QTest::newRow("nothing left out") << "none" << 0 << "";
    QTest::newRow("notes of another archive")
        << "another archive's" << 1 << "belongs to another archive";
}

void tst_zidoarchive::whatTheArchiveLacksIsTold()
{
    QFETCH(QString, notes);
    QFETCH(int, checkStatus);
    QFETCH(QString, told);
    const QString folder = ProjectFixture::write(f.projectsRoot(), QStringLiteral("Shop"),
                                                 LoadedServer::defaultStructure(), false);
    QVERIFY(ProjectFixture::writeDatabase(QDir(folder).filePath(QStringLiteral("Zodi6_0.kdb")),
                                          ProjectFixture::defaultStatements()));
    QVERIFY(writeBytes(QDir(folder).filePath(QStringLiteral("_resource/kept.txt")), "kept"));
    const QString resource = QDir(folder).filePath(QStringLiteral("_resource"));
    const bool lacking =
        notes != QLatin1String("none") && notes != QLatin1String("another archive's");
    const QString secretFile = f.dir.filePath(QStringLiteral("secret.txt"));
    QVERIFY(writeBytes(secretFile, "SECRET"));
    if (notes == QLatin1String("packed"))
        QVERIFY(writeBytes(QDir(folder).filePath(QStringLiteral("_resource/a\\b.txt")), "lost"));
    if (notes == QLatin1String("pipe"))
        QCOMPARE(::mkfifo(QFile::encodeName(resource + QStringLiteral("/pipe")).constData(), 0600),
                 0);
    if (notes == QLatin1String("link"))
        QVERIFY(QFile::link(secretFile, resource + QStringLiteral("/secret.lnk")));
    const QByteArray latin1 = QFile::encodeName(resource) + "/caf\xe9.txt";
    if (notes == QLatin1String("bytes")) {
        const int fd = ::open(latin1.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        QVERIFY(fd >= 0);
        QCOMPARE(::write(fd, "lost", 4), ssize_t(4));
        ::close(fd);
    }
    zidoZip zip;
    QVERIFY2(zip.pack(folder, archive(), QStringLiteral("Shop")), qPrintable(zip.errorString()));
    const QString notesFile = zidoZip::notesPath(archive());
    QCOMPARE(notesFile, f.dir.filePath(QStringLiteral("Backup/Shop_2025-03-05.notes")));
    QCOMPARE(QFileInfo::exists(notesFile), lacking);
    if (notes == QLatin1String("another archive's")) {
        QString why;
        QVERIFY2(zidoZip::writeNotes(
                     archive(), QFileInfo(archive()).size() + 1,
                     {zidoZip::Note{QStringLiteral("x.txt"), zidoZip::Note::Kind::LeftOut,
                                    QStringLiteral("gone"), 0}},
                     &why),
                 qPrintable(why));
    }

    QByteArray output;
    QCOMPARE(run({QStringLiteral("list"), archive()}, &output), 0);
    QVERIFY2(output.contains(told.toUtf8()), output.constData());
    QCOMPARE(run({QStringLiteral("check"), archive()}, &output), checkStatus);
    QVERIFY2(output.contains(told.toUtf8()), output.constData());
    QVERIFY2(output.contains("files read whole"), output.constData());
    if (lacking)
        QVERIFY2(output.contains("the archive lacks 1 files of the project folder"),
                 output.constData());
    if (notes == QLatin1String("none"))
        QVERIFY2(!output.contains("lacks"), output.constData());

    // The project is lost; the restore says what it lacks.
    ::unlink(latin1.constData()); // a name QDir cannot give
    QVERIFY(QDir(folder).removeRecursively());
    QCOMPARE(run({QStringLiteral("restore"), QStringLiteral("--users"), QStringLiteral("Users"),
                  archive(), folder},
                 &output),
             0);
    QVERIFY2(output.contains(told.toUtf8()), output.constData());
    if (lacking)
        QVERIFY2(output.contains(QStringLiteral("the restored project %1 lacks 1 files")
                                     .arg(QDir::toNativeSeparators(folder))
                                     .toUtf8()),
                 output.constData());
    QCOMPARE(fileBytes(QDir(folder).filePath(QStringLiteral("_resource/kept.txt"))),
             QByteArray("kept"));
    QVERIFY(!QFileInfo::exists(QDir(folder).filePath(QStringLiteral("_resource/a\\b.txt"))));
    // Nothing of outside the folder came in through the link.
    QDirIterator restored(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (restored.hasNext()) {
        const QString path = restored.next();
        QVERIFY2(fileBytes(path) != QByteArray("SECRET"), qPrintable(path));
        QVERIFY2(!QFileInfo(path).isSymLink(), qPrintable(path));
    }
}

QTEST_MAIN(tst_zidoarchive)
#include "tst_zidoarchive.moc"
