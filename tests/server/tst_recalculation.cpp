// Recalculation of computed fields on copies of the demo project: the plan (order, unknown
// arguments, cycles, period formulas) and the values written in every record of Orders.

#include "core/clock.h"
#include "core/projectsettings.h"
#include "core/translator.h"
#include "core/usefulfunctions.h"
#include "server/recalculation.h"
#include "tests/support/demoproject.h"
#include "tests/support/loadedserver.h"

#include <QSignalSpy>
#include <QtTest>

namespace {

// Builds a computed field for Orders in which id also names the column, so field 10 is stored in
// f10 of t4. With dec 0 a result is written as a whole number, which lets rows compare it with
// CAST(f5*2+1 AS TEXT); the date row passes res 2 and expects formatted date text.
QJsonObject calcField(int id, const QString &name, const QString &formula, int dec = 2, int res = 1)
{
    return ProjectFixture::field(id, 24, name,
                                 {{QStringLiteral("fla"), formula},
                                  {QStringLiteral("dec"), dec},
                                  {QStringLiteral("res"), res}});
}

// Takes the record from the second argument of each captured signal and keeps the order of
// emission, so a comparison checks both the texts and their sequence.
QStringList monitorEvents(const QSignalSpy &spy)
{
    QStringList events;
    for (const QList<QVariant> &args : spy)
        events << args.at(1).value<monitorRecord>().event;
    return events;
}

} // namespace

// Each test loads its own copy of the project through loadDemo, because the setup SQL and the
// recalculation both write to the database. prepareRecalc comes first and builds the plan; the
// other recalculation calls work from that plan.
class tst_Recalculation : public QObject
{
    Q_OBJECT
    LoadedServer loaded;
    // Created once in initTestCase and held as members, so that they live through all the tests.
    std::unique_ptr<usefulFunctions> uf;
    std::unique_ptr<Translator> translator;

    // Loads a copy of the demo project; the nightly job counts as done today.
    DBManager *loadDemo(const QJsonArray &fields, const QList<int> &columns,
                        const QStringList &setup)
    {
        const QString name = QStringLiteral("Demo");
        // A column can be requested without a field: the first row of orders_data asks for column
        // 10 with no fields, only so that its SQL can keep the original Amount in f10.
        if (!DemoProject::copy(loaded.projectsRoot(), name,
                               DemoProject::withOrderFields(DemoProject::structure(), fields),
                               columns, setup))
            return nullptr;
        DBManager *server =
            loaded.create(ProjectSettings::read(QDir(loaded.projectsRoot()).filePath(name)));
        // Success is read from databaseLoaded after Load; a failed load becomes nullptr, which the
        // callers catch with QVERIFY.
        server->Load();
        return server->databaseLoaded() ? server : nullptr;
    }

    // Returns -1 when the query fails or yields no row. A mistyped check therefore can't pass as
    // "0 wrong records".
    static int count(DBManager *server, const QString &sql)
    {
        QSqlQuery q(server->database());
        if (!q.exec(sql) || !q.next())
            return -1;
        return q.value(0).toInt();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(loaded.prepare());
        // QSKIP inside initTestCase skips every test of the class, so a missing demo project shows
        // as skipped and not as failed.
        if (DemoProject::builtFolder().isEmpty())
            QSKIP("the demo project has not been built (target demo_project)");
        // The expected texts, such as "10 days" and the "Recalculation failed" messages, are
        // English, so the language is fixed here.
        translator = std::make_unique<Translator>(QStringLiteral("en"));
        translator->setupLanguages();
        uf = std::make_unique<usefulFunctions>();
        // Computed dates are compared as text in this format: 2460311+30 must come out as
        // '31.01.2024'.
        uf->dateFormat = QStringLiteral("dd.MM.yyyy");
        // Julian day 2460740.
        Clock::setNow(QDateTime(QDate(2025, 3, 5), QTime(10, 0)));
    }

    void cleanupTestCase()
    {
        // Also covers a test that left early on a failed check and so never reached its own stop.
        loaded.stop();
        Clock::reset();
    }

    // Each row changes or adds fields of Orders, prepares the records, builds the plan and, when
    // it holds, recalculates; every check is a count of records that hold a wrong value.
    void orders_data()
    {
        // The values of a row must follow the order of these columns, and orders() fetches them by
        // the same names and types.
        QTest::addColumn<QJsonArray>("fields");
        QTest::addColumn<QList<int>>("columns");
        QTest::addColumn<QStringList>("setup");
        // The expected result of prepareRecalc. When it is false, orders() neither compares the
        // order nor recalculates.
        QTest::addColumn<bool>("planned");
        // Field ids in the order of calculation. Field 7 is the demo's own Amount, so it appears
        // in each row; period field 8 is never listed here.
        QTest::addColumn<QList<int>>("order");
        // The complete list of expected events; an empty list means that no monitor record may
        // appear.
        QTest::addColumn<QStringList>("monitor");
        // Each query must count 0. IS NOT treats NULL as an ordinary value, so a record left NULL
        // is counted as wrong, where <> would pass over it. In the first row record 3 starts with
        // f7 NULL and is counted until f7 equals f10 again.
        QTest::addColumn<QStringList>("wrong");
        // The expected result of doRecalcObj. It is false for the malformed formula, even though
        // the fields around it are written.
        QTest::addColumn<bool>("computed");

        // The generator stores Amount as the recalculation writes it; f10 keeps that value.
        QTest::newRow("Quantity*Price, an empty quantity counts 0, NULL and stale values filled")
            << QJsonArray() << QList<int>{10}
            << QStringList{"UPDATE t4 SET f10=f7", "UPDATE t4 SET f7=NULL WHERE f0%3=0",
                           "UPDATE t4 SET f7='999' WHERE f0%3=1", "UPDATE t4 SET f5='' WHERE f0=5"}
            << true << QList<int>{7} << QStringList()
            << QStringList{"SELECT COUNT(*) FROM t4 WHERE f0<>5 AND f7 IS NOT f10",
                           "SELECT COUNT(*) FROM t4 WHERE f0=5 AND f7 IS NOT '0.00'",
                           "SELECT COUNT(*) FROM t4 WHERE f7 IS NULL"}
            << true;
        // Records 1 and 2 start as 'stale', so a skipped write shows up. Date '0' must give an
        // empty text and not the date of day 30. Record 3 gives 2460311+30=2460341, which is
        // 31.01.2024.
        QTest::newRow("an empty date stores empty, a date 0 counts as empty")
            << QJsonArray{calcField(10, "Due", "[Date]+30", 0, 2)} << QList<int>{10}
            << QStringList{"UPDATE t4 SET f4='', f10='stale' WHERE f0=1",
                           "UPDATE t4 SET f4='0', f10='stale' WHERE f0=2",
                           "UPDATE t4 SET f4='2460311' WHERE f0=3"}
            << true << QList<int>{7, 10} << QStringList()
            << QStringList{"SELECT COUNT(*) FROM t4 WHERE f0 IN (1, 2) AND f10 IS NOT ''",
                           "SELECT COUNT(*) FROM t4 WHERE f0=3 AND f10 IS NOT '31.01.2024'",
                           "SELECT COUNT(*) FROM t4 WHERE f10 IS NULL"}
            << true;
        // B comes first in field order, yet A is computed and committed before it.
        QTest::newRow("B = A+1 is computed after A")
            << QJsonArray{calcField(10, "B", "[A]+1", 0), calcField(11, "A", "[Quantity]*2", 0)}
            << QList<int>{10, 11} << QStringList() << true << QList<int>{7, 11, 10} << QStringList()
            << QStringList{"SELECT COUNT(*) FROM t4 WHERE f11 IS NOT CAST(f5*2 AS TEXT)",
                           "SELECT COUNT(*) FROM t4 WHERE f10 IS NOT CAST(f5*2+1 AS TEXT)"}
            << true;
        // A waits for B and B waits for A, so neither can come first. Unlike an unknown argument,
        // this failure leaves no monitor record.
        QTest::newRow("two fields naming each other fail the plan")
            << QJsonArray{calcField(10, "A", "[B]+1", 0), calcField(11, "B", "[A]+1", 0)}
            << QList<int>{10, 11} << QStringList() << false << QList<int>{7} << QStringList()
            << QStringList() << true;
        QTest::newRow("a field naming itself fails the plan")
            << QJsonArray{calcField(10, "A", "[A]+1", 0)} << QList<int>{10} << QStringList()
            << false << QList<int>{7} << QStringList() << QStringList() << true;
        QTest::newRow("an unknown argument")
            << QJsonArray{calcField(10, "Check", "[Unknown]*2")} << QList<int>{10} << QStringList()
            << false << QList<int>{7}
            << QStringList{"Recalculation failed: formula in field Check contains unknown "
                           "argument Unknown"}
            << QStringList() << true;
        // Number exists in Orders, yet it gets the same message as a name that doesn't exist.
        QTest::newRow("a text field of the object itself is refused")
            << QJsonArray{calcField(10, "Check", "[Number]*2")} << QList<int>{10} << QStringList()
            << false << QList<int>{7}
            << QStringList{"Recalculation failed: formula in field Check contains unknown "
                           "argument Number"}
            << QStringList() << true;
        // The order's price is the product's: through the link the same amounts come out.
        QTest::newRow("fields through links are read along the link")
            << QJsonArray{calcField(10, "Check", "[Product.Price]*[Quantity]"),
                          calcField(11, "Town", "[Customer.City]")}
            << QList<int>{10, 11} << QStringList{"UPDATE t4 SET f11='stale'"} << true
            << QList<int>{7, 10, 11} << QStringList()
            << QStringList{"SELECT COUNT(*) FROM t4 WHERE f10 IS NOT f7",
                           "SELECT COUNT(*) FROM t4 WHERE f11 IS NOT ''"}
            << true;
        // The field stays in the plan and is written: both the 'x' values and any NULL must become
        // an empty text.
        QTest::newRow("an empty formula stores empty")
            << QJsonArray{calcField(10, "Blank", QString())} << QList<int>{10}
            << QStringList{"UPDATE t4 SET f10='x' WHERE f0<10"} << true << QList<int>{7, 10}
            << QStringList() << QStringList{"SELECT COUNT(*) FROM t4 WHERE f10 IS NOT ''"} << true;
        // The field's transaction is rolled back; the fields after it still run.
        QTest::newRow("a malformed formula keeps the old values")
            << QJsonArray{calcField(10, "Bad", "([Quantity]*2"),
                          calcField(11, "After", "[Quantity]+1", 0)}
            << QList<int>{10, 11} << QStringList{"UPDATE t4 SET f10='old', f7=NULL"} << true
            << QList<int>{7, 10, 11} << QStringList()
            << QStringList{"SELECT COUNT(*) FROM t4 WHERE f10 IS NOT 'old'",
                           "SELECT COUNT(*) FROM t4 WHERE f7 IS NULL",
                           "SELECT COUNT(*) FROM t4 WHERE f11 IS NOT CAST(f5+1 AS TEXT)"}
            << false;
        // Age: [~today]-[Date] in days; an order dated after today gets the "neg" text.
        QTest::newRow("a period to today, negative after today")
            << QJsonArray() << QList<int>()
            << QStringList{"UPDATE t4 SET f4='2460745' WHERE f0=1",
                           "UPDATE t4 SET f4='2460730' WHERE f0=2",
                           "UPDATE t4 SET f4='' WHERE f0=3", "UPDATE t4 SET f8='stale'"}
            << true << QList<int>{7} << QStringList()
            << QStringList{"SELECT COUNT(*) FROM t4 WHERE f0=1 AND f8 IS NOT '-'",
                           "SELECT COUNT(*) FROM t4 WHERE f0=2 AND f8 IS NOT '10 days'",
                           "SELECT COUNT(*) FROM t4 WHERE f0=3 AND f8 IS NOT ''",
                           "SELECT COUNT(*) FROM t4 WHERE f8 IS NULL OR f8='stale'"}
            << true;
    }

    void orders()
    {
        QFETCH(QJsonArray, fields);
        QFETCH(QList<int>, columns);
        QFETCH(QStringList, setup);
        QFETCH(bool, planned);
        QFETCH(QList<int>, order);
        QFETCH(QStringList, monitor);
        QFETCH(QStringList, wrong);
        QFETCH(bool, computed);

        DBManager *server = loadDemo(fields, columns, setup);
        QVERIFY(server);
        // Attached after loading, so events raised during the load don't count; only planning and
        // recalculation are recorded.
        QSignalSpy records(server, &DBManager::AddMonitorRecord);
        const int orders = count(server, QStringLiteral("SELECT COUNT(*) FROM t4"));
        // The checks count wrong records, so on an empty table they would all pass with 0. This
        // minimum keeps them meaningful.
        QVERIFY(orders >= 1000);

        QCOMPARE(server->prepareRecalc(DemoProject::ordersId), planned);
        // The record list is expected to be complete even when the plan fails.
        QCOMPARE(server->recalculation().recordList().size(), orders);
        if (planned) {
            QCOMPARE(server->recalculation().calculationOrder(), order);
            QCOMPARE(server->doRecalcObj(DemoProject::ordersId), computed);
        }
        // Compared outside the branch because failed plans report their unknown arguments here.
        QCOMPARE(monitorEvents(records), monitor);
        for (const QString &sql : wrong)
            QCOMPARE(count(server, sql), 0);
        // Every row uses the same project name, so the server is stopped before the next row
        // copies the project again.
        loaded.stop();
    }

    // Age, field 8, is planned apart from the ordinary computed fields. With the clock at day
    // 2460740, a Date of 2460730 gives 10 days by this formula, and 2460745 gives -5, shown as '-'
    // in orders().
    void periodPlan()
    {
        DBManager *server = loadDemo({}, {}, {});
        QVERIFY(server);
        QVERIFY(server->prepareRecalc(DemoProject::ordersId));
        // A reference into the server, so it is used only before loaded.stop().
        const Recalculation &plan = server->recalculation();
        QCOMPARE(plan.plannedPeriodFields().size(), 1);
        QCOMPARE(plan.periodFormula(8), QStringLiteral("[~today]-[Date]"));
        loaded.stop();
    }

    // One record's values as text, and a malformed path reported as such.
    void recordValues()
    {
        // Gives record 1 known inputs: quantity 7 and a link to product 2, whose price is read
        // from t3 below.
        DBManager *server = loadDemo({}, {}, {"UPDATE t4 SET f5='7', f3='2' WHERE f0=1"});
        QVERIFY(server);
        QVERIFY(server->prepareRecalc(DemoProject::ordersId));
        Recalculation &recalc = server->recalculation();
        // Requests address values by their position in the walk, so the positions are looked up
        // and not assumed; indexOf returns -1 for a missing path.
        const int quantity = recalc.walk().indexOf(QStringLiteral("Quantity"));
        const int price = recalc.walk().indexOf(QStringLiteral("Product.Price"));
        QVERIFY(quantity >= 0 && price >= 0);
        QSqlQuery q(server->database());
        QVERIFY(q.exec("SELECT f2 FROM t3 WHERE f0=2") && q.next());
        const QString productPrice = q.value(0).toString();
        // Ends the active SELECT before the server reads through the same database.
        q.finish();
        // Each entry is a walk position, then "||,", then the path ids to follow from the record.
        recalc.recalcColumns = QStringList{
            QStringLiteral("%1||,%2").arg(quantity).arg(recalc.walk().pathIds.value(quantity)),
            QStringLiteral("%1||,%2").arg(price).arg(recalc.walk().pathIds.value(price))};
        // The answer starts with "||m;", then lists position and value pairs in the order of the
        // request, separated by "||:".
        QCOMPARE(recalc.readRecordValues(DemoProject::ordersId, 1),
                 QStringLiteral("||m;%1||,7||:%2||,%3").arg(quantity).arg(price).arg(productPrice));
        // Here the path part is only a separator. The answer must be the error text followed by a
        // bare "||m;", with no values.
        recalc.recalcColumns = QStringList{QStringLiteral("0||,||.")};
        QCOMPARE(recalc.readRecordValues(DemoProject::ordersId, 1),
                 QStringLiteral("Wrong request format||m;"));
        // This path begins with a number but continues with "x" where an id belongs, and it must
        // be refused in the same way.
        recalc.recalcColumns = QStringList{QStringLiteral("0||,4||+x")};
        QCOMPARE(recalc.readRecordValues(DemoProject::ordersId, 1),
                 QStringLiteral("Wrong request format||m;"));
        loaded.stop();
    }
};

// Supplies main() with an application object. The moc file is included below because the Q_OBJECT
// class is defined in this source file and not in a header.
QTEST_MAIN(tst_Recalculation)
#include "tst_recalculation.moc"
