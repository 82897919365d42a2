// List pages (kinds "L", "SL") and whole tables (kind "T") of batch codes 4, 5 and 41, run in
// process through the project server's request routing.

#include "core/clock.h"
#include "core/logger.h"
#include "requests/germ.h"
#include "tests/requests/batchfixture.h"
#include "tests/requests/statementtrace.h"

#include <QtTest>

#include <sqlite3.h>

namespace {

// Ids and names "id||,itemNN" of the given items, joined as rows.
QString itemRows(const QList<int> &ids)
{
    QStringList rows;
    for (int id : ids)
        rows << QStringLiteral("%1||,item%2").arg(id).arg(id, 2, 10, QLatin1Char('0'));
    // Cells are joined with ||, and rows with ||:, so {3, 7} gives 3||,item03||:7||,item07. An
    // empty list gives an empty text, the same as an answer without rows.
    return rows.join(QStringLiteral("||:"));
}

// Both ends are included: range(46, 60) gives 15 ids. The step must be above zero, or the loop
// does not move towards last.
QList<int> range(int first, int last, int step = 1)
{
    QList<int> ids;
    for (int i = first; i <= last; i += step)
        ids << i;
    return ids;
}

// A list command on Items with the id and name columns.
QString itemList(const QString &filter, const QString &paging, const QString &order,
                 const QString &kind = QStringLiteral("L"))
{
    // The server reads the parts by position, so an empty filter, paging or order still keeps its
    // separator. Tests append an eighth part, the sums, by adding ||; and more text to the result.
    return QStringList{QStringLiteral("3"),
                       kind,
                       QStringLiteral("t3"),
                       QStringLiteral("3||.0||:3||.1"),
                       filter,
                       paging,
                       order}
        .join(QStringLiteral("||;"));
}

// Moves the injected clock forward when the database reads the first row of the slow object.
qint64 pendingAdvance = 0;
// Registered as an SQL function without arguments. Its result 0 is appended to the name it is
// joined with, which shows in the answer that the function ran.
void tick(sqlite3_context *context, int, sqlite3_value **)
{
    // The advance is used up by the first call, so a query that calls the function for several
    // rows moves the clock only once.
    if (pendingAdvance != 0)
        Clock::advance(pendingAdvance);
    pendingAdvance = 0;
    sqlite3_result_int(context, 0);
}

} // namespace

// The tests send command texts through the fixture and compare whole answer texts, so a change in
// a separator, a count or the row order fails them. QtTest calls init and cleanup around every
// data row, which lets a test delete records or replace a table: sumsAndPathColumns counts 60
// items again after totalFollowsDeletion has removed one.
class tst_listpages : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void pages_data();
    void pages();
    void oneTextForEveryPage_data();
    void oneTextForEveryPage();
    void positionChoosesPageAndCurrentRecord_data();
    void positionChoosesPageAndCurrentRecord();
    void localeOrderFollowsCollation();
    void totalFollowsDeletion();
    void sumsAndPathColumns();
    void listErrors_data();
    void listErrors();
    void subscription();
    void tableKind_data();
    void tableKind();
    void timeLimit_data();
    void timeLimit();

private:
    // Its answers list collects what a directly built Germ sends, so tests that build one clear
    // the list first.
    BatchFixture f;
};

void tst_listpages::init()
{
    // A failed check here makes QtTest skip the test function for this row, so no test runs on a
    // half-built project.
    QVERIFY(f.setUp());
}

void tst_listpages::cleanup()
{
    f.tearDown();
}

// An answer holds the kind, the records in the table, the records that pass the filter, the page
// number and the rows. The two counts differ as soon as a filter is set.
void tst_listpages::pages_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("answer");

    // The page number is the offset divided by the size, plus one: 45 / 20 = 2, so page 3. The
    // rows start at the offset itself and not at a multiple of 20, which leaves the 15 items from
    // 46 to 60.
    QTest::newRow("page 3 of 20 from offset 45") << itemList(QString(), "20||,45", QString())
                                                 << "L||;60||;60||;3||;" + itemRows(range(46, 60));
    // The star at the end asks for a prefix. Names have two digits, so item05 does not start with
    // item5 and only 50 to 59 pass.
    QTest::newRow("no paging: every row, page 1")
        << itemList("1||,1||.item5*", QString(), QString())
        << "L||;60||;10||;1||;" + itemRows(range(50, 59));
    // Both bounds belong to the range, so 10 to 19 are ten items.
    QTest::newRow("number range") << itemList("2||,2||.>=10;<=19", "20||,0", QString())
                                  << "L||;60||;10||;1||;" + itemRows(range(10, 19));
    // The upper-case prefix finds lower-case names. Ten items pass, and the page shows the first
    // four of them.
    QTest::newRow("text prefix") << itemList("1||,1||.ITEM1*", "4||,0", QString())
                                 << "L||;60||;10||;1||;" + itemRows(range(10, 13));
    // Without a star the text may stand anywhere in the name. Offset 5 with size 5 gives page 5 /
    // 5 + 1 = 2, the second half of items 50 to 59.
    QTest::newRow("text contains, page 2") << itemList("1||,1||.m5", "5||,5", QString())
                                           << "L||;60||;10||;2||;" + itemRows(range(55, 59));
    // Conditions are joined with ||: and must all hold. The number condition has only an upper
    // bound here, and 53 itself is left out.
    QTest::newRow("two conditions") << itemList("1||,1||.m5||:2||,2||.<53;", "5||,0", QString())
                                    << "L||;60||;3||;1||;" + itemRows({50, 51, 52});
    // The order in which the ids are given does not matter, and 99, which no item has, adds
    // nothing to the count.
    QTest::newRow("record-id list") << itemList("102||,7,3,99||.", "5||,0", QString())
                                    << "L||;60||;2||;1||;" + itemRows({3, 7});
    // Item i links to department (i % 3) + 1, so department 2 has the items 1, 4, 7 up to 58,
    // twenty in all.
    QTest::newRow("link equality")
        << itemList("10||,3||.2", "3||,0", QString()) << "L||;60||;20||;1||;" + itemRows({1, 4, 7});
    // The answer keeps its shape when nothing passes: count 0, page 1 and an empty last part.
    QTest::newRow("filter nobody passes")
        << itemList("1||,1||.nothing", "20||,0", QString()) << "L||;60||;0||;1||;";
    // The kind is recognised by its beginning and returned as it was sent, with the 7.
    QTest::newRow("kind SL echoed") << itemList(QString(), "2||,0", QString(), "SL7")
                                    << "SL7||;60||;60||;1||;" + itemRows({1, 2});
    // An order key holds 1 for BINARY or 0 for LOCALE, the field and the direction. A key through
    // a link adds the linked object and its field, as in 1:3:DESC:2:1. BINARY puts capitals before
    // small letters, so descending order begins with beta.
    QTest::newRow("order by name, BINARY descending")
        << itemList(QString(), "3||,0", "1:1:DESC")
        << "L||;60||;60||;1||;" + itemRows({60, 59, 58});
    // Departments: 1 "beta", 2 "Alpha", 3 "Gamma"; item i links to (i % 3) + 1.
    QTest::newRow("linked key BINARY descending, then id")
        << itemList(QString(), "3||,0", "1:3:DESC:2:1||:1:0:ASC")
        << "L||;60||;60||;1||;" + itemRows({3, 6, 9});
    // The ids are all different, so the first key settles the order and the linked key has nothing
    // left to decide.
    QTest::newRow("id, then linked key LOCALE")
        << itemList("102||,2,3,4||.", "3||,0", "1:0:DESC||:0:3:ASC:2:1")
        << "L||;60||;3||;1||;" + itemRows({4, 3, 2});
    // Of items 50 to 59, department 2 "Alpha" has 52, 55 and 58. Alpha sorts first whether or not
    // case counts, so the expected rows do not depend on the system locale; the second key then
    // puts the highest ids first.
    QTest::newRow("linked key with a filter")
        << itemList("1||,1||.m5", "2||,0", "0:3:ASC:2:1||:1:0:DESC")
        << "L||;60||;10||;1||;" + itemRows({58, 55});
    // The page number comes from the paging alone, 40 / 20 + 1 = 3, even when there are no rows.
    QTest::newRow("empty table") << "4||;L||;t4||;4||.0||;||;20||,40||;"
                                 << "L||;0||;0||;3||;";
    // A well-formed name of a table that does not exist gives an empty list and no error. Names of
    // another form are refused, as listErrors_data shows.
    QTest::newRow("unknown table") << "9||;L||;t9||;9||.0||;||;||;"
                                   << "L||;0||;0||;1||;";
    QTest::newRow("unknown link table") << "9||;L||;t1_2||;9||.0||;||;||;"
                                        << "L||;0||;0||;1||;";
    // The table total is still 60 because it does not depend on the columns, while the filtered
    // count falls to 0. The unknown filter field and the unknown direction below behave alike.
    QTest::newRow("unknown column")
        << itemList(QString(), "2||,0", QString()).replace("3||.1", "3||.77")
        << "L||;60||;0||;1||;";
    QTest::newRow("unknown filter field")
        << itemList("1||,77||.a", "2||,0", QString()) << "L||;60||;0||;1||;";
    QTest::newRow("unknown order direction")
        << itemList(QString(), "2||,0", "0:1:SIDEWAYS") << "L||;60||;0||;1||;";
    // A key with too few parts is ignored and the rows come in id order, whereas a full key with
    // an unknown direction leaves the list empty.
    QTest::newRow("order of the wrong shape is no order")
        << itemList(QString(), "2||,0", "0:1") << "L||;60||;60||;1||;" + itemRows({1, 2});
    // SQLite limits a LIKE pattern to 50000 bytes by default, and 60000 letters exceed that. The
    // failed read shows as count 0, while the table total stays.
    QTest::newRow("LIKE pattern over SQLite's limit reads no rows")
        << itemList("1||,1||." + QString(60000, 'a'), "2||,0", QString()) << "L||;60||;0||;1||;";
}

void tst_listpages::pages()
{
    QFETCH(QString, command);
    QFETCH(QString, answer);
    // A batch of code 5 with one command must give exactly one answer, carrying the code and the
    // packet number 7 of the request.
    const QList<Answer> answers = f.run(5, command);
    QCOMPARE(answers.size(), 1);
    QCOMPARE(answers.first().code, 5);
    QCOMPARE(answers.first().clientPN, 7);
    QCOMPARE(answers.first().text, answer);
}

// Texts are compared only within one data row, since a filter or an order may change the
// statement. The page may not.
void tst_listpages::oneTextForEveryPage_data()
{
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QString>("order");
    QTest::newRow("all rows, in id order") << QString() << QString();
    QTest::newRow("filtered, by name descending")
        << QStringLiteral("1||,1||.ITEM*") << QStringLiteral("1:1:DESC");
}

// The page is bound, not written into the statement: every page of a list, whatever its size
// and start, runs the same texts, so that the connection's prepared statements serve them all.
void tst_listpages::oneTextForEveryPage()
{
    QFETCH(QString, filter);
    QFETCH(QString, order);
    // The table's row count is read once and then kept: a first request reads it.
    f.run(5, itemList(filter, QStringLiteral("1||,0"), order));
    QStringList first;
    // The sizes and starts differ on purpose; 7||,3 also begins at an offset that is no multiple
    // of its size.
    const QStringList pagings{"20||,0", "20||,20", "5||,45", "7||,3"};
    for (const QString &paging : pagings) {
        // A new trace for each page keeps the statements of one page apart from those of the page
        // before.
        StatementTrace trace(f.server->database());
        const QList<Answer> answers = f.run(5, itemList(filter, paging, order));
        QCOMPARE(answers.size(), 1);
        // Checks that the list was really read, because requests that are refused could also run
        // equal statements.
        QVERIFY2(answers.first().text.startsWith(QStringLiteral("L||;60||;")),
                 qPrintable(answers.first().text.left(100)));
        // Two empty lists would compare equal and prove nothing.
        QVERIFY(!trace.texts.isEmpty());
        // The first page sets the texts that the other three are compared with.
        if (first.isEmpty())
            first = trace.texts;
        QCOMPARE(trace.texts, first);
    }
}

// Both searches ask for offset 0, and the position record overrides it. The index is rounded down
// to a whole page: 46 / 20 = 2, so the page starts at 2 * 20 = 40 and has number 3.
void tst_listpages::positionChoosesPageAndCurrentRecord_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<int>("current");

    // The 47th record (index 46) of the order, pages of 20: page 3 from offset 40.
    QTest::newRow("record on page 3") << itemList("100||,47||.", "20||,0", "1:0:ASC")
                                      << "L||;60||;60||;3||;" + itemRows(range(41, 60)) << 47;
    // In descending order record 14 is index 46.
    QTest::newRow("descending order")
        << itemList("100||,14||.", "20||,0", "1:0:DESC")
        << "L||;60||;60||;3||;" +
               itemRows({20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1})
        << 14;
    // Item 5 is not among 10 to 19, so the paging of the request counts: offset 3 gives page 3 / 3
    // + 1 = 2, beginning with item 13, which becomes the current record.
    QTest::newRow("record the filter excludes: requested page, its first row")
        << itemList("100||,5||.||:1||,1||.item1*", "3||,3", QString())
        << "L||;60||;10||;2||;" + itemRows({13, 14, 15}) << 13;
    // Without paging all rows are on page 1, so the position sets only the current record.
    QTest::newRow("no paging: no search, the record still current")
        << itemList("100||,2||.||:102||,1,2,3||.", QString(), QString())
        << "L||;60||;3||;1||;" + itemRows({1, 2, 3}) << 2;
    // The value -1 stands for no current record.
    QTest::newRow("nothing passes: no current record")
        << itemList("1||,1||.zz", "3||,0", QString()) << "L||;60||;0||;1||;" << -1;
}

void tst_listpages::positionChoosesPageAndCurrentRecord()
{
    QFETCH(QString, command);
    QFETCH(QString, answer);
    QFETCH(int, current);
    f.answers.clear();
    // The batch is built directly because its recId is needed afterwards. The constructor does the
    // work, so recId and the answers can be read at once.
    Germ batch(f.server, 3, false, 7, 5, {command}, {}, 99);
    QCOMPARE(batch.recId, current);
    QCOMPARE(f.answers.size(), 1);
    QCOMPARE(f.answers.first().text, answer);

    // The current record reaches a following record command of the same batch.
    f.answers.clear();
    Germ two(f.server, 3, false, 7, 5, {command, QStringLiteral("3||;D||;-1||;3||.1")}, {}, 99);
    // The second command is sent with id -1 and must leave the recId that the list has set. In the
    // row without a current record it stays -1.
    QCOMPARE(two.recId, current);
}

void tst_listpages::localeOrderFollowsCollation()
{
    // The order of the LOCALE collation depends on the system locale: compare with the
    // database's own LOCALE order of the department titles.
    QSqlQuery q(f.server->database());
    // Twenty items share each department, so the id is needed as a second key; without it the
    // first three rows would be arbitrary. The limit equals the page size of the request below.
    QVERIFY(q.exec("SELECT t3.f0 FROM t3 LEFT JOIN t2 ON t3.f3 = t2.f0 ORDER BY t2.f1 COLLATE "
                   "LOCALE DESC, t3.f0 ASC LIMIT 3"));
    QList<int> ids;
    while (q.next())
        ids << q.value(0).toInt();
    // These keys must state the same order as the SQL above: department title by LOCALE
    // descending, then id ascending.
    const QList<Answer> a = f.run(5, itemList(QString(), "3||,0", "0:3:DESC:2:1||:1:0:ASC"));
    QCOMPARE(a.size(), 1);
    QCOMPARE(a.first().text, "L||;60||;60||;1||;" + itemRows(ids));
}

void tst_listpages::totalFollowsDeletion()
{
    // The table total is kept between pages; a deletion must not leave it stale.
    const QString list = itemList(QString(), "3||,0", "1:0:ASC");
    // The first list reads the total and the second can use the kept one, so the deletion meets a
    // total that is already in use.
    QVERIFY(f.run(5, list).first().text.startsWith("L||;60||;60||;"));
    QVERIFY(f.run(5, list).first().text.startsWith("L||;60||;60||;"));
    // The deletion is a request to the server and not plain SQL, so the server knows that its
    // total has changed.
    f.run(24, "3||;t3||;5||;");
    QSqlQuery q(f.server->database());
    QVERIFY(q.exec("SELECT COUNT(*) FROM t3") && q.next());
    // The record must be gone from the table itself, 60 - 1 = 59; otherwise the check of the list
    // total below would say nothing.
    QCOMPARE(q.value(0).toInt(), 59);
    QVERIFY(f.run(5, list).first().text.startsWith("L||;59||;59||;"));
}

void tst_listpages::sumsAndPathColumns()
{
    // Eight fields: the sums of Quantity and Price over the filtered rows.
    const QString columns = "3||.0||:3||.3||,2||.1||:3||.1";
    // The page shows two rows, but the sums cover all four that pass the filter: 1 + 2 + 3 + 4 =
    // 10 for field 2. The middle column follows link field 3 to the title of the department.
    QList<Answer> a =
        f.run(4, "3||;L||;t3||;" + columns + "||;102||,1,2,3,4||.||;2||,0||;||;2:x||:4:y");
    QCOMPARE(a.size(), 1);
    QCOMPARE(a.first().text,
             QStringLiteral("L||;60||;4||;1||;1||,Alpha||,item01||:2||,Gamma||,item02||;10,15"));
    // Nine fields: the sums are not read.
    a = f.run(4, "3||;L||;t3||;" + columns + "||;102||,1||.||;||;||;2:x||;more");
    // The answer ends with the rows; no empty part stands in for the sums.
    QCOMPARE(a.first().text, QStringLiteral("L||;60||;1||;1||;1||,Alpha||,item01"));

    // A path of two steps, through a link that points nowhere: empty cells.
    QSqlQuery q(f.server->database());
    // Item 2 now links to a department that does not exist and item 3 to none. Both must stay in
    // the list with an empty cell, so the count remains 4.
    QVERIFY(q.exec("UPDATE t3 SET f3 = '77' WHERE f0 = 2"));
    QVERIFY(q.exec("UPDATE t3 SET f3 = NULL WHERE f0 = 3"));
    // With a title that is also an id, the second step of the path can reach a department for the
    // items of department 1.
    QVERIFY(q.exec("UPDATE t2 SET f1 = '2' WHERE f0 = 1"));
    a = f.run(4, "3||;L||;t3||;3||.0||:3||.3||,2||.1||,2||.1||;102||,1,2,3,4||.||;||;1:0:ASC");
    // Item 1 links to department 2 "Alpha" (no department "Alpha"); item 4 to department 2 too.
    QCOMPARE(a.first().text, QStringLiteral("L||;60||;4||;1||;1||,||:2||,||:3||,||:4||,"));
    a = f.run(4, "3||;L||;t3||;3||.0||:3||.3||,2||.1||,2||.1||;102||,6||.||;||;");
    // Item 6 links to department 1, whose title "2" is read as the id of department 2.
    QCOMPARE(a.first().text, QStringLiteral("L||;60||;1||;1||;6||,Alpha"));
}

// These commands break the form of a request and are refused with an error text. Well-formed
// commands that name something unknown get an empty list, as in pages_data.
void tst_listpages::listErrors_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("error");

    QTest::newRow("paging of one part")
        << itemList(QString(), "20", QString()) << "Wrong request format";
    QTest::newRow("paging of three parts")
        << itemList(QString(), "20||,0||,1", QString()) << "Wrong request format";
    // The page number is found by dividing by the size, so 0 cannot be accepted.
    QTest::newRow("page size 0") << itemList(QString(), "0||,40", QString())
                                 << "Wrong request format";
    QTest::newRow("page size not a number")
        << itemList(QString(), "x||,40", QString()) << "Wrong request format";
    QTest::newRow("negative offset")
        << itemList(QString(), "10||,-5", QString()) << "Wrong request format";
    QTest::newRow("column of three steps parts")
        << itemList(QString(), "2||,0", QString()).replace("3||.1", "3||.1||.2")
        << "Wrong request format";
    QTest::newRow("column field not a number")
        << itemList(QString(), "2||,0", QString()).replace("3||.1", "3||.f1")
        << "Wrong request format";
    // At least one column must belong to the listed table itself; a path through a link does not
    // count as one.
    QTest::newRow("no plain column") << "3||;L||;t3||;3||.3||,2||.1||;||;||;"
                                     << "Wrong request format";
    // A step without a field gets another error text than a step whose object id is not a number,
    // in the next row.
    QTest::newRow("path step of one part") << "3||;L||;t3||;3||.0||:3||.3||,2||;||;||;"
                                           << "Data read error";
    QTest::newRow("path step not a number") << "3||;L||;t3||;3||.0||:3||.3||,x||.1||;||;||;"
                                            << "Wrong request format";
    QTest::newRow("sum of one part") << itemList(QString(), "2||,0", QString()) + "||;2"
                                     << "Wrong request format";
    // A table name is the letter t followed by an id, or by two ids as in t1_2.
    QTest::newRow("table name of another form") << "3||;L||;items||;3||.0||;||;||;"
                                                << "Wrong request format";
    // The whole name has to match, so text after a valid id refuses the command and is not cut
    // off.
    QTest::newRow("table name with SQL") << "3||;L||;t3 WHERE 1||;3||.0||;||;||;"
                                         << "Wrong request format";
}

void tst_listpages::listErrors()
{
    QFETCH(QString, command);
    QFETCH(QString, error);
    // The handler's error first, then the joined answer with an empty piece; the batch goes on.
    const QList<Answer> a = f.run(41, command + "|||" + itemList(QString(), "1||,0", QString()));
    // The error is sent on its own before the answer of the batch, so a failed command adds one
    // answer.
    QCOMPARE(a.size(), 2);
    QCOMPARE(a.at(0).code, 41);
    QCOMPARE(a.at(0).text, error);
    QCOMPARE(a.at(1).text, "|||L||;60||;60||;1||;" + itemRows({1}));

    // A server whose database is not loaded refuses every list.
    const QList<Answer> refused = f.runWithoutDatabase(41, itemList(QString(), "1||,0", QString()));
    // With a single command there is no separator to join, so the refused list leaves the second
    // answer empty.
    QCOMPARE(refused.size(), 2);
    QCOMPARE(refused.at(0).text, QStringLiteral("Error accessing database"));
    QCOMPARE(refused.at(1).text, QString());
}

void tst_listpages::subscription()
{
    // Subscriptions are kept under the same pair, 3 and false, that a directly built Germ is given
    // after the server.
    const auto key = qMakePair(quint8(3), false);
    // Neither an L list of code 5 nor an SL list of code 4 subscribes. Both run before the first L
    // list of code 4, while there is still no entry.
    f.run(5, itemList(QString(), "1||,0", QString()));
    f.run(4, itemList(QString(), "1||,0", QString(), "SL"));
    QVERIFY(!f.server->subscriptions().contains(key));
    f.run(4, itemList(QString(), "1||,0", QString()));
    QCOMPARE(f.server->subscriptions().value(key), 3);
    // A malformed "L" command still moves the subscription, and is refused.
    const QList<Answer> a = f.run(4, "2||;L||;t2");
    QCOMPARE(a.size(), 1);
    QCOMPARE(a.first().text, QStringLiteral("Wrong request format"));
    QCOMPARE(f.server->subscriptions().value(key), 2);
    // The new object has replaced the old one under the same key; a second entry was not added.
    QCOMPARE(f.server->subscriptions().size(), 1);
}

// An answer of kind T has no page number. After the two counts come the value list and then the
// rows, and the command has a value list where a page list has its order, because it carries no
// paging.
void tst_listpages::tableKind_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<int>("current");

    const QString head = "2||;T||;t2||;2||.0||:2||.1||;";
    // The value list names an object, a field and a direction, which may be in small letters. Its
    // order is by byte, so beta comes after Gamma.
    QTest::newRow("all rows, value list ascending")
        << head + "||;1:0:ASC||;2:1:asc"
        << "T||;3||;3||;Alpha||:Gamma||:beta||;1||,beta||:2||,Alpha||:3||,Gamma" << -1;
    QTest::newRow("value list descending, position found")
        << head + "100||,2||.||;1:0:DESC||;2:1:DESC"
        << "T||;3||;3||;beta||:Gamma||:Alpha||;3||,Gamma||:2||,Alpha||:1||,beta" << 2;
    // An unknown direction empties only the value list; the rows are still sent.
    QTest::newRow("value list of another direction is empty")
        << head + "||;||;2:1:UP"
        << "T||;3||;3||;||;1||,beta||:2||,Alpha||:3||,Gamma" << -1;
    // The values come from departments although the rows are items. The answer given here is
    // replaced in tableKind, which first changes a title.
    QTest::newRow("value list keeps repeated values")
        << "3||;T||;t3||;3||.0||;102||,1||.||;||;2:1:ASC"
        << "T||;60||;1||;Alpha||:Gamma||:beta||;1" << -1;
    // The filter applies to the rows and leaves the value list whole.
    QTest::newRow("no row passes: full answer without rows")
        << head + "1||,1||.zz||;||;2:1:ASC"
        << "T||;3||;0||;Alpha||:Gamma||:beta||;" << -1;
    QTest::newRow("empty table") << "4||;T||;t4||;4||.0||;||;||;4:1:ASC"
                                 << "T||;0||;0||;||;" << -1;
    // The eighth part asks for sums, which follow the rows: 1 + 2 = 3.
    QTest::newRow("sums with eight fields") << "3||;T||;t3||;3||.0||;102||,1,2||.||;||;||;2:q"
                                            << "T||;60||;2||;||;1||:2||;3" << -1;
}

void tst_listpages::tableKind()
{
    QFETCH(QString, command);
    QFETCH(QString, answer);
    QFETCH(int, current);
    // Repeated values: two departments of one title.
    if (QByteArray(QTest::currentDataTag()) == "value list keeps repeated values") {
        QSqlQuery q(f.server->database());
        // Gamma becomes a second Alpha before the request runs, and the list must then show Alpha
        // twice.
        QVERIFY(q.exec("UPDATE t2 SET f1 = 'Alpha' WHERE f0 = 3"));
        answer = "T||;60||;1||;Alpha||:Alpha||:beta||;1";
    }
    f.answers.clear();
    Germ batch(f.server, 3, false, 7, 41, {command}, {}, 5);
    QCOMPARE(f.answers.size(), 1);
    QCOMPARE(f.answers.first().text, answer);
    QCOMPARE(batch.recId, current);
}

// The limit itself is still in time: 3000 ms passes and 3001 ms is late, for both kinds.
void tst_listpages::timeLimit_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<qint64>("advance");
    QTest::addColumn<bool>("late");
    QTest::newRow("list, 3000 ms in time") << "L" << qint64(3000) << false;
    QTest::newRow("list, 3001 ms late") << "L" << qint64(3001) << true;
    QTest::newRow("table, 3001 ms late") << "T" << qint64(3001) << true;
    QTest::newRow("table, 2000 ms in time") << "T" << qint64(2000) << false;
}

void tst_listpages::timeLimit()
{
    QFETCH(QString, kind);
    QFETCH(qint64, advance);
    QFETCH(bool, late);

    // Item names read through a function that moves the injected clock while the query runs.
    auto *handle = *static_cast<sqlite3 *const *>(f.server->database().driver()->handle().data());
    // Qt hands out the driver's handle in a QVariant, whose data is a pointer to the sqlite3
    // pointer, hence the double step. Without a handle nothing can be registered.
    QVERIFY(handle);
    // SQLite keeps functions per connection, so this must be the connection on which the server
    // reads the list.
    QCOMPARE(sqlite3_create_function(handle, "zido_tick", 0, SQLITE_UTF8, nullptr, tick, nullptr,
                                     nullptr),
             SQLITE_OK);
    QSqlQuery q(f.server->database());
    // The table has no rows and its name is needed for the view, so it is dropped first. A list of
    // object 4 then reads the items through the function.
    QVERIFY(q.exec("DROP TABLE t4"));
    QVERIFY(q.exec("CREATE VIEW t4 AS SELECT f0, f1 || zido_tick() AS f1 FROM t3"));
    Clock::setNow(QDateTime(QDate(2026, 3, 1), QTime(10, 0)));
    // The end of the test reads the text log, which needs the log switched on.
    f.server->setLogEnabled(true);
    // Set last, so that only the request can use up the advance.
    pendingAdvance = advance;

    const QString command = kind == "L" ? "4||;L||;t4||;4||.0||:4||.1||;102||,1||.||;1||,0||;"
                                        : "4||;T||;t4||;4||.0||:4||.1||;102||,1||.||;||;";
    const QList<Answer> a = f.run(4, command);
    // Cleared in case the function was never called; the variable outlives the test and would
    // reach the next row.
    pendingAdvance = 0;
    // The name item01 with the function's 0 behind it gives item010, which proves that the clock
    // was moved during the read.
    if (!late) {
        QCOMPARE(a.size(), 1);
        QVERIFY(a.first().text.endsWith("||;1||,item010"));
        return;
    }
    // The notice of code 3 comes first and names the batch code. The answer of the batch follows
    // empty, so rows that were read too late are not sent.
    QCOMPARE(a.size(), 2);
    QCOMPARE(a.at(0).code, 3);
    QCOMPARE(a.at(0).clientPN, 7);
    QCOMPARE(a.at(0).text, QStringLiteral("18||;Allowed operation time exceeded (code 4)"));
    QCOMPARE(a.at(1).code, 4);
    QCOMPARE(a.at(1).text, QString());

    // A late read also leaves a row in the data log. A list has no single record, so a word in
    // angle brackets for the kind takes the place of the key.
    QSqlQuery log(f.server->dataLogDatabase());
    QVERIFY(log.exec("SELECT action, obj, recKey, doc, timeout FROM log"));
    QVERIFY(log.next());
    QCOMPARE(log.value(0).toInt(), 0);
    QCOMPARE(log.value(1).toString(), QStringLiteral("Empty"));
    QCOMPARE(log.value(2).toString(),
             kind == "L" ? QStringLiteral("<list>") : QStringLiteral("<table>"));
    QCOMPARE(log.value(3).toString(), QString());
    // The data log holds 3 for a read of 3001 ms, while the text log below holds the milliseconds.
    QCOMPARE(log.value(4).toInt(), 3);
    QFile text(Logger::logFilePath(f.server->projectName()));
    QVERIFY(text.open(QIODevice::ReadOnly));
    // Both kinds are logged under the same word, tables included.
    QVERIFY(text.readAll().contains("LoadList 3001"));
}

// Runs the tests with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(tst_listpages)
#include "tst_listpages.moc"
