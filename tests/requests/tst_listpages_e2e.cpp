// List pages end to end: stand-in clients logged in over DTLS to a working project server send
// batches of list commands (kinds "L", "SL", "T") and read the answers; a list of kind "L"
// makes the client hear of the object's changes made by another client.

#include "tests/requests/recordwritesfixture.h"
#include "tests/support/dtlstestclient.h"
#include "tests/support/loadedserver.h"

#include <QtTest>

#include <QJsonDocument>
#include <QJsonObject>

namespace {

// 30 orders: order i named "orderNN" (two digits), number i, group "G<i % 3>", customer
// (i % 2) + 1 (even orders: 1 "Acme", odd orders: 2 "Bolt").
QStringList databaseStatements()
{
    QStringList s = RecordWritesFixture::databaseStatements();
    for (int i = 1; i <= 30; ++i)
        s << QStringLiteral("INSERT INTO t5 (f1, f2, f3, f4, f5) VALUES ('order%1', '%2', NULL, "
                            "'G%3', '%4')")
                 .arg(i, 2, 10, QLatin1Char('0'))
                 .arg(i)
                 .arg(i % 3)
                 .arg(i % 2 + 1);
    return s;
}

// Ids and names "id||,orderNN" of the given orders, joined as rows.
QByteArray orderRows(const QList<int> &ids)
{
    QStringList rows;
    for (int id : ids)
        rows << QStringLiteral("%1||,order%2").arg(id).arg(id, 2, 10, QLatin1Char('0'));
    return rows.join(QStringLiteral("||:")).toUtf8();
}

// A list command on Orders with the id and name columns.
QByteArray orderList(const QByteArray &kind, const QByteArray &filter, const QByteArray &paging,
                     const QByteArray &order)
{
    return "5||;" + kind + "||;t5||;5||.0||:5||.1||;" + filter + "||;" + paging + "||;" + order;
}

} // namespace

class tst_listpages_e2e : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void batches_data();
    void batches();
    void listKindLSubscribes();

private:
    bool logIn(DtlsTestClient &client, const QString &computer);

    LoadedServer f;
};

void tst_listpages_e2e::initTestCase()
{
    QVERIFY(f.prepare());
    QVERIFY(f.load("Lists", RecordWritesFixture::structureJson(), databaseStatements()));
    QVERIFY(f.serve());
}

void tst_listpages_e2e::cleanupTestCase()
{
    f.stop();
}

bool tst_listpages_e2e::logIn(DtlsTestClient &client, const QString &computer)
{
    return client.connectAndLogIn(f.server->datagramPort(), "admin", "a", computer);
}

void tst_listpages_e2e::batches_data()
{
    QTest::addColumn<QByteArray>("batch");
    QTest::addColumn<QByteArrayList>("answers");

    // Names "order1*": orders 10 to 19; by id descending, page 2 of 4 rows.
    const QByteArray page = orderList("L", "1||,1||.order1*", "4||,4", "1:0:DESC");
    const QByteArray pageAnswer = "L||;30||;10||;2||;" + orderRows({15, 14, 13, 12});
    // Numbers 3 to 8 by customer name (Acme before Bolt), then id: the even ones first.
    const QByteArray linked = orderList("SL", "2||,2||.>=3;<=8", "3||,0", "1:5:ASC:6:1||:1:0:ASC");
    const QByteArray linkedAnswer = "SL||;30||;6||;1||;" + orderRows({4, 6, 8});
    // The customers, with the value list of their names descending.
    const QByteArray table = "6||;T||;t6||;6||.0||:6||.1||;||;1:0:ASC||;6:1:DESC";
    const QByteArray tableAnswer = "T||;2||;2||;Bolt||:Acme||;1||,Acme||:2||,Bolt";

    QTest::newRow("L: filter, order, page 2") << page << QByteArrayList{pageAnswer};
    QTest::newRow("L: the position record chooses page 3")
        << orderList("L", "100||,25||.", "10||,0", "1:0:ASC")
        << QByteArrayList{"L||;30||;30||;3||;" +
                          orderRows({21, 22, 23, 24, 25, 26, 27, 28, 29, 30})};
    QTest::newRow("L: record ids and the sum of the numbers")
        << orderList("L", "102||,1,2,3||.", "", "1:0:ASC") + "||;2:n"
        << QByteArrayList{"L||;30||;3||;1||;" + orderRows({1, 2, 3}) + "||;6"};
    QTest::newRow("L: nothing passes the filter")
        << orderList("L", "1||,1||.nothing", "5||,0", "") << QByteArrayList{"L||;30||;0||;1||;"};
    QTest::newRow("SL: number range, linked order") << linked << QByteArrayList{linkedAnswer};
    QTest::newRow("T: order and value list") << table << QByteArrayList{tableAnswer};
    QTest::newRow("three kinds in one batch")
        << page + "|||" + linked + "|||" + table
        << QByteArrayList{pageAnswer + "|||" + linkedAnswer + "|||" + tableAnswer};
    // The error goes first; the batch goes on, the bad list's piece empty.
    QTest::newRow("malformed paging: an error, then the rest of the batch")
        << orderList("L", "", "0||,4", "") + "|||" + table
        << QByteArrayList{"Wrong request format", "|||" + tableAnswer};
}

void tst_listpages_e2e::batches()
{
    QFETCH(QByteArray, batch);
    QFETCH(QByteArrayList, answers);
    static int row = 0;
    DtlsTestClient client;
    QVERIFY(logIn(client, QStringLiteral("PC-L%1").arg(++row)));
    const int from = client.answers.size();
    const quint8 pn = client.sendRequest(4, batch);
    QVERIFY(DtlsTestClient::waitFor([&] { return client.count(4) >= answers.size(); }));
    // Nothing else of code 4 follows.
    QVERIFY(!DtlsTestClient::waitFor([&] { return client.count(4) > answers.size(); }, 200));
    QByteArrayList got;
    for (int i = from; i < client.answers.size(); ++i) {
        const ClientSession::Answer &a = client.answers.at(i);
        if (a.code != 4)
            continue;
        QCOMPARE(a.clientPN, pn);
        got << a.payload;
    }
    QCOMPARE(got, answers);
}

void tst_listpages_e2e::listKindLSubscribes()
{
    DtlsTestClient viewer;
    DtlsTestClient writer;
    QVERIFY(logIn(viewer, "PC-V"));
    QVERIFY(logIn(writer, "PC-W"));
    ClientSession::Answer answer;

    // Lists of kinds "SL" and "T" alone subscribe nobody: a write is told to no one.
    QVERIFY(viewer.ask(
        4, orderList("SL", "", "1||,0", "") + "|||6||;T||;t6||;6||.0||;||;||;6:1:ASC", 4, answer));
    QVERIFY(answer.payload.startsWith("SL||;30||;30||;1||;"));
    auto write = [&](const QByteArray &name, int id) {
        ClientSession::Answer written;
        return writer.ask(9, "5||;t5||;1||," + name + "||;||;No 1", 9, written) &&
               written.payload == QByteArray::number(id);
    };
    QVERIFY(write("Washers", 31));
    QVERIFY(!DtlsTestClient::waitFor([&] { return viewer.count(23) > 0; }, 300));

    // A list of kind "L" of Orders: the next write to Orders reaches the viewer.
    QVERIFY(viewer.ask(4, orderList("L", "1||,1||.W*", "5||,0", ""), 4, answer));
    QVERIFY(answer.payload.startsWith("L||;31||;1||;1||;31||,Washers"));
    QVERIFY(write("Wedges", 32));
    QVERIFY(DtlsTestClient::waitFor([&] { return viewer.count(23) == 1; }));
    ClientSession::Answer notice;
    QVERIFY(viewer.waitAnswer(23, 0, notice));
    const QJsonObject json = QJsonDocument::fromJson(notice.payload).object();
    QCOMPARE(json.value("action").toString(), QStringLiteral("9"));
    QCOMPARE(json.value("objId").toString(), QStringLiteral("5"));
    QCOMPARE(json.value("user").toString(), QStringLiteral("PC-W"));
    QCOMPARE(writer.count(23), 0);

    // The viewer's new list reads the record; a list of Customers then moves the subscription.
    QVERIFY(viewer.ask(4, orderList("L", "1||,1||.W*", "5||,0", "1:0:ASC"), 4, answer));
    QCOMPARE(answer.payload, QByteArray("L||;32||;2||;1||;31||,Washers||:32||,Wedges"));
    QVERIFY(viewer.ask(4, "6||;L||;t6||;6||.0||;||;||;", 4, answer));
    QVERIFY(write("Rivets", 33));
    QVERIFY(!DtlsTestClient::waitFor([&] { return viewer.count(23) > 1; }, 300));
}

QTEST_GUILESS_MAIN(tst_listpages_e2e)
#include "tst_listpages_e2e.moc"
