// Filter data (code 8), columns (code 39) and field tags (code 30) run in process through the
// project server's request routing on the batch tests' project (Items t3 "item01".."item60",
// Departments t2 "beta", "Alpha", "Gamma", Users t1 with the password field 2).

#include "requests/germ.h"
#include "tests/requests/batchfixture.h"
#include "tests/requests/hostilecheck.h"

#include <QtTest>

// Most tests send a request to the fixture and compare the answer texts; the data rows for codes
// 8, 39 and 30 also state how many statements may run. The project is built anew for each row, so
// a row may alter tables without undoing it.
class tst_filterdata : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void requests_data();
    void requests();
    void columnsOfEveryRow();
    void databaseNotLoaded();
    void hostile_data();
    void hostile();

private:
    BatchFixture f;
};

// Qt Test calls init and cleanup around every data row, not once per class, so a column dropped by
// one row is present again in the next.
void tst_filterdata::init()
{
    QVERIFY(f.setUp());
}

void tst_filterdata::cleanup()
{
    f.tearDown();
}

void tst_filterdata::requests_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("payload");
    QTest::addColumn<QStringList>("answers");
    QTest::addColumn<int>("statements"); // -1: not counted

    const QString none;
    // --- Code 8 -------------------------------------------------------------------------------
    QTest::newRow("8: a picked value of the item's own object runs no statement")
        << none << 8 << "5;3;1;item07##3##7||;6;3;1;item09" << QStringList{"8:5||:7||;6||:9"} << 1;
    // The picked value belongs to object 2 while the condition is on object 3, so its id 1 is not
    // taken over. The text item12 is searched instead and gives 12, at the cost of one statement.
    QTest::newRow("8: a picked value of another object looks up its display text")
        << none << 8 << "1;3;1;item12##2##1" << QStringList{"8:1||:12"} << 1;
    // Groups are parted by "|||" and items by "||;", and the answer keeps both. Each of the three
    // items needs a statement of its own.
    QTest::newRow("8: two groups") << none << 8 << "1;3;1;item02|||2;2;1;Gamma||;3;2;1;beta"
                                   << QStringList{"8:1||:2|||2||:3||;3||:1"} << 3;
    QTest::newRow("8: no match gives -1")
        << none << 8 << "1;3;1;nothing" << QStringList{"8:1||:-1"} << 1;
    // The first group is valid, yet its result is not sent: one malformed item turns the whole
    // answer into the error.
    QTest::newRow("8: a second group with a 3-part item: only the error")
        << none << 8 << "1;3;1;item01|||2;3;1" << QStringList{"8:Wrong request format"} << -1;
    QTest::newRow("8: a field outside the model matches nothing, no statement")
        << none << 8 << "1;3;9;item01" << QStringList{"8:1||:-1"} << 0;
    // Unlike a field outside the model, the password field does run a statement, but the result is
    // still -1.
    QTest::newRow("8: a password never matches")
        << none << 8 << "1;1;2;secret" << QStringList{"8:1||:-1"} << 1;
    QTest::newRow("8: a failing statement")
        << "ALTER TABLE t4 DROP COLUMN f1" << 8 << "1;3;1;item01||;2;4;1;x"
        << QStringList{"8:Database operation failed"} << -1;

    // --- Code 39 ------------------------------------------------------------------------------
    QTest::newRow("39: blanks around the names")
        << none << 39 << "t2||; f1 "
        << QStringList{"39:f0||+1||.f1||+beta||,f0||+2||.f1||+Alpha||,f0||+3||.f1||+Gamma"} << 1;
    // The password column keeps its place and name in the answer, with nothing after "||+", so the
    // cells after it do not shift.
    QTest::newRow("39: the users' password column answers as an empty cell")
        << none << 39 << "t1||;f1,f2,f3" << QStringList{"39:f0||+1||.f1||+ann||.f2||+||.f3||+Ann"}
        << 1;
    // A wrong number of fields gives no answer at all, whereas the unknown names further down give
    // an answer with an empty text.
    QTest::newRow("39: one field: no answer") << none << 39 << "t3" << QStringList{} << 0;
    QTest::newRow("39: three fields: no answer")
        << none << 39 << "t3||;f1||;f2" << QStringList{} << 0;
    QTest::newRow("39: a column outside the model")
        << none << 39 << "t3||;f1,f9" << QStringList{"39:"} << 0;
    QTest::newRow("39: a table outside the model")
        << none << 39 << "t9||;f1" << QStringList{"39:"} << 0;
    // The name must match as text; t02 is not taken for t2, although the number is equal.
    QTest::newRow("39: a table named other than the model names it")
        << none << 39 << "t02||;f1" << QStringList{"39:"} << 0;
    QTest::newRow("39: a failing statement")
        << "ALTER TABLE t4 DROP COLUMN f1" << 39 << "t4||;f1" << QStringList{"39:"} << -1;

    // --- Code 30 ------------------------------------------------------------------------------
    const QString tags = "UPDATE t2 SET f1 = CASE f0 WHEN 1 THEN 'red, blue' WHEN 2 THEN "
                         "' blue ,green' ELSE 'red,  ,x' END";
    // Tags come in the order first met: red and blue from record 1, green from record 2, then the
    // empty tag and x from record 3. The second blue and red are dropped after trimming.
    QTest::newRow("30: tags trimmed and deduplicated, the empty tag kept once")
        << tags << 30 << "T;2;1" << QStringList{"30:T||;red||:blue||:green||:||:x"} << 1;
    QTest::newRow("30: two parts") << tags << 30 << "T;2" << QStringList{"30:"} << 0;
    QTest::newRow("30: a field outside the model")
        << tags << 30 << "T;2;9" << QStringList{"30:"} << 0;
    QTest::newRow("30: a password field gives no tag")
        << none << 30 << "P;1;2" << QStringList{"30:P||;"} << 1;
}

void tst_filterdata::requests()
{
    QFETCH(QString, setup);
    QFETCH(int, code);
    QFETCH(QString, payload);
    QFETCH(QStringList, answers);
    QFETCH(int, statements);
    checkReadOnlyRequest(f, setup, code, payload, answers, statements);
}

void tst_filterdata::columnsOfEveryRow()
{
    QSqlQuery q(f.server->database());
    // Adds 240 records to the 60 of the project, which makes the 300 rows expected below.
    for (int i = 61; i <= 300; ++i)
        QVERIFY(q.exec(QStringLiteral("INSERT INTO t3 (f1, f2) VALUES ('item%1', '%1')").arg(i)));
    const QList<Answer> got = f.run(39, "t3||;f1,f2");
    QCOMPARE(got.size(), 1);
    QCOMPARE(got.first().code, 39);
    const QStringList rows = got.first().text.split("||,");
    QCOMPARE(rows.size(), 300);
    QCOMPARE(rows.first(), QStringLiteral("f0||+1||.f1||+item01||.f2||+1"));
    // The last row being record 300 shows that the answer is neither cut short nor out of id
    // order.
    QCOMPARE(rows.last(), QStringLiteral("f0||+300||.f1||+item300||.f2||+300"));
}

void tst_filterdata::databaseNotLoaded()
{
    QCOMPARE(answerTexts(f.runWithoutDatabase(8, "1;3;1;item01")),
             QStringList{"8:Error accessing database"});
}

void tst_filterdata::hostile_data()
{
    // Each entry is a valid request taken apart: the code, its parts and the separators between
    // them, one fewer than the parts. Joined, the first reads "1;3;1;item01||;2;3;1;item02##3##2".
    addHostileRows({
        {8,
         {"1", "3", "1", "item01", "2", "3", "1", "item02##3##2"},
         {";", ";", ";", "||;", ";", ";", ";"}},
        {8, {"1", "3", "1", "item05", "2", "5"}, {";", ";", ";", "##", "##"}},
        {39, {"t3", "f1", "f2"}, {"||;", ","}},
        {30, {"T", "2", "1"}, {";", ";"}},
    });
}

void tst_filterdata::hostile()
{
    QFETCH(HostileRequest, request);
    QFETCH(QString, hostile);
    checkHostileRequest(f, request, hostile);
}

QTEST_GUILESS_MAIN(tst_filterdata)
#include "tst_filterdata.moc"
