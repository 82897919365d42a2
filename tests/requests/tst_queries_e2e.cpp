// Record queries, filter data, columns, tags, office templates and text field recalculation end to
// end: a stand-in client logged in over DTLS to a working project server (the batch tests'
// project) sends one request of each code and reads the answer; a template of several MiB that
// does not compress arrives whole through the datagram parts.

#include "server/dbmanager.h"
#include "tests/requests/batchfixture.h"
#include "tests/support/dtlstestclient.h"
#include "tests/support/loadedserver.h"

#include <QRandomGenerator>
#include <QtTest>

// One server is prepared, loaded and served for the whole run, and each data row, like the large
// template test, logs in with its own client, sends one request and compares the whole answer
// payload. The rows share one database and project folder, so what a row writes stays for the
// later ones: the code 34 row leaves a changed field in record 5 of t3.
class tst_queries_e2e : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void requests_data();
    void requests();
    void largeTemplate();

private:
    bool login(DtlsTestClient &client);

    LoadedServer f;
    // Kept from initTestCase so that largeTemplate can compare the received bytes with those
    // written to disk.
    QByteArray large;
};

void tst_queries_e2e::initTestCase()
{
    QVERIFY(f.prepare());
    QVERIFY(f.load("Queries", BatchFixture::structureJson(), BatchFixture::statements()));
    QVERIFY(f.serve());
    const QDir project(f.server->projectFolder());
    QVERIFY(writeTemplate(project.filePath("Items/a.dotx"), "template a"));
    QVERIFY(writeTemplate(project.filePath("Items/Sub/b.ott"), "template b"));
    // 3 MiB that do not compress: more than 3000 datagram parts.
    QRandomGenerator random(20260301);
    // The size must stay a multiple of 4, since the buffer is filled as whole quint32 values:
    // 3145728 bytes take 786432 of them. The fixed seed gives the same bytes on every run.
    large.resize(3 * 1024 * 1024);
    random.fillRange(reinterpret_cast<quint32 *>(large.data()), large.size() / 4);
    QVERIFY(writeTemplate(project.filePath("Items/Sub/large.xltx"), large));
}

void tst_queries_e2e::cleanupTestCase()
{
    f.stop();
}

bool tst_queries_e2e::login(DtlsTestClient &client)
{
    // The counter lives across calls, so each login of the run gives a different name: PC-Q1,
    // PC-Q2 and so on.
    static int row = 0;
    return client.connectAndLogIn(f.server->datagramPort(), "admin", "a",
                                  QStringLiteral("PC-Q%1").arg(++row));
}

void tst_queries_e2e::requests_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("answerCode");
    QTest::addColumn<QByteArray>("answer");

    QTest::newRow("8 filter data")
        << 8 << QByteArray("5;3;1;item07##3##7||;6;3;1;item09") << 8 << QByteArray("5||:7||;6||:9");
    QTest::newRow("15 record fields")
        << 15 << QByteArray("3||;10||;Doc||;1||,3||+1||:2||,3||+3||.2||+1") << 15
        << QByteArray("Doc||;1||,item10||:2||,Alpha");
    // Values at the same place in each column belong to one record: item10 goes with Alpha, item11
    // with Gamma, item12 with beta. Column 1 is requested too but does not come back.
    QTest::newRow("16 query")
        << 16
        << QByteArray("3||;1||,3||+0||:2||,3||+1||:3||,3||+3||.2||+1||;2||,2||.>=10;<=12||;1:0:ASC")
        << 16 << QByteArray("2||,item10||.item11||.item12||:3||,Alpha||.Gamma||.beta");
    QTest::newRow("17 query in a table")
        << 17 << QByteArray("3||;t3||;1||,3||+0||:2||,3||+1||;2||,2||.>=11;<=12||;1:0:ASC") << 17
        << QByteArray("2||,item11||.item12");
    QTest::newRow("18 record paths") << 18 << QByteArray("3||;10||;1||,3||+1|||2||;1||;1||,2||+1")
                                     << 18 << QByteArray("1||,item10|||1||,beta");
    // Files of the subfolder come before those of the folder itself, and the stamps match only if
    // writeTemplate gives its files this fixed time.
    QTest::newRow("19 template list")
        << 19 << QByteArray("3") << 19
        << QByteArray("3||;b.ott:20260301100000:Sub||:large.xltx:20260301100000:Sub||:a.dotx:"
                      "20260301100000");
    QTest::newRow("20 a template") << 20 << QByteArray("3||;||;a.dotx||;7") << 20
                                   << QByteArray(":a.dotx|||20260301100000|||template a");
    QTest::newRow("30 tags") << 30 << QByteArray("T;2;1") << 30
                             << QByteArray("T||;beta||:Alpha||:Gamma");
    // N stands for field 1 of record 5, so the pattern [N]! turns item05 into item05!, stored in
    // field 4.
    QTest::newRow("34 text recalculation")
        << 34 << QByteArray("3||;2||;3||;4||;5||;[N]!||;N||,3||+1||;x") << 34 << QByteArray();
    QTest::newRow("39 columns") << 39 << QByteArray("t2||;f1") << 39
                                << QByteArray("f0||+1||.f1||+beta||,f0||+2||.f1||+Alpha||,f0||+3||."
                                              "f1||+Gamma");
}

void tst_queries_e2e::requests()
{
    QFETCH(int, code);
    QFETCH(QByteArray, request);
    QFETCH(int, answerCode);
    QFETCH(QByteArray, answer);
    DtlsTestClient client;
    QVERIFY(login(client));
    ClientSession::Answer got;
    QVERIFY(client.ask(code, request, answerCode, got));
    QCOMPARE(got.payload, answer);
    // The answer to code 34 is empty, so only the stored field shows that the recalculation ran.
    if (code == 34) {
        QSqlQuery q(f.server->database());
        QVERIFY(q.exec("SELECT f4 FROM t3 WHERE f0 = 5") && q.next());
        QCOMPARE(q.value(0).toString(), QStringLiteral("item05!"));
    }
}

void tst_queries_e2e::largeTemplate()
{
    DtlsTestClient client;
    QVERIFY(login(client));
    ClientSession::Answer got;
    QVERIFY(client.ask(20, "3||;Sub||;large.xltx||;7", 20, got, 60000));
    const QByteArray head = "Sub:large.xltx|||20260301100000|||";
    // The head is 34 bytes, so 3145762 are expected; comparing sizes first reports a short answer
    // by its numbers.
    QCOMPARE(got.payload.size(), head.size() + large.size());
    QVERIFY(got.payload.startsWith(head));
    QVERIFY(got.payload.mid(head.size()) == large);
}

QTEST_GUILESS_MAIN(tst_queries_e2e)
#include "tst_queries_e2e.moc"
