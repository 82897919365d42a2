// Text field recalculation (code 34) run in process through the project server's request routing
// on the batch tests' project: Items (t3: 1 Name, 2 Quantity = record id, 3 Department link to
// t2) summarised into Departments (t2: 1 Title, "beta", "Alpha", "Gamma").

#include "requests/germ.h"
#include "tests/requests/batchfixture.h"
#include "tests/requests/hostilecheck.h"

#include <QLocale>
#include <QSqlError>
#include <QtTest>

namespace {

// The names of the items of department d (item i belongs to i % 3 + 1), joined.
QString namesOf(int department, const QString &separator)
{
    // For department 2 the items are 1, 4, 7 up to 58, giving "item01", "item04" and so on.
    // Ascending ids are the order expected in the stored text.
    QStringList names;
    for (int i = 1; i <= 60; ++i) {
        if (i % 3 + 1 == department)
            names << QStringLiteral("item%1").arg(i, 2, 10, QLatin1Char('0'));
    }
    // No separator follows the last name, so rows whose command leaves the trailing one in place
    // add it to the expected text themselves.
    return names.join(separator);
}

// Item names of department 2 into its title, ", " between them.
const QString namesIntoAlpha = QStringLiteral("3||;3||;2||;1||;2||;[N], ||;N||,3||+1||;[Del(2)]");

// Untyped columns keep floating-point values as they are stored.
const QStringList untypedItems{
    "CREATE TABLE t3n (f0 INTEGER PRIMARY KEY AUTOINCREMENT, f1, f2, f3, f4)",
    "INSERT INTO t3n SELECT * FROM t3", "DROP TABLE t3", "ALTER TABLE t3n RENAME TO t3"};

} // namespace

class tst_textrecalc : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void recalc_data();
    void recalc();
    void databaseNotLoaded();
    void hostile_data();
    void hostile();

private:
    BatchFixture f;
};

void tst_textrecalc::initTestCase()
{
    // Holds for the whole process, so numbers formatted through the default locale do not depend
    // on the machine's settings.
    QLocale::setDefault(QLocale::c());
}

void tst_textrecalc::init()
{
    // Runs before every data row, so a row may rewrite, rename or cut down tables without
    // affecting the next.
    QVERIFY(f.setUp());
}

void tst_textrecalc::cleanup()
{
    f.tearDown();
}

void tst_textrecalc::recalc_data()
{
    QTest::addColumn<QStringList>("setup");
    // Commands are parted by "|||". Each has eight fields: source table, source column that must
    // hold the target record's id, target table, column and record, the text per source row, its
    // references, and the ending. A reference is a name and a path of table||+column steps joined
    // by "||.".
    QTest::addColumn<QString>("payload");
    // Each answer as "code:text"; success is code 34 with an empty text.
    QTest::addColumn<QStringList>("answers");
    QTest::addColumn<QString>("cell");     // "table.column.record" read afterwards
    QTest::addColumn<QString>("expected"); // its value
    // The second cell mostly shows what must stay untouched, such as a neighbouring record or the
    // source value.
    QTest::addColumn<QString>("cell2");
    QTest::addColumn<QString>("expected2");

    const QStringList none;
    // "[Del(2)]" cuts the ", " left after the last name. An ending without such a part, here "x",
    // cuts nothing and is not appended either.
    QTest::newRow("two commands: one answer after both updates")
        << none << namesIntoAlpha + "|||3||;3||;2||;1||;3||;[N];||;N||,3||+1||;x"
        << QStringList{"34:"} << "t2.f1.2" << namesOf(2, ", ") << "t2.f1.3"
        << namesOf(3, ";") + ";";
    // Commands are stored one by one: the error in the second does not undo the first, so Alpha is
    // changed while Gamma keeps its title.
    QTest::newRow("a second command of 7 fields: the first stored, -116, no code 34")
        << none << namesIntoAlpha + "|||3||;3||;2||;1||;3||;[N];||;N||,3||+1"
        << QStringList{"-116:Wrong request format"} << "t2.f1.2" << namesOf(2, ", ") << "t2.f1.3"
        << "Gamma";
    // No row of t4 has 2 in column 1, so there is nothing to cut; the old title "Alpha" is still
    // overwritten, by "." alone.
    QTest::newRow("no source rows: the suffix alone")
        << none << "4||;1||;2||;1||;2||;[N]||;N||,4||+1||;[Del(3)]." << QStringList{"34:"}
        << "t2.f1.2"
        << "."
        << "t2.f1.1"
        << "beta";
    QTest::newRow("Del( without a leading character cuts nothing")
        << none << "3||;3||;2||;1||;2||;[N], ||;N||,3||+1||;Del(2)" << QStringList{"34:"}
        << "t2.f1.2" << namesOf(2, ", ") + ", "
        << "t2.f1.1"
        << "beta";
    // Quantity equals the record id, so only item 5 is a source row. Its text "item05" has six
    // characters; the count -99 removes them all and "!" remains.
    QTest::newRow("a cut longer than the text leaves the suffix")
        << none << "3||;2||;3||;4||;5||;[N]||;N||,3||+1||;[Del(-99)]!" << QStringList{"34:"}
        << "t3.f4.5"
        << "!"
        << "t3.f4.6"
        << "9";
    // Only items 1, 4 and 7 stay linked to department 2. The expected texts have six significant
    // digits: 100.0 becomes 100, and 15000000.0 turns to exponent form.
    QTest::newRow("floating-point values: 100, 2.5, 1.5e+07")
        << untypedItems + QStringList{"UPDATE t3 SET f4 = CASE f0 WHEN 1 THEN 100.0 WHEN 4 THEN "
                                      "2.50 WHEN 7 THEN 15000000.0 ELSE 1 END",
                                      "UPDATE t3 SET f3 = '9' WHERE f0 NOT IN (1, 4, 7)"}
        << "3||;3||;2||;1||;2||;[P];||;P||,3||+4||;x" << QStringList{"34:"} << "t2.f1.2"
        << "100;2.5;1.5e+07;"
        << "t2.f1.1"
        << "beta";
    // Quantity 5 makes items 5, 6 and 7 the source rows. Item 5 links to Gamma (5 % 3 + 1 = 3),
    // item 6 to a record that does not exist, item 7 to none; "[Del(1)]" cuts the last space.
    QTest::newRow("a broken link gives an empty cell, the row's other cells filled")
        << QStringList{"UPDATE t3 SET f2 = '5' WHERE f0 IN (5, 6, 7)",
                       "UPDATE t3 SET f3 = '99' WHERE f0 = 6",
                       "UPDATE t3 SET f3 = NULL WHERE f0 = 7"}
        << "3||;2||;3||;4||;5||;[N]=[D] ||;I||,3||+0||:N||,3||+1||:D||,3||+3||.2||+1||;[Del(1)]"
        << QStringList{"34:"} << "t3.f4.5"
        << "item05=Gamma item06= item07="
        << "t3.f4.6"
        << "9";
    QTest::newRow("names are case-sensitive")
        << none << "3||;2||;3||;4||;5||;[Name]/[name]||;Name||,3||+1||;x" << QStringList{"34:"}
        << "t3.f4.5"
        << "item05/[name]"
        << "t3.f1.5"
        << "item05";
    // Replacing in a second pass would turn the inserted "[Q]" into 5 and give "5-5".
    QTest::newRow("a value holding a reference is not replaced again")
        << QStringList{"UPDATE t3 SET f1 = '[Q]' WHERE f0 = 5"}
        << "3||;2||;3||;4||;5||;[N]-[Q]||;N||,3||+1||:Q||,3||+2||;x" << QStringList{"34:"}
        << "t3.f4.5"
        << "[Q]-5"
        << "t3.f1.5"
        << "[Q]";
    // The second step "2" names a table but no column. The target keeps 7.5, so no partial text is
    // stored.
    QTest::newRow("a path step of one part: Data read error")
        << none << "3||;2||;3||;4||;5||;[D]||;I||,3||+0||:D||,3||+3||.2||;x"
        << QStringList{"-116:Data read error"} << "t3.f4.5"
        << "7.5"
        << "t3.f1.5"
        << "item05";
    // The same lack in a path's only step gives a different error text from the row above; the
    // command before it stays stored.
    QTest::newRow("a one-step path of one part: Wrong request format")
        << none << namesIntoAlpha + "|||3||;2||;3||;4||;5||;[D]||;D||,3||;x"
        << QStringList{"-116:Wrong request format"} << "t2.f1.2" << namesOf(2, ", ") << "t3.f4.5"
        << "7.5";
    QTest::newRow("the record id as target: not stored, Data write error")
        << none << "3||;2||;3||;0||;5||;[N]||;N||,3||+1||;x" << QStringList{"-116:Data write error"}
        << "t3.f0.5"
        << "5"
        << "t3.f1.5"
        << "item05";
    QTest::newRow("a target outside the model: Data write error")
        << none << "3||;2||;9||;1||;5||;[N]||;N||,3||+1||;x" << QStringList{"-116:Data write error"}
        << "t3.f4.5"
        << "7.5"
        << "t3.f1.5"
        << "item05";
    // The column is dropped from the database only after the project is set up, so the error comes
    // from the update itself. The valid command stands second here, and "Alpha" shows that it was
    // not reached.
    QTest::newRow("a failing update: Data write error, the commands after it not run")
        << QStringList{"ALTER TABLE t4 DROP COLUMN f1"}
        << "3||;2||;4||;1||;5||;[N]||;N||,3||+1||;x|||" + namesIntoAlpha
        << QStringList{"-116:Data write error"} << "t2.f1.2"
        << "Alpha"
        << "t3.f4.5"
        << "7.5";
}

namespace {

QString cellValue(BatchFixture &f, const QString &cell)
{
    // "t2.f1.2" becomes SELECT f1 FROM t2 WHERE f0 = 2. Table and column names cannot be bound as
    // values, so the parts are put into the text.
    const QStringList p = cell.split('.');
    QSqlQuery q(f.server->database());
    if (!q.exec(QStringLiteral("SELECT %1 FROM %2 WHERE f0 = %3").arg(p.at(1), p.at(0), p.at(2))) ||
        !q.next())
        return QStringLiteral("<none>");
    return q.value(0).toString();
}

} // namespace

void tst_textrecalc::recalc()
{
    QFETCH(QStringList, setup);
    QFETCH(QString, payload);
    QFETCH(QStringList, answers);
    QFETCH(QString, cell);
    QFETCH(QString, expected);
    QFETCH(QString, cell2);
    QFETCH(QString, expected2);
    QSqlQuery q(f.server->database());
    // Runs on the server's own database before the request; a failing statement ends the row with
    // the database's message.
    for (const QString &s : setup)
        QVERIFY2(q.exec(s), qPrintable(q.lastError().text()));
    const QList<Answer> got = f.run(34, payload);
    QCOMPARE(answerTexts(got), answers);
    for (const Answer &a : got)
        QCOMPARE(a.clientPN, 7);
    QCOMPARE(cellValue(f, cell), expected);
    QCOMPARE(cellValue(f, cell2), expected2);
}

void tst_textrecalc::databaseNotLoaded()
{
    QCOMPARE(answerTexts(f.runWithoutDatabase(34, namesIntoAlpha)),
             QStringList{"-116:Error accessing database"});
    // Reading "Alpha" shows both that the command stored nothing and that the database can be read
    // again after the call.
    QCOMPARE(cellValue(f, "t2.f1.2"), QStringLiteral("Alpha"));
}

// The second list holds the separators between neighbouring fields, 17 for 18 fields, because this
// request mixes several kinds. A field added to the first list needs its separator at the same
// place in the second.
void tst_textrecalc::hostile_data()
{
    // The names and department titles of department 1's items into the name of user 1.
    addHostileRows({{34,
                     {"3", "3", "1", "3", "1", "[N]=[D], ", "I", "3", "0", "N", "3", "1", "D", "3",
                      "3", "2", "1", "[Del(2)]"},
                     {"||;", "||;", "||;", "||;", "||;", "||;", "||,", "||+", "||:", "||,", "||+",
                      "||:", "||,", "||+", "||.", "||+", "||;"}}});
}

void tst_textrecalc::hostile()
{
    QFETCH(HostileRequest, request);
    QFETCH(QString, hostile);
    checkHostileRequest(f, request, hostile, true);
}

QTEST_GUILESS_MAIN(tst_textrecalc)
#include "tst_textrecalc.moc"
