// Results forms through the request processor: the results list (code 27) and the evaluation
// with post-conditions (code 28) on the results fixture, with forms of every term kind: a plain
// linked sum, conditions on the term's own object, through one link and through two links, a
// field-link term, date restrictions of one date and of a period, post-calculated columns and
// post-conditions.

#include "core/clock.h"
#include "core/usefulfunctions.h"
#include "tests/requests/resultsfixture.h"
#include "tests/requests/statementtrace.h"

#include <QtTest>

using namespace ResultsFixture;

namespace {

// The result columns of the turnover forms: Total, Net, Minus, Signed, Tools, Supplies and the
// hidden Weight.
QJsonArray turnoverColumns()
{
    // A term's fourth argument gives its sign, and its fifth restricts the orders that it sums.
    // For Bolt, order o3 is 12.50 and o6 is 20.00, so Minus shows -12.50 and Signed shows -12.50 +
    // 20.00 = 7.50. The third argument of a column is its number of decimals: Net is shown as 7,
    // Total as 13.00.
    return {
        resultColumn(1, "Total", 2, {term(11, 2, 3)}, true, 1),
        resultColumn(2, "Net", 0,
                     {term(11, 2, 3, true, "[Number]=o1"), term(11, 2, 3, false, "[Number]=o2")}),
        resultColumn(3, "Minus", 2, {term(11, 2, 3, false, "[Number]=o3")}),
        resultColumn(4, "Signed", 2,
                     {term(11, 2, 3, false, "[Number]=o3"), term(11, 2, 3, true, "[Number]=o6")},
                     true, 1),
        resultColumn(5, "Tools", 2, {term(11, 2, 3, true, "[Product.Name]=bolt")}),
        resultColumn(6, "Supplies", 2, {term(11, 2, 3, true, "[Product.Kind.Name]=supplies")}),
        resultColumn(7, "Weight", 0, {term(14, 3, 2)}, false, 1),
    };
}

QJsonArray turnoverPost()
{
    // Formulas refer to cells by the column names that the request sends, so [Credit] resolves
    // only if the request names a column Credit. Both has no decimals: Bolt's 12.50 + 20.00 =
    // 32.50 is shown as 33.
    return {postColumn(1, "Both", 0, "[Tools]+[Supplies]"),
            postColumn(2, "Half", 2, "[Credit]/2", 1)};
}

QJsonArray forms()
{
    QJsonObject stray = resultsForm(27, 10, {resultColumn(1, "Total", 2, {term(11, 2, 3)})});
    {
        // Qt's JSON classes hand out copies, so each level is taken out, changed and put back from
        // the innermost term outwards. Leaving out one of the insert or replace calls would lose
        // the stray keys below it, and the test would pass without testing anything.
        QJsonObject rf = stray.value("RF").toObject();
        QJsonArray rl = rf.value("RL").toArray();
        QJsonObject column = rl.at(0).toObject();
        QJsonArray ca = column.value("CA").toArray();
        QJsonObject t = ca.at(0).toObject();
        t.insert("zz", "DROP TABLE t11");
        ca.replace(0, t);
        column.insert("CA", ca);
        column.insert("junk", 5);
        rl.replace(0, column);
        rf.insert("RL", rl);
        rf.insert("other", "x");
        stray.insert("RF", rf);
    }
    // Each form serves particular test rows, which refer to it by the id in its first argument.
    // Forms 22 and 33 name a column that does not exist, and 24 and 32 have no result columns.
    // Forms 23 and 25 end with 3 and 2 and are requested with a period and with a single date. The
    // stray form has id 27, which is unrelated to request code 27.
    return {
        resultsForm(20, 10, turnoverColumns(), turnoverPost()),
        resultsForm(21, 16, {resultColumn(1, "Total", 2, {term(11, 2, 3)})}),
        resultsForm(22, 10, {resultColumn(1, "Total", 2, {term(11, 2, 3, true, "[Nope]=1")})}),
        resultsForm(
            23, 10,
            {resultColumn(1, "InPeriod", 2, {term(11, 2, 3, true, {}, "[Date]")}, true, 0, 1, 3)},
            {}, 3),
        resultsForm(24, 17, {}),
        resultsForm(25, 10,
                    {resultColumn(1, "Since", 2, {term(11, 2, 3, true, {}, "[Date]")}, true, 0, 5)},
                    {}, 2),
        resultsForm(26, 10,
                    {resultColumn(1, "Late", 2, {term(11, 2, 3, true, "[Date]>=10.03.2024")})}),
        stray,
        resultsForm(30, 10, turnoverColumns(), turnoverPost(), 1, "[Total]>0"),
        resultsForm(31, 10, turnoverColumns(), turnoverPost(), 1, "[Tools]>[Floor]"),
        resultsForm(32, 18, {}),
        resultsForm(33, 10, {resultColumn(1, "Total", 2, {term(11, 2, 3)})}, {}, 1, "[Nope]>0"),
        resultsForm(35, 10, {resultColumn(1, "Weight", 0, {term(14, 3, 2)})}),
        resultsForm(34, 10, {resultColumn(1, "Total", 2, {term(11, 2, 3)})},
                    {postColumn(1, "P", 0, "[Total]")}, 1, "[P]>[Missing]"),
    };
}

// Columns are separated by "||:" and the steps of a link by "||,". The last one goes from field 2
// of table 10 to field 1 of table 12 and yields the region's name.
const QString turnoverSpecs = "10||.0||:10||.1||:10||.4||:10||.2||,12||.1";
// The names follow the order of the cells: the request's columns, the form's result columns, then
// the post-calculated ones. The hidden Weight needs its name here although no row shows it, so
// there are 13 names for the 12 cells of a row.
const QString turnoverNames =
    "Id||:Name||:Credit||:Region||:Total||:Net||:Minus||:Signed||:Tools||:"
    "Supplies||:Weight||:Both||:Half";

// A code 27 command.
QString list27(int form, const QString &specs, const QString &names, const QString &filter = {},
               const QString &paging = {}, const QString &sums = {}, const QString &date = {},
               const QString &period = {}, int objectId = 10)
{
    return commandText({QString::number(objectId), QString::number(form), specs, names, filter,
                        paging, QString(), sums, date, period});
}

// A code 28 command.
QString list28(int form, const QString &specs, const QString &aux, const QString &names,
               const QString &filter = {}, const QString &paging = {}, const QString &sums = {},
               const QString &date = {}, const QString &period = {})
{
    // The object id stays 10 even for forms over tables 16, 17 and 18; the tests that use those
    // forms still expect the rows of the form's own table. Unlike code 27, the auxiliary names
    // come before the column names.
    return commandText({QStringLiteral("10"), QString::number(form), specs, aux, names, filter,
                        paging, QString(), sums, date, period});
}

QString rows(const QStringList &list)
{
    return list.join("||:");
}

// Cells in the order of turnoverNames without Weight. A result with no orders behind it is blank,
// and so is a calculated zero: Bolt's credit 0 gives an empty Half, while Acme's 3 gives 1.50. Net
// for Acme is order o1 less o2, 10 - 3 = 7.
const QString acme = "1||,Acme||,3||,North||,13.00||,7||,||,||,10.00||,3.00||,13||,1.50";
const QString bolt = "2||,Bolt||,0||,South||,32.50||,||,-12.50||,7.50||,12.50||,20.00||,33||,";
const QString cobalt = "3||,Cobalt||,4||,North||,6.00||,||,||,||,3.40||,2.60||,6||,2.00";
const QString dyna = "4||,Dyna||,||,South||,||,||,||,||,||,||,||,";

QString items(int first, int last)
{
    QStringList list;
    // Both ends are included, and the number in the name is padded to two digits: items(9, 10)
    // gives item09 and item10.
    for (int i = first; i <= last; ++i)
        list << QStringLiteral("%1||,item%2").arg(i).arg(i, 2, 10, QLatin1Char('0'));
    return list.join("||:");
}

} // namespace

// All tests share one project, and Qt Test runs the slots in the order of their declaration.
// countsFollowFilterAndDeletion() deletes a record of table 17 for good, so it has to stay after
// the tests that expect all 50 items. A test that changes anything else, such as the clock, the
// log switch or a table's name, restores it before its first check that could end it early.
class tst_resultsengine : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void resultsList_data();
    void resultsList();
    void postConditions_data();
    void postConditions();
    void valuesAreBoundAndColumnsReadOnce();
    void timeLimit_data();
    void timeLimit();
    void slowEvaluationIsLogged_data();
    void slowEvaluationIsLogged();
    void withoutDatabase();
    void failedFieldLinkIsLogged();
    void countsFollowFilterAndDeletion();

private:
    Project p;
    std::unique_ptr<usefulFunctions> functions;
};

void tst_resultsengine::initTestCase()
{
    functions = std::make_unique<usefulFunctions>();
    // The condition of form 26 holds the date as 10.03.2024, which can be read only with this
    // format.
    functions->dateFormat = QStringLiteral("dd.MM.yyyy");
    QJsonArray all = forms();
    QVERIFY(p.setUp(all));
}

void tst_resultsengine::cleanupTestCase()
{
    p.tearDown();
}

void tst_resultsengine::resultsList_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QStringList>("answers");
    // -1 stands for an answer without rows. 99 is expected where a request is refused before any
    // current record has been chosen.
    QTest::addColumn<int>("recId");

    // The totals cover the columns marked for them: Total 13.00 + 32.50 + 6.00 = 51.50, Signed
    // 7.50 and the hidden Weight 5 + 7 + 2 = 14, then in a part of its own Half 1.50 + 2.00 =
    // 3.50. The leading separator closes the part for the sums of fields, which is empty unless
    // the request asks for them.
    const QString totals = "||;51.50,7.50,14||;3.50";
    QTest::newRow("every term kind, no paging")
        << list27(20, turnoverSpecs, turnoverNames)
        << QStringList{"27:4||;4||;1||;" + rows({acme, bolt, cobalt, dyna}) + "||;" + totals} << 1;
    // Paging is the page size and the number of rows to skip, so the page is 2 / 2 + 1 = 2. The
    // first row of the page, Cobalt, becomes the current record.
    QTest::newRow("page 2 of 2 rows: totals count the records beyond the page")
        << list27(20, turnoverSpecs, turnoverNames, {}, "2||,2")
        << QStringList{"27:4||;4||;2||;" + rows({cobalt, dyna}) + "||;" + totals} << 3;
    QTest::newRow("kept record on the page is current")
        << list27(20, turnoverSpecs, turnoverNames, "100||,3||.", "2||,2")
        << QStringList{"27:4||;4||;2||;" + rows({cobalt, dyna}) + "||;" + totals} << 3;
    QTest::newRow("kept record off the page: the first row is current")
        << list27(20, turnoverSpecs, turnoverNames, "100||,3||.", "2||,0")
        << QStringList{"27:4||;4||;1||;" + rows({acme, bolt}) + "||;" + totals} << 1;
    // The number before the colon is a field of the table: field 4, the credit, adds up to 3 + 0 +
    // 4 = 7 and field 0, the id, to 1 + 2 + 3 + 4 = 10. The part after the colon is not a number
    // here and must not disturb the sums.
    QTest::newRow("sums of fields over the filtered records")
        << list27(20, turnoverSpecs, turnoverNames, {}, "1||,0", "4:x||:0:y")
        << QStringList{"27:4||;4||;1||;" + acme + "||;7,10" + totals} << 1;
    // The current record is taken from the first cell of the first row, whatever that column
    // holds: Acme's credit 3 is expected, not its id 1.
    QTest::newRow("first column not the record id gives the current record")
        << list27(20, "10||.4||:10||.0",
                  "Credit||:Id||:Total||:Net||:Minus||:Signed||:Tools||:Supplies||:Weight||:Both||:"
                  "Half",
                  {}, "1||,0")
        << QStringList{"27:4||;4||;1||;3||,1||,13.00||,7||,||,||,10.00||,3.00||,13||,1.50||;" +
                       totals}
        << 3;
    QTest::newRow("empty table: six fields")
        << list27(21, "16||.0||:16||.1", "Id||:Name||:Total", {}, {}, {}, {}, {}, 16)
        << QStringList{"27:0||;0||;0||;||;||;"} << -1;
    // With nothing to show, code 27 answers 0 for the count of all records as well, although the
    // table has four. Code 28 keeps that count in the same case.
    QTest::newRow("filter that matches nothing: six fields")
        << list27(20, turnoverSpecs, turnoverNames, "1||,1||.nothing")
        << QStringList{"27:0||;0||;0||;||;||;"} << -1;
    QTest::newRow("page 3 for 20 from row 40")
        << list27(24, "17||.0||:17||.1", "Id||:Name", {}, "20||,40", {}, {}, {}, 17)
        << QStringList{"27:50||;50||;3||;" + items(41, 50) + "||;||;||;"} << 41;
    QTest::newRow("date condition in the date format becomes a day number")
        << list27(26, "10||.0", "Id||:Late")
        << QStringList{"27:4||;4||;1||;1||,||:2||,32.50||:3||,6.00||:4||,||;||;||;"} << 1;
    QTest::newRow("one date: on or after the request's date")
        << list27(25, "10||.0", "Id||:Since", {}, {}, {}, day(2024, 4, 10))
        << QStringList{"27:4||;4||;1||;1||,||:2||,20.00||:3||,6.00||:4||,||;||;||;"} << 1;
    // Cobalt's 2.60 is counted here and also in the sum from 10.04 onwards above, so it lies
    // exactly on the last day of the period. Bolt's 20.00 is later and drops out.
    QTest::newRow("period with both ends included")
        << list27(23, "10||.0", "Id||:InPeriod", {}, {}, {}, {},
                  day(2024, 2, 10) + ":" + day(2024, 4, 10))
        << QStringList{"27:4||;4||;1||;1||,3.00||:2||,12.50||:3||,2.60||:4||,||;||;||;"} << 1;
    QTest::newRow("stray keys of the form are ignored")
        << list27(27, "10||.0", "Id||:Total")
        << QStringList{"27:4||;4||;1||;1||,13.00||:2||,32.50||:3||,6.00||:4||,||;||;||;"} << 1;

    // Failures: the error first, then the batch's empty piece; a current record chosen before
    // the failure stays.
    QTest::newRow("unknown condition name")
        << list27(22, "10||.0", "Id||:Total") << QStringList{"27:Wrong conditions", "27:"} << 1;
    QTest::newRow("period without a colon")
        << list27(23, "10||.0", "Id||:InPeriod", {}, {}, {}, {}, day(2024, 2, 10))
        << QStringList{"27:Wrong request format", "27:"} << 1;
    QTest::newRow("formula name missing from the column names")
        << list27(20, turnoverSpecs, QString(turnoverNames).replace("Credit", "Kredit"))
        << QStringList{"27:Wrong conditions", "27:"} << 1;
    // Refused before a record is chosen, hence 99. A size of 0 could not be used to work out the
    // page number either, as the skipped rows are divided by it.
    QTest::newRow("page size 0") << list27(20, turnoverSpecs, turnoverNames, {}, "0||,40")
                                 << QStringList{"27:Wrong request format", "27:"} << 99;
    QTest::newRow("page size not a number") << list27(20, turnoverSpecs, turnoverNames, {}, "x||,0")
                                            << QStringList{"27:Wrong request format", "27:"} << 99;
    QTest::newRow("fewer column names than request columns")
        << list27(20, turnoverSpecs, "Id||:Name||:Credit")
        << QStringList{"27:Wrong conditions", "27:"} << 99;
    // The two request columns, seven result columns and two post-calculated ones make 11 cells,
    // but Both and Half stand at positions 13 and 14 of the names.
    QTest::newRow("column names pointing beyond the cells")
        << list27(20, "10||.0||:10||.4",
                  "Id||:Credit||:Total||:Net||:Minus||:Signed||:Tools||:Supplies||:Weight||:A||:"
                  "B||:C||:Both||:Half")
        << QStringList{"27:Wrong conditions", "27:"} << 1;
    QTest::newRow("no direct column") << list27(20, "10||.2||,12||.1", turnoverNames)
                                      << QStringList{"27:Wrong conditions", "27:"} << 99;
    QTest::newRow("link step not two parts") << list27(20, "10||.0||:10||.2||,12", "Id||:R||:Total")
                                             << QStringList{"27:Data read error", "27:"} << 1;
    QTest::newRow("not a results form")
        << list27(1, "10||.0", "Id") << QStringList{"27:Wrong request format", "27:"} << 99;
    // list27() takes the form id as an int, so the text is put in afterwards.
    QTest::newRow("form id not a number")
        << list27(0, "10||.0", "Id").replace("10||;0||;", "10||;x||;")
        << QStringList{"27:Wrong request format", "27:"} << 99;
}

void tst_resultsengine::resultsList()
{
    QFETCH(QString, command);
    QFETCH(QStringList, answers);
    QFETCH(int, recId);
    // No row expects 0, so a run that leaves the current record unset fails.
    int current = 0;
    QCOMPARE(answerTexts(p.run(27, command, &current)), answers);
    QCOMPARE(current, recId);
}

void tst_resultsengine::postConditions_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QStringList>("answers");
    QTest::addColumn<int>("recId");

    // Credit is requested a second time under the name Floor. As an auxiliary column it is there
    // for the post-conditions to compare with and is left out of the rows.
    const QString specs = turnoverSpecs + "||:10||.4";
    const QString names = "Id||:Name||:Credit||:Region||:Floor||:Total||:Net||:Minus||:Signed||:"
                          "Tools||:Supplies||:Weight||:Both||:Half";
    // Dyna has no Total, so 0 > 0 fails and its row goes. The sum of the ids is therefore 1 + 2 +
    // 3 = 6; with Dyna it would be 10.
    QTest::newRow("empty cell counts 0 for > 0: the row leaves the sums")
        << list28(30, specs, "Floor", names, {}, {}, "0:0")
        << QStringList{"28:4||;3||;1||;" + rows({acme, bolt, cobalt}) +
                       "||;6||;51.50,7.50,14||;3.50"}
        << 1;
    // Tools against Floor: Acme 10.00 > 3 and Bolt 12.50 > 0 stay, Cobalt 3.40 > 4 and the empty
    // Dyna go. The item 4:2 sums field 4 with two decimals, 3 + 0 = 3.00, and the totals shrink to
    // the two rows too: 13.00 + 32.50 = 45.50.
    QTest::newRow("comparison with a bracketed auxiliary column")
        << list28(31, specs, "Floor", names, {}, {}, "0:0||:4:2")
        << QStringList{"28:4||;2||;1||;" + rows({acme, bolt}) + "||;3,3.00||;45.50,7.50,12||;1.50"}
        << 1;
    QTest::newRow("no records: six parts")
        << list28(21, "16||.0", {}, "Id||:Total") << QStringList{"28:0||;0||;0||;||;||;"} << -1;
    QTest::newRow("no match: the count and no rows")
        << list28(30, specs, "Floor", names, "1||,1||.nothing")
        << QStringList{"28:4||;0||;1||;||;||;0.00,0.00,0||;0.00"} << -1;
    // Code 28 uses the paging for the page number only, 45 / 20 + 1 = 3 in whole numbers, and
    // still sends all 50 rows.
    QTest::newRow("page size 20, offset 45: page 3 with every row")
        << list28(24, "17||.0||:17||.1", {}, "Id||:Name", {}, "20||,45")
        << QStringList{"28:50||;50||;3||;" + items(1, 50) + "||;||;||;"} << 1;
    QTest::newRow("date condition in the user's date format")
        << list28(26, "10||.0", {}, "Id||:Late")
        << QStringList{"28:4||;4||;1||;1||,||:2||,32.50||:3||,6.00||:4||,||;||;||;"} << 1;
    QTest::newRow("period with cp 3 includes both ends")
        << list28(23, "10||.0", {}, "Id||:InPeriod", {}, {}, {}, {},
                  day(2024, 2, 10) + ":" + day(2024, 4, 10))
        << QStringList{"28:4||;4||;1||;1||,3.00||:2||,12.50||:3||,2.60||:4||,||;||;||;"} << 1;
    // The current record is settled before the post-conditions are applied: Dyna stays current
    // although its row is removed from the answer.
    QTest::newRow("kept record is current before post-conditions")
        << list28(30, specs, "Floor", names, "100||,4||.")
        << QStringList{"28:4||;3||;1||;" + rows({acme, bolt, cobalt}) +
                       "||;||;51.50,7.50,14||;3.50"}
        << 4;

    QTest::newRow("post-condition on no column")
        << list28(33, "10||.0", {}, "Id||:Total") << QStringList{"28:Wrong conditions", "28:"} << 1;
    QTest::newRow("bracketed name missing from the cell names")
        << list28(34, "10||.0", {}, "Id||:Total||:P") << QStringList{"28:Wrong conditions", "28:"}
        << 1;
    QTest::newRow("more auxiliary names than columns")
        << list28(30, "10||.0", "A||:B", names) << QStringList{"28:Wrong conditions", "28:"} << 99;
    // The cells are Id, Total and P, so Total in fourth place of the names points past the last of
    // them.
    QTest::newRow("cell names beyond the cells")
        << list28(34, "10||.0", {}, "Id||:X||:Y||:Total||:P")
        << QStringList{"28:Wrong conditions", "28:"} << 1;
    QTest::newRow("page size 0") << list28(30, specs, "Floor", names, {}, "0||,45")
                                 << QStringList{"28:Wrong request format", "28:"} << 99;
    // Code 28 needs the number of decimals after the colon. The sums are parsed after the current
    // record is chosen, so it is 1 and not 99.
    QTest::newRow("sum item of one part") << list28(30, specs, "Floor", names, {}, {}, "0")
                                          << QStringList{"28:Wrong request format", "28:"} << 1;
}

void tst_resultsengine::postConditions()
{
    QFETCH(QString, command);
    QFETCH(QStringList, answers);
    QFETCH(int, recId);
    int current = 0;
    QCOMPARE(answerTexts(p.run(28, command, &current)), answers);
    QCOMPARE(current, recId);
}

void tst_resultsengine::valuesAreBoundAndColumnsReadOnce()
{
    StatementTrace trace(p.server->database());
    // A page of two out of four rows makes the request read the remaining records separately for
    // the totals, which the last check depends on.
    QCOMPARE(p.run(27, list27(20, turnoverSpecs, turnoverNames, {}, "2||,0")).size(), 1);
    const QStringList texts = trace.texts;
    // "=" is compared with "==", the condition's value bound.
    QVERIFY(std::any_of(texts.cbegin(), texts.cend(),
                        [](const QString &s) { return s.contains("f1 == ?"); }));
    // No record id and no condition value is written into a statement.
    for (const QString &text : texts) {
        QVERIFY2(!text.contains("o1") && !text.contains("bolt") && !text.contains("IN (1"),
                 qPrintable(text));
    }
    // The region column is named by no formula: the totals pass does not read it again.
    const auto regionReads = std::count_if(texts.cbegin(), texts.cend(),
                                           [](const QString &s) { return s.contains("FROM t12"); });
    QCOMPARE(regionReads, 1);
}

void tst_resultsengine::timeLimit_data()
{
    QTest::addColumn<qint64>("advance");
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QString>("inTime"); // the answer; empty: the notice
    const QString page = "27:50||;50||;1||;1||,item01||:2||,item02||;||;||;";
    // The limit itself is still in time: 3000 ms gives the answer, and one millisecond more gives
    // the notice.
    QTest::newRow("3001 ms: the notice") << qint64(3001) << QString() << QString();
    QTest::newRow("3000 ms: the answer") << qint64(3000) << QString() << page;
    // The filter reads every row through the slow view before it finds none.
    QTest::newRow("3001 ms, nothing passes the filter: the notice")
        << qint64(3001) << "1||,1||.nothing" << QString();
    QTest::newRow("3000 ms, nothing passes the filter: the empty answer")
        << qint64(3000) << "1||,1||.nothing"
        << "27:0||;0||;0||;||;||;";
}

void tst_resultsengine::timeLimit()
{
    QFETCH(qint64, advance);
    QFETCH(QString, filter);
    QFETCH(QString, inTime);
    // The clock is set to a fixed moment below, so the time that passes during the request comes
    // from this tick and not from the speed of the machine.
    QVERIFY(armTick(p.server->database(), advance));
    Clock::setNow(QDateTime(QDate(2026, 3, 1), QTime(10, 0)));
    p.server->setLogEnabled(true);
    const QList<Answer> a =
        p.run(27, list27(32, "18||.0||:18||.1", "Id||:Name", filter, "2||,0", {}, {}, {}, 18));
    p.server->setLogEnabled(false);
    // Reset before the checks, because a failing QCOMPARE returns at once and would leave the
    // fixed clock to the tests that follow.
    Clock::reset();
    if (!inTime.isEmpty()) {
        QCOMPARE(answerTexts(a), QStringList{inTime});
        return;
    }
    // The notice goes out under code 3 and names object 18 and the code of the request. The empty
    // piece of code 27 still follows, as with other failures.
    QCOMPARE(answerTexts(a),
             (QStringList{"3:18||;Allowed operation time exceeded (code 27)", "27:"}));
    QCOMPARE(a.first().clientPN, 7);
    QVERIFY(p.loaded.textLog().contains("LoadListResult 3001"));
}

void tst_resultsengine::slowEvaluationIsLogged_data()
{
    QTest::addColumn<qint64>("advance");
    QTest::addColumn<bool>("logged");
    QTest::newRow("150 ms: no log line") << qint64(150) << false;
    QTest::newRow("250 ms: a log line") << qint64(250) << true;
}

void tst_resultsengine::slowEvaluationIsLogged()
{
    QFETCH(qint64, advance);
    QFETCH(bool, logged);
    QVERIFY(armTick(p.server->database(), advance));
    // Earlier requests may have logged a LoadListResult line, which would spoil the check that
    // none is written.
    p.loaded.clearTextLog();
    Clock::setNow(QDateTime(QDate(2026, 3, 1), QTime(10, 0)));
    p.server->setLogEnabled(true);
    const QList<Answer> a = p.run(28, list28(32, "18||.0||:18||.1", {}, "Id||:Name"));
    p.server->setLogEnabled(false);
    Clock::reset();
    QCOMPARE(a.size(), 1);
    QVERIFY(a.first().text.startsWith("50||;50||;1||;1||,item01||:2||,item02||:"));
    QCOMPARE(
        p.loaded.textLog().contains(QByteArray("LoadListResult ") + QByteArray::number(advance)),
        logged);
}

void tst_resultsengine::withoutDatabase()
{
    ForwardingHost host(p.server);
    host.withoutDatabase = true;
    p.loaded.sent.clear();
    {
        // The inner blocks destroy the first batch before the second is created, so what it sends
        // on destruction still comes ahead of the answers to code 28.
        Germ batch(&host, 3, false, 7, 27, {list27(20, turnoverSpecs, turnoverNames)}, {}, -1);
    }
    {
        Germ batch(&host, 3, false, 7, 28, {list28(30, turnoverSpecs, {}, turnoverNames)}, {}, -1);
    }
    QCOMPARE(answerTexts(p.answers()), (QStringList{"27:Error accessing database",
                                                    "27:", "28:Error accessing database", "28:"}));
}

void tst_resultsengine::failedFieldLinkIsLogged()
{
    // The orders that the field link reads are gone: the statement fails.
    QSqlQuery q(p.server->database());
    QVERIFY(q.exec("ALTER TABLE t11 RENAME TO t11x"));
    p.loaded.clearTextLog();
    p.server->setLogEnabled(true);
    const QList<Answer> a = p.run(27, list27(35, "10||.0", "Id||:Weight"));
    p.server->setLogEnabled(false);
    // The table gets its name back before anything is checked: a failing check ends the method,
    // and later requests need t11.
    QVERIFY(q.exec("ALTER TABLE t11x RENAME TO t11"));
    QCOMPARE(answerTexts(a), (QStringList{"27:Database operation failed", "27:"}));
    const QByteArray log = p.loaded.textLog();
    QVERIFY(log.contains("LoadListResult"));
    // This is SQLite's own message; it goes to the log, while the client is told only that the
    // operation failed.
    QVERIFY(log.contains("no such table"));
    // With the orders back, the same request answers the weights.
    QCOMPARE(answerTexts(p.run(27, list27(35, "10||.0", "Id||:Weight"))),
             QStringList{"27:4||;4||;1||;1||,5||:2||,7||:3||,2||:4||,||;||;||;"});
}

// The list's two counts: every record of the table, and those the filter keeps; the first
// follows a deletion made between two requests.
void tst_resultsengine::countsFollowFilterAndDeletion()
{
    auto counts = [this](const QString &filter) {
        const QStringList texts = answerTexts(p.run(
            27, list27(24, "17||.0||:17||.1", "Id||:Name", filter, "20||,0", {}, {}, {}, 17)));
        // Keeps the first two parts, as in "27:50||;50". Without any answer value(0) is an empty
        // string, so the comparison fails instead of the access.
        return texts.value(0).section(QStringLiteral("||;"), 0, 1);
    };
    QCOMPARE(counts({}), QStringLiteral("27:50||;50"));
    QCOMPARE(counts("1||,1||.item1*"), QStringLiteral("27:50||;10")); // item10 to item19
    // Deletes record 10, which is item10. It belongs to both counts, so the table drops from 50 to
    // 49 and the filtered list from 10 to 9.
    p.run(11, QStringLiteral("17||;t17||;10||;||;item10||;"));
    QCOMPARE(counts({}), QStringLiteral("27:49||;49"));
    QCOMPARE(counts("1||,1||.item1*"), QStringLiteral("27:49||;9"));
}

QTEST_GUILESS_MAIN(tst_resultsengine)
#include "tst_resultsengine.moc"
