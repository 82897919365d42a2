// A results form over the 100 000 orders of the large demo project (make_demo_project): every
// order is a row, so path columns, the key lists of the totals and the ids that post-conditions
// remove are far longer than SQLite's limit of bound values. The cells, sums and totals must
// equal a reference computed in plain SQL over the same data.
//
// Form 50 over Orders (4: 1 Number, 2 Customer, 3 Product, 5 Quantity): the request columns are
// the id, the quantity, the customer's city and the product's name; result column ByProduct sums
// the quantities of the orders whose product id is the row's id (tot 1); post-calculated column
// Double = 2 x Quantity (tot 1); code 28 keeps the rows whose Double exceeds 10.

#include "core/clock.h"
#include "core/usefulfunctions.h"
#include "tests/requests/resultsfixture.h"
#include "tests/support/demoproject.h"

#include <QFile>
#include <QProcess>
#include <QtTest>

using namespace ResultsFixture;

namespace {

const QString columns = "4||.0||:4||.5||:4||.2||,2||.2||:4||.3||,3||.1";
const QString names = "Id||:Quantity||:City||:Product||:ByProduct||:Double";

// id -> the row text of the answer, and the count, from plain SQL.
struct Reference
{
    QHash<QString, QString> rows;
    qlonglong count = 0;
    QString quantitySum;
    QString byProductSum;
    QString doubleSum;
};

Reference reference(const QSqlDatabase &db, const QString &where)
{
    Reference r;
    QSqlQuery q(db);
    const QString rows =
        "WITH s AS (SELECT f3 AS id, SUM(f5) AS total FROM t4 GROUP BY f3) "
        "SELECT o.f0, o.f5, c.f2, p.f1, s.total FROM t4 o LEFT JOIN t2 c ON c.f0 = o.f2 "
        "LEFT JOIN t3 p ON p.f0 = o.f3 LEFT JOIN s ON s.id = o.f0" +
        where + " ORDER BY o.f0";
    if (!q.exec(rows))
        return r;
    double byProduct = 0;
    qlonglong quantities = 0;
    while (q.next()) {
        const qlonglong quantity = q.value(1).toLongLong();
        const QString sum =
            q.value(4).isNull() ? QString() : QString::number(q.value(4).toDouble(), 'f', 2);
        byProduct += q.value(4).toDouble();
        quantities += quantity;
        r.rows.insert(q.value(0).toString(),
                      QStringList{q.value(0).toString(), q.value(1).toString(),
                                  q.value(2).toString(), q.value(3).toString(), sum,
                                  quantity == 0 ? QString() : QString::number(quantity * 2)}
                          .join("||,"));
        ++r.count;
    }
    r.quantitySum = QString::number(quantities);
    r.byProductSum = QString::number(byProduct, 'f', 2);
    r.doubleSum = QString::number(quantities * 2);
    return r;
}

} // namespace

class tst_resultsengine_demo : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void everyOrderWithPostConditions();
    void pageWithTotalsOfEveryOrder();

private:
    LoadedServer f;
    std::unique_ptr<usefulFunctions> functions;
    QList<Answer> run(int code, const QString &command);
};

void tst_resultsengine_demo::initTestCase()
{
    functions = std::make_unique<usefulFunctions>();
    QVERIFY(f.prepare());
    if (DemoProject::makerPath().isEmpty())
        QSKIP("make_demo_project has not been built");
    QVERIFY(loadDemoWithForm(
        f, "DemoLarge",
        resultsForm(50, 4, {resultColumn(1, "ByProduct", 2, {term(4, 3, 5)}, true, 1)},
                    {postColumn(1, "Double", 0, "[Quantity]*2", 1)}, 1, "[Double]>10")));
    QSqlQuery q(f.server->database());
    QVERIFY(q.exec("SELECT COUNT(*) FROM t4") && q.next());
    QCOMPARE(q.value(0).toInt(), 100000);
}

void tst_resultsengine_demo::cleanupTestCase()
{
    f.stop();
}

QList<Answer> tst_resultsengine_demo::run(int code, const QString &command)
{
    f.sent.clear();
    // The time limit is not under test here: a loaded machine must not turn the answer into the
    // time-out notice.
    Clock::setNow(QDateTime(QDate(2026, 3, 1), QTime(10, 0)));
    {
        Germ batch(f.server, 3, false, 7, code, {command}, {}, -1);
    }
    Clock::reset();
    return answersOf(f.sent);
}

void tst_resultsengine_demo::everyOrderWithPostConditions()
{
    const QList<Answer> a =
        run(28, commandText({"4", "50", columns, "", names, "", "", "", "5:0", "", ""}));
    QCOMPARE(a.size(), 1);
    const QStringList parts = a.first().text.split("||;");
    QCOMPARE(parts.size(), 7);
    const Reference r = reference(f.server->database(), " WHERE CAST(o.f5 AS REAL) * 2 > 10");
    QVERIFY(r.count > 40000); // most orders stay, and tens of thousands are removed
    QVERIFY(r.count < 95000);
    QCOMPARE(parts.at(0), QStringLiteral("100000"));
    QCOMPARE(parts.at(1), QString::number(r.count));
    const QStringList rows = parts.at(3).split("||:");
    QCOMPARE(rows.size(), int(r.count));
    for (const QString &row : rows) {
        const QString id = row.section("||,", 0, 0);
        QCOMPARE(row, r.rows.value(id));
    }
    QCOMPARE(parts.at(4), r.quantitySum);
    QCOMPARE(parts.at(5), r.byProductSum);
    QCOMPARE(parts.at(6), r.doubleSum);
}

void tst_resultsengine_demo::pageWithTotalsOfEveryOrder()
{
    const QList<Answer> a =
        run(27, commandText({"4", "50", columns, names, "", "500||,0", "", "5:0", "", ""}));
    QCOMPARE(a.size(), 1);
    const QStringList parts = a.first().text.split("||;");
    QCOMPARE(parts.size(), 7);
    const Reference all = reference(f.server->database(), QString());
    QCOMPARE(parts.at(1), QStringLiteral("100000"));
    const QStringList rows = parts.at(3).split("||:");
    QCOMPARE(rows.size(), 500);
    for (int i = 0; i < rows.size(); ++i)
        QCOMPARE(rows.at(i), all.rows.value(QString::number(i + 1)));
    QCOMPARE(parts.at(4), all.quantitySum);
    QCOMPARE(parts.at(5), all.byProductSum);
    QCOMPARE(parts.at(6), all.doubleSum);
}

QTEST_GUILESS_MAIN(tst_resultsengine_demo)
#include "tst_resultsengine_demo.moc"
