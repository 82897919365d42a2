// The office export of a results form over the 100 000 orders of the large demo project
// (make_demo_project), asked by a stand-in client over DTLS: the answer, megabytes long, arrives
// whole through the datagram parts and its columns equal the cells of the code 28 evaluation of
// the same form and records.
//
// Form 51 over Orders (4: 1 Number, 2 Customer, 3 Product, 5 Quantity): the columns are the id,
// the quantity, the customer's city and the product's name; result column ByProduct sums the
// quantities of the orders whose product id is the row's id; post-calculated column Double is
// 2 x Quantity. The form has no post-conditions, so codes 28, 29 and 33 see the same rows.

#include "core/clock.h"
#include "core/usefulfunctions.h"
#include "tests/requests/resultsfixture.h"
#include "tests/support/demoproject.h"
#include "tests/support/dtlstestclient.h"

#include <QFile>
#include <QProcess>
#include <QtTest>

using namespace ResultsFixture;

namespace {

const QString columns28 = "4||.0||:4||.5||:4||.2||,2||.2||:4||.3||,3||.1";
const QString map = "Id||,4||+0||:Quantity||,4||+5||:City||,4||+2||.2||+2||:"
                    "Product||,4||+3||.3||+1";
const QString names = "Id||:Quantity||:City||:Product||:ByProduct||:Double";

} // namespace

class tst_export_demo : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void wholeExportEqualsTheEvaluation_data();
    void wholeExportEqualsTheEvaluation();

private:
    LoadedServer f;
    std::unique_ptr<usefulFunctions> functions;
    QList<QStringList> evaluated; // the code 28 rows, cell by cell
};

void tst_export_demo::initTestCase()
{
    functions = std::make_unique<usefulFunctions>();
    QVERIFY(f.prepare());
    if (DemoProject::makerPath().isEmpty())
        QSKIP("make_demo_project has not been built");
    QVERIFY(loadDemoWithForm(f, "DemoExport",
                             resultsForm(51, 4, {resultColumn(1, "ByProduct", 2, {term(4, 3, 5)})},
                                         {postColumn(1, "Double", 0, "[Quantity]*2")})));

    // The reference: the code 28 evaluation of the same form, in process.
    f.sent.clear();
    Clock::setNow(QDateTime(QDate(2026, 3, 1), QTime(10, 0)));
    {
        Germ batch(f.server, 3, false, 7, 28,
                   {commandText({"4", "51", columns28, "", names, "", "", "", "", "", ""})}, {},
                   -1);
    }
    Clock::reset();
    const QList<Answer> answers = answersOf(f.sent);
    QCOMPARE(answers.size(), 1);
    const QStringList parts = answers.first().text.split("||;");
    QCOMPARE(parts.size(), 7);
    for (const QString &row : parts.at(3).split("||:"))
        evaluated << row.split("||,");
    QCOMPARE(evaluated.size(), 100000);
    QVERIFY(f.serve());
}

void tst_export_demo::cleanupTestCase()
{
    Clock::reset();
    f.stop();
}

void tst_export_demo::wholeExportEqualsTheEvaluation_data()
{
    QTest::addColumn<int>("code");
    QTest::newRow("code 29") << 29;
    QTest::newRow("code 33") << 33;
}

void tst_export_demo::wholeExportEqualsTheEvaluation()
{
    QFETCH(int, code);
    static int row = 0;
    DtlsTestClient client;
    QVERIFY(client.connectAndLogIn(f.server->datagramPort(), "ann", "secret",
                                   QStringLiteral("PC-D%1").arg(++row)));
    QStringList fields{"51", map, "ByProduct,Double", names, "", "", "", ""};
    if (code == 33)
        fields << QString();
    // The time limit is not under test here: a loaded machine must not turn the answer into the
    // time-out notice.
    Clock::setNow(QDateTime::currentDateTime());
    ClientSession::Answer got;
    const bool answered = client.ask(code, fields.join("||;").toUtf8(), code, got, 120000);
    Clock::reset();
    QVERIFY(answered);
    QVERIFY(got.payload.size() > 1000000); // far more than one datagram part

    const QStringList exported = QString::fromUtf8(got.payload).split("||:");
    const QStringList titles{"Quantity", "City", "Product", "ByProduct", "Double"};
    QCOMPARE(exported.size(), titles.size());
    for (int c = 0; c < titles.size(); ++c) {
        const QString title = exported.at(c).section("||,", 0, 0);
        QCOMPARE(title, titles.at(c));
        const QStringList cells = exported.at(c).section("||,", 1).split("||.");
        QCOMPARE(cells.size(), evaluated.size());
        for (int r = 0; r < cells.size(); ++r) {
            if (cells.at(r) != evaluated.at(r).at(c + 1))
                QFAIL(qPrintable(QStringLiteral("column %1 row %2: %3 != %4")
                                     .arg(title)
                                     .arg(r)
                                     .arg(cells.at(r), evaluated.at(r).at(c + 1))));
        }
    }
}

QTEST_GUILESS_MAIN(tst_export_demo)
#include "tst_export_demo.moc"
