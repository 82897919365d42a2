// Office export of results forms through the request processor: code 29 (every filtered row)
// and code 33 (with the form's post-conditions and auxiliary columns) on the results fixture.
// Answers are the exported columns, each its title and its cells from the first row to the last.

#include "core/clock.h"
#include "core/usefulfunctions.h"
#include "tests/requests/resultsfixture.h"
#include "tests/requests/statementtrace.h"

#include <QtTest>

using namespace ResultsFixture;

namespace {

// Per customer: its orders, its bolt orders, the weight delivered for its orders (through the
// deliveries' field link, not listed) and what is left beside the bolts.
QJsonArray exportColumns()
{
    // The first two columns add up field 3 of object 11 per customer, found through field 2; Tools
    // takes only the orders whose product is named bolt. Weight is marked as not listed, yet the
    // export answers below still contain it.
    return {resultColumn(1, "Total", 2, {term(11, 2, 3)}),
            resultColumn(2, "Tools", 2, {term(11, 2, 3, true, "[Product.Name]=bolt")}),
            resultColumn(3, "Weight", 0, {term(14, 3, 2)}, false)};
}

// Worked out from two result columns of the same row: for Acme 13.00 - 10.00 gives 3.00. Dyna has
// no sums, and its cell stays empty.
QJsonArray exportPost()
{
    return {postColumn(1, "Rest", 2, "[Total]-[Tools]")};
}

QJsonArray forms()
{
    // Form 50 has no post-condition. Forms 51 and 52 compare with the bracketed name Floor, 51 on
    // a result column and 52 on the post-calculated Rest, while 55 compares Rest with a plain
    // number. Form 53 sums by period, and 54 has no computed column and serves the time limit
    // test.
    return {
        resultsForm(50, 10, exportColumns(), exportPost()),
        resultsForm(51, 10, exportColumns(), exportPost(), 1, "[Tools]>[Floor]"),
        resultsForm(52, 10, exportColumns(), exportPost(), 1, "[Rest]>[Floor]"),
        resultsForm(
            53, 10,
            {resultColumn(1, "InPeriod", 2, {term(11, 2, 3, true, {}, "[Date]")}, true, 0, 1, 3)},
            {}, 3),
        resultsForm(54, 18, {}),
        resultsForm(55, 10, exportColumns(), exportPost(), 1, "[Rest]>1"),
    };
}

// Items are parted by "||:" and hold a key and a path. A path step is an object and a field joined
// by "||+", and "||." leads to the next step: Region goes from field 2 of object 10 to field 1 of
// object 12.
const QString map = "Id||,10||+0||:Name||,10||+1||:Region||,10||+2||.12||+1";
// One title for each result column and then each post-calculated column, 3 + 1 = 4 for the forms
// that use exportColumns and exportPost; another count is refused.
const QString titles = "Total,Tools,Weight,Rest";
// Names the cells of a row by position: the map's columns first, then the result columns, then the
// post-calculated ones. The order has to follow the map and the form.
const QString names = "Id||:Name||:Region||:Total||:Tools||:Weight||:Rest";
// The auxiliary credit column of code 33, last in the map.
const QString mapFloor = map + "||:Floor||,10||+4";
// Floor is the last map column, so its name stands before Total and not at the end.
const QString namesFloor = "Id||:Name||:Region||:Floor||:Total||:Tools||:Weight||:Rest";

QString request(const QStringList &fields)
{
    return fields.join("||;");
}

// Code 29: form, map, titles, names, filter, order, date, period.
QString export29(int form, const QString &m = map, const QString &t = titles,
                 const QString &n = names, const QString &filter = {}, const QString &period = {})
{
    // Order and date stay empty. With the period as the last field this makes the eight fields
    // that code 29 needs.
    return request({QString::number(form), m, t, n, filter, QString(), QString(), period});
}

QString export33(int form, const QString &m, const QString &aux, const QString &n,
                 const QString &filter = {})
{
    // The period stays empty here, and the auxiliary keys follow as the ninth field, without which
    // code 33 refuses the request.
    return request(
        {QString::number(form), m, titles, n, filter, QString(), QString(), QString(), aux});
}

// Expected text of one column: the title, "||,", then the cells parted by "||.".
const QString nameColumn = "Name||,Acme||.Bolt||.Cobalt||.Dyna";
const QString regionColumn = "Region||,North||.South||.North||.South";
// Dyna has no orders, so each column ends in "||." with an empty cell after it. Rest can be
// checked by hand: 32.50 - 12.50 = 20.00 and 6.00 - 3.40 = 2.60.
const QString computedColumns = "Total||,13.00||.32.50||.6.00||.||:Tools||,10.00||.12.50||.3.40||."
                                "||:Weight||,5||.7||.2||.||:Rest||,3.00||.20.00||.2.60||.";
const QString whole = nameColumn + "||:" + regionColumn + "||:" + computedColumns;

} // namespace

// The tests share one project, set up once. Each request goes through shot, which returns the
// answers as texts of the form "code:payload"; a test that alters the database or the clock has to
// put it back for the tests after it.
class tst_export : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void answers_data();
    void answers();
    void codesAgreeWithoutPostConditions();
    void onlyCode29RestrictsTheSums();
    void timeLimit_data();
    void timeLimit();
    void failedFieldLinkIsLogged();

private:
    QStringList shot(int code, const QString &payload);
    Project p;
    std::unique_ptr<usefulFunctions> functions;
};

// Runs one request in process and returns its answers. The sent list is emptied first, so that
// answers of an earlier request are not counted again. The 7 is the number that answers() expects
// back as clientPN.
QStringList tst_export::shot(int code, const QString &payload)
{
    p.loaded.sent.clear();
    Germ::dispatchRequest(p.server, 3, false, 7, code, payload.toUtf8());
    return answerTexts(p.answers());
}

void tst_export::initTestCase()
{
    functions = std::make_unique<usefulFunctions>();
    functions->dateFormat = QStringLiteral("dd.MM.yyyy");
    QVERIFY(p.setUp(forms()));
}

void tst_export::cleanupTestCase()
{
    p.tearDown();
}

void tst_export::answers_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("payload");
    QTest::addColumn<QStringList>("answers");

    const QString wrongFormat = "-112:Wrong request format";
    const QString wrongConditions = "-112:Wrong conditions";

    QTest::newRow("8 fields: every column, the record id left out")
        << 29 << export29(50) << QStringList{"29:" + whole};
    // Sections 0 to 6 are kept, which drops the period and leaves one field too few.
    QTest::newRow("7 fields") << 29 << export29(50).section("||;", 0, 6)
                              << QStringList{wrongFormat};
    QTest::newRow("code 33 with 8 fields") << 33 << export29(50) << QStringList{wrongFormat};
    QTest::newRow("further fields are ignored")
        << 29 << export29(50) + "||;x||;y" << QStringList{"29:" + whole};
    // With no row left, each column is still sent as its title followed by "||," and nothing more.
    QTest::newRow("filter that matches nothing: titles only")
        << 29 << export29(50, map, titles, names, "1||,1||.nothing")
        << QStringList{"29:Name||,||:Region||,||:Total||,||:Tools||,||:Weight||,||:Rest||,"};
    // Without the key Id, column 0 is still held back, so Name is missing from the answer, and the
    // computed cells are all empty. In the next row Id is present in second place, and both the
    // names and the sums are back.
    QTest::newRow("without a record-id column column 0 is not exported")
        << 29
        << export29(50, "Name||,10||+1||:Credit||,10||+4", titles,
                    "Name||:Credit||:Total||:Tools||:Weight||:Rest")
        << QStringList{"29:Credit||,3||.0||.4||.||:Total||,||.||.||.||:Tools||,||.||.||.||:"
                       "Weight||,||.||.||.||:Rest||,||.||.||."};
    QTest::newRow("record-id column not first")
        << 29
        << export29(50, "Name||,10||+1||:Id||,10||+0", titles,
                    "Name||:Id||:Total||:Tools||:Weight||:Rest")
        << QStringList{"29:" + nameColumn + "||:" + computedColumns};
    // The second Name reads field 4, the credit. Both columns are exported under the same title,
    // and neither replaces the other.
    QTest::newRow("a repeated key: one column per map item")
        << 29
        << export29(50, "Id||,10||+0||:Name||,10||+1||:Name||,10||+4", titles,
                    "Id||:Name||:Credit||:Total||:Tools||:Weight||:Rest")
        << QStringList{"29:" + nameColumn + "||:Name||,3||.0||.4||.||:" + computedColumns};
    // Odd has one part and A has three; an item counts only with exactly two, a key and a path.
    QTest::newRow("map items of another number of parts are ignored")
        << 29 << export29(50, map + "||:Odd||:A||,10||+1||,x", titles, names)
        << QStringList{"29:" + whole};

    QTest::newRow("a table form") << 29 << export29(1) << QStringList{wrongFormat};
    QTest::newRow("form id not a number")
        << 29 << export29(50).replace(0, 2, "x") << QStringList{wrongFormat};
    QTest::newRow("one title short")
        << 29 << export29(50, map, "Total,Tools,Weight") << QStringList{wrongFormat};
    // The text splits into six pieces, two of them empty; the four that remain match the form's
    // four computed columns.
    QTest::newRow("empty titles are dropped")
        << 29 << export29(50, map, "Total,,Tools,Weight,Rest,") << QStringList{"29:" + whole};
    QTest::newRow("one step without ||+")
        << 29 << export29(50, "Id||,10||:Name||,10||+1") << QStringList{"-112:-112"};
    QTest::newRow("one step with a field id that is no integer")
        << 29 << export29(50, "Id||,10||+0||:Name||,10||+x") << QStringList{"-112:-112"};
    // The path has two steps, but the second names object 12 without a field.
    QTest::newRow("link step without two parts")
        << 29 << export29(50, "Id||,10||+0||:Region||,10||+2||.12")
        << QStringList{"-112:Data read error"};
    // Region runs through a link, so the map holds no column read directly from the customer.
    QTest::newRow("no plain column") << 29
                                     << export29(50, "Region||,10||+2||.12||+1", titles,
                                                 "Region||:Total||:Tools||:Weight||:Rest")
                                     << QStringList{wrongConditions};
    // Nine names stand against 3 map columns and 4 computed ones, so the last two point past the
    // seven cells.
    QTest::newRow("a cell name beyond the cells")
        << 29
        << export29(50, map, titles, "Id||:Name||:Region||:X||:Y||:Total||:Tools||:Weight||:Rest")
        << QStringList{wrongConditions};
    QTest::newRow("period of one part")
        << 29 << export29(53, "Id||,10||+0", "InPeriod", "Id||:InPeriod", {}, day(2024, 2, 10))
        << QStringList{wrongConditions};
    // Only orders dated within the period count: Acme has 3.00 of its 13.00, Bolt 12.50 of 32.50
    // and Cobalt 2.60 of 6.00.
    QTest::newRow("period of two parts") << 29
                                         << export29(53, "Id||,10||+0", "InPeriod", "Id||:InPeriod",
                                                     {}, day(2024, 2, 10) + ":" + day(2024, 4, 10))
                                         << QStringList{"29:InPeriod||,3.00||.12.50||.2.60||."};

    // The credits are 3, 0, 4 and empty. Acme passes with 10.00 > 3 and Bolt with 12.50 > 0;
    // Cobalt drops out with 3.40 against 4, and so does Dyna, which has no sum. Floor itself is
    // not exported.
    QTest::newRow("code 33: auxiliary key excluded and compared with >")
        << 33 << export33(51, mapFloor, "Floor", namesFloor)
        << QStringList{"33:Name||,Acme||.Bolt||:Region||,North||.South||:Total||,13.00||.32.50||:"
                       "Tools||,10.00||.12.50||:Weight||,5||.7||:Rest||,3.00||.20.00"};
    // If the condition were applied, Acme would drop out, as its Rest of 3.00 is not above its
    // credit of 3. All four rows are expected instead.
    QTest::newRow("code 33: a bracketed value on a post-calculated column is not applied")
        << 33 << export33(52, mapFloor, "Floor", namesFloor) << QStringList{"33:" + whole};
    // The values 3.00, 20.00 and 2.60 are above 1; only Dyna, with an empty Rest, is removed.
    QTest::newRow("code 33: a number value on a post-calculated column is applied")
        << 33 << export33(55, mapFloor, "Floor", namesFloor)
        << QStringList{"33:Name||,Acme||.Bolt||.Cobalt||:Region||,North||.South||.North||:"
                       "Total||,13.00||.32.50||.6.00||:Tools||,10.00||.12.50||.3.40||:"
                       "Weight||,5||.7||.2||:Rest||,3.00||.20.00||.2.60"};
    QTest::newRow("code 33: bracketed name not among the auxiliary keys")
        << 33 << export33(51, mapFloor, "Other", namesFloor) << QStringList{wrongConditions};
    // Two auxiliary keys stand against a map of one column.
    QTest::newRow("code 33: more auxiliary keys than object columns")
        << 33 << export33(51, "Id||,10||+0", "A||:B", namesFloor) << QStringList{wrongConditions};
}

void tst_export::answers()
{
    QFETCH(int, code);
    QFETCH(QString, payload);
    QFETCH(QStringList, answers);
    const QStringList got = shot(code, payload);
    QCOMPARE(got, answers);
    QCOMPARE(p.answers().first().clientPN, 7);
}

void tst_export::codesAgreeWithoutPostConditions()
{
    const QStringList a = shot(29, export29(50));
    const QStringList b = shot(33, export33(50, map, QString(), names));
    QCOMPARE(a, QStringList{"29:" + whole});
    QCOMPARE(b, QStringList{"33:" + whole});
}

// Shows how the two codes reach the same answer for a filter on one customer: code 29 limits the
// sum statements to the filtered rows, while code 33 sums over all customers.
void tst_export::onlyCode29RestrictsTheSums()
{
    auto sumStatements = [&](int code, const QString &payload) {
        // The trace has to exist before the request runs, as it collects the texts of the
        // statements run meanwhile.
        StatementTrace trace(p.server->database());
        shot(code, payload);
        QStringList sums;
        for (const QString &text : trace.texts) {
            // Keeps the sums over the orders only, so Total and Tools give two statements and
            // other reads do not disturb the count.
            if (text.contains("SUM(") && text.contains("FROM t11"))
                sums << text;
        }
        return sums;
    };
    const QStringList restricted =
        sumStatements(29, export29(50, map, titles, names, "1||,1||.Acme"));
    const QStringList whole33 =
        sumStatements(33, export33(50, map, QString(), names, "1||,1||.Acme"));
    QCOMPARE(restricted.size(), 2);
    QCOMPARE(whole33.size(), 2);
    for (const QString &text : restricted)
        QVERIFY2(text.contains("WHERE f2 IN"), qPrintable(text));
    for (const QString &text : whole33)
        QVERIFY2(!text.contains("f2 IN"), qPrintable(text));
    // Both answer the one row alike.
    QCOMPARE(shot(29, export29(50, map, titles, names, "1||,1||.Acme")).first().mid(3),
             shot(33, export33(50, map, QString(), names, "1||,1||.Acme")).first().mid(3));
}

// The limit is exclusive: exactly 3000 ms still gives the answer, one more gives the notice alone.
void tst_export::timeLimit_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<qint64>("advance");
    QTest::addColumn<QStringList>("answers");
    // Builds the expected column item01 to item50, with numbers padded to two digits.
    const QString items = [] {
        QStringList cells;
        for (int i = 1; i <= 50; ++i)
            cells << QStringLiteral("item%1").arg(i, 2, 10, QLatin1Char('0'));
        return "Name||," + cells.join("||.");
    }();
    QTest::newRow("29, 3001 ms: the notice only")
        << 29 << qint64(3001) << QStringList{"3:18||;Allowed operation time exceeded (code 29)"};
    QTest::newRow("33, 3001 ms: the notice only")
        << 33 << qint64(3001) << QStringList{"3:18||;Allowed operation time exceeded (code 33)"};
    QTest::newRow("29, 3000 ms: the answer") << 29 << qint64(3000) << QStringList{"29:" + items};
}

void tst_export::timeLimit()
{
    QFETCH(int, code);
    QFETCH(qint64, advance);
    QFETCH(QStringList, answers);
    QVERIFY(armTick(p.server->database(), advance));
    p.loaded.clearTextLog();
    // The clock is pinned, so the milliseconds expected by the rows do not depend on the speed of
    // the machine.
    Clock::setNow(QDateTime(QDate(2026, 3, 1), QTime(10, 0)));
    p.server->setLogEnabled(true);
    // Nine fields serve both codes, since code 29 ignores what follows its eighth. The titles are
    // empty because form 54 has no computed column.
    const QStringList got = shot(
        code, request({"54", "Id||,18||+0||:Name||,18||+1", "", "Id||:Name", "", "", "", "", ""}));
    // Logging and clock are put back before the first comparison, because a failed QCOMPARE leaves
    // the method at once.
    p.server->setLogEnabled(false);
    Clock::reset();
    QCOMPARE(got, answers);
    if (advance <= 3000)
        return;
    // The data log names the form, no record and no document, with the whole seconds taken.
    QSqlQuery log(p.server->dataLogDatabase());
    // The newest entry comes first, so the row read next is the one written for this request.
    QVERIFY(log.exec("SELECT action, obj, recKey, doc, timeout FROM log ORDER BY rowid DESC"));
    QVERIFY(log.next());
    QCOMPARE(log.value(0).toInt(), 0);
    QCOMPARE(log.value(1).toString(), QStringLiteral("Form54"));
    QCOMPARE(log.value(2).toString(), QString());
    QCOMPARE(log.value(3).toString(), QString());
    QCOMPARE(log.value(4).toInt(), 3);
    const QByteArray line =
        code == 29 ? "ExportOfficeListResult 3001" : "ExportOfficeListResultPostCond 3001";
    QVERIFY(p.loaded.textLog().contains(line));
}

void tst_export::failedFieldLinkIsLogged()
{
    // The orders that the deliveries' field link reads are gone: that statement fails.
    QSqlQuery q(p.server->database());
    QVERIFY(q.exec("ALTER TABLE t11 RENAME TO t11x"));
    p.server->setLogEnabled(true);
    // Empties the text log before each request, so that the text returned belongs to that request
    // alone.
    auto logOf = [&](int code, const QString &payload, QStringList *got) {
        p.loaded.clearTextLog();
        *got = shot(code, payload);
        return p.loaded.textLog();
    };
    QStringList a;
    QStringList b;
    const QByteArray logA = logOf(29, export29(50), &a);
    const QByteArray logB = logOf(33, export33(50, map, QString(), names), &b);
    p.server->setLogEnabled(false);
    // The table gets its name back before the answers are compared, so that a failed comparison
    // does not leave the project without it.
    QVERIFY(q.exec("ALTER TABLE t11x RENAME TO t11"));
    QCOMPARE(a, QStringList{"-112:Database operation failed"});
    QCOMPARE(b, QStringList{"-112:Database operation failed"});
    // EOLRPC begins with EOLR, so the entry of code 29 is recognised only when the longer mark is
    // absent.
    QVERIFY(logA.contains("EOLR") && !logA.contains("EOLRPC"));
    QVERIFY(logB.contains("EOLRPC"));
    QVERIFY(logA.contains("no such table") && logB.contains("no such table"));
}

QTEST_GUILESS_MAIN(tst_export)
#include "tst_export.moc"
