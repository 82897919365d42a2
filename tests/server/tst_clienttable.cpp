/*
 * Fills client tables through insert, remove and take, and compares what idAt() answers for an
 * address and port with the id expected there, where 0 means that nobody is found. The clients
 * come from a helper of the test class, which also owns them, so a table only holds bare pointers
 * to them. One test is driven by rows of small text commands, which it applies in order before it
 * asks the index. The last test does the same lookup on a table built without an index.
 */
#include "server/clienttable.h"
#include "server/virtclient.h"

#include <QtTest>

#include <memory>
#include <vector>

// The client table finds clients by their peer's address and port through its index, and no
// change of the table leaves the index behind.
class tst_clienttable : public QObject
{
    Q_OBJECT
private slots:
    void findsEveryClientByItsPeer();
    void changesKeepTheIndex_data();
    void changesKeepTheIndex();
    void tableWithoutIndexFindsNone();

private:
    VirtClient *client(quint8 id, const QString &address, quint16 port)
    {
        owned.push_back(std::make_unique<VirtClient>(id, address, port));
        return owned.back().get();
    }
    // Grows over all tests and rows. The clients sit behind unique_ptr, so their addresses stay
    // the same when the vector reallocates and the pointers in a table remain valid.
    std::vector<std::unique_ptr<VirtClient>> owned;
};

void tst_clienttable::findsEveryClientByItsPeer()
{
    ClientTable table(ClientTable::PeerIndex::ByAddress);
    for (int id = 2; id <= 255; ++id)
        table.insert(quint8(id), client(quint8(id), QStringLiteral("10.0.%1.1").arg(id % 7),
                                        quint16(40000 + id)));
    QCOMPARE(table.size(), 254);
    for (int id = 2; id <= 255; ++id)
        QCOMPARE(table.idAt(QStringLiteral("10.0.%1.1").arg(id % 7), quint16(40000 + id)),
                 quint8(id));
    // Another port of the same address, or another address of the same port: nobody.
    QCOMPARE(table.idAt(QStringLiteral("10.0.2.1"), 40003), quint8(0));
    QCOMPARE(table.idAt(QStringLiteral("10.0.3.1"), 40002), quint8(0));
}

void tst_clienttable::changesKeepTheIndex_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<quint8>("foundAtFirstPeer");
    QTest::addColumn<quint8>("foundAtSecondPeer");
    QTest::addColumn<int>("size");
    // Clients 2 and 3 are at the first peer (3 inserted later), 4 at the second.
    QTest::newRow("nothing changed") << QString() << quint8(3) << quint8(4) << 3;
    // The index must fall back to client 2, which is still at that peer, and not forget the peer
    // along with client 3.
    QTest::newRow("the later one at a peer removed") << "remove 3" << quint8(2) << quint8(4) << 2;
    QTest::newRow("the earlier one at a peer removed") << "remove 2" << quint8(3) << quint8(4) << 2;
    QTest::newRow("both at a peer removed") << "remove 2,remove 3" << quint8(0) << quint8(4) << 1;
    QTest::newRow("the only one at a peer taken") << "take 4" << quint8(3) << quint8(0) << 2;
    QTest::newRow("an id that is not there removed") << "remove 9" << quint8(3) << quint8(4) << 3;
    QTest::newRow("an id given another client at another peer")
        << "replace 4" << quint8(3) << quint8(0) << 3;
}

void tst_clienttable::changesKeepTheIndex()
{
    QFETCH(QString, change);
    QFETCH(quint8, foundAtFirstPeer);
    QFETCH(quint8, foundAtSecondPeer);
    QFETCH(int, size);
    const QString first = QStringLiteral("192.168.1.5");
    const QString second = QStringLiteral("192.168.1.6");
    ClientTable table(ClientTable::PeerIndex::ByAddress);
    table.insert(2, client(2, first, 5000));
    table.insert(3, client(3, first, 5000));
    VirtClient *fourth = client(4, second, 5000);
    table.insert(4, fourth);
    // An empty change gives no steps, since SkipEmptyParts drops the single empty part that
    // split() would return.
    for (const QString &step : change.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QStringList words = step.split(QLatin1Char(' '));
        const quint8 id = quint8(words.at(1).toUInt());
        if (words.at(0) == QLatin1String("remove"))
            table.remove(id);
        else if (words.at(0) == QLatin1String("take"))
            QCOMPARE(table.take(id), fourth);
        else
            table.insert(id, client(id, QStringLiteral("192.168.1.7"), 5001));
    }
    QCOMPARE(table.idAt(first, 5000), foundAtFirstPeer);
    QCOMPARE(table.idAt(second, 5000), foundAtSecondPeer);
    QCOMPARE(table.size(), size);
    if (change.startsWith(QLatin1String("replace")))
        QCOMPARE(table.idAt(QStringLiteral("192.168.1.7"), 5001), quint8(4));
    // The table reads as the hash it wraps.
    const QHash<quint8, VirtClient *> &asHash = table;
    QCOMPARE(asHash.size(), size);
}

void tst_clienttable::tableWithoutIndexFindsNone()
{
    ClientTable table;
    // Client 3 is in the table and can be read by its id, yet the lookup by its exact peer answers
    // 0.
    table.insert(3, client(3, QStringLiteral("127.0.0.1"), 4000));
    QCOMPARE(table.idAt(QStringLiteral("127.0.0.1"), 4000), quint8(0));
    QCOMPARE(table.value(3)->id, quint8(3));
    QCOMPARE(table.take(3)->id, quint8(3));
    QVERIFY(table.isEmpty());
}

QTEST_GUILESS_MAIN(tst_clienttable)
#include "tst_clienttable.moc"
