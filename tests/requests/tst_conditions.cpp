/*
 * Feeds request texts to the builders of WHERE conditions and ORDER BY tails and compares the SQL
 * they return as strings; no statement is run here. Each data function fills a table of rows, and
 * the test function of the same name passes one row at a time to the builder, together with the
 * lookup and an object of the shared model, which has to be loaded before the first row. The
 * expected text carries three outcomes: SQL, an empty text for no condition, and a marker for a
 * rejected request. A last test feeds very long inputs without a data table.
 */
#include "conditionsfixture.h"
#include "requests/conditions.h"
#include "requests/ordering.h"

#include <QtTest>

// The condition and order builders as text: for every kind of condition and every shape of
// order key, the SQL text, the values bound to its markers in order, and what is rejected.
// Values are compared with their type: 'text', #integer, ~real.
class tst_conditions : public QObject
{
    Q_OBJECT

    ConditionsFixture model;

private slots:
    // Runs once before the other tests; if the model did not load, QtTest runs none of them.
    void initTestCase() { QVERIFY(model.loaded()); }

    void buildWhere_data();
    void buildWhere();
    void buildCondition_data();
    void buildCondition();
    void buildOrderBy_data();
    void buildOrderBy();
    void longInputs();
};

namespace {

// Stands in the text column for a rejected request. It has to differ from the empty text, which is
// a valid result meaning that no condition is set.
const QString rejected = QStringLiteral("<rejected>");

// Adds a row that expects no position request, so flag and record id must both stay at -1. Rows
// with a position request call QTest::newRow directly to give their own two numbers.
void addWhere(const char *name, const QString &condition, const QString &text,
              const QStringList &values = QStringList(), const QString &alias = "t1")
{
    QTest::newRow(name) << condition << alias << text << values << -1 << -1;
}

} // namespace

void tst_conditions::buildWhere_data()
{
    QTest::addColumn<QString>("condition");
    QTest::addColumn<QString>("alias");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("values");
    QTest::addColumn<int>("positionFlag");
    QTest::addColumn<int>("positionRecordId");

    addWhere("empty text", "", "");
    addWhere("only separators", "||:||:", "");

    // Position requests.
    QTest::newRow("position alone") << "100||,57||.x"
                                    << "t1"
                                    << "" << QStringList() << 0 << 57;
    // Position items set only the two outputs and add no SQL. The later item overwrites the
    // earlier, so the record id is 9 and not 5, and the text match between them stands without an
    // AND.
    QTest::newRow("position last wins, other items stand")
        << "100||,5||.||:1||,2||.a||:100||,9||."
        << "t1"
        << "UPPER(t1.f2) LIKE ?" << QStringList{"'%a%'"} << 0 << 9;

    // Record-id lists: integers parsed and written back.
    addWhere("id list", "102||,3, 5 ,-7||.", " t1.f0 IN (3,5,-7)");
    // The numbers are parsed and written anew, so 007 becomes 7 and the list in the SQL is not a
    // copy of the request text.
    addWhere("id list leading zeros", "102||,007||.", " t1.f0 IN (7)");
    // An empty list must stay a condition that matches nothing; dropping it would select every
    // record.
    addWhere("id list empty selects nothing", "102||,||.", " t1.f0 IN ()");
    addWhere("id list with a word", "102||,3,x||.", rejected);
    addWhere("id list with an empty piece", "102||,3,,4||.", rejected);
    addWhere("id list with SQL", "102||,3) OR (1=1||.", rejected);
    // The character is the Arabic-Indic digit three, which a Unicode-aware digit test would let
    // through.
    addWhere("id list with unicode digits", QString::fromUtf8("102||,\u0663||."), rejected);
    // Twenty-two digits do not fit a 64-bit integer, whose largest value has nineteen.
    addWhere("id list overflowing", "102||,1234567890123456789012||.", rejected);

    // Tags.
    addWhere("tags any of two", "1||.8||,12||.red,blue",
             "( UPPER(t1.f12) LIKE ? OR UPPER(t1.f12) LIKE ? )", {"'%red%'", "'%blue%'"});
    addWhere("tags with prefix and empty piece", "1||.8||,12||.re*,,blue",
             "( UPPER(t1.f12) LIKE ? OR UPPER(t1.f12) LIKE ? )", {"'re%'", "'%blue%'"});
    addWhere("tags none", "1||.8||,12||.,,", "");
    addWhere("tags on unknown field", "1||.8||,99||.red", rejected);

    // Text matches.
    addWhere("text contains", "1||,2||.smith", "UPPER(t1.f2) LIKE ?", {"'%smith%'"});
    // UPPER is put around the column only; the value is bound with its letters as sent.
    addWhere("text prefix", "1||,2||.Smi*", "UPPER(t1.f2) LIKE ?", {"'Smi%'"});
    addWhere("text star inside is no prefix", "1||,2||.a*b", "UPPER(t1.f2) LIKE ?", {"'%a*b%'"});
    addWhere("text empty value", "1||,2||.", "UPPER(t1.f2) LIKE ?", {"'%%'"});
    addWhere("text keeps LIKE wildcards", "1||,2||.5%_", "UPPER(t1.f2) LIKE ?", {"'%5%_%'"});
    addWhere("text double quote is ordinary", "1||,2||.say \"hi\"", "UPPER(t1.f2) LIKE ?",
             {"'%say \"hi\"%'"});
    addWhere("text other separators are value", "1||,2||.a;b,c##d||+e", "UPPER(t1.f2) LIKE ?",
             {"'%a;b,c##d||+e%'"});
    addWhere("composite upper-cased", "9||,7||.abc", "UPPER(t1.f7) LIKE ?", {"'%abc%'"});
    addWhere("time as plain text", "5||,5||.10*", "t1.f5 LIKE ?", {"'10%'"});
    addWhere("kind not a number is text", "x||,2||.a", "t1.f2 LIKE ?", {"'%a%'"});
    addWhere("record id column", "1||,0||.5", "UPPER(t1.f0) LIKE ?", {"'%5%'"});
    addWhere("sub-kind other than 8", "1||.3||,2||.a,b", "UPPER(t1.f2) LIKE ?", {"'%a,b%'"});

    // Number ranges, each operator.
    addWhere("number =", "2||,3||.=5;", "CAST(t1.f3 AS REAL) = ?", {"#5"});
    addWhere("number ==", "2||,3||.==5;", "CAST(t1.f3 AS REAL) == ?", {"#5"});
    addWhere("number !=", "2||,3||.!=5;", "CAST(t1.f3 AS REAL) != ?", {"#5"});
    addWhere("number <>", "2||,3||.<>5;", "CAST(t1.f3 AS REAL) <> ?", {"#5"});
    addWhere("number <", "2||,3||.<5;", "CAST(t1.f3 AS REAL) < ?", {"#5"});
    addWhere("number <=", "2||,3||.<=5;", "CAST(t1.f3 AS REAL) <= ?", {"#5"});
    addWhere("number >", "2||,3||.>5;", "CAST(t1.f3 AS REAL) > ?", {"#5"});
    addWhere("number >=", "2||,3||.>=5;", "CAST(t1.f3 AS REAL) >= ?", {"#5"});
    // Blanks around operator and number are dropped. 1.5 is bound as a real and -10 as an integer,
    // and the two halves are joined by AND.
    addWhere("number both sides with blanks", "2||,3||. >= 1.5 ; < -10 ",
             "CAST(t1.f3 AS REAL) >= ? AND CAST(t1.f3 AS REAL) < ?", {"~1.5", "#-10"});
    addWhere("number upper side only", "2||,3||.;<=100", "CAST(t1.f3 AS REAL) <= ?", {"#100"});
    addWhere("number signed decimal", "24||,10||.>+0.25;", "CAST(t1.f10 AS REAL) > ?", {"~0.25"});
    // Twenty digits are beyond a 64-bit integer, so the number is bound as a real and loses its
    // last digits, instead of being rejected as in an id list.
    addWhere("number many digits read as real", "2||,3||.<12345678901234567890;",
             "CAST(t1.f3 AS REAL) < ?", {"~1.2345678901234567e+19"});
    // A range needs exactly one semicolon. With none or two the item is skipped as if absent,
    // while a range split properly but holding a bad operator or number rejects the whole request.
    addWhere("number without ; no condition", "2||,3||.>5", "");
    addWhere("number with two ; no condition", "2||,3||.>1;<2;<3", "");
    addWhere("number both sides empty", "2||,3||.;", "");
    // The skipped item must not leave its AND behind, so the text match stands alone.
    addWhere("number without ; leaves others, no stray AND", "2||,3||.>5||:1||,2||.a",
             "UPPER(t1.f2) LIKE ?", {"'%a%'"});
    addWhere("number unknown operator", "2||,3||.~5;", rejected);
    addWhere("number operator reversed", "2||,3||.=>5;", rejected);
    addWhere("number missing", "2||,3||.>;", rejected);
    addWhere("number with exponent", "2||,3||.>1e5;", rejected);
    addWhere("number with SQL", "2||,3||.>5 OR 1=1;", rejected);
    addWhere("number with comma", "2||,3||.>5,5;", rejected);

    // Day ranges.
    addWhere("days both", "3||,4||.2460000;2460031", "t1.f4 >= ? AND t1.f4 <= ?",
             {"#2460000", "#2460031"});
    addWhere("days lower only", "3||,4||.2460000;", "t1.f4 >= ?", {"#2460000"});
    addWhere("days upper only", "3||,4||.;2460031", "t1.f4 <= ?", {"#2460031"});
    // Unlike in number ranges, a third part is tolerated here: x is ignored, and 1 and 2 are used.
    addWhere("days third part ignored", "3||,4||.1;2;x", "t1.f4 >= ? AND t1.f4 <= ?", {"#1", "#2"});
    addWhere("days one part no condition", "3||,4||.2460000", "");
    addWhere("days not a number", "3||,4||.a;", rejected);
    addWhere("days a real", "3||,4||.;1.5", rejected);

    // Equality.
    addWhere("radio", "8||,6||.Open", "t1.f6 == ?", {"'Open'"});
    addWhere("link", "10||,8||.17", "t1.f8 == ?", {"'17'"});
    // -1 means no linked record, which may be stored as '-1' or as NULL, so both are tested. The
    // value is written in the text, so nothing is bound. The outer parentheses keep the OR
    // together once other conditions are joined with AND.
    addWhere("link without record", "10||,8||.-1", "((t1.f8 == '-1') OR (t1.f8 IS NULL))");
    addWhere("link without record after another", "1||,2||.a||:10||,8||.-1",
             "UPPER(t1.f2) LIKE ? AND ((t1.f8 == '-1') OR (t1.f8 IS NULL))", {"'%a%'"});
    addWhere("link -1 with blank is a value", "10||,8||. -1", "t1.f8 == ?", {"' -1'"});

    // List items.
    addWhere("list any", "21||,9||.0||+red##blue", "(t1.f9 LIKE ? OR t1.f9 LIKE ?)",
             {"'%#red#%'", "'%#blue#%'"});
    // The number before ||+ chooses how the items are joined: 0 gives OR, 1 gives AND. Each item
    // is searched with its # marks, so red does not match inside a longer item.
    addWhere("list all", "21||,9||.1||+red##blue", "(t1.f9 LIKE ? AND t1.f9 LIKE ?)",
             {"'%#red#%'", "'%#blue#%'"});
    addWhere("list items keep their marks", "21||,9||.2||+#red###blue#",
             "(t1.f9 LIKE ? AND t1.f9 LIKE ?)", {"'%#red#%'", "'%#blue#%'"});
    addWhere("list mode not a number is any", "21||,9||.x||+red", "(t1.f9 LIKE ?)", {"'%#red#%'"});
    addWhere("list only separators", "21||,9||.1||+##", "");
    addWhere("list without mode", "21||,9||.red", "");
    addWhere("list with three parts", "21||,9||.0||+a||+b", "");

    // Link steps.
    addWhere("steps one", "26||,11||.8||^2||^2||^1||^Paris",
             "t1.f8 IN (SELECT f0 FROM t2 WHERE UPPER(t2.f2) LIKE ?)", {"'%Paris%'"});
    // A step is link field, linked object, field, kind and value. A step before the last uses just
    // the first two: f8 leads to object 2, and f3 of that to object 3, where f2, kind 1 and Fra*
    // make the innermost condition. Steps are split at ||*, so the single star stays in the value
    // as a prefix mark.
    addWhere("steps two nest", "26||,11||.8||^2||^0||^0||^||*3||^3||^2||^1||^Fra*",
             "t1.f8 IN (SELECT f0 FROM t2 WHERE t2.f3 IN (SELECT f0 FROM t3 WHERE "
             "UPPER(t3.f2) LIKE ?))",
             {"'Fra%'"});
    // Object 1 appears again as an inner table. Its t1 hides the outer one inside the subquery, so
    // t1.f8 there belongs to the inner record.
    addWhere("steps three nest",
             "26||,0||.13||^1||^0||^0||^||*8||^2||^0||^0||^||*3||^3||^3||^2||^>=40;",
             "t1.f13 IN (SELECT f0 FROM t1 WHERE t1.f8 IN (SELECT f0 FROM t2 WHERE t2.f3 IN "
             "(SELECT f0 FROM t3 WHERE CAST(t3.f3 AS REAL) >= ?)))",
             {"#40"});
    addWhere("steps empty steps skipped", "26||,11||.||*8||^2||^4||^2||^;<10||*",
             "t1.f8 IN (SELECT f0 FROM t2 WHERE CAST(t2.f4 AS REAL) < ?)", {"#10"});
    // A last step of kind 10 with -1 asks for a missing link, so the link field t2.f3 itself is
    // tested; descending into t3 could find no record for it.
    addWhere("steps last link without record", "26||,11||.8||^2||^0||^0||^||*3||^3||^9||^10||^-1",
             "t1.f8 IN (SELECT f0 FROM t2 WHERE ((t2.f3 == '-1') OR (t2.f3 IS NULL)))");
    addWhere("steps single link without record", "26||,11||.8||^2||^2||^10||^-1",
             "((t1.f8 == '-1') OR (t1.f8 IS NULL))");
    addWhere("steps list on the last", "26||,11||.8||^2||^2||^21||^0||+a",
             "t1.f8 IN (SELECT f0 FROM t2 WHERE (t2.f2 LIKE ?))", {"'%#a#%'"});
    // At the top level kind 102 is a list of record ids; inside a step it is an ordinary text
    // match.
    addWhere("steps kind 102 counts as text", "26||,11||.8||^2||^2||^102||^5",
             "t1.f8 IN (SELECT f0 FROM t2 WHERE t2.f2 LIKE ?)", {"'%5%'"});
    addWhere("steps type not a number is text", "26||,11||.8||^2||^2||^x||^5",
             "t1.f8 IN (SELECT f0 FROM t2 WHERE t2.f2 LIKE ?)", {"'%5%'"});
    // The first step has three parts instead of five, and the item is skipped; a malformed step
    // later in the chain rejects the request.
    addWhere("steps malformed first step", "26||,11||.8||^2||^2", "");
    addWhere("steps empty value", "26||,11||.", "");
    addWhere("steps malformed second step", "26||,11||.8||^2||^0||^0||^||*3||^3", rejected);
    addWhere("steps unknown object", "26||,11||.8||^99||^2||^1||^x", rejected);
    addWhere("steps link field not of the object", "26||,11||.77||^2||^2||^1||^x", rejected);
    // Field 12 exists in object 1 but not in object 2, which is where the first step has led; a
    // link field is checked against the object reached so far.
    addWhere("steps second link field of the wrong object",
             "26||,11||.8||^2||^0||^0||^||*12||^3||^2||^1||^x", rejected);
    addWhere("steps field not of the linked object", "26||,11||.8||^2||^9||^1||^x", rejected);
    // At the top level a number without a semicolon would be skipped. Inside a step that would
    // leave a SELECT without a condition, which matches any linked record, so the request is
    // rejected.
    addWhere("steps no inner condition", "26||,11||.8||^2||^4||^2||^5", rejected);
    addWhere("steps inner rejected", "26||,11||.8||^2||^4||^2||^>x;", rejected);
    addWhere("steps nested kind 26 has no condition", "26||,11||.8||^2||^2||^26||^x", rejected);

    // Names and shapes.
    addWhere("unknown field", "1||,99||.x", rejected);
    addWhere("field id with SQL", "1||,2 OR 1||.x", rejected);
    addWhere("field id negative", "8||,-6||.x", rejected);
    addWhere("malformed items skipped", "1||,2||.a||:junk||:1||,2||:1||,2||.b||.c||:2",
             "UPPER(t1.f2) LIKE ?", {"'%a%'"});
    // Values must follow the order of the markers, as they are bound by place. The id list adds
    // none, and its text starts with a blank, which gives the double blank after AND.
    addWhere("values in item order",
             "1||,2||.a||:2||,3||.>1;<9||:8||,6||.x||:102||,4||.||:3||,4||.7;",
             "UPPER(t1.f2) LIKE ? AND CAST(t1.f3 AS REAL) > ? AND CAST(t1.f3 AS REAL) < ? AND "
             "t1.f6 == ? AND "
             " t1.f0 IN (4) AND t1.f4 >= ?",
             {"'%a%'", "#1", "#9", "'x'", "#7"});
    addWhere("a rejected item rejects all", "1||,2||.a||:1||,99||.b", rejected);
    addWhere("link object alias", "1||,4||.n||:10||,3||.-1",
             "UPPER(t1_2.f4) LIKE ? AND ((t1_2.f3 == '-1') OR (t1_2.f3 IS NULL))", {"'%n%'"},
             "t1_2");
    // The alias is written into the SQL as it stands, so it has to name the table of the object
    // passed with it.
    addWhere("alias of another object", "1||,2||.a", rejected, {}, "t2");
    addWhere("alias with SQL", "1||,2||.a", rejected, {}, "t1 WHERE 1=1");
}

void tst_conditions::buildWhere()
{
    QFETCH(QString, condition);
    QFETCH(QString, alias);
    QFETCH(QString, text);
    QFETCH(QStringList, values);
    QFETCH(int, positionFlag);
    QFETCH(int, positionRecordId);

    const omObject *object = alias == QLatin1String("t1_2") ? model.object(4) : model.object(1);
    // Both start at -1, so a row without a position request shows that the builder leaves them
    // alone.
    int flag = -1;
    int recordId = -1;
    const SqlFragment where =
        Conditions::buildWhere(model.lookup(), object, alias, condition, flag, recordId);
    if (text == rejected) {
        QVERIFY(where.rejected);
        return;
    }
    QVERIFY(!where.rejected);
    QCOMPARE(where.text, text);
    QCOMPARE(ConditionsFixture::describe(where.values), values);
    // There must be as many values as markers: one too few or too many would shift the bindings
    // after it.
    QCOMPARE(where.text.count(QLatin1Char('?')), where.values.size());
    QCOMPARE(flag, positionFlag);
    QCOMPARE(recordId, positionRecordId);
}

// Here the builder gets kind, ready-made column name and value one by one, without the item syntax
// around them.
void tst_conditions::buildCondition_data()
{
    QTest::addColumn<int>("objectId");
    QTest::addColumn<QString>("alias");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("column");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("values");

    QTest::newRow("column of the object") << 2 << "t2" << 1 << "f2"
                                          << "x"
                                          << "UPPER(t2.f2) LIKE ?" << QStringList{"'%x%'"};
    QTest::newRow("record id") << 2 << "t2" << 2 << "f0"
                               << ">3;"
                               << "CAST(t2.f0 AS REAL) > ?" << QStringList{"#3"};
    QTest::newRow("calculated range") << 1 << "t1" << 24 << "f10"
                                      << "<>0;"
                                      << "CAST(t1.f10 AS REAL) <> ?" << QStringList{"#0"};
    QTest::newRow("kind 102 is text here") << 1 << "t1" << 102 << "f2"
                                           << "1,2"
                                           << "t1.f2 LIKE ?" << QStringList{"'%1,2%'"};
    // Kind 26 takes its columns from the steps in the value, so even a nonsense column name is not
    // looked at.
    QTest::newRow("kind 26 ignores the column")
        << 1 << "t1" << 26 << "nonsense"
        << "8||^2||^2||^8||^Rome"
        << "t1.f8 IN (SELECT f0 FROM t2 WHERE t2.f2 == ?)" << QStringList{"'Rome'"};
    QTest::newRow("column of another object") << 2 << "t2" << 1 << "f12"
                                              << "x" << rejected << QStringList();
    QTest::newRow("column with blank") << 1 << "t1" << 1 << "f 2"
                                       << "x" << rejected << QStringList();
    // A column name must be a lower-case f followed by the number alone: 2, F2 and f 2 are
    // refused, though field 2 exists.
    QTest::newRow("column without f") << 1 << "t1" << 1 << "2"
                                      << "x" << rejected << QStringList();
    QTest::newRow("column upper-case F") << 1 << "t1" << 1 << "F2"
                                         << "x" << rejected << QStringList();
    QTest::newRow("column with tail") << 1 << "t1" << 1 << "f2) OR (1"
                                      << "x" << rejected << QStringList();
    QTest::newRow("alias of a table name") << 1 << "t1 " << 1 << "f2"
                                           << "x" << rejected << QStringList();
    QTest::newRow("no object") << 0 << "t0" << 1 << "f0"
                               << "x" << rejected << QStringList();
}

void tst_conditions::buildCondition()
{
    QFETCH(int, objectId);
    QFETCH(QString, alias);
    QFETCH(int, kind);
    QFETCH(QString, column);
    QFETCH(QString, value);
    QFETCH(QString, text);
    QFETCH(QStringList, values);

    const SqlFragment condition = Conditions::buildCondition(model.lookup(), kind, column, value,
                                                             alias, model.object(objectId));
    if (text == rejected) {
        QVERIFY(condition.rejected);
        return;
    }
    QVERIFY(!condition.rejected);
    QCOMPARE(condition.text, text);
    QCOMPARE(ConditionsFixture::describe(condition.values), values);
}

void tst_conditions::buildOrderBy_data()
{
    QTest::addColumn<QString>("alias");
    QTest::addColumn<QString>("where");
    QTest::addColumn<QString>("order");
    QTest::addColumn<QString>("text");

    // The clause comes with its own leading blank, and the builder puts one before it when an
    // order follows, hence the two blanks in the expected texts.
    const QString where = QStringLiteral(" WHERE UPPER(t1.f2) LIKE ?");
    QTest::newRow("empty order keeps where") << "t1" << where << "" << where;
    QTest::newRow("empty order and where") << "t1"
                                           << ""
                                           << ""
                                           << "";
    // One or two keys are handled. With three the order is dropped, but the WHERE clause stays and
    // nothing is rejected.
    QTest::newRow("three keys keep where")
        << "t1" << where << "0:2:ASC||:0:3:ASC||:0:4:ASC" << where;
    QTest::newRow("key of two parts keeps where") << "t1" << where << "0:2" << where;
    QTest::newRow("second key of two parts keeps where")
        << "t1" << where << "0:2:ASC||:0:3" << where;
    QTest::newRow("only separators keep where") << "t1" << where << "||:||:" << where;
    // A key is collation, field and direction: 0 gives LOCALE and 1 gives BINARY.
    QTest::newRow("one key LOCALE DESC") << "t1"
                                         << ""
                                         << "0:3:DESC"
                                         << "  ORDER BY t1.f3 COLLATE LOCALE DESC";
    QTest::newRow("one key BINARY after where")
        << "t1" << where << "1:2:asc"
        << "  WHERE UPPER(t1.f2) LIKE ? ORDER BY t1.f2 COLLATE BINARY ASC";
    QTest::newRow("collation not a number") << "t1"
                                            << ""
                                            << "x:2:Desc"
                                            << "  ORDER BY t1.f2 COLLATE LOCALE DESC";
    // -1 is a number other than 0, so it selects BINARY, while x reads as 0 and gives LOCALE.
    QTest::newRow("collation negative") << "t1"
                                        << ""
                                        << "-1:2:ASC"
                                        << "  ORDER BY t1.f2 COLLATE BINARY ASC";
    QTest::newRow("empty parts ignored") << "t1"
                                         << ""
                                         << ":0::2::ASC:"
                                         << "  ORDER BY t1.f2 COLLATE LOCALE ASC";
    // A linked key needs exactly five parts, the last two being the linked object and its field.
    // With four or six only the first three are used.
    QTest::newRow("four parts read as three") << "t1"
                                              << ""
                                              << "0:8:ASC:2"
                                              << "  ORDER BY t1.f8 COLLATE LOCALE ASC";
    QTest::newRow("six parts read as three") << "t1"
                                             << ""
                                             << "0:8:ASC:2:2:7"
                                             << "  ORDER BY t1.f8 COLLATE LOCALE ASC";
    QTest::newRow("record id") << "t1"
                               << ""
                               << "1:0:DESC"
                               << "  ORDER BY t1.f0 COLLATE BINARY DESC";
    // The JOIN has to stand before WHERE and ORDER BY after it, which is why the builder takes the
    // WHERE clause in and returns the whole tail.
    QTest::newRow("linked field, where between join and order")
        << "t1" << where << "1:8:ASC:2:2"
        << " LEFT JOIN t2 ON t1.f8=t2.f0  WHERE UPPER(t1.f2) LIKE ? ORDER BY t2.f2 COLLATE "
           "BINARY ASC";
    // Without a join the second key is written as plain f3; once a table is joined, as in the next
    // row, it becomes t1.f3, since f3 could then belong to either table.
    QTest::newRow("two keys") << "t1"
                              << ""
                              << "0:2:ASC||:1:3:DESC"
                              << "  ORDER BY t1.f2 COLLATE LOCALE ASC, f3 COLLATE BINARY DESC";
    QTest::newRow("two keys, first linked")
        << "t1" << where << "0:8:DESC:2:2||:0:3:ASC"
        << " LEFT JOIN t2 ON t1.f8=t2.f0  WHERE UPPER(t1.f2) LIKE ? ORDER BY t2.f2 COLLATE "
           "LOCALE DESC, t1.f3 COLLATE LOCALE ASC";
    QTest::newRow("two keys, second linked")
        << "t1"
        << ""
        << "0:3:ASC||:1:8:ASC:2:4"
        << " LEFT JOIN t2 ON t1.f8=t2.f0  ORDER BY t1.f3 COLLATE LOCALE ASC, t2.f4 COLLATE "
           "BINARY ASC";
    // The second joined table is called lk2 when both keys are linked, which keeps it apart from
    // the listed t1 here and from the first t2 in the next row.
    QTest::newRow("two keys, both linked")
        << "t1"
        << ""
        << "0:8:ASC:2:2||:1:3:DESC:1:4"
        << " LEFT JOIN t2 ON t1.f8=t2.f0 LEFT JOIN t1 AS lk2 ON t1.f3=lk2.f0  ORDER BY t2.f2 "
           "COLLATE LOCALE ASC, lk2.f4 COLLATE BINARY DESC";
    QTest::newRow("two keys through one linked object")
        << "t1"
        << ""
        << "0:8:ASC:2:2||:0:14:DESC:2:2"
        << " LEFT JOIN t2 ON t1.f8=t2.f0 LEFT JOIN t2 AS lk2 ON t1.f14=lk2.f0  ORDER BY t2.f2 "
           "COLLATE LOCALE ASC, lk2.f2 COLLATE LOCALE DESC";
    // t1 is already the table being listed, so the joined copy needs a name of its own, lk1.
    QTest::newRow("link to the own object")
        << "t1"
        << ""
        << "0:13:ASC:1:2"
        << " LEFT JOIN t1 AS lk1 ON t1.f13=lk1.f0  ORDER BY lk1.f2 COLLATE LOCALE ASC";
    QTest::newRow("both keys to the own object")
        << "t1"
        << ""
        << "0:13:ASC:1:2||:0:13:ASC:1:3"
        << " LEFT JOIN t1 AS lk1 ON t1.f13=lk1.f0 LEFT JOIN t1 AS lk2 ON t1.f13=lk2.f0  ORDER "
           "BY lk1.f2 COLLATE LOCALE ASC, lk2.f3 COLLATE LOCALE ASC";
    QTest::newRow("link object alias")
        << "t1_2"
        << ""
        << "0:2:ASC:1:2"
        << " LEFT JOIN t1 ON t1_2.f2=t1.f0  ORDER BY t1.f2 COLLATE LOCALE ASC";

    QTest::newRow("direction unknown") << "t1" << where << "0:2:UP" << rejected;
    QTest::newRow("direction with tail") << "t1" << where << "0:2:ASC;" << rejected;
    QTest::newRow("direction with SQL") << "t1" << where << "0:2:ASC, (SELECT 1)" << rejected;
    // The long s has S as its upper-case form, so upper-casing before the comparison would turn
    // this text into ASC.
    QTest::newRow("direction with long s")
        << "t1" << where << QString::fromUtf8("0:2:a\u017Fc") << rejected;
    QTest::newRow("second direction unknown") << "t1" << where << "0:2:ASC||:0:3:x" << rejected;
    QTest::newRow("unknown field") << "t1" << where << "0:99:ASC" << rejected;
    QTest::newRow("field with SQL") << "t1" << where << "0:2 --:ASC" << rejected;
    QTest::newRow("unknown linked object") << "t1" << where << "0:8:ASC:99:2" << rejected;
    QTest::newRow("linked object with SQL") << "t1" << where << "0:8:ASC:2 x:2" << rejected;
    QTest::newRow("field not of the linked object") << "t1" << where << "0:8:ASC:2:12" << rejected;
    QTest::newRow("linked key on the record id") << "t1" << where << "0:0:ASC:2:2" << rejected;
    QTest::newRow("alias of another object") << "t2" << where << "0:2:ASC" << rejected;
}

void tst_conditions::buildOrderBy()
{
    QFETCH(QString, alias);
    QFETCH(QString, where);
    QFETCH(QString, order);
    QFETCH(QString, text);

    const omObject *object = alias == QLatin1String("t1_2") ? model.object(4) : model.object(1);
    SqlFragment whereTail;
    whereTail.text = where;
    if (!where.isEmpty())
        whereTail.values << QStringLiteral("%a%") << qlonglong(3);
    const SqlFragment tail =
        Ordering::buildOrderBy(model.lookup(), object, alias, order, whereTail);
    if (text == rejected) {
        QVERIFY(tail.rejected);
        return;
    }
    QVERIFY(!tail.rejected);
    QCOMPARE(tail.text, text);
    QCOMPARE(tail.values, whereTail.values);

    // A rejected WHERE clause stays rejected whatever the order.
    QVERIFY(Ordering::buildOrderBy(model.lookup(), object, alias, order, SqlFragment::rejection())
                .rejected);
}

void tst_conditions::longInputs()
{
    // One IN list however long, and link chains far deeper than any model: built in one pass.
    QStringList ids;
    for (int i = 0; i < 100000; ++i)
        ids << QString::number(i);
    int flag = -1;
    int recordId = -1;
    const SqlFragment list = Conditions::buildWhere(
        model.lookup(), model.object(1), "t1",
        QStringLiteral("102||,") + ids.join(QLatin1Char(',')) + QStringLiteral("||."), flag,
        recordId);
    QVERIFY(!list.rejected);
    QVERIFY(list.text.startsWith(QLatin1String(" t1.f0 IN (0,1,2,")));
    QVERIFY(list.text.endsWith(QLatin1String(",99999)")));
    QVERIFY(list.values.isEmpty());

    QStringList steps;
    // Each step follows f13, which links object 1 to itself, so the chain can be as long as
    // wanted. The 20000 steps and the final one give 20001 nested SELECTs and as many closing
    // parentheses.
    for (int i = 0; i < 20000; ++i)
        steps << QStringLiteral("13||^1||^0||^0||^");
    steps << QStringLiteral("13||^1||^2||^1||^x");
    const SqlFragment chain = Conditions::buildWhere(
        model.lookup(), model.object(1), "t1",
        QStringLiteral("26||,11||.") + steps.join(QStringLiteral("||*")), flag, recordId);
    QVERIFY(!chain.rejected);
    QCOMPARE(chain.text.count(QStringLiteral("SELECT f0 FROM t1")), 20001);
    QVERIFY(chain.text.endsWith(QStringLiteral("UPPER(t1.f2) LIKE ?") + QString(20001, ')')));
    QCOMPARE(ConditionsFixture::describe(chain.values), QStringList{"'%x%'"});
}

QTEST_GUILESS_MAIN(tst_conditions)
#include "tst_conditions.moc"
