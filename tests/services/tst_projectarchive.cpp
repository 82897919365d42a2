// Project archives: which files are packed and in which order, the exact bytes of the format,
// pack then unpack giving the same tree, unpacking that refuses paths leaving the destination
// and broken or oversized records, and a failed pack that leaves the previous archive alone.
// The databases of the folder as SQLite sees them (a write-ahead log, a hot journal, a keyed
// database, the server's writes meanwhile), the backup that runs between the owner's events and
// in a worker, and its stop.

#include "core/clock.h"
#include "core/translator.h"
#include "services/folderdatabase.h"
#include "services/folderwalk.h"
#include "services/lockkeepingfile.h"
#include "services/neverpacked.h"
#include "services/projectbackup.h"
#include "services/zidozip.h"
#include "sqlitecipher/codec.h"
#include "tests/support/busywriter.h"
#include "tests/support/crashedwriter.h"
#include "tests/support/foldertree.h"
#include "tests/support/outsidewriter.h"
#include "tests/support/smalltmpfs.h"
#include "tests/support/toolrun.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QDirIterator>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <sys/wait.h>

namespace {

// A tree described by entries "path=content" (folders separated by "/"); "path/" makes an
// empty folder, "path|fifo" a named pipe, "path|size=N" a sparse file of N bytes,
// "path|link=target" a symbolic link, "path|database" a small SQLite database (a project's own
// database is read through SQLite, so it must be one).
bool makeTree(const QString &root, const QStringList &entries)
{
    for (const QString &entry : entries) {
        if (entry.endsWith(QLatin1Char('/'))) {
            if (!QDir(root).mkpath(entry))
                return false;
            continue;
        }
        const QString spec = entry.section(QLatin1Char('|'), 1);
        const QString path = entry.section(QLatin1Char('|'), 0, 0).section(QLatin1Char('='), 0, 0);
        const QString content = entry.section(QLatin1Char('|'), 0, 0).section(QLatin1Char('='), 1);
        const QString full = QDir(root).filePath(path);
        if (!QDir().mkpath(QFileInfo(full).path()))
            return false;
        if (spec.startsWith(QLatin1String("link="))) {
            if (!QFile::link(spec.mid(5), full))
                return false;
            continue;
        }
        if (spec == QLatin1String("database")) {
            sqlite3 *db = nullptr;
            const bool made = sqlite3_open(QFile::encodeName(full).constData(), &db) == SQLITE_OK &&
                              sqlite3_exec(db, "CREATE TABLE t (a); INSERT INTO t VALUES ('a row')",
                                           nullptr, nullptr, nullptr) == SQLITE_OK;
            sqlite3_close(db);
            if (!made)
                return false;
            continue;
        }
        if (spec == QLatin1String("fifo")) {
            if (mkfifo(QFile::encodeName(full).constData(), 0600) != 0)
                return false;
            continue;
        }
        QFile file(full);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        if (spec.startsWith(QLatin1String("size="))) {
            if (!file.resize(spec.mid(5).toLongLong()))
                return false;
        } else if (file.write(content.toUtf8()) != content.toUtf8().size()) {
            return false;
        }
    }
    return true;
}

struct Record
{
    QString path;
    QByteArray data;
};

// An archive read by the format's description, independently of the reader under test.
bool parseArchive(const QString &path, QString *title, QList<Record> *records)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.read(7) != "Zido500")
        return false;
    QDataStream in(&file);
    in.setByteOrder(QDataStream::LittleEndian);
    auto block = [&in](QByteArray *bytes) {
        qint32 length = -1;
        in >> length;
        if (in.status() != QDataStream::Ok || length < 0)
            return false;
        bytes->resize(length);
        return in.readRawData(bytes->data(), length) == length;
    };
    QByteArray bytes;
    if (!block(&bytes))
        return false;
    *title = QString::fromUtf8(bytes);
    records->clear();
    while (!file.atEnd()) {
        Record record;
        if (!block(&bytes))
            return false;
        record.path = QString::fromUtf8(bytes);
        if (!block(&record.data))
            return false;
        records->append(record);
    }
    return true;
}

QByteArray le32(qint32 value)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setByteOrder(QDataStream::LittleEndian);
    out << value;
    return bytes;
}

QByteArray record(const QByteArray &path, const QByteArray &data)
{
    return le32(path.size()) + path + le32(data.size()) + data;
}

QByteArray archiveBytes(const QList<QPair<QByteArray, QByteArray>> &records)
{
    QByteArray bytes = "Zido500" + le32(1) + "T";
    for (const auto &r : records)
        bytes += record(r.first, qCompress(r.second, 9));
    return bytes;
}

QStringList folderNames(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                                  QDir::Name);
}

bool ownerOnly(const QString &path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && (st.st_mode & 077) == 0;
}

// A packer whose reading of one file fails, as a file held open by another program does; it
// holds whoever runs the tests, root included.
class FailingReadZip : public zidoZip
{
public:
    QString failingName;

protected:
    bool openSource(const QString &path, LockKeepingFile *file, QString *errorText) override
    {
        if (QFileInfo(path).fileName() == failingName) {
            *errorText = QStringLiteral("the file is in use");
            return false;
        }
        return zidoZip::openSource(path, file, errorText);
    }
};

using Connection = std::unique_ptr<sqlite3, int (*)(sqlite3 *)>;

Connection connectTo(const QString &path, const QByteArray &key = QByteArray())
{
    sqlite3 *handle = nullptr;
    sqlite3_open(QFile::encodeName(path).constData(), &handle);
    if (!key.isEmpty())
        sqlite3_key(handle, key.constData(), key.size());
    return Connection(handle, sqlite3_close);
}

int runSql(const Connection &c, const QString &sql)
{
    return sqlite3_exec(c.get(), sql.toUtf8().constData(), nullptr, nullptr, nullptr);
}

// The first column of the first row, as text; "<error: ...>" when the statement fails.
QString valueOf(const Connection &c, const QString &sql)
{
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(c.get(), sql.toUtf8().constData(), -1, &statement, nullptr) != SQLITE_OK)
        return QStringLiteral("<error: %1>").arg(QString::fromUtf8(sqlite3_errmsg(c.get())));
    QString value = QStringLiteral("<no row>");
    if (sqlite3_step(statement) == SQLITE_ROW)
        value =
            QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(statement, 0)));
    sqlite3_finalize(statement);
    return value;
}

// A database held as the project server holds its own: exclusive locking mode, the write lock
// taken (which also rolls back a hot journal or reads a write-ahead log).
Connection holdAsServer(const QString &path, const QByteArray &key = QByteArray())
{
    Connection c = connectTo(path, key);
    runSql(c, QStringLiteral("PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; COMMIT;"));
    return c;
}

// Rows 1..count of table t, committed.
QString committedRows(int count)
{
    return QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE "
                          "i < %1) INSERT INTO t (v) SELECT printf('row %d', i) FROM n")
        .arg(count);
}

QString zidoArchive()
{
    return ToolRun::builtProgram(QStringLiteral("zido-archive"));
}

// A plain database of about `kib` KiB at path, made by a connection of its own.
bool makeDatabase(const QString &path, int kib)
{
    if (!QDir().mkpath(QFileInfo(path).path()))
        return false;
    sqlite3 *db = nullptr;
    bool ok = sqlite3_open(QFile::encodeName(path).constData(), &db) == SQLITE_OK;
    ok = ok && sqlite3_exec(db,
                            QStringLiteral("CREATE TABLE t (n INTEGER PRIMARY KEY, v BLOB); WITH "
                                           "RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                                           "FROM n WHERE i < %1) INSERT INTO t (v) SELECT "
                                           "randomblob(1000) FROM n")
                                .arg(kib)
                                .toUtf8()
                                .constData(),
                            nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return QDir().mkpath(QFileInfo(path).path()) && file.open(QIODevice::WriteOnly) &&
           file.write(bytes) == bytes.size();
}

// The data of the archive's record with this path, uncompressed; "<none>" without one.
QByteArray recordData(const QString &archive, const QString &path)
{
    QString title;
    QList<Record> records;
    if (!parseArchive(archive, &title, &records))
        return "<unreadable archive>";
    for (const Record &r : qAsConst(records))
        if (r.path == path)
            return qUncompress(r.data);
    return "<none>";
}

// The hidden work folders beside the archives of a backup folder.
QStringList workFolders(const QString &backupFolder)
{
    return QDir(backupFolder)
        .entryList({QStringLiteral(".*.parts-*")}, QDir::Dirs | QDir::Hidden, QDir::Name);
}

} // namespace

class tst_projectarchive : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void packOrderAndSkips_data();
    void packOrderAndSkips();
    void headerBytes_data();
    void headerBytes();
    void packedSizes_data();
    void packedSizes();
    void packThenUnpackGivesTheSameTree();
    void recordsSpanningManyPieces_data();
    void recordsSpanningManyPieces();
    void unpackRefusesPathsLeavingTheDestination_data();
    void unpackRefusesPathsLeavingTheDestination();
    void unpackRefusesBrokenArchives_data();
    void unpackRefusesBrokenArchives();
    void failedPackKeepsThePreviousArchive_data();
    void failedPackKeepsThePreviousArchive();
    void packReplacesAReadOnlyPreviousArchive();
    void packKeepsAServedDatabaseLocked_data();
    void packKeepsAServedDatabaseLocked();
    void isArchive_data();
    void isArchive();
    void integers();
    void backupHoldsWhatSqliteSees_data();
    void backupHoldsWhatSqliteSees();
    void keyedDatabaseLeftMidWriteWithoutItsKey();
    void backupWhileTheServerWrites();
    void stopLeavesNoArchive_data();
    void stopLeavesNoArchive();
    void neverPackedNamesIgnoreLetterCase_data();
    void neverPackedNamesIgnoreLetterCase();
    void caseBlindFileSystem();
    void workFolderCleanupRemovesOnlyCopies();
    void keyedDatabaseWithAnUnreadableJournal_data();
    void keyedDatabaseWithAnUnreadableJournal();
    void otherDatabasesNeverFailTheBackup_data();
    void otherDatabasesNeverFailTheBackup();
    void ownDatabaseThatCannotBeCopiedFails_data();
    void ownDatabaseThatCannotBeCopiedFails();
    void killedBackupLeavesNothingToTheNext_data();
    void killedBackupLeavesNothingToTheNext();
    void settingsCopyBeforeTheArchiveTakesItsName_data();
    void settingsCopyBeforeTheArchiveTakesItsName();
    void filesOfTheUserNeverFailTheBackup_data();
    void filesOfTheUserNeverFailTheBackup();
    void leftoverWorkFolderOnASmallDisk_data();
    void leftoverWorkFolderOnASmallDisk();
    void databaseAnotherProgramKeepsWriting_data();
    void databaseAnotherProgramKeepsWriting();
    void damagedOwnDatabaseFailsTheBackup_data();
    void damagedOwnDatabaseFailsTheBackup();
    void outsideDatabaseNeverComesIn_data();
    void outsideDatabaseNeverComesIn();
    void hotJournalIsRolledBackInACopy_data();
    void hotJournalIsRolledBackInACopy();
    void folderFilesLeftAsTheyAre_data();
    void folderFilesLeftAsTheyAre();
    void sameNotesInEveryLanguage_data();
    void sameNotesInEveryLanguage();

private:
    // Runs a backup of the folder into archive(), in turns of the event loop (start()) or at
    // once (runNow()); whether it was written.
    bool backUp(ProjectBackup &backup, bool atOnce, const QHash<QString, sqlite3 *> &served = {});
    std::unique_ptr<QTemporaryDir> dir;
    QString folder() const { return dir->filePath(QStringLiteral("project")); }
    QString archive() const { return dir->filePath(QStringLiteral("backup/archive.zip")); }
};

void tst_projectarchive::initTestCase()
{
    // The page codec serves every connection of the process, as in the manager.
    QVERIFY(codecRegisterVfs());
}

void tst_projectarchive::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    QVERIFY(QDir().mkpath(folder()));
    QVERIFY(QDir().mkpath(QFileInfo(archive()).path()));
}

void tst_projectarchive::packOrderAndSkips_data()
{
    QTest::addColumn<QStringList>("tree");
    QTest::addColumn<QStringList>("packed");

    QTest::newRow("project folder")
        << QStringList{"Zodi6_0.kdb|database", "Zodi6_0.ini=ini",    "Zodi6_0.rst=rst", "a.txt=",
                       "_files/x.png=png",     "_resource/x.png=png"}
        << QStringList{"Zodi6_0.kdb", "Zodi6_0.rst", "_resource\\x.png"};
    // Letter case ignored: on a file system that ignores it "ZODI6_0.INI" is the settings file.
    // The side files of every SQLite database are left out, whichever database they belong to.
    QTest::newRow("skipped names at every depth, letter case ignored")
        << QStringList{"Zodi6_0.INI=ini",       "Zodi6_0.log=log",       "Zodi6_0.kdb-journal=j",
                       "Zodi6_0.log-wal=w",     "Zodi6_0.log-shm=s",     "sub/_cache=c",
                       "sub/_Cache=c",          "sub/Zodi6_0.ini=ini",   "deep/er/_cache/y=y",
                       "deep/er/_files/y=y",    "deep/er/z=z",           "_cache/top=t",
                       "ZODI6_0.KDB-JOURNAL=j", "Zodi6_0.kdb-WAL=w",     "Zodi6_0.chat-journal=j",
                       "Zodi6_0.chat-wal=w",    "docs/other.db-shm=s",   "_FILES/x=x",
                       ".Zido-Restore/plan=p",  ".zido-restore-Shop/p=p"}
        << QStringList{"deep\\er\\z"};
    QTest::newRow("files before folders, names ignoring letter case")
        << QStringList{"b.txt=b", "A.txt=a", "c.txt=c",   "a/z=z",
                       "B/y=y",   "0/x=x",   ".hidden=h", ".folder/f=f"}
        << QStringList{".hidden", "A.txt", "b.txt", "c.txt", ".folder\\f", "0\\x", "a\\z", "B\\y"};
    QTest::newRow("empty files and folders, pipes and files beyond the largest size")
        << QStringList{"empty=", "e/", "e2/sub/", "pipe|fifo", "huge|size=2147483647", "kept=k"}
        << QStringList{"kept"};
    // A link is never followed, to a folder (it could lead back up the tree) or to a file (it
    // could lead out of the folder): the archive holds regular files only.
    QTest::newRow("symbolic links")
        << QStringList{"kept=k", "sub/loop|link=..", "sub/here|link=.", "sub/file|link=../kept"}
        << QStringList{"kept"};
}

void tst_projectarchive::packOrderAndSkips()
{
    QFETCH(QStringList, tree);
    QFETCH(QStringList, packed);
    QVERIFY(makeTree(folder(), tree));

    zidoZip zip;
    QVERIFY2(zip.pack(folder(), archive(), QStringLiteral("Shop")), qPrintable(zip.errorString()));
    QCOMPARE(zip.files, packed);
    QVERIFY(zip.errorString().isEmpty());

    QString title;
    QList<Record> records;
    QVERIFY(parseArchive(archive(), &title, &records));
    QCOMPARE(title, QStringLiteral("Shop"));
    QStringList paths;
    for (const Record &r : records) {
        paths << r.path;
        QString onDisk = r.path;
        QFile file(QDir(folder()).filePath(onDisk.replace(QLatin1Char('\\'), QLatin1Char('/'))));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(r.data, qCompress(file.readAll(), 9));
    }
    QCOMPARE(paths, packed);
}

void tst_projectarchive::headerBytes_data()
{
    QTest::addColumn<QString>("title");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("Shop") << "Shop" << QByteArray("Zido500\x04\x00\x00\x00Shop", 15);
    QTest::newRow("no title") << "" << QByteArray("Zido500\x00\x00\x00\x00", 11);
    QTest::newRow("length counts UTF-8 bytes")
        << QString::fromUtf8("Склад")
        << QByteArray("Zido500\x0a\x00\x00\x00", 11) + QString::fromUtf8("Склад").toUtf8();
}

void tst_projectarchive::headerBytes()
{
    // An empty folder gives the magic, the title length and the title, and nothing else.
    QFETCH(QString, title);
    QFETCH(QByteArray, bytes);
    zidoZip zip;
    QVERIFY(zip.pack(folder(), archive(), title));
    QVERIFY(zip.files.isEmpty());
    QFile file(archive());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), bytes);
    QVERIFY(ownerOnly(archive()));
}

void tst_projectarchive::packedSizes_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("packed");
    QTest::newRow("0 bytes") << qint64(0) << false;
    QTest::newRow("1 byte") << qint64(1) << true;
    QTest::newRow("2147483646 bytes") << qint64(2147483646) << true;
    QTest::newRow("2147483647 bytes") << qint64(2147483647) << false;
    QTest::newRow("3 GiB") << qint64(3) * 1024 * 1024 * 1024 << false;
}

void tst_projectarchive::packedSizes()
{
    QFETCH(qint64, size);
    QFETCH(bool, packed);
    QCOMPARE(zidoZip::isPackedSize(size), packed);
}

void tst_projectarchive::packThenUnpackGivesTheSameTree()
{
    QByteArray binary;
    for (int i = 0; i < 70000; ++i)
        binary.append(char((i * 7919) >> 3));
    QVERIFY(makeTree(folder(), {"Zodi6_0.kdb|database", "Zodi6_0.rst=structure",
                                "empty=", "_resource/pictures/a b.png=png",
                                QString::fromUtf8("Документы/отчёт.txt=текст"),
                                "huge|size=2147483647", "only/empty/", ".hidden/.h=h"}));
    {
        QFile file(QDir(folder()).filePath(QStringLiteral("_resource/big.bin")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(binary), qint64(binary.size()));
    }
    zidoZip zip;
    QVERIFY2(zip.pack(folder(), archive(), QStringLiteral("Shop")), qPrintable(zip.errorString()));

    const QString target = dir->filePath(QStringLiteral("restored"));
    QVERIFY(QDir().mkpath(target));
    QString error;
    QVERIFY2(zidoZip::unpack(archive(), target, &error), qPrintable(error));

    QMap<QString, QByteArray> expected = FolderTree::contents(folder());
    QVERIFY(expected.remove(QStringLiteral("empty")));
    QVERIFY(expected.remove(QStringLiteral("huge")));
    QCOMPARE(expected.size(), 6);
    QCOMPARE(FolderTree::contents(target), expected);
    QVERIFY(!QFileInfo::exists(QDir(target).filePath(QStringLiteral("only"))));
    QVERIFY(ownerOnly(QDir(target).filePath(QStringLiteral("_resource/pictures/a b.png"))));
    QVERIFY(ownerOnly(QDir(target).filePath(QStringLiteral("_resource/pictures"))));
}

// A file read and compressed in several pieces is one record as qCompress makes it: its size
// big-endian, then one zlib stream of the whole file.
void tst_projectarchive::recordsSpanningManyPieces_data()
{
    QTest::addColumn<qint64>("size");
    QTest::newRow("one piece exactly") << zidoZip::pieceBytes;
    QTest::newRow("a byte more") << zidoZip::pieceBytes + 1;
    QTest::newRow("several pieces") << 3 * zidoZip::pieceBytes + 17;
}

void tst_projectarchive::recordsSpanningManyPieces()
{
    QFETCH(qint64, size);
    QByteArray content(int(size), Qt::Uninitialized);
    quint32 x = 2463534242u;
    for (int i = 0; i < content.size(); ++i) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        content[i] = (i / 4096) % 2 ? char('a' + x % 4) : char(x);
    }
    QFile file(QDir(folder()).filePath(QStringLiteral("big.bin")));
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(content) == content.size());
    file.close();
    zidoZip zip;
    QVERIFY2(zip.pack(folder(), archive(), QStringLiteral("T")), qPrintable(zip.errorString()));
    QString title;
    QList<Record> records;
    QVERIFY(parseArchive(archive(), &title, &records));
    QCOMPARE(records.size(), 1);
    QCOMPARE(records.first().data, qCompress(content, 9));
}

void tst_projectarchive::unpackRefusesPathsLeavingTheDestination_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::newRow("..\\x") << QByteArray("..\\x");
    QTest::newRow(".\\x") << QByteArray(".\\x");
    QTest::newRow("a\\..\\..\\x") << QByteArray("a\\..\\..\\x");
    QTest::newRow("leading \\") << QByteArray("\\x");
    QTest::newRow("absolute /") << QByteArray("/tmp/x");
    QTest::newRow("drive") << QByteArray("C:\\x");
    QTest::newRow("drive-relative") << QByteArray("C:x");
    QTest::newRow("/ inside a part") << QByteArray("a/../../x");
    QTest::newRow("only ..") << QByteArray("..");
    QTest::newRow("no name") << QByteArray("\\\\");
}

void tst_projectarchive::unpackRefusesPathsLeavingTheDestination()
{
    QFETCH(QByteArray, path);
    const QString target = dir->filePath(QStringLiteral("in/out"));
    QVERIFY(QDir().mkpath(target));
    QFile file(archive());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(archiveBytes({{"first", "kept"}, {path, "evil"}, {"last", "never"}}));
    file.close();

    QString error;
    QVERIFY(!zidoZip::unpack(archive(), target, &error));
    QVERIFY2(error.contains(QStringLiteral("leaves the destination")), qPrintable(error));
    QCOMPARE(folderNames(target), QStringList{"first"});
    QCOMPARE(folderNames(dir->filePath(QStringLiteral("in"))), QStringList{"out"});
    QCOMPARE(folderNames(dir->path()), (QStringList{"backup", "in", "project"}));
}

void tst_projectarchive::unpackRefusesBrokenArchives_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<qint64>("maxEntrySize");
    QTest::addColumn<QStringList>("unpacked");
    QTest::addColumn<QString>("message");

    const QByteArray head = "Zido500" + le32(1) + "T";
    const QByteArray good = record("a", qCompress("aaa", 9));
    const qint64 cap = zidoZip::maxFileSize;
    QTest::newRow("magic only") << QByteArray("Zido500") << cap << QStringList() << "title";
    QTest::newRow("not an archive") << QByteArray("PK\x03\x04") + le32(1) + "T" << cap
                                    << QStringList() << "not a project archive";
    QTest::newRow("negative title length")
        << QByteArray("Zido500") + le32(-1) << cap << QStringList() << "negative";
    QTest::newRow("title cut short")
        << QByteArray("Zido500") + le32(10) + "ab" << cap << QStringList() << "cut short";
    QTest::newRow("path length cut short") << head + good + "\x01\x00" << cap << QStringList{"a"}
                                           << "record 2: broken path: length field cut short";
    QTest::newRow("negative path length")
        << head + good + le32(-5) << cap << QStringList{"a"} << "record 2: broken path: negative";
    QTest::newRow("no data length") << head + good + le32(1) + "b" << cap << QStringList{"a"}
                                    << "record 2 (b): broken data: length field cut short";
    QTest::newRow("negative data length")
        << head + good + le32(1) + "b" + le32(-1) << cap << QStringList{"a"}
        << "record 2 (b): broken data: negative";
    QTest::newRow("data length beyond the file")
        << head + good + le32(1) + "b" + le32(0x7fffffff) + "xyz" << cap << QStringList{"a"}
        << "record 2 (b): broken data: block cut short";
    QTest::newRow("data that is not compressed")
        << head + good + record("b", "plain text") << cap << QStringList{"a"}
        << "record 2 (b): data is corrupt";
    QTest::newRow("empty data block")
        << head + good + record("b", QByteArray()) << cap << QStringList{"a"} << "corrupt";
    // A block that inflates to 1 MiB is refused under a 64 KiB cap, with a lying header or not.
    QByteArray bomb = qCompress(QByteArray(1 << 20, '\0'), 9);
    QTest::newRow("entry beyond the cap")
        << head + good + record("b", bomb) << qint64(64 * 1024) << QStringList{"a"} << "larger";
    bomb.replace(0, 4, QByteArray("\x00\x00\x00\x10", 4));
    QTest::newRow("entry beyond the cap behind a small header")
        << head + good + record("b", bomb) << qint64(64 * 1024) << QStringList{"a"} << "larger";
    QTest::newRow("a file where a folder is needed")
        << head + good + record("a\\b", qCompress("b", 9)) << cap << QStringList{"a"} << "Cannot";
}

void tst_projectarchive::unpackRefusesBrokenArchives()
{
    QFETCH(QByteArray, bytes);
    QFETCH(qint64, maxEntrySize);
    QFETCH(QStringList, unpacked);
    QFETCH(QString, message);
    QFile file(archive());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    file.close();
    const QString target = dir->filePath(QStringLiteral("out"));
    QVERIFY(QDir().mkpath(target));

    QString error;
    QVERIFY(!zidoZip::unpack(archive(), target, &error, maxEntrySize));
    QVERIFY2(error.contains(message), qPrintable(error));
    QCOMPARE(folderNames(target), unpacked);
    QVERIFY(!zidoZip::unpack(dir->filePath(QStringLiteral("missing")), target));
}

void tst_projectarchive::failedPackKeepsThePreviousArchive_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("previous");
    QTest::addColumn<QString>("message");
    // The project database that cannot be read; any other file is left out instead (below:
    // filesOfTheUserNeverFailTheBackup).
    QTest::newRow("read fails, previous archive") << "read" << true << "the file is in use";
    QTest::newRow("read fails, no previous archive") << "read" << false << "the file is in use";
    QTest::newRow("no read permission") << "chmod" << true << "ermission denied";
    QTest::newRow("missing folder") << "no folder" << true << "does not exist";
    QTest::newRow("disk full") << "full" << true << "No space left on device";
    QTest::newRow("disk full in the middle of a write")
        << "full part-way" << true << "No space left on device";
}

void tst_projectarchive::failedPackKeepsThePreviousArchive()
{
    QFETCH(QString, how);
    QFETCH(bool, previous);
    QFETCH(QString, message);
    QVERIFY(makeTree(folder(), {"Zodi6_0.kdb|database", "Zodi6_0.rst=rst", "_resource/x.png=png"}));
    if (previous) {
        QFile file(archive());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("last night's archive");
    }

    std::unique_ptr<SmallTmpfs> disk;
    if (how.startsWith(QLatin1String("full"))) {
        // The backup folder is a small file system that holds last night's archive: full from
        // the start, or with room for part of the new archive, which then meets the end of the
        // disk in the middle of a write.
        disk = std::make_unique<SmallTmpfs>(QFileInfo(archive()).path(), 64);
        if (!disk->mounted())
            QSKIP(qPrintable(QStringLiteral("no small file system: ") + disk->error()));
        QFile file(archive());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("last night's archive");
        file.close();
        const bool partWay = how == QLatin1String("full part-way");
        if (!partWay)
            QVERIFY(disk->fill());
        QByteArray noise((partWay ? 256 : 8) * 1024, Qt::Uninitialized);
        quint32 x = 2463534242u;
        for (char &c : noise) {
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            c = char(x);
        }
        QFile big(QDir(folder()).filePath(QStringLiteral("docs/noise.bin")));
        QVERIFY(QDir().mkpath(QFileInfo(big).path()));
        QVERIFY(big.open(QIODevice::WriteOnly) && big.write(noise) == noise.size());
    }

    FailingReadZip zip;
    QString source = folder();
    if (how == QLatin1String("read")) {
        // The project database is packed from its copy made through SQLite, the first of the
        // run's work folder.
        zip.failingName = QStringLiteral("1.db");
    } else if (how == QLatin1String("chmod")) {
        const QString path = QDir(folder()).filePath(QStringLiteral("Zodi6_0.kdb"));
        QVERIFY(QFile::setPermissions(path, QFileDevice::Permissions()));
        QFile probe(path);
        if (probe.open(QIODevice::ReadOnly))
            QSKIP("Permissions do not stop this user from reading (root); the injected read "
                  "failure covers it");
    } else if (how == QLatin1String("no folder")) {
        source = dir->filePath(QStringLiteral("gone"));
    }

    QVERIFY(!zip.pack(source, archive(), QStringLiteral("Shop")));
    QVERIFY2(zip.errorString().contains(message), qPrintable(zip.errorString()));
    const QString backup = QFileInfo(archive()).path();
    if (disk)
        QFile::remove(QDir(backup).filePath(QStringLiteral("filler")));
    if (previous) {
        QCOMPARE(folderNames(backup), QStringList{"archive.zip"});
        QFile file(archive());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("last night's archive"));
    } else {
        QCOMPARE(folderNames(backup), QStringList());
    }

    // The next night the same packer succeeds and replaces the archive.
    if (how == QLatin1String("read")) {
        zip.failingName.clear();
        QVERIFY2(zip.pack(folder(), archive(), QStringLiteral("Shop")),
                 qPrintable(zip.errorString()));
        QVERIFY(zip.errorString().isEmpty());
        QCOMPARE(folderNames(backup), QStringList{"archive.zip"});
        QVERIFY(zidoZip::isArchive(archive()));
        QString title;
        QList<Record> records;
        QVERIFY(parseArchive(archive(), &title, &records));
        QCOMPARE(records.size(), 3);
    }
}

void tst_projectarchive::packReplacesAReadOnlyPreviousArchive()
{
    QVERIFY(makeTree(folder(), {"Zodi6_0.kdb|database"}));
    {
        QFile file(archive());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("old");
    }
    QVERIFY(QFile::setPermissions(archive(), QFileDevice::ReadOwner | QFileDevice::ReadOther));
    zidoZip zip;
    QVERIFY2(zip.pack(folder(), archive(), QStringLiteral("Shop")), qPrintable(zip.errorString()));
    QVERIFY(zidoZip::isArchive(archive()));
    QVERIFY(ownerOnly(archive()));
    QCOMPARE(folderNames(QFileInfo(archive()).path()), QStringList{"archive.zip"});
}

// A database held by a connection of this process in exclusive locking mode, as a project server
// holds its own: packing the folder reads the file but must leave the lock, so that another
// program still cannot write under the connection. The archive holds the file's bytes as they
// are (a copy of a rollback-journal database through SQLite is its image), the same as a pack of
// an unheld copy.
void tst_projectarchive::packKeepsAServedDatabaseLocked_data()
{
    QTest::addColumn<QString>("hold"); // what the connection runs after taking exclusive mode
    QTest::addColumn<int>("packs");
    QTest::newRow("written lock") << QStringLiteral("BEGIN EXCLUSIVE; COMMIT;") << 1;
    QTest::newRow("written lock, packed twice") << QStringLiteral("BEGIN EXCLUSIVE; COMMIT;") << 2;
    QTest::newRow("read lock") << QStringLiteral("SELECT count(*) FROM t;") << 1;
}

void tst_projectarchive::packKeepsAServedDatabaseLocked()
{
    QFETCH(QString, hold);
    QFETCH(int, packs);
    using Connection = std::unique_ptr<sqlite3, int (*)(sqlite3 *)>;
    auto connect = [](const QString &path) {
        sqlite3 *handle = nullptr;
        sqlite3_open(QFile::encodeName(path).constData(), &handle);
        return Connection(handle, sqlite3_close);
    };
    auto run = [](const Connection &c, const QString &sql) {
        return sqlite3_exec(c.get(), sql.toUtf8().constData(), nullptr, nullptr, nullptr);
    };

    // Larger than one piece of the reading.
    const QString db = QDir(folder()).filePath(QStringLiteral("Zodi6_0.kdb"));
    QVERIFY(makeTree(folder(), {"a.txt=note"}));
    {
        const Connection c = connect(db);
        QCOMPARE(run(c, QStringLiteral("CREATE TABLE t (a); WITH RECURSIVE n(i) AS (SELECT 1 "
                                       "UNION ALL SELECT i + 1 FROM n WHERE i < 300) INSERT INTO "
                                       "t SELECT randomblob(5000) FROM n;")),
                 SQLITE_OK);
    }
    QVERIFY(QFileInfo(db).size() > 1024 * 1024);
    const QString copy = dir->filePath(QStringLiteral("copy"));
    QVERIFY(QDir().mkpath(copy));
    for (const QString &name : {QStringLiteral("a.txt"), QStringLiteral("Zodi6_0.kdb")})
        QVERIFY(QFile::copy(QDir(folder()).filePath(name), QDir(copy).filePath(name)));

    const Connection served = connect(db);
    QCOMPARE(run(served, QStringLiteral("PRAGMA locking_mode = EXCLUSIVE;") + hold), SQLITE_OK);
    const OutsideWrite before = OutsideWrite::to(db);
    QVERIFY2(before.refusedAsLocked(), qPrintable(before.errorText));

    // Packed through the connection that holds it, as the server's backup reads its database.
    const QHash<QString, sqlite3 *> held{{QStringLiteral("Zodi6_0.kdb"), served.get()}};
    zidoZip zip;
    for (int i = 0; i < packs; ++i)
        QVERIFY2(zip.pack(folder(), archive(), QStringLiteral("T"), held),
                 qPrintable(zip.errorString()));
    const OutsideWrite after = OutsideWrite::to(db);
    QVERIFY2(after.refusedAsLocked(),
             qPrintable(QStringLiteral("exit %1: %2").arg(after.exitCode).arg(after.errorText)));
    QCOMPARE(run(served, QStringLiteral("INSERT INTO t VALUES (1);")), SQLITE_OK);

    const QString copyArchive = dir->filePath(QStringLiteral("copy.zbase"));
    QVERIFY2(zip.pack(copy, copyArchive, QStringLiteral("T")), qPrintable(zip.errorString()));
    QFile packed(archive());
    QFile reference(copyArchive);
    QFile copied(QDir(copy).filePath(QStringLiteral("Zodi6_0.kdb")));
    QVERIFY(packed.open(QIODevice::ReadOnly) && reference.open(QIODevice::ReadOnly) &&
            copied.open(QIODevice::ReadOnly));
    const QByteArray bytes = packed.readAll();
    QCOMPARE(bytes, reference.readAll());
    QCOMPARE(bytes, archiveBytes({{"a.txt", "note"}, {"Zodi6_0.kdb", copied.readAll()}}));
}

void tst_projectarchive::isArchive_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("archive");
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("shorter than 4 bytes") << QByteArray("Zid") << false;
    QTest::newRow("Zido") << QByteArray("Zido") << true;
    QTest::newRow("magic and title") << QByteArray("Zido500\x00\x00\x00\x00", 11) << true;
    QTest::newRow("other file") << QByteArray("PK\x03\x04 zip") << false;
    QTest::newRow("letter case") << QByteArray("zido500") << false;
}

void tst_projectarchive::isArchive()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, archive);
    const QString path = dir->filePath(QStringLiteral("file"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    file.close();
    QCOMPARE(zidoZip::isArchive(path), archive);
    QVERIFY(!zidoZip::isArchive(dir->filePath(QStringLiteral("missing"))));
    QVERIFY(!zidoZip::isArchive(dir->path()));
}

void tst_projectarchive::integers()
{
    const char bytes[] = {'\x01', '\x02', '\x03', '\x84'};
    QCOMPARE(zidoZip::decodeInt(bytes), qint32(0x84030201));
    QCOMPARE(zidoZip::decodeInt(bytes, false), qint32(0x01020384));
    QCOMPARE(zidoZip::encodeInt(4), QByteArray("\x04\x00\x00\x00", 4));
    QCOMPARE(zidoZip::encodeInt(-2), QByteArray("\xfe\xff\xff\xff", 4));
    QCOMPARE(zidoZip::decodeInt(zidoZip::encodeInt(-123456789).constData()), -123456789);
}

// A database that another program left mid-write (a write-ahead log never checkpointed, or a
// hot journal of a transaction it never committed), held by a connection of this process as the
// server holds its own or by none (the chat database): the archive holds the database as SQLite
// sees it, with every committed row and none of the rest, and no side file; the archive passes
// the check and restores, with the key of a keyed database.
void tst_projectarchive::backupHoldsWhatSqliteSees_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("journal"); // "wal" or "hot"
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<bool>("held");
    QTest::newRow("plain, hot journal, held") << "Zodi6_0.kdb"
                                              << "hot" << QByteArray() << true;
    QTest::newRow("plain, rows only in the WAL, held") << "Zodi6_0.kdb"
                                                       << "wal" << QByteArray() << true;
    QTest::newRow("keyed, hot journal, held") << "Zodi6_0.kdb"
                                              << "hot" << QByteArray("k3y") << true;
    QTest::newRow("chat database, hot journal") << "Zodi6_0.chat"
                                                << "hot" << QByteArray() << false;
    QTest::newRow("chat database, rows only in the WAL") << "Zodi6_0.chat"
                                                         << "wal" << QByteArray() << false;
}

void tst_projectarchive::backupHoldsWhatSqliteSees()
{
    QFETCH(QString, name);
    QFETCH(QString, journal);
    QFETCH(QByteArray, key);
    QFETCH(bool, held);
    if (!QFileInfo::exists(zidoArchive()))
        QSKIP("zido-archive has not been built");
    const QString path = QDir(folder()).filePath(name);
    if (name != QLatin1String("Zodi6_0.kdb")) {
        const Connection project =
            connectTo(QDir(folder()).filePath(QStringLiteral("Zodi6_0.kdb")));
        QCOMPARE(runSql(project, QStringLiteral("CREATE TABLE p (a); INSERT INTO p VALUES (1);")),
                 SQLITE_OK);
    }
    QStringList statements;
    if (journal == QLatin1String("wal"))
        statements << QStringLiteral("PRAGMA journal_mode=WAL");
    statements << QStringLiteral("CREATE TABLE t (n INTEGER PRIMARY KEY, v TEXT)")
               << committedRows(500);
    if (journal == QLatin1String("hot"))
        // A transaction larger than the page cache spills pages into the database file: the
        // journal holding their old images is hot once the writer dies.
        statements << QStringLiteral("PRAGMA cache_size=5") << QStringLiteral("BEGIN")
                   << QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                                     "FROM n WHERE i < 2000) INSERT INTO t (v) SELECT "
                                     "hex(randomblob(1000)) FROM n");
    const QString crashed = CrashedWriter::run(path, statements, key);
    QVERIFY2(crashed.isEmpty(), qPrintable(crashed));
    const QString side = path + (journal == QLatin1String("wal") ? QStringLiteral("-wal")
                                                                 : QStringLiteral("-journal"));
    QVERIFY(QFileInfo(side).size() > 0);
    if (journal == QLatin1String("hot"))
        QVERIFY(ToolRun::fileBytes(side).startsWith("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7"));
    QVERIFY(makeTree(folder(), {"Zodi6_0.rst=structure"}));

    Connection server(nullptr, sqlite3_close);
    QHash<QString, sqlite3 *> served;
    if (held) {
        server = holdAsServer(path, key);
        QCOMPARE(valueOf(server, QStringLiteral("SELECT count(*) FROM t")), QStringLiteral("500"));
        served.insert(name, server.get());
    }
    zidoZip zip;
    QVERIFY2(zip.pack(folder(), archive(), QStringLiteral("T"), served),
             qPrintable(zip.errorString()));
    for (const QString &packed : qAsConst(zip.files))
        QVERIFY2(!NeverPacked::isSideFile(packed), qPrintable(packed));
    QString title;
    QList<Record> records;
    QVERIFY(parseArchive(archive(), &title, &records));
    QStringList paths;
    for (const Record &r : records)
        paths << r.path;
    QCOMPARE(paths, zip.files);
    QVERIFY(paths.contains(name));
    if (held) {
        // The server's lock stayed.
        const OutsideWrite write = OutsideWrite::to(path);
        QVERIFY2(write.refusedAsLocked(), qPrintable(write.errorText));
    }
    QCOMPARE(folderNames(QFileInfo(archive()).path()), QStringList{"archive.zip"});

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    QStringList keyOption;
    if (!key.isEmpty()) {
        env.insert(QStringLiteral("ZIDO_TEST_KEY"), QString::fromUtf8(key));
        keyOption << QStringLiteral("--key-env") << QStringLiteral("ZIDO_TEST_KEY");
    }
    QByteArray output;
    QCOMPARE(ToolRun::run(zidoArchive(),
                          QStringList{QStringLiteral("check")} + keyOption + QStringList{archive()},
                          &output, env),
             0);
    const QString restored = dir->filePath(QStringLiteral("restored"));
    QCOMPARE(ToolRun::run(zidoArchive(),
                          QStringList{QStringLiteral("restore")} + keyOption +
                              QStringList{archive(), restored},
                          &output, env),
             0);
    for (const QString &file : folderNames(restored))
        QVERIFY2(!NeverPacked::isSideFile(file), qPrintable(file));
    const QString copy = QDir(restored).filePath(name);
    if (!key.isEmpty())
        QVERIFY(!ToolRun::fileBytes(copy).startsWith("SQLite format 3"));
    const Connection back = connectTo(copy, key);
    QCOMPARE(valueOf(back, QStringLiteral("PRAGMA integrity_check")), QStringLiteral("ok"));
    QCOMPARE(valueOf(back, QStringLiteral("SELECT count(*) FROM t")), QStringLiteral("500"));
    QCOMPARE(valueOf(back, QStringLiteral("SELECT v FROM t WHERE n = 500")),
             QStringLiteral("row 500"));
    QCOMPARE(valueOf(back, QStringLiteral("PRAGMA journal_mode")), QStringLiteral("delete"));
}

// A keyed database that no connection of this process holds, left with a hot journal: without
// its key SQLite cannot read it, and its bytes without the journal are no consistent database,
// so the pack fails and says why; once a reader with the key recovered it, its bytes are packed.
void tst_projectarchive::keyedDatabaseLeftMidWriteWithoutItsKey()
{
    const QString path = QDir(folder()).filePath(QStringLiteral("Zodi6_0.kdb"));
    const QString crashed = CrashedWriter::run(
        path,
        {QStringLiteral("CREATE TABLE t (n INTEGER PRIMARY KEY, v TEXT)"), committedRows(500),
         QStringLiteral("PRAGMA cache_size=5"), QStringLiteral("BEGIN"),
         QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i "
                        "< 2000) INSERT INTO t (v) SELECT hex(randomblob(1000)) FROM n")},
        "k3y");
    QVERIFY2(crashed.isEmpty(), qPrintable(crashed));
    zidoZip zip;
    QVERIFY(!zip.pack(folder(), archive(), QStringLiteral("T")));
    QVERIFY2(zip.errorString().contains(QStringLiteral("looks keyed")) &&
                 zip.errorString().contains(QStringLiteral("Zodi6_0.kdb")),
             qPrintable(zip.errorString()));
    QCOMPARE(folderNames(QFileInfo(archive()).path()), QStringList());

    {
        const Connection recovered = connectTo(path, "k3y");
        QCOMPARE(valueOf(recovered, QStringLiteral("SELECT count(*) FROM t")),
                 QStringLiteral("500"));
    }
    // Recovered, it still cannot be checked without its key: the pack fails, naming it; through
    // a connection that holds the key, its copy is packed.
    QVERIFY(!zip.pack(folder(), archive(), QStringLiteral("T")));
    QVERIFY2(zip.errorString().contains(QStringLiteral("looks keyed")) &&
                 zip.errorString().contains(QStringLiteral("Zodi6_0.kdb")),
             qPrintable(zip.errorString()));
    const Connection server = holdAsServer(path, "k3y");
    QVERIFY2(zip.pack(folder(), archive(), QStringLiteral("T"),
                      {{QStringLiteral("Zodi6_0.kdb"), server.get()}}),
             qPrintable(zip.errorString()));
    QCOMPARE(zip.files, QStringList{"Zodi6_0.kdb"});
}

// The backup started while the owner of the database writes to it between its turns, as the
// server's clients do: the archive's database passes SQLite's integrity check and holds every
// row written before the backup began, and of the later ones a first run without a gap.
void tst_projectarchive::backupWhileTheServerWrites()
{
    const QString path = QDir(folder()).filePath(QStringLiteral("Zodi6_0.kdb"));
    const Connection server = holdAsServer(path);
    QCOMPARE(runSql(server, QStringLiteral("CREATE TABLE t (n INTEGER PRIMARY KEY, v TEXT)")),
             SQLITE_OK);
    // About 24 MiB, so that the copy takes many turns.
    QCOMPARE(runSql(server,
                    QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM "
                                   "n WHERE i < 6000) INSERT INTO t (v) SELECT "
                                   "hex(randomblob(2000)) FROM n")),
             SQLITE_OK);
    int acknowledged = 6000;
    ProjectBackup backup;
    QSignalSpy finished(&backup, &ProjectBackup::finished);
    QVERIFY2(backup.start(folder(), archive(), QStringLiteral("T"),
                          {{QStringLiteral("Zodi6_0.kdb"), server.get()}}),
             qPrintable(backup.errorString()));
    const int before = acknowledged;
    int whileCopying = 0;
    QTimer client;
    client.setInterval(0);
    connect(&client, &QTimer::timeout, [&] {
        const bool copying = backup.state() == ProjectBackup::State::Copying;
        if (runSql(server,
                   QStringLiteral("INSERT INTO t (v) VALUES ('late %1')").arg(acknowledged + 1)) ==
            SQLITE_OK) {
            ++acknowledged;
            if (copying)
                ++whileCopying;
        }
    });
    client.start();
    QVERIFY(finished.wait(120000));
    client.stop();
    QCOMPARE(finished.first().first().toBool(), true);
    QVERIFY2(whileCopying > 0, "no write reached the server while the copy ran");

    const QString out = dir->filePath(QStringLiteral("out"));
    QVERIFY(QDir().mkpath(out));
    QString error;
    QVERIFY2(zidoZip::unpack(archive(), out, &error), qPrintable(error));
    const Connection back = connectTo(QDir(out).filePath(QStringLiteral("Zodi6_0.kdb")));
    QCOMPARE(valueOf(back, QStringLiteral("PRAGMA integrity_check")), QStringLiteral("ok"));
    const int rows = valueOf(back, QStringLiteral("SELECT count(*) FROM t")).toInt();
    QVERIFY2(rows >= before, qPrintable(QString::number(rows)));
    QVERIFY(rows <= acknowledged);
    QCOMPARE(valueOf(back, QStringLiteral("SELECT max(n) FROM t")).toInt(), rows);
    QCOMPARE(folderNames(QFileInfo(archive()).path()), QStringList{"archive.zip"});
}

// A stop while the worker walks the folder, while the databases are copied, or while the worker
// writes: no file under the archive's name but last night's, no work folder, no temporary file;
// a later start completes.
void tst_projectarchive::stopLeavesNoArchive_data()
{
    QTest::addColumn<QString>("when");
    QTest::newRow("while listing") << "listing";
    QTest::newRow("while copying") << "copying";
    QTest::newRow("while writing") << "writing";
}

void tst_projectarchive::stopLeavesNoArchive()
{
    QFETCH(QString, when);
    const QString path = QDir(folder()).filePath(QStringLiteral("Zodi6_0.kdb"));
    const Connection server = holdAsServer(path);
    QCOMPARE(runSql(server, QStringLiteral("CREATE TABLE t (n INTEGER PRIMARY KEY, v BLOB); "
                                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i "
                                           "+ 1 FROM n WHERE i < 8000) INSERT INTO t (v) SELECT "
                                           "randomblob(4000) FROM n")),
             SQLITE_OK);
    {
        QFile file(archive());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("last night's archive");
    }
    const QHash<QString, sqlite3 *> served{{QStringLiteral("Zodi6_0.kdb"), server.get()}};
    // Folders whose walk holds the worker a while, in its thread: the owner's goes on.
    std::atomic<int> walked{0};
    for (int i = 0; i < 40; ++i)
        QVERIFY(QDir().mkpath(QDir(folder()).filePath(QStringLiteral("sub%1").arg(i))));
    if (when == QLatin1String("listing"))
        FolderWalk::setFolderOpenHook([&walked](const QString &) {
            ++walked;
            QThread::msleep(50);
            return 0;
        });
    auto unhook = qScopeGuard([] { FolderWalk::setFolderOpenHook({}); });
    ProjectBackup backup;
    QSignalSpy finished(&backup, &ProjectBackup::finished);
    QVERIFY2(backup.start(folder(), archive(), QStringLiteral("T"), served),
             qPrintable(backup.errorString()));
    if (when == QLatin1String("listing")) {
        QVERIFY(QTest::qWaitFor([&] { return walked.load() > 0; }, 60000));
        QCOMPARE(backup.state(), ProjectBackup::State::Listing);
        QVERIFY(backup.running());
        // The server serves meanwhile.
        QCOMPARE(runSql(server, QStringLiteral("INSERT INTO t (v) VALUES (x'02')")), SQLITE_OK);
    } else if (when == QLatin1String("copying")) {
        // One batch of events at a time: the copy has taken a turn or two at most.
        QElapsedTimer waited;
        waited.start();
        while (backup.state() == ProjectBackup::State::Listing && waited.elapsed() < 60000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        QCOMPARE(backup.state(), ProjectBackup::State::Copying);
    } else {
        QVERIFY(QTest::qWaitFor(
            [&] {
                return backup.state() != ProjectBackup::State::Listing &&
                       backup.state() != ProjectBackup::State::Copying;
            },
            60000));
        QCOMPARE(backup.state(), ProjectBackup::State::Writing);
    }
    backup.stop();
    QCOMPARE(backup.state(), ProjectBackup::State::Stopped);
    QVERIFY(!backup.running());
    QCoreApplication::processEvents();
    QCOMPARE(finished.size(), 0);
    QCOMPARE(folderNames(QFileInfo(archive()).path()), QStringList{"archive.zip"});
    QCOMPARE(ToolRun::fileBytes(archive()), QByteArray("last night's archive"));
    // The server's lock stayed, and it still writes.
    const OutsideWrite write = OutsideWrite::to(path);
    QVERIFY2(write.refusedAsLocked(), qPrintable(write.errorText));
    QCOMPARE(runSql(server, QStringLiteral("INSERT INTO t (v) VALUES (x'01')")), SQLITE_OK);

    QVERIFY(backup.start(folder(), archive(), QStringLiteral("T"), served));
    QVERIFY(finished.wait(120000));
    QCOMPARE(finished.first().first().toBool(), true);
    QVERIFY(zidoZip::isArchive(archive()));
    QCOMPARE(folderNames(QFileInfo(archive()).path()), QStringList{"archive.zip"});
}

// What an archive never holds, in another letter case: the packer leaves it out and the check
// refuses an archive holding it, or passes over it (the comparison itself, on any file system).
void tst_projectarchive::neverPackedNamesIgnoreLetterCase_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("never");
    // Whether the check refuses an archive holding it: a lock or a temporary copy of the
    // settings file, which earlier versions packed, is passed over.
    QTest::addColumn<bool>("refused");
    QTest::newRow("settings file") << "ZODI6_0.INI" << true << true;
    QTest::newRow("database journal") << "zodi6_0.kdb-journal" << true << true;
    QTest::newRow("write-ahead log") << "Zodi6_0.KDB-WAL" << true << true;
    QTest::newRow("shared memory") << "zodi6_0.kdb-Shm" << true << true;
    QTest::newRow("chat journal") << "Zodi6_0.CHAT-JOURNAL" << true << true;
    QTest::newRow("attached files") << "_Files" << true << true;
    QTest::newRow("cache") << "_CACHE" << true << true;
    QTest::newRow("activity log") << "zodi6_0.LOG" << true << true;
    QTest::newRow("restore staging") << ".ZIDO-RESTORE" << true << true;
    QTest::newRow("the database") << "ZODI6_0.KDB" << false << false;
    QTest::newRow("the structure") << "zodi6_0.rst" << false << false;
    QTest::newRow("a file named like a journal's start") << "journal.txt" << false << false;
    QTest::newRow("settings lock") << "ZODI6_0.INI.LOCK" << true << false;
    QTest::newRow("the lock of a stale lock's removal")
        << "Zodi6_0.ini.lock.rmlock" << true << false;
    QTest::newRow("settings temporary copy") << "Zodi6_0.ini.Ab12Cd" << true << false;
    QTest::newRow("the new file of a cut settings write")
        << ".zodi6_0.ini.0123ABCD.part" << true << false;
    QTest::newRow("a settings copy of another form") << "Zodi6_0.ini.bak" << false << false;
    QTest::newRow("the lock of another file") << "notes.txt.lock" << false << false;
    QTest::newRow("six letters after another name") << "Zodi6_0.txt.Ab12Cd" << false << false;
}

void tst_projectarchive::neverPackedNamesIgnoreLetterCase()
{
    QFETCH(QString, name);
    QFETCH(bool, never);
    QFETCH(bool, refused);
    QCOMPARE(NeverPacked::matches(name), never);
    QVERIFY(makeTree(folder(), {"Zodi6_0.kdb|database", "sub/" + name + "=x"}));
    zidoZip zip;
    QVERIFY2(zip.pack(folder(), archive(), QStringLiteral("T")), qPrintable(zip.errorString()));
    QCOMPARE(zip.files.contains("sub\\" + name), !never);

    if (!QFileInfo::exists(zidoArchive()))
        QSKIP("zido-archive has not been built");
    {
        const Connection db = connectTo(dir->filePath(QStringLiteral("plain.db")));
        QCOMPARE(runSql(db, QStringLiteral("CREATE TABLE t (a)")), SQLITE_OK);
    }
    QFile file(archive());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(archiveBytes(
        {{"Zodi6_0.kdb", ToolRun::fileBytes(dir->filePath("plain.db"))}, {name.toUtf8(), "x"}}));
    file.close();
    QByteArray output;
    const int status = ToolRun::run(zidoArchive(), {QStringLiteral("check"), archive()}, &output);
    if (never && refused) {
        QCOMPARE(status, 1);
        QVERIFY2(output.contains("the nightly backup never holds"), output.constData());
    } else if (name.compare(QLatin1String("Zodi6_0.kdb"), Qt::CaseInsensitive) != 0) {
        QVERIFY2(status == 0, output.constData());
    }
}

// On a file system that ignores letter case, a name in another case is the folder's own file:
// restore must refuse it there. Such a file system is mounted where this system can (a
// case-folding tmpfs, as root); elsewhere the comparison above stands for it.
void tst_projectarchive::caseBlindFileSystem()
{
    const QString mountPoint = dir->filePath(QStringLiteral("caseblind"));
    QVERIFY(QDir().mkpath(mountPoint));
    QProcess mount;
    mount.start(QStringLiteral("mount"),
                {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                 QStringLiteral("casefold,size=8m"), QStringLiteral("tmpfs"), mountPoint});
    if (!mount.waitForFinished(10000) || mount.exitCode() != 0)
        QSKIP(qPrintable(QStringLiteral("no file system that ignores letter case can be mounted "
                                        "here: %1")
                             .arg(QString::fromLocal8Bit(mount.readAllStandardError()).trimmed())));
    auto unmount = qScopeGuard([&] { QProcess::execute(QStringLiteral("umount"), {mountPoint}); });
    const QString project = QDir(mountPoint).filePath(QStringLiteral("Shop"));
    QVERIFY(QDir().mkpath(project));
    if (QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+F"), project}) != 0)
        QSKIP("the mounted file system does not fold letter case in a folder (chattr +F)");
    QVERIFY(makeTree(project, {"Zodi6_0.ini=[Properties]"}));
    QVERIFY(QFileInfo::exists(QDir(project).filePath(QStringLiteral("ZODI6_0.INI"))));
    QFile file(archive());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(archiveBytes({{"ZODI6_0.INI", "[Properties]\nType=2\n"}}));
    file.close();
    QByteArray output;
    QCOMPARE(
        ToolRun::run(zidoArchive(),
                     {QStringLiteral("restore"), QStringLiteral("--replace"), archive(), project},
                     &output),
        1);
    QCOMPARE(ToolRun::fileBytes(QDir(project).filePath(QStringLiteral("Zodi6_0.ini"))),
             QByteArray("[Properties]"));
}

// Work folders a crash left beside the archive are cleaned by the next backup, but only of the
// copies the backup itself names there: another file under such a folder stays, and so does
// the folder holding it.
void tst_projectarchive::workFolderCleanupRemovesOnlyCopies()
{
    QVERIFY(makeTree(folder(), {"a.txt=a"}));
    const QString backupFolder = QFileInfo(archive()).path();
    const QString crashed = ProjectBackup::workFolder(archive()) + QStringLiteral("-Ab12Cd");
    const QString shared = ProjectBackup::workFolder(archive()) + QStringLiteral("-Ef34Gh");
    QVERIFY(makeTree(crashed, {"1.db=copy", "1.db-journal=j", "2.db-wal=w", "12.db-shm=s"}));
    QVERIFY(makeTree(shared, {"3.db=copy", "notes.txt=mine", "inner/4.db=theirs"}));

    ProjectBackup backup;
    QSignalSpy finished(&backup, &ProjectBackup::finished);
    QVERIFY2(backup.start(folder(), archive(), QStringLiteral("T")),
             qPrintable(backup.errorString()));
    QVERIFY(finished.wait(60000));
    QCOMPARE(finished.first().first().toBool(), true);
    QCOMPARE(folderNames(backupFolder),
             (QStringList{QFileInfo(shared).fileName(), QStringLiteral("archive.zip")}));
    QCOMPARE(folderNames(shared), (QStringList{"inner", "notes.txt"}));
    QCOMPARE(ToolRun::fileBytes(QDir(shared).filePath(QStringLiteral("inner/4.db"))),
             QByteArray("theirs"));
}

// A keyed database whose journal is there but cannot be read may have an unfinished
// transaction in it: nothing tells that it has none, so the backup fails and says why.
void tst_projectarchive::keyedDatabaseWithAnUnreadableJournal_data()
{
    QTest::addColumn<bool>("folder");
    QTest::newRow("no read permission") << false;
    QTest::newRow("a folder in its place") << true;
}

void tst_projectarchive::keyedDatabaseWithAnUnreadableJournal()
{
    QFETCH(bool, folder);
    if (!folder && ::geteuid() == 0)
        QSKIP("a file's permissions do not keep root from reading it; the folder row covers it");
    const QString path = QDir(this->folder()).filePath(QStringLiteral("Zodi6_0.kdb"));
    {
        const Connection keyed = connectTo(path, "k3y");
        QCOMPARE(runSql(keyed, QStringLiteral("CREATE TABLE t (n INTEGER PRIMARY KEY)")),
                 SQLITE_OK);
    }
    const QString journal = path + QStringLiteral("-journal");
    if (folder) {
        QVERIFY(QDir().mkpath(journal));
    } else {
        QVERIFY(makeTree(this->folder(), {"Zodi6_0.kdb-journal=unknown"}));
        QVERIFY(QFile::setPermissions(journal, QFileDevice::WriteOwner));
    }

    zidoZip zip;
    QVERIFY(!zip.pack(this->folder(), archive(), QStringLiteral("T")));
    QVERIFY2(zip.errorString().contains(QStringLiteral("looks keyed")) &&
                 zip.errorString().contains(QStringLiteral("Zodi6_0.kdb-journal")),
             qPrintable(zip.errorString()));
    QCOMPARE(folderNames(QFileInfo(archive()).path()), QStringList());

    // Readable, and no transaction's header in it: still unchecked without its key, so the
    // pack fails, naming the database; through a connection that holds the key it is packed.
    if (folder) {
        QVERIFY(QDir().rmdir(journal));
        QVERIFY(makeTree(this->folder(), {"Zodi6_0.kdb-journal=unknown"}));
    } else {
        QVERIFY(QFile::setPermissions(journal, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    }
    QVERIFY(!zip.pack(this->folder(), archive(), QStringLiteral("T")));
    QVERIFY2(zip.errorString().contains(QStringLiteral("looks keyed, or its header is damaged")) &&
                 zip.errorString().contains(QStringLiteral("Zodi6_0.kdb")),
             qPrintable(zip.errorString()));
    const Connection server = holdAsServer(path, "k3y");
    QVERIFY2(zip.pack(this->folder(), archive(), QStringLiteral("T"),
                      {{QStringLiteral("Zodi6_0.kdb"), server.get()}}),
             qPrintable(zip.errorString()));
    QCOMPARE(zip.files, QStringList{"Zodi6_0.kdb"});
}

// A file of the folder other than the project's own databases that SQLite cannot copy never
// fails the backup: a database cut in half, a file with a database's header that is none, one
// that another connection keeps locked past the wait, one that looks keyed beside a hot journal.
// It is packed as its bytes, with one warning naming it and why; a sound database written by
// another SQLite library is copied through SQLite and still comes back byte for byte. The
// project's database is archived as ever.
void tst_projectarchive::otherDatabasesNeverFailTheBackup_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("warning"); // a part of the one warning; empty: none
    QTest::newRow("database cut in half") << "cut"
                                          << "being damaged";
    QTest::newRow("header of a database, none behind it") << "fake"
                                                          << "not being a database";
    QTest::newRow("locked past the wait") << "locked"
                                          << "locked by another program";
    QTest::newRow("looks keyed, hot journal beside it") << "keyed"
                                                        << "looking keyed";
    QTest::newRow("sound, written by another SQLite") << "sound" << QString();
}

void tst_projectarchive::otherDatabasesNeverFailTheBackup()
{
    QFETCH(QString, kind);
    QFETCH(QString, warning);
    const QString relative = QStringLiteral("docs/report.sqlite");
    const QString path = QDir(folder()).filePath(relative);
    QVERIFY(makeDatabase(QDir(folder()).filePath(QStringLiteral("Zodi6_0.kdb")), 64));
    Connection holder(nullptr, sqlite3_close);
    if (kind == QLatin1String("cut")) {
        QVERIFY(makeDatabase(path, 300));
        QVERIFY(QFile::resize(path, QFileInfo(path).size() / 2));
    } else if (kind == QLatin1String("fake")) {
        QVERIFY(writeBytes(path, QByteArray("SQLite format 3\0", 16) + QByteArray(3000, 'x')));
    } else if (kind == QLatin1String("locked")) {
        QVERIFY(makeDatabase(path, 64));
        holder = connectTo(path);
        QCOMPARE(runSql(holder, QStringLiteral("BEGIN EXCLUSIVE")), SQLITE_OK);
    } else if (kind == QLatin1String("keyed")) {
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));
        const QString crashed = CrashedWriter::run(
            path,
            {QStringLiteral("CREATE TABLE t (n INTEGER PRIMARY KEY, v TEXT)"), committedRows(200),
             QStringLiteral("PRAGMA cache_size=5"), QStringLiteral("BEGIN"),
             QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                            "WHERE i < 1000) INSERT INTO t (v) SELECT hex(randomblob(1000)) "
                            "FROM n")},
            "k3y");
        QVERIFY2(crashed.isEmpty(), qPrintable(crashed));
    } else {
        QVERIFY(makeDatabase(path, 64));
        // The number of the library that wrote the file last: another one's.
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite) && file.seek(96));
        QCOMPARE(file.write(QByteArray::fromHex("002dc6c0")), qint64(4)); // 3.0.0... 3000000
    }
    const QByteArray before = ToolRun::fileBytes(path);
    QVERIFY(!before.isEmpty());

    // The clock is the copy's: the lock's wait passes without a real wait.
    Clock::setNow(QDateTime(QDate(2025, 3, 5), QTime(12, 0)));
    auto resetClock = qScopeGuard([] { Clock::reset(); });
    ProjectBackup backup;
    QSignalSpy finished(&backup, &ProjectBackup::finished);
    QVERIFY2(backup.start(folder(), archive(), QStringLiteral("T")),
             qPrintable(backup.errorString()));
    QTimer waiting;
    connect(&waiting, &QTimer::timeout, [] { Clock::advance(DatabaseCopy::busyLimitMs / 4); });
    waiting.start(5);
    QVERIFY(finished.wait(60000));
    QVERIFY2(finished.first().first().toBool(), qPrintable(backup.errorString()));

    const QStringList warnings = backup.warnings();
    if (warning.isEmpty()) {
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
    } else {
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(warnings.first().contains(warning) &&
                     warnings.first().contains(QDir::toNativeSeparators(path)),
                 qPrintable(warnings.first()));
        // The cause the system gave, if any, is the real one.
        QVERIFY2(!warnings.first().contains(QLatin1String("No such file")),
                 qPrintable(warnings.first()));
    }
    QCOMPARE(recordData(archive(), QStringLiteral("docs\\report.sqlite")), before);
    QCOMPARE(ToolRun::fileBytes(path), before);
    const QString out = dir->filePath(QStringLiteral("out"));
    QVERIFY(QDir().mkpath(out));
    QString error;
    QVERIFY2(zidoZip::unpack(archive(), out, &error), qPrintable(error));
    const Connection project = connectTo(QDir(out).filePath(QStringLiteral("Zodi6_0.kdb")));
    QCOMPARE(valueOf(project, QStringLiteral("SELECT count(*) FROM t")), QStringLiteral("64"));
    QCOMPARE(workFolders(QFileInfo(archive()).path()), QStringList());
}

// The project's own databases are the ones a backup cannot do without: one that SQLite cannot
// copy fails the backup, which names it and SQLite's cause, and no system cause left over from
// an earlier call.
void tst_projectarchive::ownDatabaseThatCannotBeCopiedFails_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("the chat, cut in half") << "Zodi6_0.chat";
    QTest::newRow("the project database, cut in half, no connection given") << "Zodi6_0.kdb";
    QTest::newRow("another letter case") << "ZODI6_0.CHAT";
}

void tst_projectarchive::ownDatabaseThatCannotBeCopiedFails()
{
    QFETCH(QString, name);
    const QString path = QDir(folder()).filePath(name);
    QVERIFY(makeDatabase(path, 300));
    QVERIFY(QFile::resize(path, QFileInfo(path).size() / 2));
    QVERIFY(makeTree(folder(), {"Zodi6_0.rst=structure"}));
    zidoZip zip;
    QVERIFY(!zip.pack(folder(), archive(), QStringLiteral("T")));
    const QString error = zip.errorString();
    QVERIFY2(error.contains(QDir::toNativeSeparators(path)) &&
                 error.contains(QLatin1String("malformed")),
             qPrintable(error));
    QVERIFY2(!error.contains(QLatin1String("No such file")), qPrintable(error));
    QCOMPARE(folderNames(QFileInfo(archive()).path()), QStringList());
}

// A backup killed while it copies, while it writes, or once its settings copy is written and
// the archive is about to take its name (a child process that dies there): no archive under the
// day's name; the next day's backup of the series removes every work folder it left, of the
// copies and files the backup names only, and leaves another project's alone.
void tst_projectarchive::killedBackupLeavesNothingToTheNext_data()
{
    QTest::addColumn<int>("stage");
    QTest::newRow("during the copy") << int(ProjectBackup::Stage::Copying);
    QTest::newRow("during the write") << int(ProjectBackup::Stage::Writing);
    QTest::newRow("between the settings copy and the name")
        << int(ProjectBackup::Stage::SettingsKept);
}

void tst_projectarchive::killedBackupLeavesNothingToTheNext()
{
    QFETCH(int, stage);
    QVERIFY(makeDatabase(QDir(folder()).filePath(QStringLiteral("Zodi6_0.kdb")), 2000));
    QVERIFY(makeTree(folder(), {"Zodi6_0.rst=structure", "docs/a.txt=a"}));
    const QString settings = dir->filePath(QStringLiteral("Zodi6_0.ini"));
    QVERIFY(writeBytes(settings, "[Properties]\nAutoArchive=1\n"));
    const QString backupFolder = QFileInfo(archive()).path();
    const QString yesterday = QDir(backupFolder).filePath(QStringLiteral("Shop_2025-03-04.zbase"));
    const QString today = QDir(backupFolder).filePath(QStringLiteral("Shop_2025-03-05.zbase"));
    const QRegularExpression series(QStringLiteral("^Shop_[0-9]{4}-[0-9]{2}-[0-9]{2}\\.zbase$"));
    // Another project's work folder, and one of this series holding a file of someone else.
    const QString others =
        QDir(backupFolder).filePath(QStringLiteral(".Shop2_2025-03-04.zbase.parts-Ab12Cd"));
    const QString shared =
        QDir(backupFolder).filePath(QStringLiteral(".Shop_2025-02-01.zbase.parts-Ef34Gh"));
    QVERIFY(makeTree(others, {"1.db=theirs"}));
    QVERIFY(makeTree(shared, {"1.db=copy", "archive.part=part", "notes.txt=mine"}));

    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        ProjectBackup::setStageHook([stage](ProjectBackup::Stage at, const QString &) {
            if (int(at) == stage)
                ::raise(SIGKILL);
        });
        ProjectBackup backup;
        backup.setSettingsFile(settings);
        backup.setSeries(series);
        zidoZip zip;
        backup.runNow(zip, folder(), yesterday, QStringLiteral("Shop"));
        ::_exit(3); // the stage was never reached
    }
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY2(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL,
             qPrintable(QStringLiteral("the backup ended otherwise: %1").arg(status)));
    QVERIFY(!QFileInfo::exists(yesterday));
    QCOMPARE(workFolders(backupFolder).size(), 3);

    ProjectBackup backup;
    backup.setSettingsFile(settings);
    backup.setSeries(series);
    QSignalSpy finished(&backup, &ProjectBackup::finished);
    QVERIFY2(backup.start(folder(), today, QStringLiteral("Shop")),
             qPrintable(backup.errorString()));
    QVERIFY(finished.wait(60000));
    QVERIFY2(finished.first().first().toBool(), qPrintable(backup.errorString()));
    QCOMPARE(workFolders(backupFolder),
             (QStringList{QFileInfo(others).fileName(), QFileInfo(shared).fileName()}));
    QCOMPARE(folderNames(others), QStringList{"1.db"});
    QCOMPARE(folderNames(shared), QStringList{"notes.txt"});
    QVERIFY(zidoZip::isArchive(today));
    QCOMPARE(ToolRun::fileBytes(zidoZip::settingsCopyPath(today)), ToolRun::fileBytes(settings));
    QVERIFY(!QFileInfo::exists(yesterday));
}

// The settings copy beside the archive is written whole before the archive takes its name;
// one that cannot be written is told, the archive standing.
void tst_projectarchive::settingsCopyBeforeTheArchiveTakesItsName_data()
{
    QTest::addColumn<bool>("settingsThere");
    QTest::newRow("settings file there") << true;
    QTest::newRow("settings file missing") << false;
}

void tst_projectarchive::settingsCopyBeforeTheArchiveTakesItsName()
{
    QFETCH(bool, settingsThere);
    QVERIFY(makeDatabase(QDir(folder()).filePath(QStringLiteral("Zodi6_0.kdb")), 64));
    const QString settings = dir->filePath(QStringLiteral("Zodi6_0.ini"));
    if (settingsThere)
        QVERIFY(writeBytes(settings, "[Properties]\nAutoArchive=1\nUsers=3\n"));
    std::atomic<int> copyFirst{0};
    std::atomic<int> reached{0};
    const QString copy = zidoZip::settingsCopyPath(archive());
    ProjectBackup::setStageHook([&](ProjectBackup::Stage at, const QString &path) {
        if (at != ProjectBackup::Stage::SettingsKept || path != archive())
            return;
        ++reached;
        if (QFileInfo::exists(copy) == settingsThere && !QFileInfo::exists(archive()))
            ++copyFirst;
    });
    auto unhook = qScopeGuard([] { ProjectBackup::setStageHook(nullptr); });
    ProjectBackup backup;
    backup.setSettingsFile(settings);
    QSignalSpy finished(&backup, &ProjectBackup::finished);
    QVERIFY(backup.start(folder(), archive(), QStringLiteral("Shop")));
    QVERIFY(finished.wait(60000));
    QVERIFY2(finished.first().first().toBool(), qPrintable(backup.errorString()));
    QCOMPARE(reached.load(), 1);
    QCOMPARE(copyFirst.load(), 1);
    QVERIFY(zidoZip::isArchive(archive()));
    if (settingsThere) {
        QVERIFY(backup.settingsFailure().isEmpty());
        QCOMPARE(ToolRun::fileBytes(copy), ToolRun::fileBytes(settings));
        QVERIFY(ownerOnly(copy));
    } else {
        QVERIFY2(backup.settingsFailure().contains(settings), qPrintable(backup.settingsFailure()));
        QVERIFY(!QFileInfo::exists(copy));
    }
    QCOMPARE(workFolders(QFileInfo(archive()).path()), QStringList());
}

// No file of the folder but the project's own databases fails the backup, whatever happens to
// it while the backup runs: it is packed as a state it had (read again whole, or its first
// bytes when it only grows), or left out; each is named in the warnings, and what the archive
// lacks or holds in part is recorded beside it. The files that nothing writes come back byte
// for byte.
void tst_projectarchive::filesOfTheUserNeverFailTheBackup_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("file");  // relative, "/" between folders
    QTest::addColumn<QString>("state"); // "whole", "first bytes", "bytes" or "left out"
    QTest::addColumn<QString>("why");
    QTest::newRow("growing during the copy") << "grow"
                                             << "_resource/app.log"
                                             << "first bytes"
                                             << "it grew from";
    QTest::newRow("truncated during the copy") << "truncate"
                                               << "_resource/app.log"
                                               << "whole"
                                               << "it was cut from";
    QTest::newRow("rewritten during the copy") << "rewrite"
                                               << "_resource/app.log"
                                               << "whole"
                                               << "it was rewritten";
    QTest::newRow("rewritten at every read") << "rewrite always"
                                             << "_resource/app.log"
                                             << "left out"
                                             << "it kept changing";
    QTest::newRow("vanishing before it is read") << "remove"
                                                 << "_resource/app.log"
                                                 << "left out"
                                                 << "it was removed while the backup ran";
    QTest::newRow("vanishing while it is read") << "remove while read"
                                                << "_resource/app.log"
                                                << "left out"
                                                << "it was removed while the backup ran";
    QTest::newRow("unreadable") << "unreadable"
                                << "_resource/app.log"
                                << "left out"
                                << "the file is in use";
    QTest::newRow("a \"\\\" in its name") << "name"
                                          << "_resource/a\\b.log"
                                          << "left out"
                                          << "its name holds a \"\\\"";
    QTest::newRow("a \":\" in its name") << "name"
                                         << "_resource/12:30.log"
                                         << "left out"
                                         << "its name holds a \":\"";
    QTest::newRow("a database's header and no database: its bytes") << "not a database"
                                                                    << "_resource/report.sqlite"
                                                                    << "bytes"
                                                                    << "not being a database";
    QTest::newRow("a \"\\\" in a folder's name") << "name"
                                                 << "_resource/old\\logs"
                                                 << "left out"
                                                 << "nothing in it is packed";
}

void tst_projectarchive::filesOfTheUserNeverFailTheBackup()
{
    QFETCH(QString, how);
    QFETCH(QString, file);
    QFETCH(QString, state);
    QFETCH(QString, why);
    QVERIFY(makeDatabase(QDir(folder()).filePath(QStringLiteral("Zodi6_0.kdb")), 64));
    QVERIFY(makeTree(folder(), {"Zodi6_0.rst=structure", "docs/a.txt=a"}));
    // A file that nothing writes, of several pieces.
    QByteArray still(3 * int(zidoZip::pieceBytes) + 5, Qt::Uninitialized);
    quint32 x = 88172645u;
    for (char &c : still) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = char(x);
    }
    QVERIFY(writeBytes(QDir(folder()).filePath(QStringLiteral("docs/still.bin")), still));
    // The file under test: four pieces of text, or a folder holding one.
    const QString path = QDir(folder()).filePath(file);
    QByteArray original(4 * int(zidoZip::pieceBytes), 'o');
    if (how == QLatin1String("not a database"))
        original.replace(0, 16, QByteArray("SQLite format 3\0", 16));
    const QByteArray other(original.size(), 'n');
    if (how == QLatin1String("name") && !file.endsWith(QLatin1String(".log")))
        QVERIFY(writeBytes(QDir(path).filePath(QStringLiteral("x.log")), original));
    else
        QVERIFY(writeBytes(path, original));

    std::atomic<int> pieces{0};
    zidoZip::setReadHook([&](const QString &source, qint64) {
        if (source != path)
            return;
        const int piece = ++pieces;
        QFile f(path);
        if (how == QLatin1String("grow")) {
            // A program appending to its log all the while.
            if (f.open(QIODevice::Append))
                f.write(QByteArray(1000, 'g'));
        } else if (how == QLatin1String("truncate") && piece == 1) {
            f.resize(zidoZip::pieceBytes + 10);
        } else if (how == QLatin1String("rewrite") && piece == 1) {
            if (f.open(QIODevice::ReadWrite))
                f.write(other);
        } else if (how == QLatin1String("rewrite always")) {
            // New bytes at every piece: no two reads alike.
            if (f.open(QIODevice::ReadWrite))
                f.write(QByteArray(original.size(), char('a' + piece % 26)));
        } else if (how == QLatin1String("remove while read") && piece == 1) {
            QFile::remove(path);
        }
    });
    ProjectBackup::setStageHook([&](ProjectBackup::Stage at, const QString &) {
        if (at == ProjectBackup::Stage::Copying && how == QLatin1String("remove"))
            QFile::remove(path);
    });
    auto unhook = qScopeGuard([] {
        zidoZip::setReadHook(nullptr);
        ProjectBackup::setStageHook(nullptr);
    });
    FailingReadZip zip;
    // The seam fails the opening for root too, whom permissions do not stop.
    if (how == QLatin1String("unreadable"))
        zip.failingName = QFileInfo(path).fileName();
    ProjectBackup backup;
    QVERIFY2(backup.runNow(zip, folder(), archive(), QStringLiteral("Shop")),
             qPrintable(backup.errorString()));
    QVERIFY(zidoZip::isArchive(archive()));

    // Named, and why.
    const QString shown = QDir::toNativeSeparators(path);
    const QStringList named = backup.warnings().filter(shown);
    QVERIFY2(named.size() == 1, qPrintable(backup.warnings().join(QLatin1Char('\n'))));
    QVERIFY2(named.first().contains(why), qPrintable(named.first()));

    // What the archive lacks or holds in part, beside it.
    QList<zidoZip::Note> notes;
    QString error;
    QVERIFY2(zidoZip::readNotes(archive(), &notes, &error), qPrintable(error));
    if (state == QLatin1String("whole")) {
        QVERIFY(notes.isEmpty());
        QVERIFY(!QFileInfo::exists(zidoZip::notesPath(archive())));
    } else {
        QCOMPARE(notes.size(), 1);
        QCOMPARE(notes.first().path, file);
        QVERIFY2(notes.first().why.contains(why), qPrintable(notes.first().why));
        QCOMPARE(int(notes.first().kind),
                 state == QLatin1String("left out") ? int(zidoZip::Note::Kind::LeftOut)
                 : state == QLatin1String("bytes")  ? int(zidoZip::Note::Kind::Bytes)
                                                    : int(zidoZip::Note::Kind::FirstBytes));
        QCOMPARE(backup.archiveNotes().size(), 1);
        QVERIFY(ownerOnly(zidoZip::notesPath(archive())));
    }

    // The record: a state the file had.
    const QString record = QString(file).replace(QLatin1Char('/'), QLatin1Char('\\'));
    const QByteArray packed = recordData(archive(), record);
    if (state == QLatin1String("left out"))
        QCOMPARE(packed, QByteArray("<none>"));
    else if (state == QLatin1String("first bytes") || state == QLatin1String("bytes"))
        QVERIFY2(packed == original, qPrintable(QString::number(packed.size())));
    else if (how == QLatin1String("truncate"))
        QCOMPARE(packed, original.left(int(zidoZip::pieceBytes) + 10));
    else
        QCOMPARE(packed, other);
    QCOMPARE(notes.isEmpty() ? 0 : notes.first().bytes,
             state == QLatin1String("first bytes") ? qint64(original.size()) : qint64(0));

    // The rest comes back, the files that nothing writes byte for byte.
    const QString target = dir->filePath(QStringLiteral("restored"));
    QVERIFY(QDir().mkpath(target));
    QVERIFY2(zidoZip::unpack(archive(), target, &error), qPrintable(error));
    QCOMPARE(ToolRun::fileBytes(QDir(target).filePath(QStringLiteral("docs/still.bin"))), still);
    QCOMPARE(ToolRun::fileBytes(QDir(target).filePath(QStringLiteral("docs/a.txt"))),
             QByteArray("a"));
    QCOMPARE(ToolRun::fileBytes(QDir(target).filePath(QStringLiteral("Zodi6_0.rst"))),
             QByteArray("structure"));
    Connection restored = connectTo(QDir(target).filePath(QStringLiteral("Zodi6_0.kdb")));
    QCOMPARE(valueOf(restored, QStringLiteral("PRAGMA integrity_check")), QStringLiteral("ok"));
    QCOMPARE(workFolders(QFileInfo(archive()).path()), QStringList());
}

// A work folder that a killed run left, on a disk that holds only one run's files: removed
// before the new copy is written, so that the day gets its archive. A disk too small even then
// fails, saying how much the backup needs and how much was free.
void tst_projectarchive::leftoverWorkFolderOnASmallDisk_data()
{
    QTest::addColumn<int>("kilobytes");
    QTest::addColumn<bool>("written");
    QTest::addColumn<QString>("language");
    QTest::newRow("room for one run") << 1800 << true << "en";
    QTest::newRow("too small even without the leftover") << 900 << false << "en";
    // The full disk is told by its code, in every language.
    QTest::newRow("too small, in Russian") << 900 << false << "ru";
}

void tst_projectarchive::leftoverWorkFolderOnASmallDisk()
{
    QFETCH(int, kilobytes);
    QFETCH(bool, written);
    QFETCH(QString, language);
    Translator translator(language);
    translator.setupLanguages();
    const QString backupFolder = QFileInfo(archive()).path();
    SmallTmpfs disk(backupFolder, kilobytes);
    if (!disk.mounted())
        QSKIP(qPrintable(QStringLiteral("no small file system: ") + disk.error()));
    // A database of random blobs (its copy and the archive each take about its size).
    QVERIFY(makeDatabase(QDir(folder()).filePath(QStringLiteral("Zodi6_0.kdb")), 560));
    QVERIFY(makeTree(folder(), {"Zodi6_0.rst=structure"}));
    const qint64 size = QFileInfo(QDir(folder()).filePath(QStringLiteral("Zodi6_0.kdb"))).size();
    // Yesterday's run, killed in the middle of its writing: its copy and part of its archive.
    const QString series = QStringLiteral("^Shop_[0-9]{4}-[0-9]{2}-[0-9]{2}\\.zbase$");
    const QString leftover =
        QDir(backupFolder).filePath(QStringLiteral(".Shop_2025-03-04.zbase.parts-Ab12Cd"));
    QVERIFY(QDir().mkpath(leftover));
    QFile::copy(QDir(folder()).filePath(QStringLiteral("Zodi6_0.kdb")),
                QDir(leftover).filePath(QStringLiteral("1.db")));
    QVERIFY(writeBytes(QDir(leftover).filePath(QStringLiteral("archive.part")),
                       QByteArray(int(size / 2), 'p')));
    if (written)
        QVERIFY(QFileInfo(QDir(leftover).filePath(QStringLiteral("1.db"))).size() == size);

    const QString today = QDir(backupFolder).filePath(QStringLiteral("Shop_2025-03-05.zbase"));
    ProjectBackup backup;
    backup.setSeries(QRegularExpression(series));
    QSignalSpy finished(&backup, &ProjectBackup::finished);
    const bool started = backup.start(folder(), today, QStringLiteral("Shop"));
    if (started) {
        QVERIFY(finished.wait(60000));
        QCOMPARE(finished.first().first().toBool(), written);
    } else {
        QVERIFY(!written);
    }
    QCOMPARE(workFolders(backupFolder), QStringList());
    if (written) {
        QVERIFY2(backup.errorString().isEmpty(), qPrintable(backup.errorString()));
        QVERIFY(zidoZip::isArchive(today));
        QString error;
        const QString target = dir->filePath(QStringLiteral("restored"));
        QVERIFY(QDir().mkpath(target));
        QVERIFY2(zidoZip::unpack(today, target, &error), qPrintable(error));
        Connection restored = connectTo(QDir(target).filePath(QStringLiteral("Zodi6_0.kdb")));
        QCOMPARE(valueOf(restored, QStringLiteral("SELECT count(*) FROM t")),
                 QStringLiteral("560"));
    } else {
        const QString why = backup.errorString();
        const bool russian = language == QLatin1String("ru");
        QVERIFY2(why.contains(russian ? QStringLiteral("На устройстве не осталось свободного места")
                                      : QStringLiteral("No space left on device")),
                 qPrintable(why));
        QVERIFY2(why.contains(russian ? QStringLiteral("нужно до") : QStringLiteral("needs up to")),
                 qPrintable(why));
        QVERIFY2(why.contains(russian ? QStringLiteral("байт в ее начале")
                                      : QStringLiteral("bytes were free")),
                 qPrintable(why));
        QVERIFY(!QFileInfo::exists(today));
    }
}

bool tst_projectarchive::backUp(ProjectBackup &backup, bool atOnce,
                                const QHash<QString, sqlite3 *> &served)
{
    if (atOnce) {
        zidoZip zip;
        return backup.runNow(zip, folder(), archive(), QStringLiteral("T"), served);
    }
    QSignalSpy finished(&backup, &ProjectBackup::finished);
    if (!backup.start(folder(), archive(), QStringLiteral("T"), served))
        return false;
    return finished.wait(240000) && finished.first().first().toBool();
}

// A database of another program that commits a row every 2 ms, in rollback-journal or
// write-ahead mode, while the backup copies it (in turns of the owner's loop, or at once): the
// backup ends after at most maxRestarts restarts of the copy and a bounded count of steps (a few
// reads of the file), the writer never failed (its commits waited for the copy's read lock at
// most), the one step is named, and the archive's copy passes SQLite's integrity check and holds
// every row committed before the backup began, without a gap.
void tst_projectarchive::databaseAnotherProgramKeepsWriting_data()
{
    QTest::addColumn<QString>("journal");
    QTest::addColumn<bool>("atOnce");
    QTest::newRow("rollback journal, in turns") << "delete" << false;
    QTest::newRow("write-ahead log, in turns") << "wal" << false;
    QTest::newRow("rollback journal, at once") << "delete" << true;
    QTest::newRow("write-ahead log, at once") << "wal" << true;
}

void tst_projectarchive::databaseAnotherProgramKeepsWriting()
{
    QFETCH(QString, journal);
    QFETCH(bool, atOnce);
    QVERIFY(makeDatabase(QDir(folder()).filePath(QStringLiteral("Zodi6_0.kdb")), 64));
    const QString path = QDir(folder()).filePath(QStringLiteral("docs/books.sqlite"));
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    BusyWriter writer;
    // About 24 MiB: its copy takes many steps, between which the writer commits.
    QVERIFY(writer.start(path, journal, 6000, 4000, 2));
    QTRY_VERIFY_WITH_TIMEOUT(writer.committed() > 6005, 30000);
    const qint64 before = writer.committed();
    // Between two turns of the loop the writer commits at least once, however busy the machine
    // (at once, the writer's pace alone makes the copy start over).
    qint64 seen = before;
    ProjectBackup::setStageHook([&](ProjectBackup::Stage at, const QString &) {
        if (at != ProjectBackup::Stage::Copying)
            return;
        QElapsedTimer waited;
        waited.start();
        while (writer.committed() <= seen && waited.elapsed() < 5000)
            QThread::usleep(200);
        seen = writer.committed();
    });
    auto unhook = qScopeGuard([] { ProjectBackup::setStageHook(nullptr); });

    ProjectBackup backup;
    QVERIFY2(backUp(backup, atOnce), qPrintable(backup.errorString()));
    QVERIFY2(writer.running(), "a commit of the writer failed");
    writer.stop();

    QVERIFY(backup.copyRestartCount() <= DatabaseCopy::maxRestarts);
    const QStringList warnings = backup.warnings();
    if (!atOnce || backup.copyRestartCount() == DatabaseCopy::maxRestarts) {
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(warnings.first().contains(QDir::toNativeSeparators(path)) &&
                     warnings.first().contains(QLatin1String("in one step under its read lock")),
                 qPrintable(warnings.first()));
    } else {
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
    }
    const QString out = dir->filePath(QStringLiteral("out"));
    QVERIFY(QDir().mkpath(out));
    QString error;
    QVERIFY2(zidoZip::unpack(archive(), out, &error), qPrintable(error));
    const QString copy = QDir(out).filePath(QStringLiteral("docs/books.sqlite"));
    const Connection back = connectTo(copy);
    QCOMPARE(valueOf(back, QStringLiteral("PRAGMA integrity_check")), QStringLiteral("ok"));
    const qint64 rows = valueOf(back, QStringLiteral("SELECT count(*) FROM t")).toLongLong();
    QVERIFY2(rows >= before, qPrintable(QStringLiteral("%1 < %2").arg(rows).arg(before)));
    QCOMPARE(valueOf(back, QStringLiteral("SELECT max(n) FROM t")).toLongLong(), rows);
    QCOMPARE(valueOf(back, QStringLiteral("PRAGMA journal_mode")), QStringLiteral("delete"));
    // Each pass over the file before the one step is cut short by a restart; the one step and
    // the project database's copy take a pass each.
    const int pages = valueOf(back, QStringLiteral("PRAGMA page_count")).toInt();
    const int pass = pages / DatabaseCopy::pagesPerStep + 2;
    QVERIFY2(
        backup.copyStepCount() <= (DatabaseCopy::maxRestarts + 2) * pass + 4,
        qPrintable(QStringLiteral("%1 steps for %2 pages").arg(backup.copyStepCount()).arg(pages)));
    QCOMPARE(workFolders(QFileInfo(archive()).path()), QStringList());
}

// The chat and the project database damaged in their header (the first 16 bytes overwritten,
// or the whole first page) or in a page of a table, read through a connection of the backup's
// own or held by the server (keyed too), in turns or at once: the backup fails, naming the
// database and the cause, and no archive stands.
void tst_projectarchive::damagedOwnDatabaseFailsTheBackup_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("damage"); // "header", "first page" or "page"
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<bool>("held");
    QTest::addColumn<bool>("atOnce");
    QTest::addColumn<QString>("cause");
    const QString keyedOrHeader = QStringLiteral("looks keyed, or its header is damaged");
    const QString quickCheck = QStringLiteral("fails SQLite's quick check");
    const QString notADatabase = QStringLiteral("file is not a database");
    QTest::newRow("the chat, header overwritten")
        << "Zodi6_0.chat"
        << "header" << QByteArray() << false << false << keyedOrHeader;
    QTest::newRow("the chat, first page overwritten")
        << "Zodi6_0.chat"
        << "first page" << QByteArray() << false << false << notADatabase;
    QTest::newRow("the chat, a page overwritten")
        << "Zodi6_0.chat"
        << "page" << QByteArray() << false << false << quickCheck;
    QTest::newRow("the chat, a page overwritten, at once")
        << "Zodi6_0.chat"
        << "page" << QByteArray() << false << true << quickCheck;
    QTest::newRow("the project database, header overwritten")
        << "Zodi6_0.kdb"
        << "header" << QByteArray() << false << false << keyedOrHeader;
    QTest::newRow("the project database, first page overwritten")
        << "Zodi6_0.kdb"
        << "first page" << QByteArray() << false << false << notADatabase;
    QTest::newRow("the project database, a page overwritten")
        << "Zodi6_0.kdb"
        << "page" << QByteArray() << false << false << quickCheck;
    QTest::newRow("the project database held by the server, a page overwritten")
        << "Zodi6_0.kdb"
        << "page" << QByteArray() << true << false << quickCheck;
    QTest::newRow("the project database held by the server, a page overwritten, at once")
        << "Zodi6_0.kdb"
        << "page" << QByteArray() << true << true << quickCheck;
    QTest::newRow("the keyed project database held by the server, a page overwritten")
        << "Zodi6_0.kdb"
        << "page" << QByteArray("k3y") << true << false << quickCheck;
}

void tst_projectarchive::damagedOwnDatabaseFailsTheBackup()
{
    QFETCH(QString, name);
    QFETCH(QString, damage);
    QFETCH(QByteArray, key);
    QFETCH(bool, held);
    QFETCH(bool, atOnce);
    QFETCH(QString, cause);
    if (name != QLatin1String("Zodi6_0.kdb"))
        QVERIFY(makeDatabase(QDir(folder()).filePath(QStringLiteral("Zodi6_0.kdb")), 64));
    QVERIFY(makeTree(folder(), {"Zodi6_0.rst=structure"}));
    const QString path = QDir(folder()).filePath(name);
    {
        const Connection made = connectTo(path, key);
        QCOMPARE(runSql(made, QStringLiteral("CREATE TABLE t (n INTEGER PRIMARY KEY, v BLOB)")),
                 SQLITE_OK);
        QCOMPARE(runSql(made, QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT "
                                             "i + 1 FROM n WHERE i < 300) INSERT INTO t (v) "
                                             "SELECT randomblob(1000) FROM n")),
                 SQLITE_OK);
    }
    QByteArray bytes = ToolRun::fileBytes(path);
    QVERIFY(bytes.size() > 8 * 4096);
    if (damage == QLatin1String("header"))
        bytes.replace(0, 16, QByteArray(16, 'z'));
    else if (damage == QLatin1String("first page"))
        bytes.replace(0, 4096, QByteArray(4096, 'z'));
    else
        for (int i = 2 * 4096; i < 6 * 4096; ++i)
            bytes[i] = char(0x55);
    QVERIFY(writeBytes(path, bytes));
    Connection server(nullptr, sqlite3_close);
    QHash<QString, sqlite3 *> served;
    if (held) {
        server = holdAsServer(path, key);
        served.insert(name, server.get());
    }

    ProjectBackup backup;
    QVERIFY(!backUp(backup, atOnce, served));
    const QString error = backup.errorString();
    QVERIFY2(error.contains(QDir::toNativeSeparators(path)) && error.contains(cause),
             qPrintable(error));
    QVERIFY(!QFileInfo::exists(archive()));
    QCOMPARE(workFolders(QFileInfo(archive()).path()), QStringList());
}

// A database of the folder swapped for a link to a database outside it, or for another file
// renamed over it, at each step of the job: after the walk looked at it (its listing going on),
// at its header check, at its connection's open, while it is copied, while the archive is
// written. Nothing of the outside database ever comes into the archive, no file outside is
// changed, and the entry is named as left out, unless everything of it was read from the file
// the walk looked at before the swap (its copy is then that file's).
void tst_projectarchive::outsideDatabaseNeverComesIn_data()
{
    QTest::addColumn<QString>("step");
    QTest::addColumn<bool>("link");  // else another file renamed over it
    QTest::addColumn<bool>("sound"); // else cut in half, packed as its bytes
    QTest::addColumn<bool>("leftOut");
    for (const bool link : {true, false}) {
        const char *kind = link ? "link" : "another file";
        QTest::addRow("listing, %s", kind) << "listing" << link << true << true;
        QTest::addRow("header check, %s", kind) << "header" << link << true << true;
        QTest::addRow("copy's open, %s", kind) << "open" << link << true << true;
        QTest::addRow("copy, %s", kind) << "copy" << link << true << false;
        QTest::addRow("packing, %s", kind) << "packing" << link << false << true;
    }
}

void tst_projectarchive::outsideDatabaseNeverComesIn()
{
    QFETCH(QString, step);
    QFETCH(bool, link);
    QFETCH(bool, sound);
    QFETCH(bool, leftOut);
    const QByteArray marker("OUTSIDE-ROW-");
    const QString outside = dir->filePath(QStringLiteral("outside.db"));
    {
        const Connection c = connectTo(outside);
        QCOMPARE(runSql(c, QStringLiteral("CREATE TABLE s (v TEXT); WITH RECURSIVE n(i) AS "
                                          "(SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                                          "3000) INSERT INTO s SELECT 'OUTSIDE-ROW-' || i FROM n")),
                 SQLITE_OK);
    }
    const QByteArray outsideBefore = ToolRun::fileBytes(outside);
    QVERIFY(outsideBefore.contains(marker));
    QVERIFY(makeDatabase(QDir(folder()).filePath(QStringLiteral("Zodi6_0.kdb")), 64));
    const QString path = QDir(folder()).filePath(QStringLiteral("docs/x.db"));
    QVERIFY(makeDatabase(path, 600));
    if (!sound)
        QVERIFY(QFile::resize(path, QFileInfo(path).size() / 2));
    QVERIFY(makeTree(folder(), {"docs/zz/a.txt=a"}));

    bool swapped = false;
    auto swap = [&] {
        if (swapped)
            return;
        swapped = true;
        if (link) {
            QFile::remove(path);
            QVERIFY(QFile::link(outside, path));
        } else {
            const QString other = QDir(folder()).filePath(QStringLiteral("docs/other"));
            QVERIFY(QFile::copy(outside, other));
            QCOMPARE(
                ::rename(QFile::encodeName(other).constData(), QFile::encodeName(path).constData()),
                0);
        }
    };
    auto resetHooks = qScopeGuard([] {
        FolderWalk::setFolderOpenHook(nullptr);
        LockKeepingFile::setOpenHook(nullptr);
        FolderDatabase::setOpenHook(nullptr);
        ProjectBackup::setStageHook(nullptr);
    });
    if (step == QLatin1String("listing"))
        FolderWalk::setFolderOpenHook([&](const QString &shown) {
            if (shown == QLatin1String("docs/zz"))
                swap();
            return 0;
        });
    else if (step == QLatin1String("header"))
        LockKeepingFile::setOpenHook([&](const QString &opened) {
            if (opened.endsWith(QLatin1String("docs/x.db")))
                swap();
        });
    else if (step == QLatin1String("open"))
        FolderDatabase::setOpenHook([&](const QString &opened) {
            if (opened.endsWith(QLatin1String("docs/x.db")))
                swap();
        });
    else
        ProjectBackup::setStageHook([&](ProjectBackup::Stage stage, const QString &) {
            if (stage == (step == QLatin1String("copy") ? ProjectBackup::Stage::Copying
                                                        : ProjectBackup::Stage::Writing))
                swap();
        });

    zidoZip zip;
    QVERIFY2(zip.pack(folder(), archive(), QStringLiteral("T")), qPrintable(zip.errorString()));
    QVERIFY(swapped);
    QString title;
    QList<Record> records;
    QVERIFY(parseArchive(archive(), &title, &records));
    for (const Record &r : qAsConst(records))
        QVERIFY2(!qUncompress(r.data).contains(marker), qPrintable(r.path));
    QCOMPARE(ToolRun::fileBytes(outside), outsideBefore);
    QCOMPARE(QDir(dir->path()).entryList({QStringLiteral("outside*")}, QDir::Files),
             QStringList{"outside.db"});

    const QString lines = zip.warnings.join(QLatin1Char('\n'));
    if (leftOut) {
        QCOMPARE(recordData(archive(), QStringLiteral("docs\\x.db")), QByteArray("<none>"));
        bool noted = false;
        for (const zidoZip::Note &note : qAsConst(zip.notes))
            noted = noted || (note.path == QLatin1String("docs/x.db") &&
                              note.kind == zidoZip::Note::Kind::LeftOut);
        QVERIFY2(noted, qPrintable(lines));
        QVERIFY2(lines.contains(QDir::toNativeSeparators(path) + QStringLiteral(" is left out")),
                 qPrintable(lines));
    } else {
        const QString restored = dir->filePath(QStringLiteral("restored.db"));
        QVERIFY(writeBytes(restored, recordData(archive(), QStringLiteral("docs\\x.db"))));
        const Connection back = connectTo(restored);
        QCOMPARE(valueOf(back, QStringLiteral("SELECT count(*) FROM t")), QStringLiteral("600"));
    }
    QCOMPARE(workFolders(QFileInfo(archive()).path()), QStringList());
}

// A database of the folder that another program left with a hot journal, which no connection of
// this process holds: the backup changes neither it nor its journal (a read-only connection
// never rolls one back), and the archive holds it as SQLite would see it, rolled back in a copy
// of its own, with a line that says so; the next backup finds the same files.
void tst_projectarchive::hotJournalIsRolledBackInACopy_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("the chat database") << "Zodi6_0.chat";
    QTest::newRow("another database") << "docs/report.sqlite";
}

void tst_projectarchive::hotJournalIsRolledBackInACopy()
{
    QFETCH(QString, name);
    const QString path = QDir(folder()).filePath(name);
    QVERIFY(makeDatabase(QDir(folder()).filePath(QStringLiteral("Zodi6_0.kdb")), 64));
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    const QString crashed = CrashedWriter::run(
        path,
        {QStringLiteral("CREATE TABLE t (n INTEGER PRIMARY KEY, v TEXT)"), committedRows(300),
         QStringLiteral("PRAGMA cache_size=5"), QStringLiteral("BEGIN"),
         QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                        "WHERE i < 1000) INSERT INTO t (v) SELECT hex(randomblob(1000)) FROM n")},
        QByteArray());
    QVERIFY2(crashed.isEmpty(), qPrintable(crashed));
    const QString journal = path + QStringLiteral("-journal");
    const QByteArray databaseBefore = ToolRun::fileBytes(path);
    const QByteArray journalBefore = ToolRun::fileBytes(journal);
    QVERIFY(journalBefore.startsWith("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7"));

    for (int run = 0; run < 2; ++run) {
        zidoZip zip;
        QVERIFY2(zip.pack(folder(), archive(), QStringLiteral("T")), qPrintable(zip.errorString()));
        QCOMPARE(ToolRun::fileBytes(path), databaseBefore);
        QCOMPARE(ToolRun::fileBytes(journal), journalBefore);
        const QString lines = zip.warnings.join(QLatin1Char('\n'));
        QVERIFY2(lines.contains(QDir::toNativeSeparators(path) + QStringLiteral(" has a journal")),
                 qPrintable(lines));
        const QString restored = dir->filePath(QStringLiteral("restored%1.db").arg(run));
        QVERIFY(writeBytes(
            restored,
            recordData(archive(), QString(name).replace(QLatin1Char('/'), QLatin1Char('\\')))));
        const Connection back = connectTo(restored);
        QCOMPARE(valueOf(back, QStringLiteral("PRAGMA integrity_check")), QStringLiteral("ok"));
        QCOMPARE(valueOf(back, QStringLiteral("SELECT count(*) FROM t")), QStringLiteral("300"));
        QCOMPARE(workFolders(QFileInfo(archive()).path()), QStringList());
    }
}

// A database of the folder in either journal mode, closed by its program, another one's open in
// write-ahead mode: the backup copies each through SQLite and leaves the folder as it was, no
// side file made or removed, no byte of a file changed.
void tst_projectarchive::folderFilesLeftAsTheyAre_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("open"); // another connection holds it open meanwhile
    QTest::newRow("rollback journal") << "delete" << false;
    QTest::newRow("write-ahead log, closed") << "wal" << false;
    QTest::newRow("write-ahead log, open elsewhere") << "wal" << true;
}

void tst_projectarchive::folderFilesLeftAsTheyAre()
{
    QFETCH(QString, mode);
    QFETCH(bool, open);
    QVERIFY(makeDatabase(QDir(folder()).filePath(QStringLiteral("Zodi6_0.kdb")), 64));
    const QString path = QDir(folder()).filePath(QStringLiteral("docs/report.sqlite"));
    QVERIFY(makeDatabase(path, 200));
    {
        const Connection c = connectTo(path);
        QCOMPARE(valueOf(c, QStringLiteral("PRAGMA journal_mode=%1").arg(mode)), mode);
    }
    Connection other(nullptr, sqlite3_close);
    if (open) {
        other = connectTo(path);
        QCOMPARE(runSql(other, QStringLiteral("INSERT INTO t (v) VALUES ('last')")), SQLITE_OK);
    }
    // Every file of the folder and its bytes; the shared-memory index of a database open
    // elsewhere is its connections' to write (a reader of the process marks what it reads there).
    const auto snapshot = [&] {
        QStringList files;
        QDirIterator it(folder(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString file = it.next();
            const bool shared = open && file.endsWith(QLatin1String("-shm"));
            files << file + QLatin1Char('=') +
                         (shared ? QStringLiteral("shared")
                                 : QString::fromLatin1(
                                       QCryptographicHash::hash(ToolRun::fileBytes(file),
                                                                QCryptographicHash::Sha256)
                                           .toHex()));
        }
        files.sort();
        return files;
    };
    const QStringList before = snapshot();
    zidoZip zip;
    QVERIFY2(zip.pack(folder(), archive(), QStringLiteral("T")), qPrintable(zip.errorString()));
    QVERIFY2(zip.warnings.isEmpty(), qPrintable(zip.warnings.join('\n')));
    QCOMPARE(snapshot(), before);
    const QString restored = dir->filePath(QStringLiteral("restored.db"));
    QVERIFY(writeBytes(restored, recordData(archive(), QStringLiteral("docs\\report.sqlite"))));
    const Connection back = connectTo(restored);
    QCOMPARE(valueOf(back, QStringLiteral("PRAGMA integrity_check")), QStringLiteral("ok"));
    QCOMPARE(valueOf(back, QStringLiteral("SELECT count(*) FROM t")),
             QString::number(open ? 201 : 200));
}

// What the backup notes is decided by the failures' codes, never by their texts: the same notes
// in every language of the program, whatever the environment's locale (a keyed file of the
// folder with no journal beside it is packed as it is, with no note).
void tst_projectarchive::sameNotesInEveryLanguage_data()
{
    QTest::addColumn<QString>("language");
    QTest::newRow("English") << "en";
    QTest::newRow("Russian") << "ru";
}

void tst_projectarchive::sameNotesInEveryLanguage()
{
    QFETCH(QString, language);
    Translator translator(language);
    translator.setupLanguages();
    const QString path = QDir(folder()).filePath(QStringLiteral("docs/keyed.db"));
    QVERIFY(makeDatabase(QDir(folder()).filePath(QStringLiteral("Zodi6_0.kdb")), 64));
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    {
        const Connection keyed = connectTo(path, "k3y");
        QCOMPARE(runSql(keyed, QStringLiteral("CREATE TABLE t (v); INSERT INTO t VALUES (1)")),
                 SQLITE_OK);
    }
    QVERIFY(!QFileInfo::exists(path + QStringLiteral("-journal")));
    const QByteArray before = ToolRun::fileBytes(path);
    QVERIFY(!before.startsWith("SQLite format 3"));
    zidoZip zip;
    QVERIFY2(zip.pack(folder(), archive(), QStringLiteral("T")), qPrintable(zip.errorString()));
    QCOMPARE(zip.warnings, QStringList());
    QCOMPARE(zip.notes.size(), 0);
    QCOMPARE(recordData(archive(), QStringLiteral("docs\\keyed.db")), before);
}

QTEST_GUILESS_MAIN(tst_projectarchive)
#include "tst_projectarchive.moc"
