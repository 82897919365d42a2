// A read-only connection to a database of a walked folder: it reads the walked file and its side
// files from their folder, never through a link, never another file put under the name, and
// writes nothing.

#include "services/folderdatabase.h"
#include "services/lockkeepingfile.h"
#include "sqlitecipher/codec.h"
#include "tests/support/toolrun.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include <sqlite3.h>
#include <sys/stat.h>

#include <memory>

namespace {

using Connection = std::unique_ptr<sqlite3, int (*)(sqlite3 *)>;

Connection connectTo(const QString &path)
{
    sqlite3 *handle = nullptr;
    sqlite3_open(QFile::encodeName(path).constData(), &handle);
    return Connection(handle, sqlite3_close);
}

int runSql(sqlite3 *db, const char *sql)
{
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

bool makeDatabase(const QString &path, const char *value)
{
    const Connection c = connectTo(path);
    return runSql(c.get(), "CREATE TABLE t (v TEXT)") == SQLITE_OK &&
           runSql(c.get(), QByteArray("INSERT INTO t VALUES ('") + value + "')") == SQLITE_OK;
}

FolderDatabase::Origin originOf(const QString &root, const QStringList &parts)
{
    FolderDatabase::Origin origin;
    origin.root = root;
    origin.parts = parts;
    struct stat status;
    if (::lstat(
            QFile::encodeName(root + QLatin1Char('/') + parts.join(QLatin1Char('/'))).constData(),
            &status) == 0) {
        origin.device = quint64(status.st_dev);
        origin.inode = quint64(status.st_ino);
    }
    return origin;
}

QString valueOf(sqlite3 *db)
{
    sqlite3_stmt *statement = nullptr;
    QString value = QStringLiteral("<error>");
    if (sqlite3_prepare_v2(db, "SELECT v FROM t", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
        value =
            QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(statement, 0)));
    sqlite3_finalize(statement);
    return value;
}

} // namespace

class tst_folderdatabase : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void readsOnlyTheWalkedFile_data();
    void readsOnlyTheWalkedFile();
    void journalThatIsALinkIsNotRead();
    void keptDescriptorIsChecked();

private:
    std::unique_ptr<QTemporaryDir> dir;
    QString folder() const { return dir->filePath(QStringLiteral("project")); }
};

void tst_folderdatabase::initTestCase()
{
    QVERIFY(codecRegisterVfs());
}

void tst_folderdatabase::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    QVERIFY(QDir().mkpath(folder() + QStringLiteral("/docs")));
}

// What stands under the walked name at the open: the walked file itself, a link to a database
// outside the folder, another database renamed over it, a named pipe, a folder on the way that
// is a link now.
void tst_folderdatabase::readsOnlyTheWalkedFile_data()
{
    QTest::addColumn<QString>("swap");
    QTest::addColumn<int>("refusal");
    QTest::newRow("the walked file") << "none" << int(FolderDatabase::Refusal::None);
    QTest::newRow("a link to an outside database") << "link" << int(FolderDatabase::Refusal::Link);
    QTest::newRow("another database renamed over it")
        << "rename" << int(FolderDatabase::Refusal::Replaced);
    QTest::newRow("a named pipe") << "pipe" << int(FolderDatabase::Refusal::NotRegular);
    QTest::newRow("its folder a link") << "folder" << int(FolderDatabase::Refusal::Link);
}

void tst_folderdatabase::readsOnlyTheWalkedFile()
{
    QFETCH(QString, swap);
    QFETCH(int, refusal);
    const QString path = QDir(folder()).filePath(QStringLiteral("docs/x.db"));
    const QString outside = dir->filePath(QStringLiteral("outside.db"));
    QVERIFY(makeDatabase(path, "inside"));
    QVERIFY(makeDatabase(outside, "outside"));
    const QByteArray outsideBefore = ToolRun::fileBytes(outside);
    const FolderDatabase::Origin origin = originOf(folder(), {"docs", "x.db"});
    if (swap == QLatin1String("link")) {
        QVERIFY(QFile::remove(path));
        QVERIFY(QFile::link(outside, path));
    } else if (swap == QLatin1String("rename")) {
        const QString other = QDir(folder()).filePath(QStringLiteral("docs/other.db"));
        QVERIFY(QFile::copy(outside, other));
        QCOMPARE(
            ::rename(QFile::encodeName(other).constData(), QFile::encodeName(path).constData()), 0);
    } else if (swap == QLatin1String("pipe")) {
        QVERIFY(QFile::remove(path));
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else if (swap == QLatin1String("folder")) {
        const QString docs = QDir(folder()).filePath(QStringLiteral("docs"));
        QCOMPARE(::rename(QFile::encodeName(docs).constData(),
                          QFile::encodeName(dir->filePath(QStringLiteral("moved"))).constData()),
                 0);
        QVERIFY(QDir().mkpath(dir->filePath(QStringLiteral("elsewhere"))));
        QVERIFY(QFile::copy(outside, dir->filePath(QStringLiteral("elsewhere/x.db"))));
        QVERIFY(QFile::link(dir->filePath(QStringLiteral("elsewhere")), docs));
    }
    FolderDatabase database;
    const bool opened = database.open(origin);
    QCOMPARE(int(database.refusal()), refusal);
    if (refusal == int(FolderDatabase::Refusal::None)) {
        QVERIFY2(opened, qPrintable(database.errorString()));
        QCOMPARE(valueOf(database.connection()), QStringLiteral("inside"));
        // Read-only: nothing is written through it.
        QCOMPARE(runSql(database.connection(), "INSERT INTO t VALUES ('more')") & 0xff,
                 SQLITE_READONLY);
    } else {
        QVERIFY(!opened);
        QVERIFY(!database.errorString().isEmpty());
        QVERIFY(!database.connection());
    }
    database.close();
    QCOMPARE(ToolRun::fileBytes(outside), outsideBefore);
}

// A journal beside the database that is a link now (to a hot journal outside): SQLite's open of
// it is refused and named, nothing is rolled back, neither file changes.
void tst_folderdatabase::journalThatIsALinkIsNotRead()
{
    const QString path = QDir(folder()).filePath(QStringLiteral("docs/x.db"));
    QVERIFY(makeDatabase(path, "inside"));
    const QByteArray before = ToolRun::fileBytes(path);
    const QString outside = dir->filePath(QStringLiteral("outside-journal"));
    {
        QFile file(outside);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(QByteArray("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8) +
                            QByteArray(4096, '\x01')),
                 qint64(4104));
    }
    const QByteArray outsideBefore = ToolRun::fileBytes(outside);
    QVERIFY(QFile::link(outside, path + QStringLiteral("-journal")));
    FolderDatabase database;
    QVERIFY2(database.open(originOf(folder(), {"docs", "x.db"})),
             qPrintable(database.errorString()));
    QVERIFY(runSql(database.connection(), "SELECT count(*) FROM t") != SQLITE_OK);
    QCOMPARE(database.refusal(), FolderDatabase::Refusal::Link);
    QCOMPARE(database.refusedName(), QStringLiteral("x.db-journal"));
    database.close();
    QCOMPARE(ToolRun::fileBytes(path), before);
    QCOMPARE(ToolRun::fileBytes(outside), outsideBefore);
    QVERIFY(QFileInfo(path + QStringLiteral("-journal")).isSymLink());
}

// SQLite takes a descriptor it kept open of a file this process holds locked (a read closed
// while another connection locks it) without opening the name again: what it reads is still
// checked to be the walked file.
void tst_folderdatabase::keptDescriptorIsChecked()
{
    const QString path = QDir(folder()).filePath(QStringLiteral("docs/x.db"));
    QVERIFY(makeDatabase(path, "inside"));
    const Connection holder = connectTo(path);
    QCOMPARE(runSql(holder.get(), "BEGIN; SELECT count(*) FROM t"), SQLITE_OK);
    {
        LockKeepingFile file;
        QVERIFY(file.openBelow(folder(), {"docs", "x.db"}));
    }
    FolderDatabase database;
    QVERIFY2(database.open(originOf(folder(), {"docs", "x.db"})),
             qPrintable(database.errorString()));
    QCOMPARE(valueOf(database.connection()), QStringLiteral("inside"));
    database.close();
    // Another file's identity: the kept descriptor is refused.
    FolderDatabase::Origin other = originOf(folder(), {"docs", "x.db"});
    ++other.inode;
    {
        LockKeepingFile file;
        QVERIFY(file.openBelow(folder(), {"docs", "x.db"}));
    }
    QVERIFY(!database.open(other));
    QCOMPARE(database.refusal(), FolderDatabase::Refusal::Replaced);
    QCOMPARE(runSql(holder.get(), "COMMIT"), SQLITE_OK);
}

QTEST_GUILESS_MAIN(tst_folderdatabase)
#include "tst_folderdatabase.moc"
