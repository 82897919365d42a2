// The "KSQLITE" driver as callers use it through QSqlDatabase: connect options, key modes,
// collations and Unicode functions, table descriptions, identifier quoting, transactions and
// connections in several threads.

#include "sqlitecipher/codec.h"
#include "sqlitecipher/sqlitecipherdriver.h"
#include "sqlitecipher/statementcache.h"

#include <QAtomicInt>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlField>
#include <QSqlIndex>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QSqlResult>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>
#include <QtTest>

#include <sqlite3.h>

namespace {

// The cast is unchecked, so db must be a connection of the KSQLITE driver.
int keptStatements(const QSqlDatabase &db)
{
    return static_cast<const SQLiteCipherDriver *>(db.driver())->cachedStatementCount();
}

// The first column of the first row of sql run with one bound value, through a query of its own.
QVariant readOne(const QSqlDatabase &db, const QString &sql, const QVariant &bound)
{
    // The query is destroyed on return, and its statement then goes back to the driver's cache.
    // The tests that count kept statements rely on this.
    QSqlQuery q(db);
    if (!q.prepare(sql))
        return QVariant();
    q.addBindValue(bound);
    if (!q.exec() || !q.next())
        return QVariant();
    return q.value(0);
}

// A connection of its own name that is removed when the object goes out of scope.
class Connection
{
public:
    // Does not report a failure to open; the caller checks opened and can still read the reason
    // from db().lastError(). The random name lets several connections to one file exist side by
    // side, as addDatabase would replace a connection of the same name.
    explicit Connection(const QString &path, const QString &password = QString(),
                        const QString &options = QString())
        : name(QUuid::createUuid().toString())
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("KSQLITE"), name);
        db.setDatabaseName(path);
        db.setPassword(password);
        db.setConnectOptions(options);
        opened = db.open();
    }
    ~Connection()
    {
        {
            // The inner block ends the life of this handle before removeDatabase, which would
            // otherwise warn that the connection is still in use.
            QSqlDatabase db = QSqlDatabase::database(name, false);
            db.close();
        }
        QSqlDatabase::removeDatabase(name);
    }
    // The second argument keeps Qt from opening the connection on access, so a test can look at
    // one that failed to open or was closed.
    QSqlDatabase db() const { return QSqlDatabase::database(name, false); }
    // Belongs to the driver and is valid only until the connection is closed or opened again.
    sqlite3 *handle() const { return db().driver()->handle().value<sqlite3 *>(); }

    // Runs statements one by one; false at the first failure.
    bool run(const QStringList &statements) const
    {
        for (const QString &sql : statements) {
            // A query per statement, so that each one is released before the next runs.
            QSqlQuery query(db());
            if (!query.exec(sql)) {
                qWarning() << sql << query.lastError().text();
                return false;
            }
        }
        return true;
    }
    // An error and an empty result both come back as an invalid QVariant, which toInt() turns into
    // 0.
    QVariant scalar(const QString &sql) const
    {
        QSqlQuery query(db());
        if (!query.exec(sql) || !query.next())
            return QVariant();
        return query.value(0);
    }
    // The result of exec is not checked: after a success the returned error is simply not valid,
    // and callers test for that.
    QSqlError firstStatementError(const QString &sql) const
    {
        QSqlQuery query(db());
        query.exec(sql);
        return query.lastError();
    }

    const QString name;
    // The result of the open() in the constructor; a later close or re-open does not change it.
    bool opened = false;
};

} // namespace

// All tests share one directory for the whole run, so each uses file names of its own. Where the
// rows of a data-driven test share a file, they find what earlier rows left there, hence the IF
// NOT EXISTS in their statements.
class tst_Driver : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir dir;
    QString path(const QString &file) const { return dir.filePath(file); }
    // A plain database holding table t with one row "secret".
    QString plainDatabase(const QString &file)
    {
        // The file must not hold a table t yet, or CREATE TABLE fails and the result is an empty
        // string. The connection is closed on return, so callers get a finished file.
        const QString p = path(file);
        Connection c(p);
        if (!c.opened || !c.run({"CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)",
                                 "INSERT INTO t(v) VALUES('secret')"}))
            return QString();
        return p;
    }
    QString encryptedDatabase(const QString &file, const QString &password)
    {
        // Works in two steps: a plain file is written first, then opened again with a password and
        // QSQLITE_CREATE_KEY, which encrypts the content already there. An empty result means the
        // second open failed.
        const QString p = plainDatabase(file);
        Connection c(p, password, QStringLiteral("QSQLITE_CREATE_KEY"));
        return c.opened ? p : QString();
    }
    static bool fileStartsWithHeader(const QString &p)
    {
        QFile f(p);
        // The header text is 16 bytes long with its final zero, so the length is given explicitly.
        // A file that cannot be opened also gives false.
        return f.open(QIODevice::ReadOnly) && f.read(16) == QByteArray("SQLite format 3\0", 16);
    }

private slots:
    void initTestCase();

    void connectOptions_data();
    void connectOptions();
    void readOnlyAndUri();
    void sharedCacheIsPerConnection();
    void openErrors();
    void reopenClosesTheOldConnection();

    void passwordOnPlainDatabase();
    void keyModes_data();
    void keyModes();
    void keyedDatabaseWithoutPassword();
    void keyModeCreateFailure();
    void keyModeUpdateFailure();
    void keyBytesCountUtf16Units();

    void collationsAndUnicodeFunctions();
    void driverNoCaseInUtf16Database();

    void tablesByType();
    void recordAndPrimaryIndex();
    void recordWithSchema_data();
    void recordWithSchema();
    void quoteIdentifier_data();
    void quoteIdentifier();
    void features();
    void transactions();

    void closeFinalizesKeptStatements();
    void keptStatementsAcrossKeyAndSchemaWork_data();
    void keptStatementsAcrossKeyAndSchemaWork();
    void keptStatementsBoundedOldestGoesFirst();

    void connectionPerThread();
};

void tst_Driver::initTestCase()
{
    QVERIFY(dir.isValid());
    // Must come before the first addDatabase with "KSQLITE", which is why it is done here and not
    // in a test.
    SQLiteCipherDriver::registerDriver();
    SQLiteCipherDriver::registerDriver(); // a second call changes nothing
    QVERIFY(QSqlDatabase::drivers().contains(QStringLiteral("KSQLITE")));
}

void tst_Driver::connectOptions_data()
{
    QTest::addColumn<QString>("options");
    QTest::addColumn<int>("busyTimeout");

    QTest::newRow("no options: 5000") << "" << 5000;
    QTest::newRow("busy timeout") << "QSQLITE_BUSY_TIMEOUT=250" << 250;
    // Blanks are dropped everywhere, even inside a name or a number: "12 3" is read as 123.
    QTest::newRow("blanks around and inside") << "  QSQLITE_BUSY _TIMEOUT = 12 3 ; " << 123;
    // Zero is a value of its own and must not be mistaken for a missing option, which would give
    // 5000.
    QTest::newRow("zero: no waiting") << "QSQLITE_BUSY_TIMEOUT=0" << 0;
    // Text that is not a decimal number leaves the default of 5000 in place instead of becoming 0
    // or 16.
    QTest::newRow("not a decimal number") << "QSQLITE_BUSY_TIMEOUT=0x10" << 5000;
    QTest::newRow("not a number") << "QSQLITE_BUSY_TIMEOUT=soon" << 5000;
    QTest::newRow("lower case ignored") << "qsqlite_busy_timeout=7" << 5000;
    QTest::newRow("empty parts and unknown options") << ";;FOO=1;QSQLITE_BUSY_TIMEOUT=9;;" << 9;
    QTest::newRow("later wins") << "QSQLITE_BUSY_TIMEOUT=1;QSQLITE_BUSY_TIMEOUT=2" << 2;
    QTest::newRow("key option without password has no effect")
        << "QSQLITE_CREATE_KEY;QSQLITE_BUSY_TIMEOUT=77" << 77;
}

void tst_Driver::connectOptions()
{
    QFETCH(QString, options);
    QFETCH(int, busyTimeout);
    // All rows use this one file, so a row that encrypted it would also make the following rows
    // fail.
    const QString p = path(QStringLiteral("options.db"));
    {
        Connection c(p, QString(), options);
        QVERIFY(c.opened);
        QCOMPARE(c.scalar("PRAGMA busy_timeout").toInt(), busyTimeout);
        QVERIFY(c.run({"CREATE TABLE IF NOT EXISTS t(x)", "INSERT INTO t VALUES(1)"}));
    }
    // Whatever the options, nothing was encrypted: the file opens without password.
    QVERIFY(fileStartsWithHeader(p));
}

void tst_Driver::readOnlyAndUri()
{
    const QString p = plainDatabase(QStringLiteral("readonly.db"));
    QVERIFY(!p.isEmpty());

    {
        Connection c(p, QString(), QStringLiteral(" QSQLITE_OPEN_READONLY "));
        QVERIFY(c.opened);
        QCOMPARE(c.scalar("SELECT v FROM t").toString(), QStringLiteral("secret"));
        const QSqlError error = c.firstStatementError("INSERT INTO t(v) VALUES('x')");
        QVERIFY(error.isValid());
        QCOMPARE(error.nativeErrorCode(), QStringLiteral("8")); // SQLITE_READONLY
    }
    {
        // Read-only of a missing file does not create it.
        Connection c(path(QStringLiteral("missing.db")), QString(),
                     QStringLiteral("QSQLITE_OPEN_READONLY"));
        // SQLite cannot open a missing file for reading only, so this fails in open() and not at
        // the first statement.
        QVERIFY(!c.opened);
        QCOMPARE(c.db().lastError().driverText(), QStringLiteral("Error opening database"));
        QCOMPARE(c.db().lastError().type(), QSqlError::ConnectionError);
        QVERIFY(!QFile::exists(path(QStringLiteral("missing.db"))));
    }
    {
        // An existing database opens for writing; a missing one is an error and stays missing.
        Connection c(p, QString(), QStringLiteral("QSQLITE_OPEN_EXISTING"));
        QVERIFY(c.opened);
        QVERIFY(c.run({"INSERT INTO t(v) VALUES('written')"}));
        Connection missing(path(QStringLiteral("missing.db")), QString(),
                           QStringLiteral("QSQLITE_BUSY_TIMEOUT=10;QSQLITE_OPEN_EXISTING"));
        QVERIFY(!missing.opened);
        QCOMPARE(missing.db().lastError().type(), QSqlError::ConnectionError);
        QVERIFY(!QFile::exists(path(QStringLiteral("missing.db"))));
    }
    {
        // With QSQLITE_OPEN_URI the part after the question mark is read as parameters. The DELETE
        // that fails below proves that mode=ro was understood and not taken for part of the file
        // name.
        const QString uri = QUrl::fromLocalFile(p).toString() + QStringLiteral("?mode=ro");
        Connection c(uri, QString(), QStringLiteral("QSQLITE_OPEN_URI"));
        QVERIFY(c.opened);
        QCOMPARE(c.scalar("SELECT v FROM t").toString(), QStringLiteral("secret"));
        QVERIFY(c.firstStatementError("DELETE FROM t").isValid());
    }
    {
        // Lower-case option names are not options.
        Connection c(p, QString(), QStringLiteral("qsqlite_open_readonly"));
        QVERIFY(c.opened);
        // The INSERT succeeds only if the connection is writable, so the lower-case option really
        // had no effect.
        QVERIFY(c.run({"INSERT INTO t(v) VALUES('writable')"}));
    }
}

void tst_Driver::sharedCacheIsPerConnection()
{
    // Only connections sharing a cache can read each other's uncommitted rows.
    const QString p = plainDatabase(QStringLiteral("shared.db"));
    QVERIFY(!p.isEmpty());
    const QString shared = QStringLiteral("QSQLITE_ENABLE_SHARED_CACHE");

    Connection writer(p, QString(), shared);
    Connection sharedReader(p, QString(), shared);
    Connection privateReader(p);
    QVERIFY(writer.opened && sharedReader.opened && privateReader.opened);
    QVERIFY(sharedReader.run({"PRAGMA read_uncommitted = 1"}));
    QVERIFY(privateReader.run({"PRAGMA read_uncommitted = 1"}));

    QVERIFY(writer.run({"BEGIN", "INSERT INTO t(v) VALUES('pending')"}));
    // The row the table started with and the pending one. The private reader sees only what has
    // been committed, which is one row.
    QCOMPARE(sharedReader.scalar("SELECT count(*) FROM t").toInt(), 2);
    QCOMPARE(privateReader.scalar("SELECT count(*) FROM t").toInt(), 1);
    QVERIFY(writer.run({"ROLLBACK"}));

    // The process-wide switch stays off: a connection opened without the option keeps its own
    // cache even after shared-cache connections were opened.
    Connection later(p);
    QVERIFY(later.opened);
    QVERIFY(later.run({"PRAGMA read_uncommitted = 1"}));
    // This second transaction stays open up to the end of the test, so the raw connection further
    // down is also opened while a row is pending.
    QVERIFY(writer.run({"BEGIN", "INSERT INTO t(v) VALUES('pending')"}));
    QCOMPARE(later.scalar("SELECT count(*) FROM t").toInt(), 1);

    // Nor is the process-wide default changed for connections opened by other code.
    Connection sharedAgain(p, QString(), shared);
    QVERIFY(sharedAgain.opened);
    // Opened directly through SQLite with no cache flag, so it follows the process-wide default.
    // Were that switched on, it would join the cache of the writer and count 2.
    sqlite3 *raw = nullptr;
    QCOMPARE(
        sqlite3_open_v2(QFile::encodeName(p).constData(), &raw, SQLITE_OPEN_READWRITE, nullptr),
        SQLITE_OK);
    QCOMPARE(sqlite3_exec(raw, "PRAGMA read_uncommitted = 1", nullptr, nullptr, nullptr),
             SQLITE_OK);
    sqlite3_stmt *count = nullptr;
    QCOMPARE(sqlite3_prepare_v2(raw, "SELECT count(*) FROM t", -1, &count, nullptr), SQLITE_OK);
    QCOMPARE(sqlite3_step(count), SQLITE_ROW);
    // The value is saved and the handle closed before the check, since QCOMPARE leaves the
    // function when it fails.
    const int rawCount = sqlite3_column_int(count, 0);
    sqlite3_finalize(count);
    sqlite3_close(raw);
    QCOMPARE(rawCount, 1);
    QVERIFY(writer.run({"ROLLBACK"}));
}

void tst_Driver::openErrors()
{
    // SQLite creates a missing file but not a missing folder, so even a writable open fails here.
    Connection c(path(QStringLiteral("no/such/folder/x.db")));
    QVERIFY(!c.opened);
    const QSqlError error = c.db().lastError();
    QCOMPARE(error.driverText(), QStringLiteral("Error opening database"));
    QVERIFY(!error.databaseText().isEmpty());
    // A failed open carries a text but no native code, unlike the failed key change in
    // keyModeCreateFailure.
    QVERIFY(error.nativeErrorCode().isEmpty());
    QVERIFY(c.db().isOpenError());
    QVERIFY(!c.db().isOpen());

    // A closed driver answers with empty values and records nothing.
    QSqlDriver *driver = c.db().driver();
    QVERIFY(driver->tables(QSql::AllTables).isEmpty());
    QVERIFY(driver->record(QStringLiteral("t")).isEmpty());
    QVERIFY(driver->primaryIndex(QStringLiteral("t")).isEmpty());
    QVERIFY(!driver->beginTransaction());
}

void tst_Driver::reopenClosesTheOldConnection()
{
    const QString first = plainDatabase(QStringLiteral("first.db"));
    const QString second = path(QStringLiteral("second.db"));
    Connection c(first);
    QVERIFY(c.opened);

    QSqlDatabase db = c.db();
    // This query is left standing on a row, so its statement is still active when the driver is
    // opened again.
    QSqlQuery kept(db);
    QVERIFY(kept.exec("SELECT v FROM t"));
    QVERIFY(kept.next());

    db.setDatabaseName(second);
    // There is no close() before this call, so the driver itself has to let go of first.db and of
    // the statement that is still reading it. That table t is no longer listed shows that the new
    // file is in use.
    QVERIFY(db.driver()->open(second, QString(), QString(), QString(), -1, QString()));
    QVERIFY(db.isOpen());
    QVERIFY(!db.tables().contains(QStringLiteral("t")));

    // A query made before the re-open works on the new connection.
    QVERIFY(kept.exec("CREATE TABLE n(x)"));
    QVERIFY(db.tables().contains(QStringLiteral("n")));

    // A result outlives a close: it has no statement any more, and says so.
    QSqlQuery prepared(db);
    QVERIFY(prepared.prepare("SELECT 1"));
    db.close();
    // Closing has taken the statement away from the query, so exec must fail with an error and
    // must not touch the old statement.
    QVERIFY(!prepared.exec());
    QCOMPARE(prepared.lastError().databaseText(), QStringLiteral("No query"));
}

void tst_Driver::passwordOnPlainDatabase()
{
    const QString p = plainDatabase(QStringLiteral("plain-pw.db"));
    QVERIFY(!p.isEmpty());
    // When a password is given, open() checks at once whether the file can be read with it.
    // Without a password nothing is read before the first statement, as
    // keyedDatabaseWithoutPassword shows.
    Connection c(p, QStringLiteral("guess"));
    QVERIFY(!c.opened);
    const QSqlError error = c.db().lastError();
    QCOMPARE(error.driverText(), QStringLiteral("Invalid password"));
    QCOMPARE(error.type(), QSqlError::ConnectionError);
    QVERIFY(!error.databaseText().isEmpty());
    // A refused password leaves the driver closed, so a caller that ignores the result of open()
    // cannot go on to use the file.
    QVERIFY(!c.db().isOpen());
    QVERIFY(c.db().isOpenError());
    // The file is untouched.
    Connection plain(p);
    QCOMPARE(plain.scalar("SELECT v FROM t").toString(), QStringLiteral("secret"));
}

void tst_Driver::keyModes_data()
{
    QTest::addColumn<QString>("options");
    QTest::addColumn<QString>("oldPasswordAfter"); // "" when the old password must now fail
    QTest::addColumn<QString>("passwordAfter");    // the password that opens it afterwards
    QTest::addColumn<bool>("plainAfter");

    QTest::newRow("none: key only") << ""
                                    << "old"
                                    << "old" << false;
    QTest::newRow("update to a new key") << "QSQLITE_UPDATE_KEY=new"
                                         << ""
                                         << "new" << false;
    // Blanks are removed from the new key as well: " n e w " sets the key "new".
    QTest::newRow("update with blanks") << " QSQLITE_UPDATE_KEY = n e w "
                                        << ""
                                        << "new" << false;
    // An empty new key means no key, so this has the same effect as QSQLITE_REMOVE_KEY.
    QTest::newRow("update to nothing decrypts") << "QSQLITE_UPDATE_KEY="
                                                << ""
                                                << "" << true;
    QTest::newRow("remove") << "QSQLITE_REMOVE_KEY"
                            << ""
                            << "" << true;
    QTest::newRow("create then remove: remove wins") << "QSQLITE_CREATE_KEY;QSQLITE_REMOVE_KEY"
                                                     << ""
                                                     << "" << true;
}

void tst_Driver::keyModes()
{
    QFETCH(QString, options);
    QFETCH(QString, oldPasswordAfter);
    QFETCH(QString, passwordAfter);
    QFETCH(bool, plainAfter);

    // The row's tag is part of the name, so every row starts from an encrypted file of its own.
    const QString p =
        encryptedDatabase(QStringLiteral("keymode-%1.db").arg(QTest::currentDataTag()), "old");
    QVERIFY(!p.isEmpty());
    QVERIFY(!fileStartsWithHeader(p));
    {
        Connection c(p, QStringLiteral("old"), options);
        QVERIFY2(c.opened, qPrintable(c.db().lastError().text()));
        // The connection that changed the key must go on reading and writing with the new one,
        // without being opened again.
        QCOMPARE(c.scalar("SELECT v FROM t").toString(), QStringLiteral("secret"));
        QVERIFY(c.run({"INSERT INTO t(v) VALUES('more')"}));
    }
    // Checked after the block has closed the connection. The plain header text is there only when
    // the file is no longer encrypted.
    QCOMPARE(fileStartsWithHeader(p), plainAfter);
    {
        // For the rows that decrypt, passwordAfter is empty, which means opening without a
        // password.
        Connection c(p, passwordAfter);
        QVERIFY2(c.opened, qPrintable(c.db().lastError().text()));
        QCOMPARE(c.scalar("SELECT group_concat(v) FROM t").toString(),
                 QStringLiteral("secret,more"));
    }
    // This holds for decrypted files too: a password on a plain database is refused, as
    // passwordOnPlainDatabase shows.
    if (oldPasswordAfter.isEmpty()) {
        Connection c(p, QStringLiteral("old"));
        QVERIFY(!c.opened);
        QCOMPARE(c.db().lastError().driverText(), QStringLiteral("Invalid password"));
    }
}

void tst_Driver::keyedDatabaseWithoutPassword()
{
    const QString p = encryptedDatabase(QStringLiteral("keyed-nopw.db"), "pw");
    QVERIFY(!p.isEmpty());
    Connection c(p);
    QVERIFY(c.opened); // SQLite reads the file only on the first statement
    const QSqlError error = c.firstStatementError("SELECT v FROM t");
    QVERIFY(error.isValid());
    QCOMPARE(error.databaseText(), QString::fromUtf8(sqlite3_errstr(SQLITE_NOTADB)));
    // 26 is the value of SQLITE_NOTADB.
    QCOMPARE(error.nativeErrorCode(), QStringLiteral("26"));

    Connection wrong(p, QStringLiteral("PW"));
    QVERIFY(!wrong.opened);
    QCOMPARE(wrong.db().lastError().driverText(), QStringLiteral("Invalid password"));
}

void tst_Driver::keyModeCreateFailure()
{
    // A read-only connection cannot be encrypted: open must fail, not hand back a plain
    // connection the caller believes encrypted.
    const QString p = plainDatabase(QStringLiteral("create-fails.db"));
    QVERIFY(!p.isEmpty());
    {
        // The password and the wish to encrypt are valid; only the read-only flag stands in the
        // way. The error must therefore name the key change and not an invalid password.
        Connection c(p, QStringLiteral("pw"),
                     QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_CREATE_KEY"));
        QVERIFY(!c.opened);
        QVERIFY(!c.db().isOpen());
        const QSqlError error = c.db().lastError();
        QCOMPARE(error.driverText(), QStringLiteral("Unable to change the database key"));
        QCOMPARE(error.type(), QSqlError::ConnectionError);
        QVERIFY(!error.nativeErrorCode().isEmpty());
    }
    // The failed attempt must leave the file plain and complete.
    QVERIFY(fileStartsWithHeader(p));
    Connection plain(p);
    QCOMPARE(plain.scalar("SELECT v FROM t").toString(), QStringLiteral("secret"));
}

void tst_Driver::keyModeUpdateFailure()
{
    const QString p = encryptedDatabase(QStringLiteral("update-fails.db"), "old");
    QVERIFY(!p.isEmpty());
    // Both modes run on the same file, so the second pass also shows that the first failure left
    // the old key in force.
    for (const QString &mode :
         {QStringLiteral("QSQLITE_UPDATE_KEY=new"), QStringLiteral("QSQLITE_REMOVE_KEY")}) {
        Connection c(p, QStringLiteral("old"), QStringLiteral("QSQLITE_OPEN_READONLY;") + mode);
        QVERIFY2(!c.opened, qPrintable(mode));
        QCOMPARE(c.db().lastError().driverText(),
                 QStringLiteral("Unable to change the database key"));
        QVERIFY(!c.db().isOpen());
    }
    // The old password must still open the file after both refusals.
    Connection old(p, QStringLiteral("old"));
    QVERIFY(old.opened);
    QCOMPARE(old.scalar("SELECT v FROM t").toString(), QStringLiteral("secret"));
}

void tst_Driver::keyBytesCountUtf16Units()
{
    // Six Cyrillic letters: six UTF-16 units, twelve UTF-8 bytes; the key is the first six bytes.
    const QString password = QStringLiteral("пароль");
    const QString p = encryptedDatabase(QStringLiteral("cyrillic.db"), password);
    QVERIFY(!p.isEmpty());

    const QByteArray utf8 = password.toUtf8();
    // Each of these letters takes two bytes in UTF-8, so the two ways of counting give 6 and 12.
    QCOMPARE(utf8.size(), 12);
    sqlite3 *raw = nullptr;
    QCOMPARE(
        sqlite3_open_v2(QFile::encodeName(p).constData(), &raw, SQLITE_OPEN_READWRITE, nullptr),
        SQLITE_OK);
    // The driver takes as many bytes of the UTF-8 text as the password has UTF-16 units, here the
    // first three letters. Going over to the full byte length would lock users out of files
    // already keyed with such passwords.
    QCOMPARE(sqlite3_key(raw, utf8.constData(), 6), SQLITE_OK);
    QCOMPARE(sqlite3_exec(raw, "SELECT count(*) FROM t", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);

    raw = nullptr;
    QCOMPARE(
        sqlite3_open_v2(QFile::encodeName(p).constData(), &raw, SQLITE_OPEN_READWRITE, nullptr),
        SQLITE_OK);
    // Setting a key does not test it, so this call succeeds with the wrong length too and the
    // failure shows only at the SELECT.
    QCOMPARE(sqlite3_key(raw, utf8.constData(), utf8.size()), SQLITE_OK);
    QVERIFY(sqlite3_exec(raw, "SELECT count(*) FROM t", nullptr, nullptr, nullptr) != SQLITE_OK);
    sqlite3_close(raw);
}

void tst_Driver::collationsAndUnicodeFunctions()
{
    Connection c(path(QStringLiteral("collations.db")));
    QVERIFY(c.opened);
    QVERIFY(c.run({"CREATE TABLE w(v TEXT)",
                   "INSERT INTO w VALUES('b'), ('a'), ('B'), ('A'), ('é'), ('E')"}));

    // LOCALE orders as the toolkit's locale-aware comparison does.
    QSqlQuery query(c.db());
    QVERIFY(query.exec("SELECT v FROM w ORDER BY v COLLATE LOCALE"));
    QStringList order;
    while (query.next())
        order << query.value(0).toString();
    // The expected order is the result itself, sorted again with localeAwareCompare. A fixed list
    // would not do, because the order depends on the locale of the machine.
    QStringList expected = order;
    std::sort(expected.begin(), expected.end(), [](const QString &a, const QString &b) {
        return QString::localeAwareCompare(a, b) < 0;
    });
    // An empty result would equal its own sorted copy, so the number of rows is checked first.
    QCOMPARE(order.size(), 6);
    QCOMPARE(order, expected);

    // In a UTF-8 database NOCASE is the Unicode extension's: case and accents ignored.
    QCOMPARE(c.scalar("SELECT 'abc' = 'ABC' COLLATE NOCASE").toInt(), 1);
    QCOMPARE(c.scalar("SELECT 'É' = 'é' COLLATE NOCASE").toInt(), 1);
    QCOMPARE(c.scalar("SELECT count(*) FROM w WHERE v = 'e' COLLATE NOCASE").toInt(), 1);

    QCOMPARE(c.scalar("SELECT unicode_version()").toString(), QStringLiteral("5.1.0.12"));
    // The ß has no single capital letter in this mapping and stays as it is, so the text keeps its
    // length.
    QCOMPARE(c.scalar("SELECT upper('straße')").toString(), QStringLiteral("STRAßE"));
    QCOMPARE(c.scalar("SELECT 'É' LIKE 'e'").toInt(), 1);
    // One character can become two: Æ is replaced by AE.
    QCOMPARE(c.scalar("SELECT unaccent('Æsop')").toString(), QStringLiteral("AEsop"));
}

void tst_Driver::driverNoCaseInUtf16Database()
{
    Connection c(path(QStringLiteral("utf16.db")));
    QVERIFY(c.opened);
    QVERIFY(c.run({"PRAGMA encoding = 'UTF-16'", "CREATE TABLE w(v TEXT)"}));
    // SQLite reports the byte order as well, as UTF-16le or UTF-16be, so only the common part is
    // compared.
    QCOMPARE(c.scalar("PRAGMA encoding").toString().left(6), QStringLiteral("UTF-16"));
    // In this encoding NOCASE folds the case of Cyrillic letters too, which SQLite's built-in
    // collation does only for ASCII.
    QCOMPARE(c.scalar("SELECT 'Жук' = 'жУК' COLLATE NOCASE").toInt(), 1);
    QCOMPARE(c.scalar("SELECT 'é' = 'e' COLLATE NOCASE").toInt(), 0); // accents count here
    QCOMPARE(c.scalar("SELECT 'a' < 'b' COLLATE LOCALE").toInt(), 1);

    const QString text = QStringLiteral("Жук 😀 é");
    QSqlQuery q(c.db());
    QVERIFY(q.prepare("INSERT INTO w VALUES(?)"));
    q.addBindValue(text);
    QVERIFY(q.exec());
    QCOMPARE(c.scalar("SELECT v FROM w").toString(), text);
    // SQLite counts characters, not UTF-16 units: three letters, a blank, the emoji, a blank and é
    // make 7. The QString holds 8 units, because the emoji is a surrogate pair.
    QCOMPARE(c.scalar("SELECT length(v) FROM w").toInt(), 7);
}

void tst_Driver::tablesByType()
{
    Connection c(path(QStringLiteral("tables.db")));
    QVERIFY(c.opened);
    QVERIFY(c.run(
        {"CREATE TABLE t1(x)", "CREATE VIEW v1 AS SELECT x FROM t1", "CREATE TEMP TABLE tmp1(y)"}));
    QSqlDriver *driver = c.db().driver();

    QStringList tables = driver->tables(QSql::Tables);
    // Sorted because the test does not fix the order in which tables are listed; the temporary
    // table has to be among them.
    tables.sort();
    QCOMPARE(tables, QStringList({"t1", "tmp1"}));
    QCOMPARE(driver->tables(QSql::Views), QStringList({"v1"}));
    QCOMPARE(driver->tables(QSql::SystemTables), QStringList({"sqlite_master"}));
    QStringList all = driver->tables(QSql::AllTables);
    // The system table comes after the others, which can be checked only before the list is
    // sorted.
    QCOMPARE(all.last(), QStringLiteral("sqlite_master"));
    all.sort();
    QCOMPARE(all, QStringList({"sqlite_master", "t1", "tmp1", "v1"}));
}

void tst_Driver::recordAndPrimaryIndex()
{
    Connection c(path(QStringLiteral("record.db")));
    QVERIFY(c.opened);
    // The declared types are written in mixed case and partly with a length, as the driver derives
    // the field types from this text.
    QVERIFY(c.run({"CREATE TABLE t(id integer PRIMARY KEY, name varchar(20) NOT NULL DEFAULT 'x', "
                   "price NUMERIC(10,2), amount Real, data BLOB, flag boolean, big bigint, "
                   "n INTEGER(8), plain)",
                   "CREATE TABLE pair(a INT, b TEXT, c, PRIMARY KEY(b, a))"}));
    QSqlDatabase db = c.db();

    const QSqlRecord r = db.record(QStringLiteral("t"));
    QCOMPARE(r.count(), 9);
    const QStringList names = {"id",   "name", "price", "amount", "data",
                               "flag", "big",  "n",     "plain"};
    // The type follows the declared name and not the stored values. NUMERIC(10,2) gives Double in
    // spite of its arguments, while bigint, INTEGER(8) and a column without a type all end up as
    // String.
    const QList<QVariant::Type> types = {QVariant::Int,    QVariant::String,    QVariant::Double,
                                         QVariant::Double, QVariant::ByteArray, QVariant::Bool,
                                         QVariant::String, QVariant::String,    QVariant::String};
    for (int i = 0; i < r.count(); ++i) {
        QCOMPARE(r.field(i).name(), names.at(i));
        QCOMPARE(r.field(i).type(), types.at(i));
    }
    QVERIFY(r.field("id").isAutoValue());
    QVERIFY(!r.field("name").isAutoValue());
    QCOMPARE(r.field("name").requiredStatus(), QSqlField::Required);
    QCOMPARE(r.field("price").requiredStatus(), QSqlField::Optional);
    // The default is the SQL text as it was declared, so the quotes are part of the value.
    QCOMPARE(r.field("name").defaultValue().toString(), QStringLiteral("'x'"));

    const QSqlIndex pk = db.primaryIndex(QStringLiteral("t"));
    QCOMPARE(pk.count(), 1);
    QCOMPARE(pk.fieldName(0), QStringLiteral("id"));

    const QSqlIndex pair = db.primaryIndex(QStringLiteral("pair"));
    // Both columns of the compound key must be reported.
    QCOMPARE(pair.count(), 2);
    QVERIFY(!pair.field("a").isAutoValue()); // "int" is not "integer"

    QVERIFY(db.record(QStringLiteral("missing")).isEmpty());
    QVERIFY(db.primaryIndex(QStringLiteral("missing")).isEmpty());
}

void tst_Driver::recordWithSchema_data()
{
    // Every table has a different number of columns, so the count tells which one was found: 2 for
    // main.t, 3 for other.t, 1, 4 and 5 in "my schema". A name that cannot be resolved gives 0.
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("columns");
    QTest::addColumn<int>("keyColumns");

    QTest::newRow("table") << "t" << 2 << 1;
    QTest::newRow("quoted table") << "\"t\"" << 2 << 1;
    QTest::newRow("main.table") << "main.t" << 2 << 1;
    QTest::newRow("quoted schema and table") << "\"main\".\"t\"" << 2 << 1;
    QTest::newRow("attached schema") << "other.t" << 3 << 0;
    QTest::newRow("schema with a blank") << "my schema.t" << 1 << 1;
    QTest::newRow("table with a blank") << "my schema.my table" << 4 << 0;
    // Only the quotes tell this dot from the one between schema and table.
    QTest::newRow("table with a dot") << "\"my schema\".\"a.b\"" << 5 << 0;
    QTest::newRow("schema with a quote, missing") << "ma\"in.t" << 0 << 0;
    QTest::newRow("unknown schema") << "nosuch.t" << 0 << 0;
    // The whole text has to be treated as a name. It matches no table, and the last check of the
    // test makes sure that t is still there.
    QTest::newRow("text that tries to end the statement") << "main.t); DROP TABLE t; --" << 0 << 0;
}

void tst_Driver::recordWithSchema()
{
    QFETCH(QString, name);
    QFETCH(int, columns);
    QFETCH(int, keyColumns);

    // The three files live on from row to row, but an attachment belongs to its connection. So the
    // ATTACH statements run every time, while the tables are created only once.
    Connection c(path(QStringLiteral("schema-main.db")));
    QVERIFY(c.opened);
    const QString other = path(QStringLiteral("schema-other.db"));
    const QString blank = path(QStringLiteral("schema-blank.db"));
    QVERIFY(c.run({"CREATE TABLE IF NOT EXISTS t(a INTEGER PRIMARY KEY, b)",
                   QStringLiteral("ATTACH DATABASE '%1' AS other").arg(other),
                   QStringLiteral("ATTACH DATABASE '%1' AS \"my schema\"").arg(blank),
                   "CREATE TABLE IF NOT EXISTS other.t(a, b, c)",
                   "CREATE TABLE IF NOT EXISTS \"my schema\".t(z INTEGER PRIMARY KEY)",
                   "CREATE TABLE IF NOT EXISTS \"my schema\".\"my table\"(a, b, c, d)",
                   "CREATE TABLE IF NOT EXISTS \"my schema\".\"a.b\"(a, b, c, d, e)"}));

    QCOMPARE(c.db().record(name).count(), columns);
    QCOMPARE(c.db().primaryIndex(name).count(), keyColumns);
    QCOMPARE(c.db().record(QStringLiteral("t")).count(), 2); // nothing was dropped
}

void tst_Driver::quoteIdentifier_data()
{
    QTest::addColumn<QString>("identifier");
    QTest::addColumn<QString>("quoted");

    // An empty name stays empty and does not become a pair of quotes.
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("plain") << "abc"
                           << "\"abc\"";
    // A name that is already correctly quoted is returned unchanged, so quoting twice does no
    // harm.
    QTest::newRow("already quoted") << "\"abc\""
                                    << "\"abc\"";
    QTest::newRow("quoted with doubled quote") << "\"a\"\"b\""
                                               << "\"a\"\"b\"";
    QTest::newRow("one inner quote") << "a\"b"
                                     << "\"a\"\"b\"";
    // One quote at the start is not a quoted name but a character of it. It is doubled and the
    // whole is put in quotes: "abc becomes """abc".
    QTest::newRow("leading quote only") << "\"abc"
                                        << "\"\"\"abc\"";
    QTest::newRow("trailing quote only") << "abc\""
                                         << "\"abc\"\"\"";
    // Quotes at both ends are not enough to count as quoted. The lone quote inside would end the
    // name early, so all three are doubled and a new pair is put around them.
    QTest::newRow("quotes at both ends, lone quote inside") << "\"a\"b\""
                                                            << "\"\"\"a\"\"b\"\"\"";
    QTest::newRow("lone quote") << "\""
                                << "\"\"\"\"";
    // An unquoted dot separates schema and table, and each part is quoted by itself.
    QTest::newRow("dotted") << "s.t"
                            << "\"s\".\"t\"";
    QTest::newRow("quoted parts") << "\"s\".\"t\""
                                  << "\"s\".\"t\"";
    QTest::newRow("injection attempt") << "x\" ; DROP TABLE t; --\""
                                       << "\"x\"\" ; DROP TABLE t; --\"\"\"";
}

void tst_Driver::quoteIdentifier()
{
    QFETCH(QString, identifier);
    QFETCH(QString, quoted);
    QCOMPARE(SQLiteCipherDriver::quoteIdentifier(identifier), quoted);
    // Never opened: quoting works on the text alone and needs no database.
    SQLiteCipherDriver driver;
    QCOMPARE(driver.escapeIdentifier(identifier, QSqlDriver::FieldName), quoted);
    QCOMPARE(driver.escapeIdentifier(identifier, QSqlDriver::TableName), quoted);

    // Quoted names that hold no dot are usable as they are.
    if (!quoted.isEmpty() && !identifier.contains(QLatin1Char('.'))) {
        // SQLite itself has to accept the quoted name. The table is dropped again at once, so the
        // next row can use the same file.
        Connection c(path(QStringLiteral("quote.db")));
        QVERIFY(c.run({QStringLiteral("CREATE TABLE %1(x)").arg(quoted),
                       QStringLiteral("DROP TABLE %1").arg(quoted)}));
    }
}

void tst_Driver::features()
{
    // The features are asked of a driver that was never opened, so they must not depend on a
    // connection.
    SQLiteCipherDriver driver;
    const QList<QSqlDriver::DriverFeature> on = {QSqlDriver::Transactions,
                                                 QSqlDriver::BLOB,
                                                 QSqlDriver::Unicode,
                                                 QSqlDriver::PreparedQueries,
                                                 QSqlDriver::PositionalPlaceholders,
                                                 QSqlDriver::LastInsertId,
                                                 QSqlDriver::SimpleLocking,
                                                 QSqlDriver::LowPrecisionNumbers,
                                                 QSqlDriver::FinishQuery};
    const QList<QSqlDriver::DriverFeature> off = {
        QSqlDriver::QuerySize,          QSqlDriver::NamedPlaceholders,  QSqlDriver::BatchOperations,
        QSqlDriver::EventNotifications, QSqlDriver::MultipleResultSets, QSqlDriver::CancelQuery};
    for (auto f : on)
        QVERIFY(driver.hasFeature(f));
    for (auto f : off)
        QVERIFY(!driver.hasFeature(f));
    QVERIFY(!driver.isOpen());
    // The handle has this type even while the driver is closed. Callers that use value<sqlite3
    // *>() would get a null pointer for any other type.
    QCOMPARE(QByteArray(driver.handle().typeName()), QByteArray("sqlite3*"));
}

void tst_Driver::transactions()
{
    Connection c(path(QStringLiteral("transactions.db")));
    QVERIFY(c.opened);
    QSqlDatabase db = c.db();
    QVERIFY(c.run({"CREATE TABLE t(x)"}));

    QVERIFY(db.transaction());
    QVERIFY(c.run({"INSERT INTO t VALUES(1)"}));
    QVERIFY(db.rollback());
    QCOMPARE(c.scalar("SELECT count(*) FROM t").toInt(), 0);

    QVERIFY(db.transaction());
    QVERIFY(c.run({"INSERT INTO t VALUES(2)"}));
    QVERIFY(db.commit());
    QCOMPARE(c.scalar("SELECT count(*) FROM t").toInt(), 1);

    // The transaction has already ended, so there is nothing to commit, and the failure must be
    // reported with SQLite's text.
    QVERIFY(!db.commit());
    QSqlError error = db.lastError();
    QCOMPARE(error.driverText(), QStringLiteral("Unable to commit transaction"));
    QCOMPARE(error.type(), QSqlError::TransactionError);
    QVERIFY(!error.databaseText().isEmpty());
    QVERIFY(!db.rollback());
    QCOMPARE(db.lastError().driverText(), QStringLiteral("Unable to rollback transaction"));
    QVERIFY(db.transaction());
    // Transactions do not nest. The refused second begin leaves the first one open, which is why
    // the rollback at the end succeeds.
    QVERIFY(!db.driver()->beginTransaction());
    QCOMPARE(db.lastError().driverText(), QStringLiteral("Unable to begin transaction"));
    QVERIFY(db.rollback());
}

// A close with statements kept, parked by finish and stopped on a row: every one of them is
// finalized first, so the close succeeds; the results left stay usable after the re-open.
void tst_Driver::closeFinalizesKeptStatements()
{
    // plainDatabase used a connection of its own that is closed by now, so this one starts with no
    // statements kept.
    Connection c(plainDatabase(QStringLiteral("kept.db")));
    QVERIFY(c.opened);
    QSqlDatabase db = c.db();
    QCOMPARE(keptStatements(db), 0);
    const QString read = QStringLiteral("SELECT v FROM t WHERE id = ?");
    QCOMPARE(readOne(db, read, 1).toString(), QStringLiteral("secret"));
    QCOMPARE(c.scalar("SELECT count(*) FROM t").toInt(), 1);
    // One for the text of readOne and one for the count; both queries are gone and have returned
    // their statements.
    QCOMPARE(keptStatements(db), 2);

    QSqlQuery parked(db);
    // The text is the same as in readOne, so the kept statement is taken out of the cache and
    // finish() puts it back. The count therefore stays at 2.
    QVERIFY(parked.prepare(read));
    parked.addBindValue(1);
    QVERIFY(parked.exec());
    parked.finish();
    QSqlQuery reading(db);
    QVERIFY(reading.exec("SELECT id, v FROM t"));
    QVERIFY(reading.next());
    // The statement of reading is in use and not counted, as the cache holds only those that no
    // query is working with.
    QCOMPARE(keptStatements(db), 2);
    int statements = 0;
    // Walks all statements SQLite knows on this connection, whether kept by the cache or held by a
    // query, so one that had been lost would be counted too.
    for (sqlite3_stmt *s = sqlite3_next_stmt(c.handle(), nullptr); s;
         s = sqlite3_next_stmt(c.handle(), s))
        ++statements;
    QCOMPARE(statements, 2 + 1 + 1); // kept, reading, and the cache's sentinel

    db.close();
    // SQLite refuses sqlite3_close with SQLITE_BUSY while a statement is left unfinalized, so a
    // forgotten one would show up as an error.
    QVERIFY2(!db.lastError().isValid(), qPrintable(db.lastError().text()));
    QCOMPARE(keptStatements(db), 0);
    QVERIFY(!parked.exec());
    QVERIFY(parked.lastError().isValid());

    QVERIFY(db.open());
    QCOMPARE(keptStatements(db), 0);
    QCOMPARE(readOne(db, read, 1).toString(), QStringLiteral("secret"));
    // The old statement was finalized by the close, so this query needs a new prepare. The exec
    // with a text below does that by itself.
    QVERIFY(parked.prepare(read));
    parked.addBindValue(1);
    QVERIFY(parked.exec());
    QVERIFY(parked.next());
    QCOMPARE(parked.value(0).toString(), QStringLiteral("secret"));
    QVERIFY(reading.exec("SELECT v FROM t"));
    QVERIFY(reading.next());
    QCOMPARE(reading.value(0).toString(), QStringLiteral("secret"));
}

void tst_Driver::keptStatementsAcrossKeyAndSchemaWork_data()
{
    QTest::addColumn<QStringList>("work");
    QTest::addColumn<bool>("rekeyCall");   // sqlite3_rekey to "two" before the statements
    QTest::addColumn<QString>("password"); // of the database afterwards
    QTest::addColumn<QString>("gone");     // a statement run before the work that fails after it

    QTest::newRow("vacuum") << QStringList{"VACUUM"} << false << "one"
                            << "";
    QTest::newRow("rekey pragma") << QStringList{"PRAGMA rekey='two'"} << false << "two"
                                  << "";
    // 74 77 6f are the bytes of "two", so this row ends with the same key as the one before.
    QTest::newRow("hexrekey pragma") << QStringList{"PRAGMA hexrekey='74776f'"} << false << "two"
                                     << "";
    QTest::newRow("rekey call") << QStringList{} << true << "two"
                                << "";
    // The SELECT leaves a kept statement that refers to the attached database. DETACH must succeed
    // all the same, and the statement must not give a row afterwards.
    QTest::newRow("attach and detach")
        << QStringList{"ATTACH DATABASE ':memory:' AS other", "CREATE TABLE other.u(x)",
                       "INSERT INTO other.u VALUES(5)", "SELECT x FROM other.u",
                       "DETACH DATABASE other"}
        << false << "one"
        << "SELECT x FROM other.u";
}

// Key changes, VACUUM, ATTACH and DETACH with statements kept and one parked by finish: the
// work succeeds, the kept statements read the data afterwards, and the file opens with the
// key it has now.
void tst_Driver::keptStatementsAcrossKeyAndSchemaWork()
{
    QFETCH(QStringList, work);
    QFETCH(bool, rekeyCall);
    QFETCH(QString, password);
    QFETCH(QString, gone);

    QString file = QString::fromLatin1(QTest::currentDataTag());
    file.replace(QLatin1Char(' '), QLatin1Char('-'));
    const QString p = encryptedDatabase(file + QStringLiteral(".db"), QStringLiteral("one"));
    QVERIFY(!p.isEmpty());
    const QString read = QStringLiteral("SELECT v FROM t WHERE id = ?");
    {
        Connection c(p, QStringLiteral("one"));
        QVERIFY(c.opened);
        QSqlDatabase db = c.db();
        QVERIFY(c.run({"INSERT INTO t(v) VALUES('second')"}));
        QCOMPARE(readOne(db, read, 1).toString(), QStringLiteral("secret"));
        QSqlQuery parked(db);
        QVERIFY(parked.prepare(QStringLiteral("SELECT count(*) FROM t WHERE id >= ?")));
        parked.addBindValue(1);
        QVERIFY(parked.exec());
        QVERIFY(parked.next());
        // Resets the statement but leaves it with the cache. One still standing on a row would
        // make VACUUM fail, as SQLite does not run it while other statements are active.
        parked.finish();
        const int kept = keptStatements(db);
        // At least the INSERT, the SELECT of readOne and the parked count.
        QVERIFY(kept >= 3);

        // Changes the key directly through SQLite, without passing any SQL through the driver. The
        // kept statements must cope with that as well.
        if (rekeyCall)
            QCOMPARE(sqlite3_rekey(c.handle(), "two", 3), SQLITE_OK);
        QVERIFY(c.run(work));

        QCOMPARE(readOne(db, read, 2).toString(), QStringLiteral("second"));
        QCOMPARE(readOne(db, read, 1).toString(), QStringLiteral("secret"));
        // The query runs again without a new prepare. With the bound 2 only the second row is
        // left, so the count goes down to 1.
        parked.bindValue(0, 2);
        QVERIFY2(parked.exec(), qPrintable(parked.lastError().text()));
        QVERIFY(parked.next());
        QCOMPARE(parked.value(0).toInt(), 1);
        parked.finish();
        if (!gone.isEmpty()) {
            QVERIFY(c.firstStatementError(gone).isValid());
            // Asked twice, so that the first failure does not leave a statement behind that would
            // answer the second time.
            QVERIFY(c.firstStatementError(gone).isValid());
        }
        // Each statement of the work can add one text at most; the reads in between repeat texts
        // that are already kept.
        QVERIFY(keptStatements(db) <= kept + work.size());
    }
    // After a change of key the first password must no longer open the file. For the other rows it
    // is still the right one and is used just below.
    if (password != QLatin1String("one")) {
        Connection old(p, QStringLiteral("one"));
        QVERIFY(!old.opened);
    }
    Connection again(p, password);
    QVERIFY(again.opened);
    QCOMPARE(again.scalar("SELECT group_concat(v) FROM t").toString(),
             QStringLiteral("secret,second"));
    QCOMPARE(again.scalar("PRAGMA integrity_check").toString(), QStringLiteral("ok"));
}

// The connection keeps no more than the cache's capacity of statements; a new text beyond that
// finalizes the one put or taken longest ago.
void tst_Driver::keptStatementsBoundedOldestGoesFirst()
{
    Connection c(path(QStringLiteral("bound.db")));
    QVERIFY(c.opened);
    QSqlDatabase db = c.db();
    QCOMPARE(keptStatements(db), 0);
    // How many times the statement of the text has run, this time included.
    const auto runs = [&db](int i) {
        // Every number gives a text of its own and so a statement of its own. Comparing the value
        // read with i makes sure that the cache handed out the statement of this text.
        QSqlQuery q(db);
        if (!q.exec(QStringLiteral("SELECT %1").arg(i)) || !q.next() || q.value(0).toInt() != i)
            return -1;
        // SQLite keeps this counter in the prepared statement, so 2 or more proves that it was
        // used again and 1 that it was prepared anew. The final 0 leaves the counter as it is.
        return sqlite3_stmt_status(q.result()->handle().value<sqlite3_stmt *>(),
                                   SQLITE_STMTSTATUS_RUN, 0);
    };
    // The sequence after the loop needs a capacity of at least 5. With 4, runs(3) would push out
    // the statement for the text of capacity itself, and the last count would be 1 instead of 2.
    const int capacity = StatementCache::capacity;
    for (int i = 0; i < capacity; ++i) {
        QCOMPARE(runs(i), 1);
        QCOMPARE(keptStatements(db), i + 1);
    }
    QCOMPARE(runs(0), 2);        // 0 becomes the newest
    QCOMPARE(runs(capacity), 1); // 1, now the oldest, goes
    QCOMPARE(keptStatements(db), capacity);
    QCOMPARE(runs(0), 3);
    // After this call the order from oldest to newest is 3, 4 and so on, then capacity, 0 and 2.
    QCOMPARE(runs(2), 2);
    QCOMPARE(runs(1), 1); // prepared anew; 3 goes
    // Prepared anew as well, because runs(1) pushed it out; now 4 goes.
    QCOMPARE(runs(3), 1);
    QCOMPARE(runs(capacity), 2);
    QCOMPARE(keptStatements(db), capacity);
}

namespace {
// Opens its own connection inside run(), since a QSqlDatabase may be used only in the thread that
// created it. The outcome is left in ok, upperOk and error, which the test reads after the thread
// has ended.
class Worker : public QThread
{
public:
    Worker(const QString &path, int seed)
        : path(path)
        , seed(seed)
    {}
    void run() override
    {
        // Connection names are shared by the whole process, so the seed keeps the workers apart.
        const QString name = QStringLiteral("worker-%1").arg(seed);
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("KSQLITE"), name);
            db.setDatabaseName(path);
            // Half of the workers ask for a shared cache (on their own files).
            if (seed % 2)
                db.setConnectOptions(QStringLiteral("QSQLITE_ENABLE_SHARED_CACHE"));
            if (!db.open())
                return fail(db.lastError().text());
            QSqlQuery q(db);
            if (!q.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v INTEGER, s TEXT)"))
                return fail(q.lastError().text());
            for (int round = 0; round < 5; ++round) {
                if (!db.transaction())
                    return fail(db.lastError().text());
                QSqlQuery insert(db);
                insert.prepare("INSERT INTO t(v, s) VALUES(?, ?)");
                for (int i = 0; i < 100; ++i) {
                    // After each exec() the positions start again at the first placeholder, so
                    // every pass binds both values anew.
                    insert.addBindValue(seed * 1000 + i);
                    insert.addBindValue(QStringLiteral("w%1-%2").arg(seed).arg(i));
                    if (!insert.exec())
                        return fail(insert.lastError().text());
                }
                if (!db.commit())
                    return fail(db.lastError().text());
                QSqlQuery read(db);
                if (!read.exec("SELECT count(*), sum(v), min(s) FROM t") || !read.next())
                    return fail(read.lastError().text());
                // Each round adds the values seed * 1000 + i for i from 0 to 99, which is seed *
                // 100000 + 4950. For seed 2 the sum is 204950 after the first round and 409900
                // after the second.
                if (read.value(0).toInt() != 100 * (round + 1) ||
                    read.value(1).toLongLong() != qint64(round + 1) * (seed * 100000 + 4950) ||
                    read.value(2).toString() != QStringLiteral("w%1-0").arg(seed))
                    return fail(QStringLiteral("wrong totals in round %1").arg(round));
                // Shows that the Unicode functions are present on the connection of every thread.
                // Once false, upperOk stays false, as the query is then no longer run.
                if (upperOk && read.exec("SELECT upper('жук')") && read.next())
                    upperOk = read.value(0).toString() == QStringLiteral("ЖУК");
            }
            db.close();
        }
        QSqlDatabase::removeDatabase(name);
        // Reached only when all rounds went through; every early return leaves ok false.
        ok = true;
    }
    void fail(const QString &why) { error = why; }

    const QString path;
    const int seed;
    bool ok = false;
    bool upperOk = true;
    QString error;
};
} // namespace

void tst_Driver::connectionPerThread()
{
    // Held by pointer because a QThread can be neither copied nor moved.
    std::vector<std::unique_ptr<Worker>> workers;
    for (int i = 0; i < 6; ++i)
        workers.emplace_back(new Worker(path(QStringLiteral("thread-%1.db").arg(i)), i));
    // All threads are started before the first wait, so that their work can overlap.
    for (auto &w : workers)
        w->start();
    // Gives each thread up to 60 seconds. Its members may be read only after this wait has
    // succeeded.
    for (auto &w : workers)
        QVERIFY(w->wait(60000));
    for (auto &w : workers) {
        QVERIFY2(w->ok, qPrintable(w->error));
        QVERIFY(w->upperOk);
    }
}

QTEST_GUILESS_MAIN(tst_Driver)
#include "tst_driver.moc"
