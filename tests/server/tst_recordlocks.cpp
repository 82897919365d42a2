// Record locks of a project server's clients, the client names and the data log.

#include "core/translator.h"
#include "tests/support/loadedserver.h"

#include <QtTest>

#include <QSqlQuery>

// Checks the record locks, client names and data log of a project server, by direct calls and by
// packets passed to processRequest(). Qt Test runs init() before and cleanup() after each test
// function and each data row, so every case starts on a newly loaded server with the same three
// clients: LAN 3 "ann", internet 3 "remote" and LAN 4 "bob". The expected holders and messages
// depend on those ids and logins. Locks are read back through recordLocks(), whose keys look like
// "5:7" and whose values pair the client id with its internet flag.
class tst_recordlocks : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void lockTable();
    void malformedLockTexts_data();
    void malformedLockTexts();
    void releases();
    void holderAndNames();
    void dataLogRows();
    void batchLockCommand();

private:
    VirtClient *addClient(bool isInet, quint8 id, const QString &login);

    LoadedServer f;
    // Numbers the project names (Locks1, Locks2 and so on) and is never reset, so no two loads in
    // a run share a name.
    int count = 0;
};

void tst_recordlocks::initTestCase()
{
    // A failure here makes Qt Test skip all the test functions.
    QVERIFY(f.prepare());
}

void tst_recordlocks::init()
{
    // If the load fails, QVERIFY returns before any client is added, and Qt Test does not run the
    // test function.
    QVERIFY(f.load(QStringLiteral("Locks%1").arg(++count)));
    addClient(false, 3, QStringLiteral("ann"));
    // Shares id 3 with "ann" on purpose: only the internet flag tells the two apart.
    addClient(true, 3, QStringLiteral("remote"));
    addClient(false, 4, QStringLiteral("bob"));
}

void tst_recordlocks::cleanup()
{
    f.stop();
}

VirtClient *tst_recordlocks::addClient(bool isInet, quint8 id, const QString &login)
{
    auto *client = new VirtClient(id, QStringLiteral("127.0.0.1"), quint16(4000 + id), f.server);
    client->login = login;
    client->computer = QStringLiteral("pc%1").arg(id);
    client->os = 2;
    if (isInet)
        f.server->addMidClient(id, client);
    else
        f.server->addLanClient(id, client);
    return client;
}

void tst_recordlocks::lockTable()
{
    // An empty result means the lock was granted; a refusal returns its message.
    QVERIFY(f.server->lockRecord(3, false, QStringLiteral("5||:7")).isEmpty());
    // A second lock of the same client releases the first.
    QVERIFY(f.server->lockRecord(3, false, QStringLiteral("5||:12")).isEmpty());
    QVERIFY(!f.server->recordLocks().contains(QStringLiteral("5:7")));
    // value() would give (0, false) for a missing key, so this proves both that the lock exists
    // and who holds it.
    QCOMPARE(f.server->recordLocks().value(QStringLiteral("5:12")), qMakePair(quint8(3), false));
    // Asking again, even by the holder, is refused with the holder's account name.
    QCOMPARE(f.server->lockRecord(3, false, QStringLiteral("5||:12")),
             QStringLiteral("Record is locked by ann"));
    // Both parts are compared as numbers: "05" and "012" become key 5:12, which ann holds.
    QCOMPARE(f.server->lockRecord(4, false, QStringLiteral("05||:012")),
             QStringLiteral("Record is locked by ann"));
    // The internet client 3 is another holder than the LAN client 3.
    QVERIFY(f.server->lockRecord(3, true, QStringLiteral("5||:7")).isEmpty());
    // 5:12 of LAN client 3 and 5:7 of internet client 3 stand side by side.
    QCOMPARE(f.server->recordLocks().size(), 2);
    QCOMPARE(f.server->lockRecord(4, false, QStringLiteral("5||:7")),
             QStringLiteral("Record is locked by remote"));
    // A record that is no number locks record 0.
    QVERIFY(f.server->lockRecord(4, false, QStringLiteral("5||:abc")).isEmpty());
    QVERIFY(f.server->recordLocks().contains(QStringLiteral("5:0")));

    // Refusals are translated.
    Translator ru(QStringLiteral("ru"));
    ru.setupLanguages();
    // Bob took 5:0 just above, so ann is refused.
    QCOMPARE(f.server->lockRecord(3, false, QStringLiteral("5||:0")),
             QStringLiteral("Запись заблокирована пользователем bob"));
}

void tst_recordlocks::malformedLockTexts_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("three parts") << QStringLiteral("1||:2||:3");
    QTest::newRow("one part") << QStringLiteral("1");
    QTest::newRow("empty") << QString();
    // "||;" belongs to releases; a lock needs "||:".
    QTest::newRow("release separator") << QStringLiteral("1||;2");
}

void tst_recordlocks::malformedLockTexts()
{
    QFETCH(QString, text);
    QCOMPARE(f.server->lockRecord(3, false, text), QStringLiteral("Wrong request format"));
    // The table was empty after init(), so this shows that the refused text stored nothing.
    QVERIFY(f.server->recordLocks().isEmpty());
}

void tst_recordlocks::releases()
{
    QVERIFY(f.server->lockRecord(3, false, QStringLiteral("5||:7")).isEmpty());
    // Another client's release, a release with the lock separator, and an unknown key: nothing.
    f.server->unlockRecord(4, false, QStringLiteral("5||;7"));
    // Same id as the holder but with the internet flag set, so it does not match.
    f.server->unlockRecord(3, true, QStringLiteral("5||;7"));
    f.server->unlockRecord(3, false, QStringLiteral("5||:7"));
    f.server->unlockRecord(3, false, QStringLiteral("9||;9"));
    QCOMPARE(f.server->recordLocks().size(), 1);
    // Leading zeros are dropped on release too: this frees 5:7.
    f.server->unlockRecord(3, false, QStringLiteral("05||;07"));
    QVERIFY(f.server->recordLocks().isEmpty());

    // Code 22 releases through the routing, without an answer.
    QVERIFY(f.server->lockRecord(4, false, QStringLiteral("2||:1")).isEmpty());
    f.server->processRequest(4, false, 22, 3, "2||;1");
    QVERIFY(f.server->recordLocks().isEmpty());

    // The end of a session releases its lock.
    QVERIFY(f.server->lockRecord(4, false, QStringLiteral("2||:1")).isEmpty());
    f.server->cleanLANClient(4, false, true);
    QVERIFY(f.server->recordLocks().isEmpty());
}

void tst_recordlocks::holderAndNames()
{
    // The preset text shows that a failed lookup leaves the output argument untouched.
    QString holder = QStringLiteral("unchanged");
    QVERIFY(!f.server->lockHolder(QStringLiteral("5:7"), holder));
    QCOMPARE(holder, QStringLiteral("unchanged"));
    f.server->lockRecord(4, false, QStringLiteral("5||:7"));
    QVERIFY(f.server->lockHolder(QStringLiteral("5:7"), holder));
    QCOMPARE(holder, QStringLiteral("bob"));

    // A holder whose record is gone is named "".
    f.server->lockRecord(77, false, QStringLiteral("1||:1"));
    QVERIFY(f.server->lockHolder(QStringLiteral("1:1"), holder));
    // The variable still held "bob", so an empty text proves it was overwritten.
    QVERIFY(holder.isEmpty());
    QCOMPARE(f.server->lockRecord(3, false, QStringLiteral("1||:1")),
             QStringLiteral("Record is locked by "));

    QCOMPARE(f.server->clientName(3, true, false), QStringLiteral("remote"));
    QCOMPARE(f.server->clientAddress(4, false), QStringLiteral("127.0.0.1:4004"));
    // Only the end is compared; the text before the computer name is left open.
    QVERIFY(f.server->clientDevice(4, false).endsWith(QStringLiteral(" pc4")));
    QVERIFY(f.server->clientName(9, false, true).isEmpty());
    // In TCP mode the datagram clients are still served: they are found in their own table.
    f.server->setRelayOverDtls(false);
    QCOMPARE(f.server->clientName(3, false, true), QStringLiteral("ann"));
    QCOMPARE(f.server->clientAddress(4, false), QStringLiteral("127.0.0.1:4004"));
    QVERIFY(f.server->clientName(9, false, true).isEmpty());
    QCOMPARE(f.server->clientName(3, true, true), QStringLiteral("remote"));
}

void tst_recordlocks::dataLogRows()
{
    f.server->logAction(4, false, 10, QStringLiteral("Users"), QStringLiteral("1:5"),
                        QStringLiteral("doc.odt"), 0);
    // Client 9 does not exist; its row must be written all the same.
    f.server->logAction(9, false, 0, QStringLiteral("?"), QString(), QString(), 4);
    QSqlQuery q(f.server->dataLogDatabase());
    // The checks below read the rows by position, so they need the order in which the two calls
    // wrote them.
    QVERIFY(q.exec(QStringLiteral(
        "SELECT action, obj, recKey, doc, timeout, user, address, device FROM log ORDER BY f0")));
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toInt(), 10);
    QCOMPARE(q.value(1).toString(), QStringLiteral("Users"));
    QCOMPARE(q.value(2).toString(), QStringLiteral("1:5"));
    QCOMPARE(q.value(3).toString(), QStringLiteral("doc.odt"));
    QCOMPARE(q.value(4).toInt(), 0);
    QCOMPARE(q.value(5).toString(), QStringLiteral("bob"));
    QCOMPARE(q.value(6).toString(), QStringLiteral("127.0.0.1:4004"));
    QVERIFY(q.value(7).toString().endsWith(QStringLiteral(" pc4")));
    // An unknown client gives empty names.
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toInt(), 0);
    QCOMPARE(q.value(4).toInt(), 4);
    QVERIFY(q.value(5).toString().isEmpty());
    QVERIFY(q.value(6).toString().isEmpty());
}

void tst_recordlocks::batchLockCommand()
{
    // Subtype 0 of code 6 is a lock; its result is the command's answer.
    f.server->processRequest(4, false, 6, 2, "1||;x||;0||;3||:9");
    f.server->processRequest(3, false, 6, 3, "1||;x||;0||;3||:9");
    // The refused command is answered as well as the granted one.
    QCOMPARE(f.sent.size(), 2);
    QVERIFY(!f.sent.at(0).payload.contains("locked"));
    // The refused request of client 3 has not replaced the holder.
    QCOMPARE(f.server->recordLocks().value(QStringLiteral("3:9")), qMakePair(quint8(4), false));
    QVERIFY(QString::fromUtf8(f.sent.at(1).payload)
                .contains(QStringLiteral("Record is locked by bob")));
}

QTEST_GUILESS_MAIN(tst_recordlocks)
#include "tst_recordlocks.moc"
