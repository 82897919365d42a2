// Results forms end to end: a stand-in client logged in over DTLS to a working project server
// asks for a results list (code 27) and an evaluation with post-conditions (code 28) and reads
// the answers.

#include "core/usefulfunctions.h"
#include "server/dbmanager.h"
#include "tests/requests/resultsfixture.h"
#include "tests/support/dtlstestclient.h"

#include <QtTest>

using namespace ResultsFixture;

class tst_resultsengine_e2e : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void requests_data();
    void requests();

private:
    LoadedServer f;
    std::unique_ptr<usefulFunctions> functions;
};

void tst_resultsengine_e2e::initTestCase()
{
    functions = std::make_unique<usefulFunctions>();
    QVERIFY(f.prepare());
    // Form 40: per customer the sum of its orders and of its bolt orders, their difference,
    // rows whose bolt orders exceed 5.
    const QJsonArray forms{resultsForm(
        40, 10,
        {resultColumn(1, "Total", 2, {term(11, 2, 3)}, true, 1),
         resultColumn(2, "Tools", 2, {term(11, 2, 3, true, "[Product.Name]=bolt")}, true, 1)},
        {postColumn(1, "Rest", 2, "[Total]-[Tools]", 1)}, 1, "[Tools]>5")};
    QVERIFY(f.load("ResultsE2E", structureJson(forms), statements()));
    QVERIFY(f.serve());
}

void tst_resultsengine_e2e::cleanupTestCase()
{
    f.stop();
}

void tst_resultsengine_e2e::requests_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("answer");

    QTest::newRow("results list, page 1 of 2 rows")
        << 27
        << QByteArray(
               "10||;40||;10||.0||:10||.1||;Id||:Name||:Total||:Tools||:Rest||;||;2||,0||;||;"
               "||;||;")
        << QByteArray("4||;4||;1||;1||,Acme||,13.00||,10.00||,3.00||:2||,Bolt||,32.50||,12.50||,"
                      "20.00||;||;51.50,25.90||;25.60");
    QTest::newRow("evaluation with post-conditions")
        << 28
        << QByteArray("10||;40||;10||.0||:10||.1||;||;Id||:Name||:Total||:Tools||:Rest||;||;||;||;"
                      "0:0||;||;")
        << QByteArray("4||;2||;1||;1||,Acme||,13.00||,10.00||,3.00||:2||,Bolt||,32.50||,12.50||,"
                      "20.00||;3||;45.50,22.50||;23.00");
}

void tst_resultsengine_e2e::requests()
{
    QFETCH(int, code);
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, answer);
    static int row = 0;
    DtlsTestClient client;
    QVERIFY(client.connectAndLogIn(f.server->datagramPort(), "ann", "secret",
                                   QStringLiteral("PC-F%1").arg(++row)));
    ClientSession::Answer got;
    QVERIFY(client.ask(code, request, code, got));
    QCOMPARE(got.payload, answer);
}

QTEST_GUILESS_MAIN(tst_resultsengine_e2e)
#include "tst_resultsengine_e2e.moc"
