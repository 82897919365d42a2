// Sum recalculation (code 26), run in process through the project server's request routing on
// the batch tests' project: Items (t3) refer to Departments (t2) through field 3.

#include "requests/germ.h"
#include "tests/requests/batchfixture.h"
#include "tests/requests/statementtrace.h"

#include <QtTest>

namespace {

// Joins the parts of one code 26 item with the part separator. Items of one payload are joined
// with "|||" by the callers.
QString item(const QStringList &parts)
{
    return parts.join(QStringLiteral("||;"));
}

// Mode 1: the quantities (f2) of the items whose department (f3) is 2, into field 1 of
// department 2. The items of department 2 are 1, 4, ..., 58: 590 in all (of department 1,
// 3, 6, ..., 60: 630).
const QStringList quantities{"1", "t3", "2", "3", "2", "1", "2", "2"};

QString value(BatchFixture &f, const QString &table, const QString &column, int record)
{
    QSqlQuery q(f.server->database());
    q.exec(QStringLiteral("SELECT %1 FROM %2 WHERE f0 = %3").arg(column, table).arg(record));
    return q.next() ? q.value(0).toString() : QStringLiteral("<none>");
}

} // namespace

// Each row of sums() sends one payload and then reads three cells: the two possible targets in
// Departments and one in the users' table. A sum written to the wrong one of them, or written when
// nothing should be, shows up even if the answer text is right. hostile() compares statement texts
// and the database digest instead of cells.
class tst_recalcsums : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void sums_data();
    void sums();
    void databaseNotReady();
    void hostile_data();
    void hostile();

private:
    BatchFixture f;
};

void tst_recalcsums::init()
{
    // QtTest calls init() and cleanup() around each data row, not once per test function, so each
    // row starts from its own setUp().
    QVERIFY(f.setUp());
}

void tst_recalcsums::cleanup()
{
    f.tearDown();
}

void tst_recalcsums::sums_data()
{
    QTest::addColumn<QString>("payload");
    QTest::addColumn<QStringList>("answers");
    QTest::addColumn<QString>("department1"); // t2.f1 of record 1 afterwards
    QTest::addColumn<QString>("department2");
    QTest::addColumn<QString>("user1"); // t1.f3 of record 1

    // Sums f2 of the items whose f1 is 1 into field 3 of record 1 of t1, with two decimals. Item
    // names look like item01, so no row matches and the empty sum is written as 0.00 rather than
    // left out.
    const QString zeroForAnn = item({"1", "t3", "2", "1", "1", "3", "1", "2"});
    // Writes department 1's sum, 630 without decimals, over "beta". Rows that place it after
    // another item use that cell as the sign of whether the later item ran.
    const QString intoBeta = item({"1", "t3", "2", "3", "2", "1", "1", "0"});
    QTest::newRow("mode 1 with two decimals") << item(quantities) << QStringList{"26:"} << "beta"
                                              << "590.00"
                                              << "Ann";
    QTest::newRow("no referring records: 0.00") << zeroForAnn << QStringList{"26:"} << "beta"
                                                << "Alpha"
                                                << "0.00";
    // Mode 2 takes ten parts: the link table and two of its fields stand where mode 1 has one
    // field. Here t3 links to itself through f0 and f3, so the same twenty items are summed, and
    // one decimal gives 590.0.
    QTest::newRow("mode 2 through a link table")
        << item({"2", "t3", "2", "t3", "0", "3", "2", "1", "2", "1"}) << QStringList{"26:"}
        << "beta"
        << "590.0"
        << "Ann";
    // Items are run one by one without undoing earlier ones. The cell of department 2 holds 590.00
    // although the only answer is the error, and "beta" shows that intoBeta was never reached.
    QTest::newRow("a mode 3 item in the middle: the first stays written, the third is not run")
        << item(quantities) + "|||" + item({"3", "t3", "2", "3", "2", "1", "2", "2"}) + "|||" +
               intoBeta
        << QStringList{"-116:Wrong request format"} << "beta"
        << "590.00"
        << "Ann";
    QTest::newRow("no items: the empty text under code 26") << "|||" << QStringList{"26:"} << "beta"
                                                            << "Alpha"
                                                            << "Ann";
    // The payload splits into nine parts with the third one empty. Without it the remaining eight
    // are exactly those of quantities, hence the same 590.00.
    QTest::newRow("an empty part is dropped")
        << "1||;t3||;||;2||;3||;2||;1||;2||;2" << QStringList{"26:"} << "beta"
        << "590.00"
        << "Ann";
    QTest::newRow("fewer than 8 parts")
        << "1||;t3||;2||;3||;2||;1||;2" << QStringList{"-116:Wrong request format"} << "beta"
        << "Alpha"
        << "Ann";
    QTest::newRow("mode 2 with fewer than 10 parts")
        << item({"2", "t3", "2", "t3", "0", "3", "2", "1", "2"})
        << QStringList{"-116:Wrong request format"} << "beta"
        << "Alpha"
        << "Ann";
    QTest::newRow("a table of another form") << item({"1", "x3", "2", "3", "2", "1", "2", "2"})
                                             << QStringList{"-116:Wrong request format"} << "beta"
                                             << "Alpha"
                                             << "Ann";
    // The id must be refused as a whole: reading only its leading 2 would give a valid item and
    // the sum 590.00.
    QTest::newRow("a field id that is no integer")
        << item({"1", "t3", "2 OR 1", "3", "2", "1", "2", "2"})
        << QStringList{"-116:Wrong request format"} << "beta"
        << "Alpha"
        << "Ann";
    // Names the model does not hold: the item is skipped, the next one runs.
    QTest::newRow("a field outside the model skips its item")
        << item({"1", "t3", "77", "3", "2", "1", "2", "2"}) + "|||" + intoBeta << QStringList{"26:"}
        << "630"
        << "Alpha"
        << "Ann";
    QTest::newRow("a table outside the model skips its item")
        << item({"1", "t77", "2", "3", "2", "1", "2", "2"}) + "|||" + intoBeta << QStringList{"26:"}
        << "630"
        << "Alpha"
        << "Ann";
    // sums() drops column f1 of t4 before the request, so the statement itself fails. The failure
    // is neither answered nor written as a zero: "Alpha" stays, and the next item still writes
    // 630.
    QTest::newRow("a failing sum never overwrites its target")
        << item({"1", "t4", "1", "1", "2", "1", "2", "2"}) + "|||" + intoBeta << QStringList{"26:"}
        << "630"
        << "Alpha"
        << "Ann";
    // The requested number of decimals is cut to an upper bound, so the written text stays short
    // however large the number in the last part is.
    QTest::newRow("decimals bounded")
        << item({"1", "t3", "2", "3", "2", "1", "2", "999999999"}) << QStringList{"26:"} << "beta"
        << "590.00000000000000000000"
        << "Ann";
}

void tst_recalcsums::sums()
{
    QFETCH(QString, payload);
    QFETCH(QStringList, answers);
    QFETCH(QString, department1);
    QFETCH(QString, department2);
    QFETCH(QString, user1);
    // Object 4's table lost its column: a sum over it fails in the database.
    QSqlQuery q(f.server->database());
    QVERIFY(q.exec("ALTER TABLE t4 DROP COLUMN f1"));
    const QList<Answer> got = f.run(26, payload);
    QCOMPARE(answerTexts(got), answers);
    for (const Answer &a : got)
        QCOMPARE(a.clientPN, 7);
    QCOMPARE(value(f, "t2", "f1", 1), department1);
    QCOMPARE(value(f, "t2", "f1", 2), department2);
    QCOMPARE(value(f, "t1", "f3", 1), user1);
}

void tst_recalcsums::databaseNotReady()
{
    // The payload has a single part and would be a format error if it were read. The database
    // error in its place shows that the database is checked before the payload.
    const QStringList answers = answerTexts(f.runWithoutDatabase(26, "garbage"));
    QCOMPARE(answers, QStringList{"-116:Error accessing database"});
    QCOMPARE(value(f, "t2", "f1", 2), QStringLiteral("Alpha"));
}

void tst_recalcsums::hostile_data()
{
    QTest::addColumn<QStringList>("harmless");
    QTest::addColumn<QString>("hostile");
    for (const auto &hostile : hostileTexts()) {
        QTest::addRow("mode 1: %s", qPrintable(hostile.first)) << quantities << hostile.second;
        QTest::addRow("mode 2: %s", qPrintable(hostile.first))
            << QStringList{"2", "t3", "2", "t3", "0", "3", "2", "1", "2", "2"} << hostile.second;
    }
}

void tst_recalcsums::hostile()
{
    QFETCH(QStringList, harmless);
    QFETCH(QString, hostile);
    // The statements of the harmless item, and of it with a harmless id in each part.
    QSet<QString> statements;
    {
        StatementTrace trace(f.server->database());
        f.run(26, item(harmless));
        for (int i = 0; i < harmless.size(); ++i) {
            QStringList parts = harmless;
            parts[i] = QStringLiteral("1");
            f.run(26, item(parts));
        }
        statements = QSet<QString>(trace.texts.cbegin(), trace.texts.cend());
    }
    // The variants above wrote sums to other cells and with other decimals. Running the harmless
    // item again leaves its own result in its target, so a hostile item that ends up writing the
    // same sum does not change the digest.
    f.run(26, item(harmless));
    const QByteArray before = f.databaseDigest();
    for (int i = 0; i < harmless.size(); ++i) {
        QStringList parts = harmless;
        parts[i] = hostile;
        // A new trace for each part keeps the statements of the harmless runs out of the
        // comparison.
        StatementTrace trace(f.server->database());
        f.run(26, item(parts));
        for (const QString &text : qAsConst(trace.texts))
            QVERIFY2(statements.contains(text), qPrintable(text.left(200)));
        // The decimals are read as a number: they may change how the sum is written.
        if (i == harmless.size() - 1)
            f.run(26, item(harmless));
        // Checked after each part, so that a failure points to the part that caused it.
        QCOMPARE(f.databaseDigest(), before);
    }
}

QTEST_GUILESS_MAIN(tst_recalcsums)
#include "tst_recalcsums.moc"
