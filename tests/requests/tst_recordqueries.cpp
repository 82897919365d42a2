// Record queries (codes 15, 16, 17 and 18) run in process through the project server's request
// routing on the batch tests' project: Items (t3: 1 Name, 2 Quantity = record id, 3 Department
// link to t2, 4 Price), Departments 1 "beta", 2 "Alpha", 3 "Gamma"; item i links to i % 3 + 1.

#include "core/clock.h"
#include "core/logger.h"
#include "requests/germ.h"
#include "tests/requests/batchfixture.h"
#include "tests/requests/hostilecheck.h"
#include "tests/requests/statementtrace.h"

#include <QtTest>

#include <sqlite3.h>

namespace {

// Items 10 to 12 in record-id order.
const QString tenToTwelve = QStringLiteral("2||,2||.>=10;<=12");
// Orders by field 0, the record id, ascending; the middle number is the field, as in "1:1:DESC"
// for names descending. The expected answers list values by position, so the rows need a fixed
// order.
const QString byId = QStringLiteral("1:0:ASC");

// Builds the four fields of a code 16 request. In the column list "||:" parts the columns, "||,"
// the key from its column, "||+" the object from its field and "||." the steps of a path:
// 7||,3||+3||.2||+1 is key 7, from field 3 of an item on to field 1 of the department it links to.
QString query16(const QString &columns, const QString &condition = tenToTwelve,
                const QString &order = byId, const QString &object = QStringLiteral("3"))
{
    return commandText({object, columns, condition, order});
}

// Code 17 adds the table name as a second field. The object stays 3 whatever table is passed,
// which lets a row ask for a table that does not belong to the object.
QString query17(const QString &table, const QString &columns,
                const QString &condition = tenToTwelve)
{
    return commandText({QStringLiteral("3"), table, columns, condition, byId});
}

// Moves the injected clock forward when the first statement runs.
qint64 pendingAdvance = 0;
// SQLite calls this when a statement starts to run, in the signature that sqlite3_trace_v2
// prescribes. The amount is set to zero after its first use, so a request of several statements
// still sees the clock move once, by exactly the chosen time.
int advanceOnStatement(unsigned, void *, void *, void *)
{
    if (pendingAdvance != 0)
        Clock::advance(pendingAdvance);
    pendingAdvance = 0;
    return 0;
}

} // namespace

// queries() covers the answers and the number of statements, databaseNotLoaded() the error codes,
// timeLimit() the elapsed time and its log row, and hostile() foreign texts in each position. The
// statement counts matter as much as the answers: they show that path columns are read one step at
// a time for all rows together, and that some requests are turned away before the database is
// touched.
class tst_recordqueries : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void queries_data();
    void queries();
    void databaseNotLoaded_data();
    void databaseNotLoaded();
    void timeLimit_data();
    void timeLimit();
    void hostile_data();
    void hostile();

private:
    BatchFixture f;
};

void tst_recordqueries::init()
{
    QVERIFY(f.setUp());
}

void tst_recordqueries::cleanup()
{
    // An advance that no statement has used up must not reach the next row.
    pendingAdvance = 0;
    f.tearDown();
}

void tst_recordqueries::queries_data()
{
    QTest::addColumn<QString>("setup"); // a statement run before the request, or nothing
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("payload");
    QTest::addColumn<QStringList>("answers");
    QTest::addColumn<int>("statements"); // -1: not counted

    // A null text in the setup column stands for no statement before the request.
    const QString none;
    // --- Code 16 ------------------------------------------------------------------------------
    QTest::newRow("16: key 1 names f0, key 2 f3: one statement, only piece 2")
        << none << 16 << query16("1||,3||+0||:2||,3||+3") << QStringList{"16:2||,2||.3||.1"} << 1;
    // The column at position 0 is Quantity, whose values equal the record ids, so 10, 11 and 12
    // serve as ids for the path. There is one statement for the rows and one for each of the two
    // path steps, three in all, although three rows are read.
    QTest::newRow("16: no f0: the column at position 0 gives the record ids")
        << none << 16 << query16("1||,3||+2||:2||,3||+3||.2||+1")
        << QStringList{"16:2||,Alpha||.Gamma||.beta"} << 3;
    QTest::newRow("16: a plain column and a 2-step path column")
        << none << 16 << query16("1||,3||+0||:5||,3||+1||:7||,3||+3||.2||+1")
        << QStringList{"16:5||,item10||.item11||.item12||:7||,Alpha||.Gamma||.beta"} << 3;
    // Item 10 keeps its link to department 2 and reads "Alpha"; items 11 and 12 give two empty
    // values. They keep their places in the list, so values still line up with rows.
    QTest::newRow("16: a link holding -1 or a missing record gives the empty value")
        << "UPDATE t3 SET f3 = CASE f0 WHEN 11 THEN '-1' WHEN 12 THEN '99' ELSE f3 END" << 16
        << query16("1||,3||+0||:7||,3||+3||.2||+1") << QStringList{"16:7||,Alpha||.||."} << 3;
    // Key 2 is given first the name and then the quantity, and the answer holds the quantities
    // alone.
    QTest::newRow("16: a repeated key keeps the later column")
        << none << 16 << query16("1||,3||+0||:2||,3||+1||:2||,3||+2")
        << QStringList{"16:2||,10||.11||.12"} << 1;
    // In number order the keys are 9, 10, 100, so key 9 takes position 0 and supplies the record
    // ids. Ordered as texts, 10 would come first and be left out of the answer.
    QTest::newRow("16: keys ordered as numbers, not as texts")
        << none << 16 << query16("10||,3||+1||:9||,3||+0||:100||,3||+2")
        << QStringList{"16:10||,item10||.item11||.item12||:100||,10||.11||.12"} << 1;
    // With no plain column there is no row statement, and so there are no record ids for the paths
    // to start from.
    QTest::newRow("16: path columns only: no statement, every piece but position 0 empty")
        << none << 16 << query16("1||,3||+3||.2||+1||:2||,3||+3||.2||+1") << QStringList{"16:2||,"}
        << 0;
    QTest::newRow("16: an order by name, descending")
        << none << 16 << query16("1||,3||+0||:2||,3||+1", tenToTwelve, "1:1:DESC")
        << QStringList{"16:2||,item12||.item11||.item10"} << 1;
    // One statement finds no rows, and the path of key 3 is then not followed. The keys are still
    // listed, each with an empty value.
    QTest::newRow("16: nothing passes the condition")
        << none << 16 << query16("1||,3||+0||:2||,3||+1||:3||,3||+3||.2||+1", "1||,1||.nothing")
        << QStringList{"16:2||,||:3||,"} << 1;
    // One unknown field empties the whole request: the valid f0 column is not read either.
    QTest::newRow("16: a field outside the model: no statement, the pieces empty")
        << none << 16 << query16("1||,3||+0||:2||,3||+9") << QStringList{"16:2||,"} << 0;
    QTest::newRow("16: a path step outside the model: no statement")
        << none << 16 << query16("1||,3||+0||:2||,3||+3||.9||+1") << QStringList{"16:2||,"} << 0;
    QTest::newRow("16: an object outside the model: no statement")
        << none << 16 << query16("1||,9||+0||:2||,9||+1", QString(), QString(), "9")
        << QStringList{"16:2||,"} << 0;
    QTest::newRow("16: a condition outside the model: no statement")
        << none << 16 << query16("1||,3||+0||:2||,3||+1", "9||,9||.x") << QStringList{"16:2||,"}
        << 0;
    // The name in the same row is still returned, so only the value of field 2 is held back, not
    // the record.
    QTest::newRow("16: the users' password reads empty")
        << none << 16 << query16("1||,1||+0||:2||,1||+1||:3||,1||+2", QString(), QString(), "1")
        << QStringList{"16:2||,ann||:3||,"} << 1;
    QTest::newRow("16: three fields")
        << none << 16 << "3||;1||,3||+0||;x" << QStringList{"-112:Wrong request format"} << 0;
    // A broken one-step spec is found before any statement runs. Code 16 answers it with the bare
    // number as text, code 17 with "Data read error"; the texts differ and both are fixed here.
    QTest::newRow("16: a one-step spec of one part")
        << none << 16 << query16("1||,3||+0||:2||,3") << QStringList{"-112:-112"} << 0;
    // Path steps are read only as they are reached: the row statement and the step over field 3
    // have run by the time the lone "2" is met, so the error comes after two statements.
    QTest::newRow("16: a path step of one part, after the row statement and the step before it")
        << none << 16 << query16("1||,3||+0||:2||,3||+3||.2") << QStringList{"-112:Data read error"}
        << 2;

    // --- Code 17 ------------------------------------------------------------------------------
    QTest::newRow("17: the object's table")
        << none << 17 << query17("t3", "1||,3||+0||:5||,3||+1||:7||,3||+3||.2||+1")
        << QStringList{"17:5||,item10||.item11||.item12||:7||,Alpha||.Gamma||.beta"} << 3;
    // Here the answer holds no keys, unlike code 16, which lists its keys with empty values for a
    // refused request.
    QTest::newRow("17: a table that is not the object's: empty, no statement")
        << none << 17 << query17("t2", "1||,3||+0||:2||,3||+1") << QStringList{"17:"} << 0;
    // The statement runs, but without rows code 17 drops the keys as well.
    QTest::newRow("17: no rows: the empty text")
        << none << 17 << query17("t3", "1||,3||+0||:2||,3||+1", "1||,1||.nothing")
        << QStringList{"17:"} << 1;
    QTest::newRow("17: four fields")
        << none << 17 << "3||;t3||;1||,3||+0||;" << QStringList{"-112:Wrong request format"} << 0;
    QTest::newRow("17: a one-step spec of one part")
        << none << 17 << query17("t3", "1||,3||+0||:2||,3") << QStringList{"-112:Data read error"}
        << 0;

    // --- Code 15 ------------------------------------------------------------------------------
    QTest::newRow("15: a plain column and a path column of one record")
        << none << 15 << "3||;10||;Invoice.dotx||;1||,3||+1||:2||,3||+3||.2||+1"
        << QStringList{"15:Invoice.dotx||;1||,item10||:2||,Alpha"} << 3;
    // The path is followed even though the record is missing: one statement for the plain column
    // and two for the path steps. Code 15 answers each key, the first one included, where code 16
    // leaves out the key at position 0.
    QTest::newRow("15: a record that does not exist: every key empty")
        << none << 15 << "3||;999||;Doc||;1||,3||+1||:2||,3||+3||.2||+1"
        << QStringList{"15:Doc||;1||,||:2||,"} << 3;
    QTest::newRow("15: a field outside the model: every key empty, no statement")
        << none << 15 << "3||;10||;Doc||;1||,3||+1||:2||,3||+9"
        << QStringList{"15:Doc||;1||,||:2||,"} << 0;
    QTest::newRow("15: three fields")
        << none << 15 << "3||;10||;Doc" << QStringList{"-112:Wrong request format"} << 0;
    QTest::newRow("15: a path step of one part")
        << none << 15 << "3||;10||;Doc||;1||,3||+1||:2||,3||+3||.2" << QStringList{"-112:-112"}
        << 1;

    // --- Code 18 ------------------------------------------------------------------------------
    QTest::newRow("18: two commands")
        << none << 18 << "3||;10||;1||,3||+1||:2||,3||+3||.2||+1|||2||;1||;1||,2||+1"
        << QStringList{"18:1||,item10||:2||,Alpha|||1||,beta"} << 4;
    // The result of the valid first command is not sent along. The statement count is left open
    // here, since the answer is what matters.
    QTest::newRow("18: a second command of two fields: the error alone")
        << none << 18 << "3||;10||;1||,3||+1|||2||;1" << QStringList{"-112:Wrong request format"}
        << -1;
    QTest::newRow("18: a one-step spec of one part in the second command")
        << none << 18 << "3||;10||;1||,3||+1|||2||;1||;1||,2" << QStringList{"-112:-112"} << -1;
}

void tst_recordqueries::queries()
{
    QFETCH(QString, setup);
    QFETCH(int, code);
    QFETCH(QString, payload);
    QFETCH(QStringList, answers);
    QFETCH(int, statements);
    checkReadOnlyRequest(f, setup, code, payload, answers, statements);
}

void tst_recordqueries::databaseNotLoaded_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("payload");
    QTest::addColumn<QString>("answer");
    // Only code 15 reports the missing database under its own number; the other three use -112.
    QTest::newRow("15 answers under its own code") << 15 << "3||;10||;Doc||;1||,3||+1"
                                                   << "15:Error accessing database";
    QTest::newRow("16") << 16 << query16("1||,3||+0") << "-112:Error accessing database";
    QTest::newRow("17") << 17 << query17("t3", "1||,3||+0") << "-112:Error accessing database";
    QTest::newRow("18") << 18 << "3||;10||;1||,3||+1"
                        << "-112:Error accessing database";
}

void tst_recordqueries::databaseNotLoaded()
{
    QFETCH(int, code);
    QFETCH(QString, payload);
    QFETCH(QString, answer);
    QCOMPARE(answerTexts(f.runWithoutDatabase(code, payload)), QStringList{answer});
}

void tst_recordqueries::timeLimit_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("payload");
    QTest::addColumn<qint64>("advance");
    QTest::addColumn<QString>("document");
    QTest::newRow("16, 3001 ms") << 16 << query16("1||,3||+0||:2||,3||+1") << qint64(3001)
                                 << QString();
    // The odd half second tests the logged time: 4500 ms is expected as 4 whole seconds, cut off
    // and not rounded.
    QTest::newRow("16, 4500 ms") << 16 << query16("1||,3||+0||:2||,3||+1") << qint64(4500)
                                 << QString();
    QTest::newRow("17, 3001 ms") << 17 << query17("t3", "1||,3||+0||:2||,3||+1") << qint64(3001)
                                 << QString();
    // Code 15 is the one request here that carries a document name, so its log row must hold it.
    // The other rows expect an empty one.
    QTest::newRow("15, 3001 ms: the document in the log row")
        << 15 << "3||;10||;Order.ott||;1||,3||+1" << qint64(3001) << "Order.ott";
    // The limit itself still counts as in time; the rows with 3001 ms are the first ones beyond
    // it.
    QTest::newRow("16, 3000 ms is in time")
        << 16 << query16("1||,3||+0||:2||,3||+1") << qint64(3000) << QString();
}

void tst_recordqueries::timeLimit()
{
    QFETCH(int, code);
    QFETCH(QString, payload);
    QFETCH(qint64, advance);
    QFETCH(QString, document);
    // The rows at 3000 and 3001 ms lie one millisecond apart, so elapsed time has to come from the
    // set clock and not from the real one.
    Clock::setNow(QDateTime(QDate(2026, 3, 1), QTime(10, 0)));
    // Qt's SQLite driver hands out its connection as a QVariant holding a sqlite3 pointer, and
    // data() points at that stored pointer, hence the double indirection. The QVariant is a
    // temporary, so the pointer is copied out within the same expression.
    auto *handle = *static_cast<sqlite3 *const *>(f.server->database().driver()->handle().data());
    sqlite3_trace_v2(handle, SQLITE_TRACE_STMT, &advanceOnStatement, nullptr);
    pendingAdvance = advance;
    const QList<Answer> got = f.run(code, payload);
    // The callback is taken off again before the checks, so it sees the statements of the request
    // and nothing later.
    sqlite3_trace_v2(handle, 0, nullptr, nullptr);

    QSqlQuery log(f.server->dataLogDatabase());
    QVERIFY(log.exec("SELECT action, obj, recKey, doc, timeout FROM log"));
    // In time, the answer comes under the request's own code and nothing may be logged. Its text
    // is left to queries().
    if (advance <= 3000) {
        QCOMPARE(got.size(), 1);
        QCOMPARE(got.first().code, code);
        QVERIFY(!log.next());
        return;
    }
    // Over the limit, the result is replaced: the one answer comes under code 3 and names the
    // request's code in its text.
    QCOMPARE(
        answerTexts(got),
        QStringList{QStringLiteral("3:18||;Allowed operation time exceeded (code %1)").arg(code)});
    QVERIFY(log.next());
    QCOMPARE(log.value(0).toInt(), 0);
    QCOMPARE(log.value(1).toString(), QStringLiteral("Items"));
    // The record key stays empty even for code 15, whose request names record 10.
    QCOMPARE(log.value(2).toString(), QString());
    QCOMPARE(log.value(3).toString(), document);
    QCOMPARE(log.value(4).toLongLong(), advance / 1000);
    // Exactly one row per overrun, even for a request that runs several statements.
    QVERIFY(!log.next());
}

void tst_recordqueries::hostile_data()
{
    // The first four requests are split at their fields only. The last two also list the
    // separators between their parts, one fewer than the parts: joined in turn, the first of them
    // spells 3||;1||,3||+0||:5||,3||+1 and so on, the same request as the first row. A part added
    // or removed there needs its separator added or removed too.
    addHostileRows({
        {16, {"3", "1||,3||+0||:5||,3||+1||:7||,3||+3||.2||+1", tenToTwelve, byId}, {}},
        {17, {"3", "t3", "1||,3||+0||:5||,3||+1||:7||,3||+3||.2||+1", tenToTwelve, byId}, {}},
        {15, {"3", "10", "Doc", "1||,3||+1||:2||,3||+3||.2||+1"}, {}},
        {18, {"3", "10", "1||,3||+1||:2||,3||+3||.2||+1"}, {}},
        // Inside the column list: keys, object ids and field ids of plain and path columns.
        {16,
         {"3", "1", "3", "0", "5", "3", "1", "7", "3", "3", "2", "1", tenToTwelve, byId},
         {"||;", "||,", "||+", "||:", "||,", "||+", "||:", "||,", "||+", "||.", "||+", "||;",
          "||;"}},
        {15,
         {"3", "10", "Doc", "1", "3", "1", "2", "3", "3", "2", "1"},
         {"||;", "||;", "||;", "||,", "||+", "||:", "||,", "||+", "||.", "||+"}},
    });
}

void tst_recordqueries::hostile()
{
    QFETCH(HostileRequest, request);
    QFETCH(QString, hostile);
    checkHostileRequest(f, request, hostile);
}

QTEST_GUILESS_MAIN(tst_recordqueries)
#include "tst_recordqueries.moc"
