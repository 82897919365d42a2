// Record reads end to end: a stand-in client logged in over DTLS to a working project server
// sends a record read (kind "D"), linked rows (kind "C") and a path field read (subtype 8) and
// reads the answers; a sum recalculation writes its sum, and a macro request reads a field of the
// record stored before another.

#include "server/dbmanager.h"
#include "tests/requests/recordwritesfixture.h"
#include "tests/support/dtlstestclient.h"
#include "tests/support/loadedserver.h"

#include <QtTest>

class tst_recordreads_e2e : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void requests_data();
    void requests();

private:
    LoadedServer f;
};

void tst_recordreads_e2e::initTestCase()
{
    QVERIFY(f.prepare());
    // Order 1 "o1" of Acme, order 2 "o2" of Bolt.
    QVERIFY(f.load("Reads", RecordWritesFixture::structureJson(),
                   RecordWritesFixture::databaseStatements()
                       << "INSERT INTO t5 (f1, f2, f4, f5) VALUES ('o1', '1', 'G1', '1'), "
                          "('o2', '2', 'G2', '2')"));
    QVERIFY(f.serve());
}

void tst_recordreads_e2e::cleanupTestCase()
{
    f.stop();
}

void tst_recordreads_e2e::requests_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("answerCode");
    QTest::addColumn<QByteArray>("answer");

    QTest::newRow("record read") << 4 << QByteArray("5||;D||;2||;5||.1||:5||.5||,6||.1") << 4
                                 << QByteArray("D||;o2||,Bolt");
    QTest::newRow("linked rows") << 5 << QByteArray("6||;C||;1||;O||,5||,5||,5||+0||,5||+1") << 5
                                 << QByteArray("C||;O||,1||.o1");
    QTest::newRow("path fields") << 6
                                 << QByteArray("5||;t5||;8||;A||:1||:3||,5||+1||:4||,5||+5||.6||+1")
                                 << 6 << QByteArray("||m;8||;A||:3||,o1||:4||,Acme");
    QTest::newRow("sum recalculation")
        << 26 << QByteArray("1||;t5||;2||;5||;6||;2||;1||;0") << 26 << QByteArray();
    QTest::newRow("macro: the field of the record stored before")
        << 43 << QByteArray(R"({"type":6,"tname":"t5","recId":2,"sourceFid":1,"resultFid":9})")
        << 43 << QByteArray(R"({"resultFid":9,"value":"o1"})");
}

void tst_recordreads_e2e::requests()
{
    QFETCH(int, code);
    QFETCH(QByteArray, request);
    QFETCH(int, answerCode);
    QFETCH(QByteArray, answer);
    static int row = 0;
    DtlsTestClient client;
    QVERIFY(client.connectAndLogIn(f.server->datagramPort(), "admin", "a",
                                   QStringLiteral("PC-R%1").arg(++row)));
    ClientSession::Answer got;
    QVERIFY(client.ask(code, request, answerCode, got));
    QCOMPARE(got.payload, answer);
    if (code == 26) {
        QSqlQuery q(f.server->database());
        QVERIFY(q.exec("SELECT f2 FROM t6 WHERE f0 = 1") && q.next());
        QCOMPARE(q.value(0).toString(), QStringLiteral("1"));
    }
}

QTEST_GUILESS_MAIN(tst_recordreads_e2e)
#include "tst_recordreads_e2e.moc"
