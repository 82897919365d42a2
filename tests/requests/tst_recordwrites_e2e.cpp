// Record writes end to end: two stand-in clients logged in over DTLS to a working project
// server; one writes, the other views the list and is told of each change.

#include "tests/requests/recordwritesfixture.h"
#include "tests/support/dtlstestclient.h"
#include "tests/support/loadedserver.h"

#include <QtTest>

#include <QJsonDocument>
#include <QJsonObject>

// Loads a project into a server, logs in two clients and checks, for each write that one sends,
// both the writer's answer and the notice that reaches the other. The server is shared through f,
// which has to be serving before the test method runs. The viewer requests the list before the
// first write, because that request is what subscribes it to notices. At the end the database
// itself is read to confirm what the writes left behind.
class tst_recordwrites_e2e : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void viewerIsToldOfEachWrite();

private:
    LoadedServer f;
};

void tst_recordwrites_e2e::initTestCase()
{
    QVERIFY(f.prepare());
    QVERIFY(f.load("Writes", RecordWritesFixture::structureJson(),
                   RecordWritesFixture::databaseStatements()));
    QVERIFY(f.serve());
}

void tst_recordwrites_e2e::cleanupTestCase()
{
    f.stop();
}

void tst_recordwrites_e2e::viewerIsToldOfEachWrite()
{
    DtlsTestClient a;
    DtlsTestClient b;
    ClientSession::Answer answer;
    QVERIFY(a.connectAndWait(f.server->datagramPort()));
    QVERIFY(a.login(ClientSession::loginRequest("admin", "a", "6.0.6", "PC-A"), answer));
    QCOMPARE(answer.code, qint8(2));
    QVERIFY(b.connectAndWait(f.server->datagramPort()));
    QVERIFY(b.login(ClientSession::loginRequest("clerk", "c", "6.0.6", "PC-B"), answer));
    QCOMPARE(answer.code, qint8(2));

    // B lists the orders; from now on it hears of their changes.
    quint8 pn = b.sendRequest(4, "5||;L||;0||;||;||;||;");
    QVERIFY(b.waitAnswer(4, pn, answer));

    struct Write
    {
        int code;
        QByteArray command;
        QByteArray piece;
        int action; // 0: nobody is told
        QString recKey;
    };
    // The order is fixed: three inserts are answered with the ids 1, 2 and 3, and the edit and the
    // delete then name those ids. Pins is left for code 24, which must take it out of t5 without a
    // notice, since the table is expected to be empty at the end.
    const QList<Write> writes{
        {9, "5||;t5||;1||,Bolts||;||;No 1", "1", 9, "No 1"},
        {9, "5||;t5||;1||,Nuts||;||;No 2", "2", 9, "No 2"},
        {9, "5||;t5||;1||,Pins||;||;No 3", "3", 9, "No 3"},
        {10, "5||;t5||;1||,Nails||;6:2:2:0||;No 2||;2", "2", 10, "No 2"},
        {11, "5||;t5||;1, 2||;||;No 1, No 2||;", "", 11, "No 1, No 2"},
        {24, "5||;t5||;3||;No 3", "5", 0, ""},
    };
    for (const Write &w : writes) {
        // Counted before the write is sent, because the notice may reach b before a has its own
        // answer.
        const int seen = b.count(23);
        pn = a.sendRequest(qint8(w.code), w.command);
        QVERIFY(a.waitAnswer(qint8(w.code), pn, answer));
        QCOMPARE(answer.payload, w.piece);
        if (w.action == 0) {
            QVERIFY(!DtlsTestClient::waitFor([&] { return b.count(23) > seen; }, 300));
            continue;
        }
        QVERIFY(DtlsTestClient::waitFor([&] { return b.count(23) > seen; }));
        ClientSession::Answer notice;
        QVERIFY(b.waitAnswer(23, 0, notice, 5000, b.answers.size() - 1));
        const QJsonObject json = QJsonDocument::fromJson(notice.payload).object();
        // keys() returns the names sorted, so this list is alphabetical; a missing or an extra key
        // fails.
        QCOMPARE(json.keys(), (QStringList{"action", "objId", "recKey", "time", "user"}));
        // toString() gives an empty string for a JSON number, so this also checks that the action
        // is sent as text.
        QCOMPARE(json.value("action").toString(), QString::number(w.action));
        QCOMPARE(json.value("objId").toString(), QStringLiteral("5"));
        QCOMPARE(json.value("recKey").toString(), w.recKey);
        QCOMPARE(json.value("user").toString(), QStringLiteral("PC-A"));
        QVERIFY(QTime::fromString(json.value("time").toString(), "HH:mm:ss").isValid());
        QVERIFY(!notice.payload.contains(' ') || w.recKey.contains(' '));
    }
    // The writer gets no notice of its own writes.
    QCOMPARE(a.count(23), 0);
    QSqlQuery q(f.server->database());
    QVERIFY(q.exec("SELECT COUNT(*) FROM t5") && q.next());
    QCOMPARE(q.value(0).toInt(), 0);
    QVERIFY(q.exec("SELECT f2 FROM t6 WHERE f0 = 2") && q.next());
    QCOMPARE(q.value(0).toString(), QStringLiteral("2"));
}

QTEST_GUILESS_MAIN(tst_recordwrites_e2e)
#include "tst_recordwrites_e2e.moc"
