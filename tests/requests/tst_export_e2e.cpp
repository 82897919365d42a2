// Office exports and record texts end to end: a stand-in client logged in over DTLS to a working
// project server sends one request of each code (29, 33 and the batch command 42) and a failing
// export, and reads the answers.

#include "core/usefulfunctions.h"
#include "server/dbmanager.h"
#include "tests/requests/recordtextfixture.h"
#include "tests/support/dtlstestclient.h"

#include <QtTest>

using namespace ResultsFixture;

class tst_export_e2e : public QObject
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

void tst_export_e2e::initTestCase()
{
    functions = std::make_unique<usefulFunctions>();
    QVERIFY(f.prepare());
    // Form 40: per customer the sum of its orders and of its bolt orders, their difference;
    // code 33 keeps the rows whose bolt orders exceed the customer's credit.
    const QJsonArray forms{
        resultsForm(40, 10,
                    {resultColumn(1, "Total", 2, {term(11, 2, 3)}),
                     resultColumn(2, "Tools", 2, {term(11, 2, 3, true, "[Product.Name]=bolt")})},
                    {postColumn(1, "Rest", 2, "[Total]-[Tools]")}, 1, "[Tools]>[Floor]")};
    QVERIFY(f.load("ExportE2E", RecordTextFixture::structureJson(forms),
                   RecordTextFixture::statements()));
    QVERIFY(f.serve());
}

void tst_export_e2e::cleanupTestCase()
{
    f.stop();
}

void tst_export_e2e::requests_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("answerCode");
    QTest::addColumn<QByteArray>("answer");

    QTest::newRow("code 29: every customer")
        << 29
        << QByteArray("40||;Id||,10||+0||:Name||,10||+1||;Total,Tools,Rest||;"
                      "Id||:Name||:Total||:Tools||:Rest||;||;||;||;")
        << 29
        << QByteArray("Name||,Acme||.Bolt||.Cobalt||.Dyna||:Total||,13.00||.32.50||.6.00||.||:"
                      "Tools||,10.00||.12.50||.3.40||.||:Rest||,3.00||.20.00||.2.60||.");
    QTest::newRow("code 33: tools above the credit")
        << 33
        << QByteArray("40||;Id||,10||+0||:Name||,10||+1||:Floor||,10||+4||;Total,Tools,Rest||;"
                      "Id||:Name||:Floor||:Total||:Tools||:Rest||;||;||;||;||;Floor")
        << 33
        << QByteArray("Name||,Acme||.Bolt||:Total||,13.00||.32.50||:Tools||,10.00||.12.50||:"
                      "Rest||,3.00||.20.00");
    QTest::newRow("code 29: a one-step path without ids")
        << 29 << QByteArray("40||;Id||,10||;Total,Tools,Rest||;Id||;||;||;||;") << -112
        << QByteArray("-112");
    QTest::newRow("command 42: a note's text")
        << 42 << QByteArray("20||;5||;1") << 42
        << QByteArray("20||;12.50 for Acme, n1 and n1 [Nope]");
}

void tst_export_e2e::requests()
{
    QFETCH(int, code);
    QFETCH(QByteArray, request);
    QFETCH(int, answerCode);
    QFETCH(QByteArray, answer);
    static int row = 0;
    DtlsTestClient client;
    QVERIFY(client.connectAndLogIn(f.server->datagramPort(), "ann", "secret",
                                   QStringLiteral("PC-X%1").arg(++row)));
    ClientSession::Answer got;
    QVERIFY(client.ask(code, request, answerCode, got));
    QCOMPARE(got.payload, answer);
}

QTEST_GUILESS_MAIN(tst_export_e2e)
#include "tst_export_e2e.moc"
