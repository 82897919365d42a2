/*
 * Turns request texts into SQL tails and runs them on a temporary database filled once by
 * initTestCase, where t1 links to t2 and to itself, and t2 links to t3. Every data row goes
 * through tail(), which joins the WHERE part with the ORDER BY part, and then normally through
 * select(), which prepares the text, binds the values and collects the ids. selects() checks the
 * ids and their order, while hostile() checks text, values and the state of the database around
 * the run. All rows share one connection and one set of records, so a test must not write to them.
 */
#include "conditionsfixture.h"
#include "requests/conditions.h"
#include "requests/ordering.h"
#include "sqlitecipher/sqlitecipherdriver.h"

#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QtTest>

// The built fragments run on a small project database through the program's driver: the
// records each kind of condition and order selects, and a table of hostile inputs in every
// field of every kind that reach SQL only as bound values, never change the statement text,
// and leave the database as it was.
class tst_conditionsdatabase : public QObject
{
    Q_OBJECT

    ConditionsFixture model;
    // Holds project.db and is removed with its content when the test object is destroyed, after
    // cleanupTestCase has closed the file.
    QTemporaryDir dir;
    // The single connection for setup, tests and snapshots. total_changes() in snapshot() counts
    // per connection, so a statement run on another one would escape that count.
    QSqlDatabase db;

    bool exec(const QString &sql, const QVariantList &values = QVariantList());
    QString snapshot();
    const omObject *objectOf(const QString &alias) const
    {
        // Any alias other than t1_2 falls back to object 1, so data rows for a further table need
        // their own case here.
        return alias == QLatin1String("t1_2") ? model.object(4) : model.object(1);
    }
    // Builds the tail of condition and order as every list handler does.
    SqlFragment tail(const QString &alias, const QString &condition, const QString &order);
    // Runs "SELECT alias.f0 FROM alias" and the tail; false when the statement fails.
    bool select(const QString &alias, const SqlFragment &tail, QList<int> *ids,
                QString *error = nullptr);

private slots:
    void initTestCase();
    void cleanupTestCase();
    void selects_data();
    void selects();
    void hostile_data();
    void hostile();
};

// Binds the values by position in list order. On failure it prints the statement and the driver's
// error and returns false, so QVERIFY(exec(...)) stops the setup at the statement that failed.
bool tst_conditionsdatabase::exec(const QString &sql, const QVariantList &values)
{
    QSqlQuery query(db);
    if (!query.prepare(sql)) {
        qWarning() << sql << query.lastError().text();
        return false;
    }
    for (const QVariant &value : values)
        query.addBindValue(value);
    if (!query.exec()) {
        qWarning() << sql << query.lastError().text();
        return false;
    }
    return true;
}

// Describes the database as one text, so that two snapshots can be compared with a single
// QCOMPARE. total_changes() grows with each inserted, updated or deleted row, which exposes even a
// change that was later undone. It does not count CREATE or DROP, so the schema is read as well,
// and the list of databases would show an attached one. The function only reads, so taking a
// snapshot does not alter the next.
QString tst_conditionsdatabase::snapshot()
{
    QStringList out;
    QSqlQuery query(db);
    query.exec(QStringLiteral("SELECT total_changes()"));
    out << (query.next() ? query.value(0).toString() : QStringLiteral("?"));
    query.exec(QStringLiteral("PRAGMA database_list"));
    while (query.next())
        out << query.value(1).toString();
    QStringList tables;
    query.exec(QStringLiteral("SELECT type, name, sql FROM sqlite_master ORDER BY name"));
    while (query.next()) {
        out << query.value(0).toString() + QLatin1Char(' ') + query.value(2).toString();
        if (query.value(0).toString() == QLatin1String("table"))
            tables << query.value(1).toString();
    }
    for (const QString &table : tables) {
        QSqlQuery rows(db);
        // A table name cannot be a bound value, so it is joined into the text; it comes from
        // sqlite_master. Sorting by f0 gives the rows a fixed order, so every table created here
        // needs an f0 column.
        rows.exec(QStringLiteral("SELECT * FROM ") + table + QStringLiteral(" ORDER BY f0"));
        while (rows.next()) {
            QStringList cells;
            // NULL gets its own mark, because toString() would make it look the same as an empty
            // text.
            for (int i = 0; i < rows.record().count(); ++i)
                cells << (rows.isNull(i) ? QStringLiteral("<null>") : rows.value(i).toString());
            out << table + QLatin1Char(':') + cells.join(QLatin1Char('|'));
        }
    }
    return out.join(QLatin1Char('\n'));
}

// The condition is built first, because buildOrderBy receives the finished WHERE tail and returns
// one fragment with the text and values of both. The two position variables only satisfy the
// signature of buildWhere; their values are not used here.
SqlFragment tst_conditionsdatabase::tail(const QString &alias, const QString &condition,
                                         const QString &order)
{
    int positionFlag = -1;
    int positionRecordId = -1;
    const SqlFragment where = Conditions::buildWhere(model.lookup(), objectOf(alias), alias,
                                                     condition, positionFlag, positionRecordId);
    return Ordering::buildOrderBy(model.lookup(), objectOf(alias), alias, order,
                                  SqlFragment::whereTail(where));
}

// The alias serves as table name too, so it has to be t1 or t1_2. The tail is appended without a
// space, since its text brings its own. Found ids are added to the list without clearing it, so
// callers pass an empty one. Reading to the last row matters: SQLite produces rows step by step,
// and an error or effect could otherwise stay unnoticed.
bool tst_conditionsdatabase::select(const QString &alias, const SqlFragment &tail, QList<int> *ids,
                                    QString *error)
{
    QSqlQuery query(db);
    const QString sql =
        QStringLiteral("SELECT ") + alias + QStringLiteral(".f0 FROM ") + alias + tail.text;
    if (!query.prepare(sql)) {
        if (error)
            *error = query.lastError().text();
        return false;
    }
    tail.bindTo(query);
    if (!query.exec()) {
        if (error)
            *error = query.lastError().text();
        return false;
    }
    while (query.next())
        *ids << query.value(0).toInt();
    return true;
}

void tst_conditionsdatabase::initTestCase()
{
    QVERIFY(model.loaded());
    QVERIFY(dir.isValid());
    // Must come before addDatabase, which looks the driver up by name and gives an invalid
    // connection when it is not registered.
    SQLiteCipherDriver::registerDriver();
    db = QSqlDatabase::addDatabase(QLatin1String(SQLiteCipherDriver::driverName),
                                   QStringLiteral("conditions"));
    db.setDatabaseName(dir.filePath(QStringLiteral("project.db")));
    QVERIFY2(db.open(), qPrintable(db.lastError().text()));

    // Stored values are texts. Some numbers sit in TEXT columns as projects store them (a number
    // range must still compare as numbers: "18" is not above "100"), others and days in NUMERIC
    // ones, links in untyped ones.
    QVERIFY(exec("CREATE TABLE t1 (f0 INTEGER PRIMARY KEY, f2 TEXT, f3 NUMERIC, f4 NUMERIC, "
                 "f5 TEXT, f6 TEXT, f7 TEXT, f8, f9 TEXT, f10 TEXT, f11 TEXT, f12 TEXT, "
                 "f13, f14)"));
    QVERIFY(exec("CREATE TABLE t2 (f0 INTEGER PRIMARY KEY, f2 TEXT, f3, f4 TEXT)"));
    QVERIFY(exec("CREATE TABLE t3 (f0 INTEGER PRIMARY KEY, f2 TEXT, f3 NUMERIC)"));
    QVERIFY(exec("CREATE TABLE t1_2 (f0 INTEGER PRIMARY KEY, f2, f3, f4 TEXT)"));

    // f11 is left out and therefore NULL in every record. The step conditions name it as their
    // item field, yet the records they select depend on f8 or f13.
    const QString insert1 =
        QStringLiteral("INSERT INTO t1 (f0, f2, f3, f4, f5, f6, f7, f8, f9, f10, f12, f13, f14) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    const QVariant null;
    QVERIFY(exec(insert1, {1, "Smith", "12.50", "2460000", "0930", "Open", "Smith order", "1",
                           "#red##blue#", "25", "urgent,red", null, "3"}));
    QVERIFY(exec(insert1, {2, QString::fromUtf8("Шмидт"), "9", "2460010", "1015", "Closed", "x",
                           "3", "#blue#", "18", "later", "1", "1"}));
    QVERIFY(exec(insert1, {3, "O'Brien; DROP TABLE t1; --", "100", "2460031", "1200", "Open", "",
                           "-1", "#green#", "200", "", "2", "-1"}));
    QVERIFY(exec(insert1,
                 {4, "smithers", "-3", "0", "", "Closed", "", "5", "#red#", "-6", "", "1", "4"}));
    QVERIFY(exec(insert1, {5, "Zed \"quoted\"", "10", "2460020", "", "Open", "", "4",
                           "#red##green#", "20", "red", "3", null}));

    // The ids here are the targets of t1.f8: record 1 links to Paris, 2 to Rome, 4 to Nowhere and
    // 5 to Berlin, while 3 holds -1 and has no record. The third value is the link to t3, so Paris
    // and Lyon both lead to France. Changing an id changes the expected results of the step and
    // linked order rows.
    const QString insert2 = QStringLiteral("INSERT INTO t2 VALUES (?, ?, ?, ?)");
    QVERIFY(exec(insert2, {1, "Paris", "1", "2100000"}));
    QVERIFY(exec(insert2, {2, "Lyon", "1", "500000"}));
    QVERIFY(exec(insert2, {3, "Rome", "2", "2800000"}));
    QVERIFY(exec(insert2, {4, "Berlin", "3", "3600000"}));
    QVERIFY(exec(insert2, {5, "Nowhere", "-1", "0"}));
    const QString insert3 = QStringLiteral("INSERT INTO t3 VALUES (?, ?, ?)");
    QVERIFY(exec(insert3, {1, "France", "33"}));
    QVERIFY(exec(insert3, {2, "Italy", "39"}));
    QVERIFY(exec(insert3, {3, "Germany", "49"}));
    const QString insert12 = QStringLiteral("INSERT INTO t1_2 VALUES (?, ?, ?, ?)");
    QVERIFY(exec(insert12, {1, "1", "2", "note a"}));
    QVERIFY(exec(insert12, {2, "2", "1", "note b"}));
}

void tst_conditionsdatabase::cleanupTestCase()
{
    db.close();
    // Qt wants no QSqlDatabase copy left when a connection is removed, so the member is replaced
    // by an empty one first; otherwise removeDatabase warns that the connection is still in use.
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("conditions"));
}

// The expected ids follow from the records in initTestCase and are compared in order. Rows that
// test a condition sort by f0 through byId, so their lists are ascending; rows that test an order
// mostly leave the condition empty and list all records.
void tst_conditionsdatabase::selects_data()
{
    QTest::addColumn<QString>("alias");
    QTest::addColumn<QString>("condition");
    QTest::addColumn<QString>("order");
    QTest::addColumn<QList<int>>("ids");

    const QString byId = QStringLiteral("1:0:ASC");
    auto add = [&](const char *name, const QString &condition, const QString &order,
                   const QList<int> &ids, const QString &alias = "t1") {
        QTest::newRow(name) << alias << condition << order << ids;
    };

    add("no condition, no order", "", "", {1, 2, 3, 4, 5});
    add("text contains, any case", "1||,2||.SMITH", byId, {1, 4});
    // Stock SQLite folds only ASCII letters in UPPER and LIKE, so finding "Шмидт" by "шми" needs
    // the wider case folding expected of this connection.
    add("text contains, Cyrillic case", QString::fromUtf8("1||,2||.шми"), byId, {2});
    add("text prefix", "1||,2||.smithe*", byId, {4});
    add("text prefix is not contains", "1||,2||.mith*", byId, {});
    add("text with quotes and SQL is found as text", "1||,2||.O'Brien; DROP TABLE t1; --", byId,
        {3});
    add("text with double quotes", "1||,2||.\"quoted\"", byId, {5});
    add("tags any", "1||.8||,12||.urgent,later", byId, {1, 2});
    add("tags one", "1||.8||,12||.red", byId, {1, 5});
    add("time", "5||,5||.10*", byId, {2});
    // The f3 values are 12.5, 9, 100, -3 and 10. Above 10 leaves records 1 and 3; the 10 of record
    // 5 is excluded because the comparison is strict.
    add("number above, compared as numbers", "2||,3||.>10;", byId, {1, 3});
    add("number range with a real", "2||,3||.>=9;<=12.5", byId, {1, 2, 5});
    add("number equal negative", "2||,3||.=-3;", byId, {4});
    add("number not equal", "2||,3||.<>100;", byId, {1, 2, 4, 5});
    add("calculated below", "24||,10||.;<20", byId, {2, 4});
    // f10 is a TEXT column. Compared as texts, "25", "18" and "20" would also be above "100"; as
    // numbers only the 200 of record 3 is.
    add("calculated above, text column compared as numbers", "24||,10||.>100;", byId, {3});
    // Both ends belong to the range: record 2 lies on the first day and record 5 on the last.
    add("days", "3||,4||.2460010;2460020", byId, {2, 5});
    add("days from", "3||,4||.2460020;", byId, {3, 5});
    add("radio", "8||,6||.Open", byId, {1, 3, 5});
    add("link", "10||,8||.3", byId, {2});
    add("link without record, -1", "10||,8||.-1", byId, {3});
    // f14 is -1 in record 3 and NULL in record 5, and both count as having no linked record. f8
    // has no NULL, so the row before this one cannot show it.
    add("link without record, -1 or NULL", "10||,14||.-1", byId, {3, 5});
    add("list any", "21||,9||.0||+red##green", byId, {1, 3, 4, 5});
    add("list all", "21||,9||.1||+red##green", byId, {5});
    // Items are stored between # marks, so "re" is looked for as "#re#" and does not match inside
    // "#red#".
    add("list needs whole items", "21||,9||.0||+re", byId, {});
    add("id list", "102||,5,1,77||.", byId, {1, 5});
    // An empty id list selects nothing; it must not turn into a missing condition that selects
    // everything.
    add("id list empty", "102||,||.", byId, {});
    add("steps, linked name", "26||,11||.8||^2||^2||^1||^rome", byId, {2});
    // Resolved from the far end: France is t3 record 1, t2 records 1 and 2 link to it, and of
    // those only Paris is the f8 of a t1 record, namely 1.
    add("steps, two levels", "26||,11||.8||^2||^0||^0||^||*3||^3||^2||^1||^France", byId, {1});
    add("steps, linked number", "26||,11||.8||^2||^4||^2||^>=2800000;", byId, {2, 5});
    add("steps, linked link empty", "26||,11||.8||^2||^0||^0||^||*3||^3||^0||^10||^-1", byId, {4});
    // f13 links t1 to itself. The names containing "smith" are records 1 and 4, and records 2 and
    // 4 have 1 as their f13.
    add("steps through the own object", "26||,13||.13||^1||^2||^1||^smith", byId, {2, 4});
    add("all together", "1||,2||.s||:2||,3||.>0;||:10||,8||.1", byId, {1});
    add("position adds nothing", "100||,3||.||:8||,6||.Closed", byId, {2, 4});

    // BINARY compares bytes: capitals come before small letters and Cyrillic after both, giving
    // O'Brien, Smith, Zed, smithers, Шмидт.
    add("order BINARY", "", "1:2:ASC", {3, 1, 5, 4, 2});
    add("order BINARY descending", "", "1:2:desc", {2, 4, 5, 1, 3});
    add("order two keys", "", "0:6:ASC||:1:3:DESC", {2, 4, 3, 1, 5});
    // Record 3 has no linked record, yet it must stay in the result. Its key is NULL, which SQLite
    // sorts first when ascending and last when descending.
    add("order by linked name", "", "1:8:ASC:2:2", {3, 5, 4, 1, 2});
    add("order by linked name after a filter", "8||,6||.Open", "1:8:DESC:2:2", {1, 5, 3});
    add("order by linked number, then own field", "", "1:8:ASC:2:4||:1:3:ASC", {3, 4, 1, 2, 5});
    add("order by own field, then linked", "", "1:6:ASC||:1:8:ASC:2:2", {4, 2, 3, 5, 1});
    // f8 and f14 both lead to t2 but to different records, so the two keys must not share one
    // joined row.
    add("order by two keys through one object", "", "1:8:ASC:2:3||:1:14:DESC:2:2", {3, 4, 1, 2, 5});
    // Records 2 and 4 have the same parent, Smith, and the second key puts them in order. Record 1
    // has no parent and comes first.
    add("order by the parent of the own object", "", "1:13:ASC:1:2||:1:0:ASC", {1, 5, 2, 4, 3});
    add("link object, condition and order", "1||,4||.note", "1:2:DESC:1:2", {2, 1}, "t1_2");
    add("link object, empty link", "10||,3||.-1", "", {}, "t1_2");
}

// A rejected fragment fails before any SQL runs. The message of a failed statement carries the
// built text, which shows what the request was turned into.
void tst_conditionsdatabase::selects()
{
    QFETCH(QString, alias);
    QFETCH(QString, condition);
    QFETCH(QString, order);
    QFETCH(QList<int>, ids);

    const SqlFragment fragment = tail(alias, condition, order);
    QVERIFY(!fragment.rejected);
    QList<int> found;
    QString error;
    QVERIFY2(select(alias, fragment, &found, &error), qPrintable(error + " " + fragment.text));
    QCOMPARE(found, ids);
}

namespace {

// What a hostile text in one place of a request may produce.
enum Outcome {
    // Not rejected; the statement text is the expected one and the payload is only a value.
    Bound,
    // Rejected, or the item is skipped and nothing of it reaches SQL.
    Refused
};

// One place in a request where a payload can stand. The text and values fields describe the
// expected result and matter only for Bound; for Refused they stay empty.
struct Slot
{
    const char *name;
    const char *condition; // "{P}" marks the payload
    const char *order;
    Outcome outcome;
    const char *text;
    QStringList values; // "{P}" marks the payload
};

QString substitute(const QString &text, const QString &payload)
{
    // replace() changes the string it is called on, so it works on a copy and the template can
    // serve the next payload.
    QString out = text;
    return out.replace(QLatin1String("{P}"), payload);
}

} // namespace

// Crosses every slot with every payload, so a new entry in either list is tested against the whole
// other list. The row name joins both names, which tells a failing pair apart.
void tst_conditionsdatabase::hostile_data()
{
    QTest::addColumn<QString>("condition");
    QTest::addColumn<QString>("order");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("values");
    QTest::addColumn<QString>("payload");

    // Texts that would change a statement built by pasting them in. None holds the request's
    // own separators ("||", ",", "#", a trailing "*"), which split a value before it is read.
    const QString nul(QChar(0));
    // The NUL payloads are built as QString, because a C string literal would end at the NUL. The
    // long text has 21 * 5000 = 105000 characters.
    const QList<QPair<QString, QString>> payloads = {
        {"quote", "'"},
        {"two quotes", "''"},
        {"double quote", "\""},
        {"drop table", "'; DROP TABLE t1; --"},
        {"delete in double quotes", "\"; DELETE FROM t2; --"},
        {"comment", "--"},
        {"block comment", "/* x */"},
        {"closing bracket", ") OR (1=1"},
        {"or true", "' OR '1'='1"},
        {"update", "1; UPDATE t1 SET f2='x'"},
        {"attach", "ATTACH DATABASE 'x.db' AS y"},
        {"NUL byte", nul},
        {"NUL inside SQL", "a" + nul + "'; DROP TABLE t1; --"},
        {"marker", "?"},
        {"numbered marker", "?1"},
        {"named marker", ":name"},
        {"at marker", "@p"},
        {"dollar marker", "$v"},
        {"backslash", "\\'"},
        {"LIKE wildcards", "%_"},
        {"line breaks", "\n\r\t"},
        {"column name", "t1.f0"},
        {"select tail", "f0 FROM t1 --"},
        {"unicode", QString::fromUtf8("Ω'Ж\u202E")},
        {"long text", QStringLiteral("'; DROP TABLE t1; -- ").repeated(5000)},
    };

#define T2_LIKE "t1.f8 IN (SELECT f0 FROM t2 WHERE t2.f2 LIKE ?)"
#define T2_UPPER "t1.f8 IN (SELECT f0 FROM t2 WHERE UPPER(t2.f2) LIKE ?)"
    // The expected text is compared exactly, with only the payload replaced in the values. The
    // outer single quotes are how describe() shows a text value. In the number group the whole
    // payload must be a number to count: "1; UPDATE t1 SET f2='x'" as the kind gives the plain
    // LIKE of kind 0, not the UPPER form of kind 1.
    const QList<Slot> slotList = {
        // Values: the payload is bound as it stands (or within the pattern of its kind).
        {"text value", "1||,2||.{P}", "", Bound, "UPPER(t1.f2) LIKE ?", {"'%{P}%'"}},
        {"tag value", "1||.8||,12||.{P}", "", Bound, "( UPPER(t1.f12) LIKE ? )", {"'%{P}%'"}},
        {"composite value", "9||,7||.{P}", "", Bound, "UPPER(t1.f7) LIKE ?", {"'%{P}%'"}},
        {"time value", "5||,5||.{P}", "", Bound, "t1.f5 LIKE ?", {"'%{P}%'"}},
        {"radio value", "8||,6||.{P}", "", Bound, "t1.f6 == ?", {"'{P}'"}},
        {"link value", "10||,8||.{P}", "", Bound, "t1.f8 == ?", {"'{P}'"}},
        {"list item", "21||,9||.0||+{P}", "", Bound, "(t1.f9 LIKE ?)", {"'%#{P}#%'"}},
        {"second list item",
         "21||,9||.1||+a##{P}",
         "",
         Bound,
         "(t1.f9 LIKE ? AND t1.f9 LIKE ?)",
         {"'%#a#%'", "'%#{P}#%'"}},
        {"step value", "26||,11||.8||^2||^2||^1||^{P}", "", Bound, T2_UPPER, {"'%{P}%'"}},
        {"step equality value",
         "26||,11||.8||^2||^2||^8||^{P}",
         "",
         Bound,
         "t1.f8 IN (SELECT f0 FROM t2 WHERE t2.f2 == ?)",
         {"'{P}'"}},
        {"position value", "100||,5||.{P}", "", Bound, "", {}},
        // Texts read as numbers where a bad number counts as 0: the payload is never used.
        {"position record", "100||,{P}||.x", "", Bound, "", {}},
        {"kind", "{P}||,2||.x", "", Bound, "t1.f2 LIKE ?", {"'%x%'"}},
        {"sub-kind", "1||.{P}||,2||.x", "", Bound, "UPPER(t1.f2) LIKE ?", {"'%x%'"}},
        {"list mode", "21||,9||.{P}||+a", "", Bound, "(t1.f9 LIKE ?)", {"'%#a#%'"}},
        {"step type", "26||,11||.8||^2||^2||^{P}||^x", "", Bound, T2_LIKE, {"'%x%'"}},
        {"step item field", "26||,{P}||.8||^2||^2||^1||^x", "", Bound, T2_UPPER, {"'%x%'"}},
        {"order collation", "", "{P}:2:ASC", Bound, "  ORDER BY t1.f2 COLLATE LOCALE ASC", {}},
        // Names and numbers: refused.
        {"field id", "1||,{P}||.x", "", Refused, "", {}},
        {"tag field id", "1||.8||,{P}||.x", "", Refused, "", {}},
        {"empty link field id", "10||,{P}||.-1", "", Refused, "", {}},
        {"record id", "102||,{P}||.", "", Refused, "", {}},
        {"second record id", "102||,1,{P}||.", "", Refused, "", {}},
        {"number operator", "2||,3||.{P}5;", "", Refused, "", {}},
        {"lower number", "2||,3||.>{P};", "", Refused, "", {}},
        {"upper number", "24||,10||.;<{P}", "", Refused, "", {}},
        {"first day", "3||,4||.{P};", "", Refused, "", {}},
        {"last day", "3||,4||.1;{P}", "", Refused, "", {}},
        {"step link field", "26||,11||.{P}||^2||^2||^1||^x", "", Refused, "", {}},
        {"step object", "26||,11||.8||^{P}||^2||^1||^x", "", Refused, "", {}},
        {"step field", "26||,11||.8||^2||^{P}||^1||^x", "", Refused, "", {}},
        {"second step link field",
         "26||,11||.8||^2||^0||^0||^||*{P}||^3||^2||^1||^x",
         "",
         Refused,
         "",
         {}},
        {"order field", "", "0:{P}:ASC", Refused, "", {}},
        {"order direction", "", "0:2:{P}", Refused, "", {}},
        {"order linked object", "", "0:8:ASC:{P}:2", Refused, "", {}},
        {"order linked field", "", "0:8:ASC:2:{P}", Refused, "", {}},
        {"second order direction", "", "0:2:ASC||:0:3:{P}", Refused, "", {}},
    };
#undef T2_LIKE
#undef T2_UPPER

    for (const Slot &slot : slotList) {
        const QString text = QString::fromUtf8(slot.text);
        for (const auto &payload : payloads) {
            const QString name =
                QString::fromLatin1(slot.name) + QStringLiteral(" / ") + payload.first;
            QStringList values;
            for (const QString &value : slot.values)
                values << substitute(value, payload.second);
            QTest::newRow(qPrintable(name))
                << substitute(QString::fromUtf8(slot.condition), payload.second)
                << substitute(QString::fromUtf8(slot.order), payload.second) << int(slot.outcome)
                << (slot.outcome == Bound ? text : QString()) << values << payload.second;
        }
    }
}

// Takes the snapshot before building, so building and running are both covered. Bound rows must
// match text and values exactly; Refused rows may end early as rejected, or go on with a fragment
// that must be free of the payload and still has to run.
void tst_conditionsdatabase::hostile()
{
    QFETCH(QString, condition);
    QFETCH(QString, order);
    QFETCH(int, outcome);
    QFETCH(QString, text);
    QFETCH(QStringList, values);
    QFETCH(QString, payload);

    const QString before = snapshot();
    const SqlFragment fragment = tail(QStringLiteral("t1"), condition, order);
    QString expectedText = text;
    // Condition slots give only the expression, so the keyword is added here. Order slots hold
    // their complete tail already, and an empty text means that no WHERE is written at all.
    if (order.isEmpty() && !text.isEmpty())
        expectedText = QStringLiteral(" WHERE ") + text;

    if (outcome == Refused) {
        if (fragment.rejected)
            return;
        // Skipped, or read only as far as a number: parts after a number's own are ignored.
        for (const QVariant &value : fragment.values)
            QVERIFY(value.userType() == QMetaType::LongLong ||
                    value.userType() == QMetaType::Double);
        // Lists the characters the builders use themselves. Semicolons, double quotes, minus
        // signs, colons and backslashes are not among them, so a payload containing one would show
        // up in the text.
        static const QRegularExpression builderText(QStringLiteral("^[ A-Za-z0-9_.,()=<>!?']*$"));
        QVERIFY(builderText.match(fragment.text).hasMatch());
        // Payloads of one or two characters, such as "?" or "'", can occur in the builders' own
        // text, so searching for them would prove nothing.
        QVERIFY(payload.size() < 3 || !fragment.text.contains(payload));
    } else {
        QVERIFY(!fragment.rejected);
        QCOMPARE(fragment.text, expectedText);
        QCOMPARE(ConditionsFixture::describe(fragment.values), values);
    }
    // Each marker needs exactly one value. A "?" from a payload that got into the text would raise
    // the count on the left only.
    QCOMPARE(fragment.text.count(QLatin1Char('?')), fragment.values.size());

    QList<int> ids;
    QString error;
    // Failure is tolerated only when both the size and the message fit, which limits it to the
    // long text; every other payload has to run without error. The snapshot is compared in either
    // case.
    const bool ran = select(QStringLiteral("t1"), fragment, &ids, &error);
    // SQLite refuses LIKE patterns above 50000 bytes; the statement fails and changes nothing.
    if (!(payload.size() > 1000 && error.contains(QLatin1String("too complex"))))
        QVERIFY2(ran, qPrintable(error));
    QCOMPARE(snapshot(), before);
}

QTEST_GUILESS_MAIN(tst_conditionsdatabase)
#include "tst_conditionsdatabase.moc"
