// The lanes of a stream that many clients share, against a plain POSIX peer on loopback that
// reads only once everything was pushed: the lanes take turns frame by frame (a client of large
// answers holds the others back by one of its frames at most), the frames of a lane keep their
// order and arrive whole, a dropped lane's frames never go; a session's last answer on the stream
// stays where it is whatever is dropped around it; and the requests held for a lane are bounded
// and handed back in order.

#include "server/sessionlife.h"
#include "server/streamlanes.h"
#include "server/streamsocket.h"
#include "tests/support/dtlstestclient.h"
#include "tests/support/streamsocketpeer.h"

#include <QTcpServer>
#include <QtTest>

#include <map>
#include <memory>

#include <unistd.h>

namespace {

using Listener = StreamSocketListener;

// Lanes onto the server's side of a loopback connection whose peer is a plain POSIX socket (of
// the given receive buffer when above 0), a stream share of 64 KiB.
struct LoopbackLanes
{
    bool open(int receiveBuffer = 0)
    {
        if (!listener.listen(QHostAddress::LocalHost))
            return false;
        peer = connectPeerTo(listener.serverPort(), receiveBuffer);
        if (peer < 0 || !DtlsTestClient::waitFor([&] { return listener.accepted != nullptr; }))
            return false;
        lanes.streamShare = 64 * 1024;
        lanes.setStream(listener.accepted.get());
        return true;
    }
    ~LoopbackLanes()
    {
        if (peer >= 0)
            ::close(peer);
    }
    Listener listener;
    int peer = -1;
    StreamLanes lanes;
};

// A frame of the test: a 3-byte head naming it ("A1 "), a body of its lane's letter.
struct TestFrame
{
    QByteArray tag;
    int size;
};

} // namespace

class tst_streamlanes : public QObject
{
    Q_OBJECT
private slots:
    void lanesTakeTurns_data();
    void lanesTakeTurns();
    void smallFrameWaitsOneLargeFrameAtMost_data();
    void smallFrameWaitsOneLargeFrameAtMost();
    void answerBehindADroppedFrameLeavesTheStream_data();
    void answerBehindADroppedFrameLeavesTheStream();
    void heldRequestsBoundedAndInOrder();
};

void tst_streamlanes::lanesTakeTurns_data()
{
    QTest::addColumn<QString>("pushes"); // "A1:8M B1:1k": lane letter, number, size
    QTest::addColumn<QString>("dropped");
    QTest::addColumn<QString>("expected");
    QTest::newRow("a small answer behind three large ones") << "A1:8M A2:8M A3:8M B1:1k"
                                                            << ""
                                                            << "A1 B1 A2 A3";
    QTest::newRow("three clients") << "A1:8M A2:8M B1:1k B2:1k C1:2M"
                                   << ""
                                   << "A1 B1 C1 A2 B2";
    QTest::newRow("a lane dropped (its session ended)") << "A1:8M A2:8M B1:1k B2:1k"
                                                        << "A"
                                                        << "A1 B1 B2";
}

void tst_streamlanes::lanesTakeTurns()
{
    QFETCH(QString, pushes);
    QFETCH(QString, dropped);
    QFETCH(QString, expected);
    LoopbackLanes loopback;
    QVERIFY(loopback.open());
    StreamLanes &lanes = loopback.lanes;
    const int peer = loopback.peer;
    std::vector<quint8> sentOf;
    lanes.frameSent = [&](quint8 lane) { sentOf.push_back(lane); };

    QHash<QByteArray, int> sizes;
    qint64 pushed = 0;
    for (const QString &item : pushes.split(' ')) {
        const QStringList parts = item.split(':');
        const QByteArray tag = parts.at(0).toLatin1() + ' ';
        const QString sizeText = parts.at(1);
        const int size = sizeText.chopped(1).toInt() * (sizeText.endsWith('M') ? 1 << 20 : 1 << 10);
        sizes.insert(tag.left(2), size);
        lanes.push(quint8(tag.at(0)), tag, QByteArray(size, tag.at(0)));
        pushed += tag.size() + size;
    }
    // The first frame went onto the stream at once; the rest wait for their turns.
    QVERIFY(lanes.totalBytes() > 0);
    QVERIFY(lanes.laneBytes(quint8('B')) > 0);
    qint64 expectedBytes = 0;
    for (const QString &tag : expected.split(' '))
        expectedBytes += 3 + sizes.value(tag.toLatin1());
    if (!dropped.isEmpty()) {
        lanes.drop(quint8(dropped.at(0).toLatin1()));
        QCOMPARE(lanes.laneBytes(quint8(dropped.at(0).toLatin1())), qint64(0));
    }

    QByteArray wire;
    QVERIFY(readPeerBytes(peer, wire, expectedBytes));
    QTest::qWait(50);
    readPeerBytes(peer, wire, expectedBytes, 0);
    QCOMPARE(qint64(wire.size()), expectedBytes);
    QStringList order;
    for (int at = 0; at < wire.size();) {
        const QByteArray tag = wire.mid(at, 2);
        QVERIFY2(sizes.contains(tag), tag.constData());
        const int size = sizes.value(tag);
        // Whole, and not mixed with another frame's bytes.
        QCOMPARE(wire.mid(at + 3, size), QByteArray(size, tag.at(0)));
        order << QString::fromLatin1(tag);
        at += 3 + size;
    }
    QCOMPARE(order.join(' '), expected);
    QCOMPARE(lanes.totalBytes(), qint64(0));
    QCOMPARE(int(sentOf.size()), order.size());
}

void tst_streamlanes::smallFrameWaitsOneLargeFrameAtMost_data()
{
    QTest::addColumn<int>("largeKiB");
    QTest::addColumn<int>("askers");
    QTest::newRow("one asker, 1 MiB frames") << 1024 << 1;
    QTest::newRow("nine askers, 512 KiB frames") << 512 << 9;
}

void tst_streamlanes::smallFrameWaitsOneLargeFrameAtMost()
{
    // One lane pipelines large frames while others push a small one each time the peer has read
    // one of the large ones whole (a request asked just as an answer ended): each small frame
    // arrives before the second large frame after it begins, however much the system's buffers
    // could take ahead of it, and every frame arrives whole.
    QFETCH(int, largeKiB);
    QFETCH(int, askers);
    LoopbackLanes loopback;
    QVERIFY(loopback.open(64 * 1024));
    StreamLanes &lanes = loopback.lanes;
    const int peer = loopback.peer;
    constexpr int large = 6;
    const int largeBytes = largeKiB * 1024;
    for (int k = 1; k <= large; ++k)
        lanes.push(quint8('A'), "A" + QByteArray::number(k) + ' ', QByteArray(largeBytes, 'A'));

    // The peer reads the wire as it comes: a 3-byte head, then a body of its lane's letter.
    QStringList order;
    QHash<QString, int> pushedAfter; // the small frame -> the large frames read before its push
    QByteArray wire;
    int largeRead = 0;
    int smallPushed = 0;
    const int smallBytes = 1024;
    QVERIFY(DtlsTestClient::waitFor(
        [&] {
            char chunk[16384];
            const ssize_t n = ::recv(peer, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n > 0)
                wire.append(chunk, int(n));
            while (wire.size() >= 3) {
                const bool isLarge = wire.at(0) == 'A';
                const int size = isLarge ? largeBytes : smallBytes;
                if (wire.size() < 3 + size)
                    break;
                const QByteArray tag = wire.left(2);
                if (wire.mid(3, size) != QByteArray(size, tag.at(0)))
                    return true; // mixed bytes: the order check below fails
                order << QString::fromLatin1(tag);
                wire.remove(0, 3 + size);
                if (isLarge && ++largeRead < large) {
                    for (int a = 0; a < askers; ++a) {
                        const char letter = char('B' + a);
                        const QByteArray small = letter + QByteArray::number(largeRead) + ' ';
                        pushedAfter.insert(QString::fromLatin1(small.left(2)), largeRead);
                        lanes.push(quint8(letter), small, QByteArray(smallBytes, letter));
                        ++smallPushed;
                    }
                }
            }
            return order.size() == large + smallPushed && largeRead == large;
        },
        30000));
    QCOMPARE(order.size(), large + (large - 1) * askers);
    // Each small frame came before the large frame two after the one whose end it followed.
    int largeSeen = 0;
    for (const QString &tag : qAsConst(order)) {
        if (tag.startsWith('A')) {
            ++largeSeen;
            continue;
        }
        QVERIFY2(largeSeen <= pushedAfter.value(tag) + 1,
                 qPrintable(tag + QStringLiteral(" in ") + order.join(' ')));
    }
    QCOMPARE(lanes.totalBytes(), qint64(0));
}

void tst_streamlanes::answerBehindADroppedFrameLeavesTheStream_data()
{
    // What the stream drops of the frames not begun once they are all on it.
    QTest::addColumn<int>("dropped");       // a lane, 0: none, -1: all not begun
    QTest::addColumn<bool>("pushedAnswer"); // B's frame is its answer, else a push to it
    QTest::newRow("client A's frames dropped") << int('A') << true;
    QTest::newRow("nothing dropped") << 0 << true;
    QTest::newRow("a push to B, A's frames dropped") << int('A') << false;
    QTest::newRow("everything not begun dropped") << -1 << true;
}

void tst_streamlanes::answerBehindADroppedFrameLeavesTheStream()
{
    // A large frame of client C partly written, a 200 KiB answer of client A and a frame of
    // client B behind it, all on the stream; A's frames are dropped (its session ended); the
    // peer reads everything. B's session is then no longer on the stream, and its inactivity
    // limit ends it; while its answer is still on its way it is served.
    QFETCH(int, dropped);
    QFETCH(bool, pushedAnswer);
    LoopbackLanes loopback;
    QVERIFY(loopback.open());
    StreamLanes &lanes = loopback.lanes;
    lanes.streamShare = 64 * 1024 * 1024; // every frame goes onto the stream at once
    StreamSocket *stream = lanes.stream();
    std::map<quint8, SessionLife> lives; // stable references
    lanes.answerLeft = [&](quint8 lane, qint64 end, qint64 sent) {
        lives[lane].markStream(end, sent);
    };
    lanes.push(quint8('C'), "C1 ", QByteArray(8 * 1024 * 1024, 'C'), true);
    lanes.push(quint8('A'), "A1 ", QByteArray(200 * 1024, 'A'), true);
    lanes.push(quint8('B'), "B1 ", QByteArray(1024, 'B'), pushedAnswer);
    QCOMPARE(lanes.totalBytes(), qint64(0));
    QVERIFY(stream->bytesToWrite() > 200 * 1024 + 1024); // C's frame is partly written
    SessionLife &b = lives['B'];
    b.answerHanded();
    QCOMPARE(b.onStream(stream->holdsAnswer('B'), stream->takenBytes()), pushedAnswer);
    QCOMPARE(b.streamServes(stream->holdsAnswer('B'), stream->takenBytes(), stream->sentBytes()),
             pushedAnswer);
    if (dropped != 0)
        QVERIFY(stream->dropUnstarted(dropped) > 0);
    qint64 expected = 3 + 8 * 1024 * 1024;
    if (dropped == 0)
        expected += 3 + 200 * 1024;
    if (dropped != -1)
        expected += 3 + 1024;
    QByteArray wire;
    QVERIFY(readPeerBytes(loopback.peer, wire, expected));
    QVERIFY(DtlsTestClient::waitFor([&] { return stream->queuedInSystem() == 0; }));
    QCOMPARE(qint64(wire.size()), expected);
    QCOMPARE(stream->takenBytes(), expected);
    // B's answer, where it was told, is where it ends in what the peer read.
    if (pushedAnswer && dropped != -1)
        QVERIFY(wire.endsWith("B1 " + QByteArray(1024, 'B')));
    QVERIFY(!b.onStream(stream->holdsAnswer('B'), stream->takenBytes()));
    QVERIFY(!b.streamServes(stream->holdsAnswer('B'), stream->takenBytes(), stream->sentBytes()));
    // Its last request a minute and a second ago, the inactivity limit a minute: idle.
    const QDateTime now(QDate(2026, 3, 2), QTime(9, 0));
    QCOMPARE(b.verdict(now, now.addSecs(-61), now.addSecs(-61), false, 60, 0),
             SessionLife::Verdict::Idle);
}

void tst_streamlanes::heldRequestsBoundedAndInOrder()
{
    StreamLanes lanes;
    lanes.maxHeldBytes = 1000;
    for (int i = 0; i < 4; ++i)
        QVERIFY(lanes.holdRequest(7, PacketFields(20, 0, quint8(i + 1), 7, QByteArray(250, 'r'))));
    QVERIFY(lanes.holdsRequests(7));
    QVERIFY(!lanes.holdsRequests(8));
    // Past the bound: refused, nothing more held.
    QVERIFY(!lanes.holdRequest(7, PacketFields(20, 0, 5, 7, "x")));
    QVERIFY(lanes.holdRequest(8, PacketFields(20, 0, 1, 8, "other lane")));
    std::deque<PacketFields> held = lanes.takeHeld(7);
    QCOMPARE(int(held.size()), 4);
    for (int i = 0; i < 4; ++i)
        QCOMPARE(int(held.at(size_t(i)).clientPN), i + 1);
    QVERIFY(!lanes.holdsRequests(7));
    QVERIFY(lanes.holdRequest(7, PacketFields(20, 0, 6, 7, QByteArray(1000, 'r'))));
    // A request larger than the bound is held when it is the only one: a client's largest
    // request never ends its session alone. What is held counts in the lanes' bytes.
    QVERIFY(lanes.holdRequest(9, PacketFields(20, 0, 1, 9, QByteArray(3000, 'r'))));
    QCOMPARE(lanes.totalBytes(), qint64(1000 + 3000 + 10));
    QVERIFY(!lanes.holdRequest(9, PacketFields(20, 0, 2, 9, "x")));
    lanes.drop(9);
    lanes.drop(7);
    QVERIFY(!lanes.holdsRequests(7));
    QVERIFY(lanes.holdsRequests(8));
    QCOMPARE(lanes.totalBytes(), qint64(10));
}

QTEST_GUILESS_MAIN(tst_streamlanes)
#include "tst_streamlanes.moc"
