// Statements on a "KSQLITE" connection: preparing, binding, executing, the types of result
// columns and values, navigation of forward-only and scrollable results, and the reuse of the
// statements a connection keeps.

#include "sqlitecipher/sqlitecipherdriver.h"
#include "sqlitecipher/statementcache.h"

#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlField>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QSqlResult>
#include <QTemporaryDir>
#include <QtTest>

#include <sqlite3.h>

class tst_DriverResult : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir dir;
    QSqlDatabase db;

    bool run(const QString &sql)
    {
        QSqlQuery q(db);
        if (!q.exec(sql)) {
            qWarning() << sql << q.lastError().text();
            return false;
        }
        return true;
    }
    static sqlite3_stmt *statementOf(const QSqlQuery &q)
    {
        return q.result()->handle().value<sqlite3_stmt *>();
    }
    // How many times the query's statement has been run: 1 after the first exec of a statement
    // prepared for it, more for a statement the connection kept from an earlier query.
    static int runsOf(const QSqlQuery &q)
    {
        sqlite3_stmt *statement = statementOf(q);
        return statement ? sqlite3_stmt_status(statement, SQLITE_STMTSTATUS_RUN, 0) : -1;
    }
    int keptStatements() const
    {
        return static_cast<const SQLiteCipherDriver *>(db.driver())->cachedStatementCount();
    }
    // A connection of its own to the test database, whose authorizer a test sets; closed and
    // removed with the object.
    struct OwnConnection
    {
        OwnConnection(const QString &file, const QString &name)
            : name(name)
        {
            db = QSqlDatabase::addDatabase(QStringLiteral("KSQLITE"), name);
            db.setDatabaseName(file);
            db.open();
            driver = static_cast<SQLiteCipherDriver *>(db.driver());
        }
        ~OwnConnection()
        {
            db.close();
            db = QSqlDatabase();
            QSqlDatabase::removeDatabase(name);
        }
        // Scope 7 hides column s of nums; scope 0 has no callback.
        void enter(bool hidden)
        {
            driver->setAuthorizer(hidden ? hideTextColumn : nullptr, nullptr, hidden ? 7 : 0);
        }
        // The value of s of row 2 (id 2) through a new query of the text, and how many times
        // its statement has run.
        QPair<QVariant, int> read(const QString &sql)
        {
            QSqlQuery q(db);
            if (!q.prepare(sql))
                return qMakePair(QVariant(QStringLiteral("prepare failed")), 0);
            q.addBindValue(2);
            if (!q.exec() || !q.next())
                return qMakePair(QVariant(QStringLiteral("exec failed")), 0);
            return qMakePair(q.value(0), runsOf(q));
        }
        bool run(const QString &sql)
        {
            QSqlQuery q(db);
            return q.exec(sql);
        }
        QString name;
        QSqlDatabase db;
        SQLiteCipherDriver *driver = nullptr;
        static SQLiteCipherDriver::Authorizer hideTextColumn;
    };
    const QVariant shown{QStringLiteral("row 1")};
    const QVariant hidden{QVariant::String};

    // Whether another connection to the same file can write at once (no waiting).
    bool otherConnectionWrites()
    {
        bool written = false;
        {
            QSqlDatabase other = QSqlDatabase::addDatabase(QStringLiteral("KSQLITE"), "writer");
            other.setDatabaseName(db.databaseName());
            other.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=0"));
            if (other.open()) {
                QSqlQuery w(other);
                written = w.exec("UPDATE nums SET s = s WHERE id = 1");
            }
        }
        QSqlDatabase::removeDatabase("writer");
        return written;
    }

private slots:
    void initTestCase();
    void cleanupTestCase();

    void prepareErrors_data();
    void prepareErrors();
    void emptyOrCommentOnlyText_data();
    void emptyOrCommentOnlyText();
    void parameterCountMismatch();

    void bindEveryType_data();
    void bindEveryType();
    void boundTextsAndBlobsAreCopied();

    void insertReportsIdAndChanges();
    void lastInsertIdOnFreshConnection();
    void selectWithoutRows();
    void valueTypes();
    void expressionColumnTypes();
    void lowPrecision_data();
    void lowPrecision();
    void stepErrorIsRecorded();

    void forwardOnlyNavigation();
    void scrollableNavigation();
    void scrollableDoesNotStepAgain();
    void manyRowsGrowTheCache();
    void navigationAcrossCacheBlocks_data();
    void navigationAcrossCacheBlocks();
    void textsReadOverThePreviousRow_data();
    void textsReadOverThePreviousRow();
    void executedAgainWithoutRows_data();
    void executedAgainWithoutRows();
    void finishAndReuse();

    void keptStatementTakesNewValues_data();
    void keptStatementTakesNewValues();
    void twoLiveQueriesOfOneText();
    void keptStatementHoldsNoLock();
    void schemaChangeBetweenUses_data();
    void schemaChangeBetweenUses();
    void keptStatementThatNoLongerPrepares_data();
    void keptStatementThatNoLongerPrepares();
    void failedStatementIsNotKept_data();
    void failedStatementIsNotKept();
    void textsNeverKept_data();
    void textsNeverKept();
    void noStatementKeptAcrossAuthorizers();
    void authorizerScopesKeepTheirOwnStatements();
    void adoptedConnectionKeepsNone();
    void heldStatementOfAnotherScope_data();
    void heldStatementOfAnotherScope();
    void rowsNotReadOnUnderAnotherScope_data();
    void rowsNotReadOnUnderAnotherScope();
    void retryAfterSchemaErrorTakesTheCurrentScope();
    void keptStatementsOutliveTempObjects_data();
    void keptStatementsOutliveTempObjects();
};

void tst_DriverResult::initTestCase()
{
    QVERIFY(dir.isValid());
    SQLiteCipherDriver::registerDriver();
    db = QSqlDatabase::addDatabase(QStringLiteral("KSQLITE"), QStringLiteral("results"));
    db.setDatabaseName(dir.filePath(QStringLiteral("results.db")));
    QVERIFY(db.open());
    QVERIFY(run("CREATE TABLE nums(id INTEGER PRIMARY KEY, n INTEGER, r REAL, s TEXT, b BLOB)"));
    QSqlQuery q(db);
    QVERIFY(q.prepare("INSERT INTO nums(n, r, s, b) VALUES(?, ?, ?, ?)"));
    for (int i = 0; i < 5; ++i) {
        q.addBindValue(i);
        q.addBindValue(i + 0.5);
        q.addBindValue(QStringLiteral("row %1").arg(i));
        q.addBindValue(QByteArray(1, char(i)));
        QVERIFY(q.exec());
    }
}

void tst_DriverResult::cleanupTestCase()
{
    db.close();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("results"));
}

void tst_DriverResult::prepareErrors_data()
{
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QString>("driverText"); // empty: prepares
    QTest::addColumn<QString>("code");

    const QString multiple = QStringLiteral("Unable to execute multiple statements at a time");
    QTest::newRow("two statements") << "SELECT 1; SELECT 2" << multiple << "21";
    QTest::newRow("comment after the semicolon") << "SELECT 1; -- done" << multiple << "21";
    QTest::newRow("semicolon and blanks") << "SELECT 1;  \n\t "
                                          << ""
                                          << "";
    QTest::newRow("syntax error") << "SELEKT 1"
                                  << "Unable to execute statement"
                                  << "1";
    QTest::newRow("missing table") << "SELECT * FROM nowhere"
                                   << "Unable to execute statement"
                                   << "1";
}

void tst_DriverResult::prepareErrors()
{
    QFETCH(QString, sql);
    QFETCH(QString, driverText);
    QFETCH(QString, code);

    QSqlQuery q(db);
    const bool prepared = q.prepare(sql);
    QCOMPARE(prepared, driverText.isEmpty());
    if (prepared) {
        QVERIFY(q.exec());
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toInt(), 1);
        return;
    }
    QCOMPARE(q.lastError().driverText(), driverText);
    QCOMPARE(q.lastError().nativeErrorCode(), code);
    QCOMPARE(q.lastError().type(), QSqlError::StatementError);
    QVERIFY(!q.lastError().databaseText().isEmpty());
    QVERIFY(!statementOf(q));

    // The one-step form fails the same way.
    QSqlQuery direct(db);
    QVERIFY(!direct.exec(sql));
    QCOMPARE(direct.lastError().nativeErrorCode(), code);
}

void tst_DriverResult::emptyOrCommentOnlyText_data()
{
    QTest::addColumn<QString>("sql");
    QTest::newRow("blanks") << "   \n ";
    QTest::newRow("line comment") << "-- nothing here";
    QTest::newRow("block comment") << "/* nothing */";
}

void tst_DriverResult::emptyOrCommentOnlyText()
{
    QFETCH(QString, sql);
    QSqlQuery q(db);
    QVERIFY(q.prepare(sql));
    QVERIFY(!q.exec());
    QCOMPARE(q.lastError().driverText(), QStringLiteral("Unable to fetch row"));
    QCOMPARE(q.lastError().databaseText(), QStringLiteral("No query"));
    QCOMPARE(q.lastError().type(), QSqlError::ConnectionError);
    QVERIFY(!q.isActive());
}

void tst_DriverResult::parameterCountMismatch()
{
    QSqlQuery q(db);
    QVERIFY(q.prepare("SELECT ? + 1"));
    q.addBindValue(1);
    q.addBindValue(2);
    QVERIFY(!q.exec());
    QCOMPARE(q.lastError().driverText(), QStringLiteral("Parameter count mismatch"));
    QVERIFY(q.lastError().databaseText().isEmpty());
    QVERIFY(q.lastError().nativeErrorCode().isEmpty());
    QCOMPARE(q.lastError().type(), QSqlError::StatementError);
    QVERIFY(statementOf(q)); // still prepared

    QVERIFY(!q.exec()); // too few
    QVERIFY(q.prepare("SELECT ? + 1"));
    q.addBindValue(41);
    QVERIFY(q.exec());
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toInt(), 42);
}

void tst_DriverResult::bindEveryType_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("storage");
    QTest::addColumn<QVariant>("readBack");

    QTest::newRow("null int") << QVariant(QVariant::Int) << "null" << QVariant();
    QTest::newRow("null string") << QVariant(QString()) << "null" << QVariant();
    QTest::newRow("invalid") << QVariant() << "null" << QVariant();
    QTest::newRow("bool") << QVariant(true) << "integer" << QVariant(qint64(1));
    QTest::newRow("int") << QVariant(-5) << "integer" << QVariant(qint64(-5));
    QTest::newRow("uint") << QVariant(4000000000u) << "integer" << QVariant(qint64(4000000000));
    QTest::newRow("long long") << QVariant(-(Q_INT64_C(1) << 40)) << "integer"
                               << QVariant(-(Q_INT64_C(1) << 40));
    QTest::newRow("double") << QVariant(2.5) << "real" << QVariant(2.5);
    QTest::newRow("string") << QVariant(QStringLiteral("héllo жук 😀")) << "text"
                            << QVariant(QStringLiteral("héllo жук 😀"));
    QTest::newRow("empty string") << QVariant(QStringLiteral("")) << "text"
                                  << QVariant(QStringLiteral(""));
    QTest::newRow("blob with zero bytes")
        << QVariant(QByteArray("\0\1\2", 3)) << "blob" << QVariant(QByteArray("\0\1\2", 3));
    QTest::newRow("empty blob") << QVariant(QByteArray("")) << "blob" << QVariant(QByteArray());
    QTest::newRow("time") << QVariant(QTime(13, 45, 7, 9)) << "text"
                          << QVariant(QStringLiteral("13:45:07.009"));
    QTest::newRow("date time") << QVariant(QDateTime(QDate(2024, 2, 29), QTime(23, 59, 58, 123)))
                               << "text" << QVariant(QStringLiteral("2024-02-29T23:59:58.123"));
    QTest::newRow("date") << QVariant(QDate(2024, 1, 2)) << "text"
                          << QVariant(QStringLiteral("2024-01-02"));
    QTest::newRow("unsigned long long") << QVariant(Q_UINT64_C(18446744073709551615)) << "text"
                                        << QVariant(QStringLiteral("18446744073709551615"));
}

void tst_DriverResult::bindEveryType()
{
    QFETCH(QVariant, value);
    QFETCH(QString, storage);
    QFETCH(QVariant, readBack);

    QVERIFY(run("CREATE TABLE IF NOT EXISTS anything(v)"));
    QVERIFY(run("DELETE FROM anything"));
    QSqlQuery insert(db);
    QVERIFY(insert.prepare("INSERT INTO anything(v) VALUES(?)"));
    insert.addBindValue(value);
    QVERIFY2(insert.exec(), qPrintable(insert.lastError().text()));

    QSqlQuery q(db);
    QVERIFY(q.exec("SELECT typeof(v), v FROM anything"));
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toString(), storage);
    if (!readBack.isValid()) {
        QVERIFY(q.isNull(1));
        QVERIFY(q.value(1).isNull());
        QCOMPARE(q.value(1).userType(), int(QMetaType::QString));
    } else {
        QCOMPARE(q.value(1), readBack);
    }
}

void tst_DriverResult::boundTextsAndBlobsAreCopied()
{
    // The statement is stepped again after the caller has replaced the bound values: SQLite must
    // hold its own copies (under AddressSanitizer a borrowed buffer shows as use after free).
    QSqlQuery q(db);
    q.setForwardOnly(true);
    QVERIFY(q.prepare("SELECT ?, ?, id FROM nums ORDER BY id"));
    q.addBindValue(QString(QStringLiteral("text bound %1").arg(42)));
    q.addBindValue(QByteArray(64, 'b'));
    QVERIFY(q.exec());
    q.bindValue(0, QStringLiteral("replaced"));
    q.bindValue(1, QByteArray("x"));
    int rows = 0;
    while (q.next()) {
        QCOMPARE(q.value(0).toString(), QStringLiteral("text bound 42"));
        QCOMPARE(q.value(1).toByteArray(), QByteArray(64, 'b'));
        ++rows;
    }
    QCOMPARE(rows, 5);
}

void tst_DriverResult::insertReportsIdAndChanges()
{
    QVERIFY(run("CREATE TABLE IF NOT EXISTS ins(id INTEGER PRIMARY KEY, v TEXT)"));
    QSqlQuery q(db);
    QVERIFY(q.prepare("INSERT INTO ins(id, v) VALUES(?, ?)"));
    q.addBindValue(77);
    q.addBindValue(QStringLiteral("x"));
    QVERIFY(q.exec());
    QVERIFY(q.isActive());
    QVERIFY(!q.isSelect());
    QVERIFY(q.record().isEmpty());
    QCOMPARE(q.numRowsAffected(), 1);
    QCOMPARE(q.lastInsertId(), QVariant(qint64(77)));
    QCOMPARE(q.lastInsertId().userType(), int(QMetaType::LongLong));
    QVERIFY(!q.next());

    QSqlQuery update(db);
    QVERIFY(update.exec("UPDATE nums SET s = s WHERE id <= 3"));
    QCOMPARE(update.numRowsAffected(), 3);
}

void tst_DriverResult::lastInsertIdOnFreshConnection()
{
    {
        QSqlDatabase fresh = QSqlDatabase::addDatabase(QStringLiteral("KSQLITE"), "fresh");
        fresh.setDatabaseName(dir.filePath(QStringLiteral("results.db")));
        QVERIFY(fresh.open());
        QSqlQuery q(fresh);
        QVERIFY(q.exec("SELECT count(*) FROM nums"));
        QVERIFY(!q.lastInsertId().isValid());
        QVERIFY(q.exec("UPDATE nums SET n = n WHERE id = 1"));
        QVERIFY(!q.lastInsertId().isValid()); // an update inserts nothing
    }
    QSqlDatabase::removeDatabase("fresh");
}

void tst_DriverResult::selectWithoutRows()
{
    QSqlQuery q(db);
    QVERIFY(q.exec("SELECT id, n, r, s, b FROM nums WHERE id < 0"));
    QVERIFY(q.isActive());
    QVERIFY(q.isSelect());
    QCOMPARE(q.size(), -1);
    const QSqlRecord r = q.record();
    QCOMPARE(r.count(), 5);
    QCOMPARE(r.field(0).name(), QStringLiteral("id"));
    QCOMPARE(r.field(0).type(), QVariant::Int);
    QCOMPARE(r.field(2).type(), QVariant::Double);
    QCOMPARE(r.field(3).type(), QVariant::String);
    QCOMPARE(r.field(4).type(), QVariant::ByteArray);
    QCOMPARE(r.field(0).typeID(), -1); // no row: no storage class
    QVERIFY(!q.next());
    QVERIFY(!q.first());
    QVERIFY(!q.last());
}

void tst_DriverResult::valueTypes()
{
    QSqlQuery q(db);
    QVERIFY(q.exec("SELECT id AS \"the id\", n, r, s, b, NULL FROM nums WHERE id = 2"));
    QVERIFY(q.next());
    QCOMPARE(q.record().fieldName(0), QStringLiteral("the id"));
    QCOMPARE(q.value(0).userType(), int(QMetaType::LongLong));
    QCOMPARE(q.value(1), QVariant(qint64(1)));
    QCOMPARE(q.value(2), QVariant(1.5));
    QCOMPARE(q.value(3), QVariant(QStringLiteral("row 1")));
    QCOMPARE(q.value(4), QVariant(QByteArray(1, char(1))));
    QVERIFY(q.isNull(5));
    QVERIFY(!q.isNull(4));
    QVERIFY(!q.value(99).isValid());
    QCOMPARE(q.record().field(1).typeID(), SQLITE_INTEGER);

    // The column description lists the values of the current row.
    const QSqlRecord r = q.record();
    QCOMPARE(r.value(3).toString(), QStringLiteral("row 1"));
}

void tst_DriverResult::expressionColumnTypes()
{
    QSqlQuery q(db);
    QVERIFY(q.exec(
        "SELECT 1 + 1, 'a' || 'b', 2.5, x'00', NULL, CAST(n AS TEXT) FROM nums WHERE id = 1"));
    QSqlRecord r = q.record();
    QCOMPARE(r.field(0).type(), QVariant::Int);
    QCOMPARE(r.field(1).type(), QVariant::String);
    QCOMPARE(r.field(2).type(), QVariant::Double);
    QCOMPARE(r.field(3).type(), QVariant::ByteArray);
    QCOMPARE(r.field(4).type(), QVariant::Invalid);
    QCOMPARE(r.field(5).type(), QVariant::String);

    QVERIFY(q.exec("SELECT 1 + 1, 'a' FROM nums WHERE id < 0"));
    r = q.record();
    QCOMPARE(r.field(0).type(), QVariant::Invalid);
    QCOMPARE(r.field(1).type(), QVariant::Invalid);
}

void tst_DriverResult::lowPrecision_data()
{
    QTest::addColumn<int>("policy");
    QTest::addColumn<QVariant>("value");
    QTest::newRow("32-bit") << int(QSql::LowPrecisionInt32) << QVariant(2);
    QTest::newRow("64-bit") << int(QSql::LowPrecisionInt64) << QVariant(qint64(2));
    QTest::newRow("double") << int(QSql::LowPrecisionDouble) << QVariant(2.7);
    QTest::newRow("high precision") << int(QSql::HighPrecision) << QVariant(2.7);
}

void tst_DriverResult::lowPrecision()
{
    QFETCH(int, policy);
    QFETCH(QVariant, value);
    QSqlQuery q(db);
    q.setNumericalPrecisionPolicy(QSql::NumericalPrecisionPolicy(policy));
    QVERIFY(q.exec("SELECT CAST(2.7 AS REAL), 5"));
    QVERIFY(q.next());
    QCOMPARE(q.value(0), value);
    QCOMPARE(q.value(1), QVariant(qint64(5))); // integers are never touched

    // Changing the policy of an executed query drops its rows instead of mixing policies.
    q.setNumericalPrecisionPolicy(QSql::LowPrecisionDouble);
    QVERIFY(!q.next());
    QVERIFY(q.exec("SELECT 2.7"));
    QVERIFY(q.next());
    QCOMPARE(q.value(0), QVariant(2.7));
}

void tst_DriverResult::stepErrorIsRecorded()
{
    QSqlQuery q(db);
    QVERIFY(q.prepare("INSERT INTO nums(id, n) VALUES(?, 0)"));
    q.addBindValue(1); // taken
    QVERIFY(!q.exec());
    QCOMPARE(q.lastError().driverText(), QStringLiteral("Unable to fetch row"));
    QCOMPARE(q.lastError().type(), QSqlError::ConnectionError);
    QCOMPARE(q.lastError().nativeErrorCode(), QStringLiteral("19")); // SQLITE_CONSTRAINT
    QVERIFY(q.lastError().databaseText().contains(QStringLiteral("UNIQUE")));
    QVERIFY(!q.isActive());

    q.bindValue(0, 1000);
    QVERIFY(q.exec());
    QVERIFY(run("DELETE FROM nums WHERE id = 1000"));
}

void tst_DriverResult::forwardOnlyNavigation()
{
    QSqlQuery q(db);
    q.setForwardOnly(true);
    QVERIFY(q.exec("SELECT id, s FROM nums ORDER BY id"));
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toInt(), 1);
    QVERIFY(q.next());
    QCOMPARE(q.value(1).toString(), QStringLiteral("row 1"));
    QVERIFY(!q.previous());
    QVERIFY(!q.seek(0));
    QVERIFY(!q.first());
    QVERIFY(q.seek(3)); // steps over row 2
    QCOMPARE(q.value(0).toInt(), 4);
    QCOMPARE(q.at(), 3);
    QVERIFY(q.last());
    QCOMPARE(q.at(), 4);
    QCOMPARE(q.value(0).toInt(), 5);
    QCOMPARE(q.value(1).toString(), QStringLiteral("row 4"));
    QVERIFY(!q.next());
    QVERIFY(!q.seek(4));

    // last() on a forward-only result without rows finds nothing.
    QVERIFY(q.exec("SELECT id FROM nums WHERE id < 0"));
    QVERIFY(!q.last());
}

void tst_DriverResult::scrollableNavigation()
{
    QSqlQuery q(db);
    QVERIFY(!q.isForwardOnly());
    QVERIFY(q.exec("SELECT id, s FROM nums ORDER BY id"));
    QVERIFY(q.seek(2));
    QCOMPARE(q.value(0).toInt(), 3);
    QVERIFY(q.previous());
    QCOMPARE(q.value(0).toInt(), 2);
    QVERIFY(q.first());
    QCOMPARE(q.value(1).toString(), QStringLiteral("row 0"));
    QVERIFY(q.last());
    QCOMPARE(q.at(), 4);
    QCOMPARE(q.value(0).toInt(), 5);
    QVERIFY(!q.next());
    QCOMPARE(q.at(), int(QSql::AfterLastRow));
    QVERIFY(q.previous());
    QCOMPARE(q.value(0).toInt(), 5);
    QVERIFY(q.seek(-2, true));
    QCOMPARE(q.value(0).toInt(), 3);
    QVERIFY(!q.seek(5));
    QVERIFY(!q.seek(std::numeric_limits<int>::max()));
    QVERIFY(q.seek(0));
    QCOMPARE(q.value(0).toInt(), 1);
    QVERIFY(!q.seek(-1));
}

void tst_DriverResult::scrollableDoesNotStepAgain()
{
    QSqlQuery q(db);
    QVERIFY(q.exec("SELECT id FROM nums ORDER BY id"));
    QVERIFY(q.last());
    sqlite3_stmt *statement = statementOf(q);
    QVERIFY(statement);
    const int steps = sqlite3_stmt_status(statement, SQLITE_STMTSTATUS_VM_STEP, 0);
    QVERIFY(q.first());
    QCOMPARE(q.value(0).toInt(), 1);
    QVERIFY(q.seek(3));
    QCOMPARE(q.value(0).toInt(), 4);
    QCOMPARE(sqlite3_stmt_status(statement, SQLITE_STMTSTATUS_VM_STEP, 0), steps);
}

void tst_DriverResult::manyRowsGrowTheCache()
{
    // 3000 rows of 8 columns: past the first 128 rows and past a growth step of 10000 values.
    QSqlQuery q(db);
    QVERIFY(q.exec("WITH RECURSIVE c(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM c WHERE x < 2999) "
                   "SELECT x, x, x, x, x, x, x, 'v' || x FROM c"));
    int rows = 0;
    while (q.next()) {
        if (q.value(0).toInt() != rows)
            break;
        ++rows;
    }
    QCOMPARE(rows, 3000);
    QVERIFY(q.seek(2999));
    QCOMPARE(q.value(7).toString(), QStringLiteral("v2999"));
    QVERIFY(q.seek(1234));
    QCOMPARE(q.value(6).toInt(), 1234);
    QVERIFY(q.first());
    QCOMPARE(q.value(7).toString(), QStringLiteral("v0"));
}

namespace {

// SELECT of rows x = 0 .. rows - 1 with `columns` columns: column j < columns - 1 holds
// x * 10000 + j, the last one the text 't' || x.
QString blockQuery(int columns, int rows)
{
    QString sql = QStringLiteral("WITH RECURSIVE c(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM c "
                                 "WHERE x < %1) SELECT ")
                      .arg(rows - 1);
    for (int j = 0; j < columns - 1; ++j)
        sql += QStringLiteral("x * 10000 + %1, ").arg(j);
    sql += QStringLiteral("'t' || x FROM c");
    return sql;
}

// Empty when the current row of q is row x of blockQuery; otherwise what differs.
QString checkBlockRow(const QSqlQuery &q, int columns, int x)
{
    if (q.at() != x)
        return QStringLiteral("at %1, expected %2").arg(q.at()).arg(x);
    for (int j = 0; j < columns - 1; ++j) {
        if (q.value(j).toLongLong() != qint64(x) * 10000 + j)
            return QStringLiteral("row %1 column %2: %3").arg(x).arg(j).arg(q.value(j).toString());
    }
    if (q.value(columns - 1).toString() != QStringLiteral("t%1").arg(x))
        return QStringLiteral("row %1 text: %2").arg(x).arg(q.value(columns - 1).toString());
    return QString();
}

} // namespace

void tst_DriverResult::navigationAcrossCacheBlocks_data()
{
    QTest::addColumn<int>("columns");
    QTest::addColumn<int>("rows");
    // The cache grows in blocks of whole rows, never by more than 10000 values: 3 and 7 columns
    // do not divide 10000, so the later blocks end short of it; 1999 columns make blocks of five
    // rows after the first 128.
    QTest::newRow("3 columns, 12000 rows") << 3 << 12000;
    QTest::newRow("7 columns, 5000 rows") << 7 << 5000;
    QTest::newRow("1999 columns, 141 rows") << 1999 << 141;
    QTest::newRow("1 column, 300 rows") << 1 << 300;
}

void tst_DriverResult::navigationAcrossCacheBlocks()
{
    QFETCH(int, columns);
    QFETCH(int, rows);

    QSqlQuery q(db);
    QVERIFY2(q.exec(blockQuery(columns, rows)), qPrintable(q.lastError().text()));
    QCOMPARE(q.record().count(), columns);
    for (int x = 0; x < rows; ++x) {
        QVERIFY(q.next());
        const QString wrong = checkBlockRow(q, columns, x);
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
    }
    QVERIFY(!q.next());

    // Everything below comes from the cache: the statement is not stepped again.
    sqlite3_stmt *statement = statementOf(q);
    const int steps = sqlite3_stmt_status(statement, SQLITE_STMTSTATUS_VM_STEP, 0);

    QVERIFY(q.last());
    for (int x = rows - 1; x >= 0; --x) {
        const QString wrong = checkBlockRow(q, columns, x);
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
        QCOMPARE(q.previous(), x > 0);
    }
    QCOMPARE(q.at(), int(QSql::BeforeFirstRow));

    // Jumps back and forth over the whole result, landing on either side of block ends.
    unsigned seed = 7;
    for (int i = 0; i < 500; ++i) {
        seed = seed * 1103515245u + 12345u;
        const int x = int((seed >> 8) % unsigned(rows));
        QVERIFY(q.seek(x));
        const QString wrong = checkBlockRow(q, columns, x);
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
    }
    QVERIFY(q.first());
    QVERIFY(checkBlockRow(q, columns, 0).isEmpty());
    QVERIFY(!q.seek(rows));
    QCOMPARE(sqlite3_stmt_status(statement, SQLITE_STMTSTATUS_VM_STEP, 0), steps);

    // Executed again, the result starts over with a cache of its own rows.
    QVERIFY(q.exec(blockQuery(columns, 2)));
    QVERIFY(q.last());
    QVERIFY(checkBlockRow(q, columns, 1).isEmpty());
    QVERIFY(!q.seek(2));
}

void tst_DriverResult::textsReadOverThePreviousRow_data()
{
    QTest::addColumn<bool>("forwardOnly");
    QTest::newRow("forward only") << true;
    QTest::newRow("scrollable") << false;
}

void tst_DriverResult::textsReadOverThePreviousRow()
{
    // A row's values may be read over those of the row before: texts longer and shorter, non-
    // ASCII, NULL and empty ones follow each other, and the values a caller kept stay as they
    // were.
    QFETCH(bool, forwardOnly);
    const QVariantList texts = {
        QStringLiteral("a fairly long text to start with"),
        QStringLiteral("short"),
        QStringLiteral("héllo жук 😀"),
        QVariant(QVariant::String),
        QStringLiteral(""),
        QStringLiteral("after the empty one"),
        QVariant(QVariant::String),
        QStringLiteral("x"),
        QStringLiteral("a text longer than any of the earlier texts in this list"),
    };
    QVERIFY(run("CREATE TABLE IF NOT EXISTS texts(id INTEGER PRIMARY KEY, v TEXT)"));
    QVERIFY(run("DELETE FROM texts"));
    QSqlQuery insert(db);
    QVERIFY(insert.prepare("INSERT INTO texts(id, v) VALUES(?, ?)"));
    for (int i = 0; i < texts.size(); ++i) {
        insert.addBindValue(i);
        insert.addBindValue(texts.at(i));
        QVERIFY(insert.exec());
    }

    auto check = [&](const QVariant &value, bool isNull, int i) {
        if (texts.at(i).isNull())
            return isNull && value.isNull() && value.userType() == QMetaType::QString;
        return !isNull && !value.isNull() && value.userType() == QMetaType::QString &&
               value.toString() == texts.at(i).toString();
    };

    QSqlQuery q(db);
    q.setForwardOnly(forwardOnly);
    QVERIFY(q.exec("SELECT v FROM texts ORDER BY id"));
    QVariantList kept;
    for (int i = 0; i < texts.size(); ++i) {
        QVERIFY(q.next());
        QVERIFY2(check(q.value(0), q.isNull(0), i), qPrintable(QString::number(i)));
        // Every other value is held across the next rows; the rest leave their text unshared.
        if (i % 2 == 0)
            kept.append(q.value(0));
    }
    QVERIFY(!q.next());
    for (int i = 0; i < kept.size(); ++i)
        QVERIFY2(check(kept.at(i), kept.at(i).isNull(), 2 * i), qPrintable(QString::number(i)));

    // The same through one statement executed once a row.
    QVERIFY(q.prepare("SELECT v FROM texts WHERE id = ?"));
    kept.clear();
    for (int i = 0; i < texts.size(); ++i) {
        q.bindValue(0, i);
        QVERIFY(q.exec());
        QVERIFY(q.next());
        QVERIFY2(check(q.value(0), q.isNull(0), i), qPrintable(QString::number(i)));
        if (i % 2 == 0)
            kept.append(q.value(0));
    }
    for (int i = 0; i < kept.size(); ++i)
        QVERIFY2(check(kept.at(i), kept.at(i).isNull(), 2 * i), qPrintable(QString::number(i)));
}

void tst_DriverResult::executedAgainWithoutRows_data()
{
    QTest::addColumn<bool>("forwardOnly");
    QTest::newRow("forward only") << true;
    QTest::newRow("scrollable") << false;
}

void tst_DriverResult::executedAgainWithoutRows()
{
    // The values of the earlier execution are not offered as a row of the new one.
    QFETCH(bool, forwardOnly);
    QSqlQuery q(db);
    q.setForwardOnly(forwardOnly);
    QVERIFY(q.prepare("SELECT id, s FROM nums WHERE id = ?"));
    q.addBindValue(2);
    QVERIFY(q.exec());
    QVERIFY(q.next());
    QCOMPARE(q.value(1).toString(), QStringLiteral("row 1"));

    q.bindValue(0, -1);
    QVERIFY(q.exec());
    QVERIFY(q.isSelect());
    QCOMPARE(q.at(), int(QSql::AfterLastRow));
    QVERIFY(!q.seek(0));
    QVERIFY(!q.last());
    QVERIFY(!q.next());
    QVERIFY(q.record().value(1).isNull());

    q.bindValue(0, 3);
    QVERIFY(q.exec());
    QVERIFY(q.first());
    QCOMPARE(q.value(0).toInt(), 3);
    QCOMPARE(q.value(1).toString(), QStringLiteral("row 2"));
    QVERIFY(!q.next());
}

void tst_DriverResult::finishAndReuse()
{
    QSqlQuery q(db);
    QVERIFY(q.prepare("SELECT s FROM nums WHERE id = ?"));
    q.addBindValue(2);
    QVERIFY(q.exec());
    QVERIFY(q.next());
    q.finish();
    QVERIFY(!q.isActive());
    // A finished read no longer holds the database: another connection can write.
    {
        QSqlDatabase other = QSqlDatabase::addDatabase(QStringLiteral("KSQLITE"), "other");
        other.setDatabaseName(db.databaseName());
        other.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=0"));
        QVERIFY(other.open());
        QSqlQuery w(other);
        QVERIFY2(w.exec("UPDATE nums SET s = s WHERE id = 2"), qPrintable(w.lastError().text()));
    }
    QSqlDatabase::removeDatabase("other");

    q.bindValue(0, 3);
    QVERIFY(q.exec());
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toString(), QStringLiteral("row 2"));
}

void tst_DriverResult::keptStatementTakesNewValues_data()
{
    QTest::addColumn<QString>("use"); // how the text is run again
    QTest::newRow("a new query each time") << "new";
    QTest::newRow("one query prepared again") << "prepare";
    QTest::newRow("one query finished and executed again") << "finish";
}

// The same text with other bound values, again and again: the kept statement is reused and
// gives the rows of the values bound now.
void tst_DriverResult::keptStatementTakesNewValues()
{
    QFETCH(QString, use);
    const QString sql = QStringLiteral("SELECT n, s FROM nums WHERE id = ? -- %1").arg(use);

    QSqlQuery kept(db);
    int runs = 0;
    for (int id : {2, 5, 1, 4, 4, 3}) {
        QSqlQuery fresh(db);
        QSqlQuery &q = use == QLatin1String("new") ? fresh : kept;
        if (use == QLatin1String("finish") && runs > 0) {
            q.finish();
            q.bindValue(0, id);
        } else {
            QVERIFY(q.prepare(sql));
            q.addBindValue(id);
        }
        QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toInt(), id - 1);
        QCOMPARE(q.value(1).toString(), QStringLiteral("row %1").arg(id - 1));
        QVERIFY(!q.next());
        QCOMPARE(runsOf(q), ++runs);
    }
}

// Two queries of one text alive at once each have a statement of their own; stepped in turn,
// each reads its own rows.
void tst_DriverResult::twoLiveQueriesOfOneText()
{
    const QString sql = QStringLiteral("SELECT id FROM nums WHERE id >= ? ORDER BY id");
    const int before = keptStatements();
    {
        QSqlQuery a(db);
        QSqlQuery b(db);
        a.setForwardOnly(true);
        QVERIFY(a.prepare(sql));
        QVERIFY(b.prepare(sql));
        QVERIFY(statementOf(a) != statementOf(b));
        a.addBindValue(1);
        b.addBindValue(3);
        QVERIFY(a.exec());
        QVERIFY(b.exec());
        QList<int> readA;
        QList<int> readB;
        for (int i = 0; i < 5; ++i) {
            if (a.next())
                readA << a.value(0).toInt();
            if (b.next())
                readB << b.value(0).toInt();
        }
        QCOMPARE(readA, QList<int>({1, 2, 3, 4, 5}));
        QCOMPARE(readB, QList<int>({3, 4, 5}));
    }
    // One statement of the text is kept, the other finalized.
    QCOMPARE(keptStatements(), before + 1);
    QSqlQuery again(db);
    QVERIFY(again.prepare(sql));
    again.addBindValue(5);
    QVERIFY(again.exec());
    QVERIFY(again.next());
    QCOMPARE(again.value(0).toInt(), 5);
    QCOMPARE(runsOf(again), 2);
    QCOMPARE(keptStatements(), before);
}

// A read stopped on a row holds the database; once its query is gone, its kept statement does
// not, and taken again it reads from the start.
void tst_DriverResult::keptStatementHoldsNoLock()
{
    const QString sql = QStringLiteral("SELECT id FROM nums ORDER BY id -- no lock");
    {
        QSqlQuery q(db);
        q.setForwardOnly(true);
        QVERIFY(q.exec(sql));
        QVERIFY(q.next());
        QVERIFY(q.next());
        QVERIFY(!otherConnectionWrites()); // the read is still on its second row
    }
    QVERIFY(otherConnectionWrites());

    QSqlQuery q(db);
    QVERIFY(q.exec(sql));
    QVERIFY(runsOf(q) > 1);
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toInt(), 1);
    q.finish();
    QVERIFY(otherConnectionWrites());
}

void tst_DriverResult::schemaChangeBetweenUses_data()
{
    QTest::addColumn<QStringList>("change");
    QTest::addColumn<QStringList>("names");   // of the columns after the change
    QTest::addColumn<QVariantList>("values"); // of the first row after the change

    QTest::newRow("column added") << QStringList{"ALTER TABLE shape ADD COLUMN c TEXT DEFAULT 'z'"}
                                  << QStringList{"a", "b", "c"}
                                  << QVariantList{1, QStringLiteral("one"), QStringLiteral("z")};
    QTest::newRow("column renamed")
        << QStringList{"ALTER TABLE shape RENAME COLUMN b TO bee"} << QStringList{"a", "bee"}
        << QVariantList{1, QStringLiteral("one")};
    QTest::newRow("dropped and created")
        << QStringList{"DROP TABLE shape", "CREATE TABLE shape(x REAL, a INTEGER, y BLOB)",
                       "INSERT INTO shape VALUES(0.5, 7, x'0102')"}
        << QStringList{"x", "a", "y"} << QVariantList{0.5, 7, QByteArray("\x01\x02", 2)};
    QTest::newRow("column dropped")
        << QStringList{"ALTER TABLE shape DROP COLUMN b"} << QStringList{"a"} << QVariantList{1};
}

void tst_DriverResult::keptStatementThatNoLongerPrepares_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("undo");
    QTest::addColumn<QString>("error"); // SQLite's text for the text prepared after the change

    QTest::newRow("its column dropped") << "ALTER TABLE gone DROP COLUMN b"
                                        << "ALTER TABLE gone ADD COLUMN b TEXT"
                                        << "no such column: b";
    QTest::newRow("its table dropped") << "DROP TABLE gone"
                                       << "CREATE TABLE gone(a INTEGER, b TEXT)"
                                       << "no such table: gone";
}

// A kept statement whose text no longer prepares after a change of the schema fails as the same
// text prepared anew fails (the preparation's error), and runs again once the schema fits.
void tst_DriverResult::keptStatementThatNoLongerPrepares()
{
    QFETCH(QString, change);
    QFETCH(QString, undo);
    QFETCH(QString, error);

    QVERIFY(run("DROP TABLE IF EXISTS gone"));
    QVERIFY(run("CREATE TABLE gone(a INTEGER, b TEXT)"));
    const QString sql = QStringLiteral("SELECT a, b FROM gone WHERE a >= ?");
    {
        QSqlQuery q(db);
        QVERIFY(q.prepare(sql));
        q.addBindValue(0);
        QVERIFY(q.exec());
    }
    QVERIFY(run(change));

    QSqlQuery q(db);
    // The kept statement is taken (it has run before: a new one has not), also after a change
    // that expires every statement (a table dropped), and the schema is read again only when
    // it runs.
    QVERIFY(q.prepare(sql));
    QVERIFY(runsOf(q) >= 1);
    q.addBindValue(0);
    QVERIFY(!q.exec());
    QCOMPARE(q.lastError().driverText(), QStringLiteral("Unable to execute statement"));
    QVERIFY2(q.lastError().databaseText().contains(error), qPrintable(q.lastError().text()));
    QCOMPARE(q.lastError().type(), QSqlError::StatementError);
    // A text never kept fails alike.
    QSqlQuery fresh(db);
    QVERIFY(!fresh.prepare(sql + QStringLiteral(" ")));
    QCOMPARE(fresh.lastError().driverText(), q.lastError().driverText());
    QCOMPARE(fresh.lastError().databaseText(), q.lastError().databaseText());

    QVERIFY(run(undo));
    QVERIFY(run("INSERT INTO gone VALUES(3, 'three')"));
    QVERIFY(q.prepare(sql));
    q.addBindValue(0);
    QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
    QVERIFY(q.next());
    QCOMPARE(q.value(0), QVariant(3));
    q.finish();
    QVERIFY(run("DROP TABLE gone"));
}

// A kept statement run after its table changed describes and reads the table as it is now.
void tst_DriverResult::schemaChangeBetweenUses()
{
    QFETCH(QStringList, change);
    QFETCH(QStringList, names);
    QFETCH(QVariantList, values);

    QVERIFY(run("DROP TABLE IF EXISTS shape"));
    QVERIFY(run("CREATE TABLE shape(a INTEGER, b TEXT)"));
    QVERIFY(run("INSERT INTO shape VALUES(1, 'one'), (2, 'two')"));
    const QString sql = QStringLiteral("SELECT * FROM shape WHERE a >= ? ORDER BY a");
    {
        QSqlQuery q(db);
        QVERIFY(q.prepare(sql));
        q.addBindValue(0);
        QVERIFY(q.exec());
        QVERIFY(q.next());
        QCOMPARE(q.record().count(), 2);
    }
    for (const QString &statement : change)
        QVERIFY(run(statement));

    QSqlQuery q(db);
    QVERIFY(q.prepare(sql));
    q.addBindValue(0);
    QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
    QVERIFY(runsOf(q) > 1);
    QVERIFY(q.next());
    const QSqlRecord record = q.record();
    QStringList seen;
    for (int i = 0; i < record.count(); ++i)
        seen << record.fieldName(i);
    QCOMPARE(seen, names);
    for (int i = 0; i < values.size(); ++i)
        QCOMPARE(q.value(i), values.at(i));
    q.finish();
    QVERIFY(run("DROP TABLE shape"));
}

void tst_DriverResult::failedStatementIsNotKept_data()
{
    QTest::addColumn<bool>("sameQuery"); // the good values through the failed query itself
    QTest::newRow("a new query") << false;
    QTest::newRow("the failed query again") << true;
}

// An insert that breaks a constraint fails; the same text with good values then inserts, and a
// statement is kept again only after it ran well.
void tst_DriverResult::failedStatementIsNotKept()
{
    QFETCH(bool, sameQuery);
    QVERIFY(run("DROP TABLE IF EXISTS once"));
    QVERIFY(run("CREATE TABLE once(k INTEGER UNIQUE)"));
    // A text of its own in each row: a statement prepared again after a schema change (the
    // table of the row before) is not kept.
    const QString sql =
        QStringLiteral("INSERT INTO once(k) VALUES(?) -- %1").arg(QTest::currentDataTag());
    {
        QSqlQuery q(db);
        QVERIFY(q.prepare(sql));
        q.addBindValue(1);
        QVERIFY(q.exec());
    }
    const int kept = keptStatements();
    {
        QSqlQuery q(db);
        QVERIFY(q.prepare(sql));
        QCOMPARE(keptStatements(), kept - 1); // taken
        q.addBindValue(1);
        QVERIFY(!q.exec());
        QCOMPARE(q.lastError().nativeErrorCode(), QString::number(SQLITE_CONSTRAINT));
        if (sameQuery) {
            q.bindValue(0, 2);
            QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
        }
    }
    QCOMPARE(keptStatements(), sameQuery ? kept : kept - 1);
    if (!sameQuery) {
        QSqlQuery q(db);
        QVERIFY(q.prepare(sql));
        QCOMPARE(runsOf(q), 0); // prepared anew
        q.addBindValue(2);
        QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
    }
    QCOMPARE(keptStatements(), kept);
    QSqlQuery count(db);
    QVERIFY(count.exec("SELECT group_concat(k) FROM once"));
    QVERIFY(count.next());
    QCOMPARE(count.value(0).toString(), QStringLiteral("1,2"));
    count.finish();
    QVERIFY(run("DROP TABLE once"));
}

void tst_DriverResult::textsNeverKept_data()
{
    QTest::addColumn<QString>("sql");
    QTest::addColumn<bool>("prepares");
    QTest::newRow("pragma") << "PRAGMA user_version" << true;
    QTest::newRow("pragma in lower case") << "pragma  user_version" << true;
    QTest::newRow("pragma in mixed case, at the end") << "SELECT 1 -- PrAgMa" << true;
    QTest::newRow("pragma in mixed case") << "PrAgma user_version" << true;
    QTest::newRow("pragma function") << "SELECT count(*) FROM pragma_table_info('nums')" << true;
    QTest::newRow("longer than the limit")
        << QStringLiteral("SELECT 1 -- %1").arg(QString(StatementCache::maxTextLength, 'x'))
        << true;
    QTest::newRow("prepare error") << "SELECT * FROM nowhere" << false;
    QTest::newRow("two statements") << "SELECT 1; SELECT 2" << false;
}

void tst_DriverResult::textsNeverKept()
{
    QFETCH(QString, sql);
    QFETCH(bool, prepares);
    const int kept = keptStatements();
    for (int i = 0; i < 2; ++i) {
        QSqlQuery q(db);
        QCOMPARE(q.prepare(sql), prepares);
        if (prepares) {
            QVERIFY(q.exec());
            QVERIFY(q.next());
            QCOMPARE(runsOf(q), 1);
        }
    }
    QCOMPARE(keptStatements(), kept);
}

namespace {

// Column s of table nums reads as NULL in statements prepared while it is set.
int hideTextColumn(void *, int action, const char *table, const char *column, const char *,
                   const char *)
{
    if (action == SQLITE_READ && table && column && qstrcmp(table, "nums") == 0 &&
        qstrcmp(column, "s") == 0)
        return SQLITE_IGNORE;
    return SQLITE_OK;
}

// Hides as hideTextColumn does; while the int at context is above 0 it counts down and
// answers what no authorizer may (SQLite fails the preparation: "authorizer malfunction").
int hideTextColumnFailing(void *context, int action, const char *table, const char *column,
                          const char *database, const char *trigger)
{
    int *failures = static_cast<int *>(context);
    if (failures && *failures > 0) {
        --*failures;
        return 99;
    }
    return hideTextColumn(nullptr, action, table, column, database, trigger);
}

} // namespace

SQLiteCipherDriver::Authorizer tst_DriverResult::OwnConnection::hideTextColumn = &::hideTextColumn;

// An authorizer set on the handle directly: it decides while a statement is prepared, and
// SQLite expires the statements only when one is set, not when it is removed, so a statement
// prepared under it must never be run again after it, nor one prepared before it under it.
void tst_DriverResult::noStatementKeptAcrossAuthorizers()
{
    const QString name = QStringLiteral("guarded");
    {
        QSqlDatabase guarded = QSqlDatabase::addDatabase(QStringLiteral("KSQLITE"), name);
        guarded.setDatabaseName(db.databaseName());
        QVERIFY(guarded.open());
        const auto *driver = static_cast<const SQLiteCipherDriver *>(guarded.driver());
        sqlite3 *handle = guarded.driver()->handle().value<sqlite3 *>();
        const QString before = QStringLiteral("SELECT s FROM nums WHERE id = ? -- before");
        const QString during = QStringLiteral("SELECT s FROM nums WHERE id = ? -- during");
        const auto read = [&guarded](const QString &sql) {
            QSqlQuery q(guarded);
            if (!q.prepare(sql))
                return QVariant(QStringLiteral("prepare failed"));
            q.addBindValue(2);
            if (!q.exec() || !q.next())
                return QVariant(QStringLiteral("exec failed"));
            return q.value(0);
        };
        QCOMPARE(read(before), QVariant(QStringLiteral("row 1")));
        QCOMPARE(driver->cachedStatementCount(), 1);

        sqlite3_set_authorizer(handle, &hideTextColumn, nullptr);
        QVERIFY(read(before).isNull());
        QVERIFY(read(during).isNull());
        QVERIFY(read(during).isNull());
        sqlite3_set_authorizer(handle, nullptr, nullptr);

        QCOMPARE(read(during), QVariant(QStringLiteral("row 1")));
        QCOMPARE(read(before), QVariant(QStringLiteral("row 1")));
        QCOMPARE(driver->cachedStatementCount(), 0);
        // An authorizer set through the driver after that decides all the same.
        auto *settable = const_cast<SQLiteCipherDriver *>(driver);
        settable->setAuthorizer(&hideTextColumn, nullptr, 7);
        QVERIFY(read(during).isNull());
        settable->setAuthorizer(nullptr, nullptr, 0);
        QCOMPARE(read(during), QVariant(QStringLiteral("row 1")));
        // A new connection keeps statements again.
        guarded.close();
        QVERIFY(guarded.open());
        QCOMPARE(read(during), QVariant(QStringLiteral("row 1")));
        QCOMPARE(driver->cachedStatementCount(), 1);
    }
    QSqlDatabase::removeDatabase(name);
}

// An authorizer set through the driver: each scope reuses the statements prepared in it, and a
// statement prepared again in another scope while a query held it is not kept.
void tst_DriverResult::authorizerScopesKeepTheirOwnStatements()
{
    const QString name = QStringLiteral("scoped");
    {
        QSqlDatabase scoped = QSqlDatabase::addDatabase(QStringLiteral("KSQLITE"), name);
        scoped.setDatabaseName(db.databaseName());
        QVERIFY(scoped.open());
        auto *driver = static_cast<SQLiteCipherDriver *>(scoped.driver());
        const QString sql = QStringLiteral("SELECT s FROM nums WHERE id = ? -- scoped");
        // The value read and how many times its statement has run.
        const auto read = [&scoped](const QString &text) {
            QSqlQuery q(scoped);
            if (!q.prepare(text))
                return qMakePair(QVariant(QStringLiteral("prepare failed")), 0);
            q.addBindValue(2);
            if (!q.exec() || !q.next())
                return qMakePair(QVariant(QStringLiteral("exec failed")), 0);
            return qMakePair(q.value(0), runsOf(q));
        };
        const QVariant shown(QStringLiteral("row 1"));
        const QVariant hidden(QVariant::String);
        QCOMPARE(read(sql), qMakePair(shown, 1));

        driver->setAuthorizer(&hideTextColumn, nullptr, 7);
        QCOMPARE(read(sql), qMakePair(hidden, 1));
        QCOMPARE(read(sql), qMakePair(hidden, 2));
        driver->setAuthorizer(nullptr, nullptr, 0);
        QCOMPARE(read(sql), qMakePair(shown, 2));
        driver->setAuthorizer(&hideTextColumn, nullptr, 7);
        QCOMPARE(read(sql), qMakePair(hidden, 3));
        QCOMPARE(driver->cachedStatementCount(), 2);

        // Prepared in scope 7 and run in scope 0 after a schema change: it goes back unrun to the
        // statements kept for scope 7, and scope 0 runs one of its own.
        const QString other = QStringLiteral("SELECT s FROM nums WHERE id = ? -- moved");
        {
            QSqlQuery q(scoped);
            QVERIFY(q.prepare(other));
            driver->setAuthorizer(nullptr, nullptr, 0);
            QVERIFY(QSqlQuery(scoped).exec("CREATE TABLE IF NOT EXISTS changed(x)"));
            q.addBindValue(2);
            QVERIFY(q.exec());
            QVERIFY(q.next());
        }
        driver->setAuthorizer(&hideTextColumn, nullptr, 7);
        const quint64 prepared = driver->statementsPrepared();
        QCOMPARE(read(other).first, hidden);
        // The kept one, prepared again by SQLite for the new schema when it ran.
        QCOMPARE(driver->statementsPrepared(), prepared + 1);
        driver->setAuthorizer(nullptr, nullptr, 0);
        QVERIFY(QSqlQuery(scoped).exec("DROP TABLE changed"));
    }
    QSqlDatabase::removeDatabase(name);
}

// A connection handed to the driver open: its authorizer is not known, so no statement is kept,
// and an authorizer set through the driver decides.
void tst_DriverResult::adoptedConnectionKeepsNone()
{
    sqlite3 *raw = nullptr;
    QCOMPARE(sqlite3_open_v2(QFile::encodeName(db.databaseName()).constData(), &raw,
                             SQLITE_OPEN_READWRITE, nullptr),
             SQLITE_OK);
    const QString name = QStringLiteral("adopted");
    {
        auto *driver = new SQLiteCipherDriver(raw);
        QSqlDatabase adopted = QSqlDatabase::addDatabase(driver, name);
        QVERIFY(adopted.isOpen());
        const auto read = [&adopted] {
            QSqlQuery q(adopted);
            if (!q.prepare(QStringLiteral("SELECT s FROM nums WHERE id = ?")))
                return QVariant(QStringLiteral("prepare failed"));
            q.addBindValue(2);
            if (!q.exec() || !q.next())
                return QVariant(QStringLiteral("exec failed"));
            return q.value(0);
        };
        QCOMPARE(read(), QVariant(QStringLiteral("row 1")));
        QCOMPARE(driver->cachedStatementCount(), 0);
        driver->setAuthorizer(&hideTextColumn, nullptr, 7);
        QVERIFY(read().isNull());
        driver->setAuthorizer(nullptr, nullptr, 0);
        QCOMPARE(read(), QVariant(QStringLiteral("row 1")));
        QCOMPARE(driver->cachedStatementCount(), 0);
    }
    QSqlDatabase::removeDatabase(name); // closes the connection
}

void tst_DriverResult::heldStatementOfAnotherScope_data()
{
    QTest::addColumn<QString>("before");      // what the query did in the first scope
    QTest::addColumn<bool>("preparedHidden"); // the first scope hides the column
    for (const bool preparedHidden : {false, true}) {
        const char *first = preparedHidden ? "inside the rule" : "outside the rule";
        const char *second = preparedHidden ? "outside" : "inside";
        QTest::addRow("prepared %s, run %s", first, second) << "prepared" << preparedHidden;
        QTest::addRow("run %s, run again %s", first, second) << "executed" << preparedHidden;
        QTest::addRow("run %s and finished, run again %s", first, second)
            << "finished" << preparedHidden;
    }
}

// A query prepared (or run) in one authorizer scope and run in another runs under the rule of
// the scope it runs in: the driver prepares the text again in that scope first. The statement
// of the first scope goes back to the statements kept for it and keeps its rule there.
void tst_DriverResult::heldStatementOfAnotherScope()
{
    QFETCH(QString, before);
    QFETCH(bool, preparedHidden);
    OwnConnection c(db.databaseName(), QStringLiteral("held"));
    QVERIFY(c.db.isOpen());
    const QString sql = QStringLiteral("SELECT s FROM nums WHERE id = ? -- held");
    const QVariant first = preparedHidden ? hidden : shown;
    const QVariant second = preparedHidden ? shown : hidden;

    c.enter(preparedHidden);
    QSqlQuery q(c.db);
    QVERIFY(q.prepare(sql));
    q.addBindValue(2);
    if (before != QLatin1String("prepared")) {
        QVERIFY(q.exec());
        QVERIFY(q.next());
        QCOMPARE(q.value(0), first);
        if (before == QLatin1String("finished"))
            q.finish();
    }
    const quint64 prepared = c.driver->statementsPrepared();
    c.enter(!preparedHidden);
    QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
    QCOMPARE(c.driver->statementsPrepared(), prepared + 1);
    QVERIFY(q.next());
    QCOMPARE(q.value(0), second);
    QVERIFY(!q.next());
    q.finish();
    QCOMPARE(c.driver->cachedStatementCount(), 2);

    // Each scope takes its own kept statement, under its own rule.
    for (const bool hide : {preparedHidden, !preparedHidden, preparedHidden}) {
        c.enter(hide);
        QCOMPARE(c.read(sql).first, hide ? hidden : shown);
    }
    QCOMPARE(c.driver->statementsPrepared(), prepared + 1); // none prepared: both kept
    QCOMPARE(c.driver->cachedStatementCount(), 2);
    c.enter(false);
}

void tst_DriverResult::rowsNotReadOnUnderAnotherScope_data()
{
    QTest::addColumn<bool>("preparedHidden");
    QTest::addColumn<bool>("forwardOnly");
    QTest::addColumn<int>("rowsBefore"); // rows read before the scope changes
    for (const bool hidden : {false, true}) {
        for (const bool forwardOnly : {false, true}) {
            for (const int rows : {0, 1}) {
                QTest::addRow("run %s the rule, %s row read %s%s", hidden ? "inside" : "outside",
                              rows ? "second" : "first", hidden ? "outside" : "inside",
                              forwardOnly ? ", forward only" : "")
                    << hidden << forwardOnly << rows;
            }
        }
    }
}

// The rows of a statement come from steps under the rule it was prepared in: once the scope has
// changed, the next row (the one exec read as well) is refused with an error, and the query
// run again reads every row under the rule of the scope it runs in.
void tst_DriverResult::rowsNotReadOnUnderAnotherScope()
{
    QFETCH(bool, preparedHidden);
    QFETCH(bool, forwardOnly);
    QFETCH(int, rowsBefore);
    OwnConnection c(db.databaseName(), QStringLiteral("rows"));
    QVERIFY(c.db.isOpen());
    c.enter(preparedHidden);
    QSqlQuery q(c.db);
    q.setForwardOnly(forwardOnly);
    QVERIFY(q.prepare(QStringLiteral("SELECT s FROM nums WHERE id >= ? ORDER BY id")));
    q.addBindValue(2);
    QVERIFY(q.exec());
    for (int i = 0; i < rowsBefore; ++i) {
        QVERIFY(q.next());
        QCOMPARE(q.value(0), preparedHidden ? hidden : shown);
    }

    c.enter(!preparedHidden);
    QVERIFY(!q.next());
    QCOMPARE(q.lastError().type(), QSqlError::StatementError);
    QCOMPARE(q.lastError().databaseText(),
             QStringLiteral("The statement was prepared under another authorizer"));
    QVERIFY(!q.next());

    QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
    QVariantList values;
    while (q.next())
        values << q.value(0);
    QCOMPARE(values.size(), 4);
    for (const QVariant &value : qAsConst(values))
        QCOMPARE(value.isNull(), !preparedHidden);
    QVERIFY(!q.lastError().isValid());
    q.finish();
    c.enter(false);
}

// A kept statement whose preparation again fails at its step is prepared anew (exec's retry)
// in the scope the query runs in, and kept for that scope only: here a query prepared outside
// the rule runs inside it, the statement kept for the rule was expired by a TEMP table, and the
// rule's callback fails the first preparation again.
void tst_DriverResult::retryAfterSchemaErrorTakesTheCurrentScope()
{
    OwnConnection c(db.databaseName(), QStringLiteral("retried"));
    QVERIFY(c.db.isOpen());
    const QString sql = QStringLiteral("SELECT s FROM nums WHERE id = ? -- retried");
    int failures = 0;
    const auto enterFailing = [&] {
        c.driver->setAuthorizer(&hideTextColumnFailing, &failures, 7);
    };
    enterFailing();
    QCOMPARE(c.read(sql), qMakePair(hidden, 1));
    c.enter(false);
    QCOMPARE(c.read(sql), qMakePair(shown, 1));
    QCOMPARE(c.driver->cachedStatementCount(), 2);
    QVERIFY(c.run(QStringLiteral("CREATE TEMP TABLE scratch(x)")));

    QSqlQuery q(c.db);
    QVERIFY(q.prepare(sql));
    QCOMPARE(runsOf(q), 1); // the statement kept outside the rule
    q.addBindValue(2);
    failures = 1;
    enterFailing();
    QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
    QCOMPARE(failures, 0);  // the kept statement's preparation again failed: the retry ran
    QCOMPARE(runsOf(q), 1); // prepared anew
    QVERIFY(q.next());
    QCOMPARE(q.value(0), hidden);
    q.finish();

    c.enter(false);
    QCOMPARE(c.read(sql).first, shown);
    enterFailing();
    QCOMPARE(c.read(sql), qMakePair(hidden, 2));
    c.enter(false);
    QCOMPARE(c.read(sql).first, shown);
    QVERIFY(c.run(QStringLiteral("DROP TABLE temp.scratch")));
}

void tst_DriverResult::keptStatementsOutliveTempObjects_data()
{
    // "collations" stands for the driver's collations registered on the connection again.
    QTest::addColumn<QStringList>("changes");
    QTest::newRow("a TEMP table created") << QStringList{"CREATE TEMP TABLE scratch(x)"};
    QTest::newRow("a TEMP table created and dropped")
        << QStringList{"CREATE TEMP TABLE scratch(x)", "DROP TABLE temp.scratch"};
    QTest::newRow("a TEMP table filled and dropped, inside the rule")
        << QStringList{"hidden", "CREATE TEMP TABLE scratch(x)",
                       "INSERT INTO temp.scratch VALUES(1), (2)", "DROP TABLE temp.scratch"};
    QTest::newRow("a TEMP index and a TEMP view")
        << QStringList{"CREATE TEMP TABLE scratch(x)", "CREATE INDEX temp.scratch_x ON scratch(x)",
                       "CREATE TEMP VIEW seen AS SELECT x FROM scratch", "DROP VIEW temp.seen",
                       "DROP TABLE temp.scratch"};
    QTest::newRow("the collations registered again") << QStringList{"collations"};
}

// What expires every statement of the connection but leaves the driver's authorizer in place
// (a TEMP object, which the results code makes for long id lists, or a collation) leaves the
// connection keeping statements: each kept one is prepared again once, at its next run, in
// its own scope, and then runs as kept.
void tst_DriverResult::keptStatementsOutliveTempObjects()
{
    QFETCH(QStringList, changes);
    OwnConnection c(db.databaseName(), QStringLiteral("temp"));
    QVERIFY(c.db.isOpen());
    const QString sql = QStringLiteral("SELECT s FROM nums WHERE id = ? -- temp");
    c.enter(true);
    QCOMPARE(c.read(sql), qMakePair(hidden, 1));
    c.enter(false);
    QCOMPARE(c.read(sql), qMakePair(shown, 1));

    for (const QString &change : qAsConst(changes)) {
        if (change == QLatin1String("hidden"))
            c.enter(true);
        else if (change == QLatin1String("collations"))
            QCOMPARE(
                SQLiteCipherDriver::registerCollations(c.db.driver()->handle().value<sqlite3 *>()),
                SQLITE_OK);
        else
            QVERIFY2(c.run(change), qPrintable(change));
    }
    c.enter(false);
    const int kept = c.driver->cachedStatementCount();
    QVERIFY(kept >= 2);

    for (const bool hide : {false, true}) {
        c.enter(hide);
        const quint64 prepared = c.driver->statementsPrepared();
        QCOMPARE(c.read(sql), qMakePair(hide ? hidden : shown, 2));
        QCOMPARE(c.driver->statementsPrepared(), prepared + 1); // by SQLite, at the step
        QCOMPARE(c.read(sql), qMakePair(hide ? hidden : shown, 3));
        QCOMPARE(c.driver->statementsPrepared(), prepared + 1);
    }
    QCOMPARE(c.driver->cachedStatementCount(), kept);
    c.enter(false);
}

QTEST_GUILESS_MAIN(tst_DriverResult)
#include "tst_driverresult.moc"
