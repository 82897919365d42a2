// The stand-in client's session against a datagram listener of this thread: its paced queue
// sends every datagram of a request once and in order, whatever asks for parts again while
// they still wait, and a part that has left goes again when it is asked for.

#include "server/dtlsserver.h"
#include "server/packetudp.h"
#include "tests/support/dtlstestclient.h"
#include "tests/support/noise.h"

#include <QtTest>

class tst_ClientSession : public QObject
{
    Q_OBJECT
private slots:
    void requestPartsLeaveOnceInOrder_data();
    void requestPartsLeaveOnceInOrder();
};

void tst_ClientSession::requestPartsLeaveOnceInOrder_data()
{
    // What else the session is asked to send while the request's parts still wait.
    QTest::addColumn<QString>("meanwhile");
    QTest::addColumn<int>("pings");
    // Parts that go a second time, after the others: only the one that had left already.
    QTest::addColumn<QList<int>>("again");
    QTest::newRow("nothing") << "" << 0 << QList<int>{};
    QTest::newRow("the server asks for parts still waiting") << "resend" << 0 << QList<int>{};
    QTest::newRow("a retransmission while the request leaves")
        << "retransmit" << 0 << QList<int>{0};
    QTest::newRow("pings between") << "pings" << 5 << QList<int>{};
}

void tst_ClientSession::requestPartsLeaveOnceInOrder()
{
    QFETCH(QString, meanwhile);
    QFETCH(int, pings);
    QFETCH(QList<int>, again);
    DtlsServer listener;
    QVERIFY(listener.listen(0));
    QList<int> requestParts;
    int pingsReceived = 0;
    connect(&listener, &DtlsServer::DatagramReceived, this,
            [&](const QByteArray &plain, const QString &, ushort) {
                ClientSession::Part part;
                if (!ClientSession::decodePart(plain, part))
                    return;
                if (part.header.code == 6)
                    requestParts.append(part.partNumber);
                else if (part.header.code == 112)
                    ++pingsReceived;
            });
    DtlsTestClient client;
    QVERIFY(client.connectAndWait(listener.serverPort()));
    client.maxRetransmits = 0;
    client.partSize = 100;

    const packetUdp request(6, 0, 1, 0, incompressibleBytes(200 * 100));
    const int parts = request.toDatagrams(1, 100, {}, 100).size();
    QVERIFY(parts >= 200);
    client.sendPacket(request);
    // One datagram leaves at once, the others wait their turn.
    QCOMPARE(client.queuedDatagrams(), parts - 1);
    if (meanwhile == QLatin1String("resend")) {
        client.sendPacket(request, {5, 6, 7, quint16(parts - 1)});
    } else if (meanwhile == QLatin1String("retransmit")) {
        client.sendPacket(request);
    } else if (meanwhile == QLatin1String("pings")) {
        for (int i = 0; i < pings; ++i)
            client.sendPing();
    }
    QCOMPARE(client.queuedDatagrams(), parts - 1 + pings + again.size());

    const int expected = parts + again.size();
    QVERIFY2(DtlsTestClient::waitFor([&] { return requestParts.size() >= expected; }, 10000),
             qPrintable(QStringLiteral("%1 of %2").arg(requestParts.size()).arg(expected)));
    QVERIFY(DtlsTestClient::waitFor([&] { return pingsReceived == pings; }));
    QCOMPARE(client.queuedDatagrams(), 0);
    QList<int> inOrder;
    for (int n = 0; n < parts; ++n)
        inOrder.append(n);
    QCOMPARE(requestParts, inOrder + again);
    QCOMPARE(listener.discarded(), qint64(0));

    // Parts that have left go again when they are asked for.
    client.sendPacket(request, {3, 4});
    QVERIFY(DtlsTestClient::waitFor([&] { return requestParts.size() == expected + 2; }));
    QCOMPARE(requestParts.mid(expected), (QList<int>{3, 4}));
}

QTEST_GUILESS_MAIN(tst_ClientSession)
#include "tst_clientsession.moc"
