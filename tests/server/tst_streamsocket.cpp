// The TCP socket whose sending side outlives its peer's end of stream, against a plain POSIX
// client on loopback: after a half-close what was read stays readable and what is written still
// arrives, then the end; after a close the sends fail once and what is written is counted as
// dropped; an abort ends both sides at once.

#include "server/streamsocket.h"
#include "tests/support/dtlstestclient.h"
#include "tests/support/lowdelay.h"
#include "tests/support/streamsocketpeer.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>

#include <unistd.h>

namespace {

using Listener = StreamSocketListener;

// What the peer reads until the end of stream (nonblocking, the event loop turning), and
// whether the end came within ms.
bool readToEnd(int fd, QByteArray &bytes, int ms = 5000)
{
    bool end = false;
    const bool done = DtlsTestClient::waitFor(
        [&] {
            char chunk[4096];
            for (;;) {
                const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
                if (n > 0) {
                    bytes.append(chunk, int(n));
                    continue;
                }
                end = n == 0 || (errno != EAGAIN && errno != EINTR);
                return end;
            }
        },
        ms);
    return done && end;
}

} // namespace

class tst_streamsocket : public QObject
{
    Q_OBJECT
private slots:
    void halfCloseStillGetsTheAnswers();
    void closedPeerDropsOnceCounted();
    void abortEndsBothSides();
    void sharedWritesKeepTheirOrder_data();
    void sharedWritesKeepTheirOrder();
    void peerThatTakesNothingStalls();
    void systemQueueTellsWhatIsNotSentYet();
    void oneCallHandsTheSystemOneBatch_data();
    void oneCallHandsTheSystemOneBatch();
    void bothEndsSendWithoutDelay();
    void noticeGoesAheadOfFramesNotBegun_data();
    void noticeGoesAheadOfFramesNotBegun();
    void answerPositionsSurviveDrops_data();
    void answerPositionsSurviveDrops();

private:
    // A connection accepted by the listener, its peer's fd in peer.
    bool open(Listener &listener, int &peer)
    {
        if (!listener.listen(QHostAddress::LocalHost))
            return false;
        peer = connectPeerTo(listener.serverPort());
        return peer >= 0 && DtlsTestClient::waitFor([&] { return listener.accepted != nullptr; }) &&
               listener.accepted->canSend();
    }
};

void tst_streamsocket::halfCloseStillGetsTheAnswers()
{
    Listener listener;
    int peer = -1;
    QVERIFY(open(listener, peer));
    StreamSocket &socket = *listener.accepted;
    QSignalSpy finished(&socket, &StreamSocket::sendingFinished);
    QVERIFY(::send(peer, "request", 7, MSG_NOSIGNAL) == 7);
    ::shutdown(peer, SHUT_WR);
    QVERIFY(DtlsTestClient::waitFor([&] { return socket.inputEnded(); }));
    // QTcpSocket has ended the connection on its side; the bytes read before stay readable.
    QCOMPARE(socket.state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(socket.readAll(), QByteArray("request"));
    QVERIFY(socket.canSend());
    QCOMPARE(socket.remoteAddress(), QHostAddress(QHostAddress::LocalHost));
    // A large answer too: more than the system takes in one send.
    const QByteArray big(4 * 1024 * 1024, 'x');
    QCOMPARE(socket.write("answer:"), qint64(7));
    QCOMPARE(socket.write(big), qint64(big.size()));
    socket.finishSending();
    QByteArray received;
    QVERIFY(readToEnd(peer, received, 10000));
    QCOMPARE(received.size(), 7 + big.size());
    QVERIFY(received.startsWith("answer:"));
    QVERIFY(finished.wait(1000) || finished.size() == 1);
    QCOMPARE(socket.sendingState(), StreamSocket::Sending::Idle);
    QCOMPARE(socket.droppedBytes(), qint64(0));
    ::close(peer);
}

void tst_streamsocket::closedPeerDropsOnceCounted()
{
    Listener listener;
    int peer = -1;
    QVERIFY(open(listener, peer));
    StreamSocket &socket = *listener.accepted;
    QSignalSpy finished(&socket, &StreamSocket::sendingFinished);
    QVERIFY(::send(peer, "request", 7, MSG_NOSIGNAL) == 7);
    ::close(peer);
    QVERIFY(DtlsTestClient::waitFor([&] { return socket.inputEnded(); }));
    QCOMPARE(socket.readAll(), QByteArray("request"));
    // The first answer may still reach the system; the reset the peer answers with breaks the
    // side, and every later one is dropped and counted.
    qint64 written = 0;
    QVERIFY(DtlsTestClient::waitFor([&] {
        written += socket.write(QByteArray(100, 'a'));
        socket.flush();
        return socket.sendingState() == StreamSocket::Sending::Broken;
    }));
    QVERIFY(!socket.sendFailure().isEmpty());
    QCOMPARE(socket.write(QByteArray(100, 'b')), qint64(100));
    QVERIFY(socket.droppedBytes() >= 100);
    QVERIFY(socket.droppedBytes() <= written + 100);
    socket.finishSending();
    QVERIFY(finished.wait(1000));
    QCOMPARE(finished.size(), 1);
    QCOMPARE(socket.sendingState(), StreamSocket::Sending::Idle);
}

void tst_streamsocket::abortEndsBothSides()
{
    Listener listener;
    int peer = -1;
    QVERIFY(open(listener, peer));
    StreamSocket &socket = *listener.accepted;
    QVERIFY(::send(peer, "x", 1, MSG_NOSIGNAL) == 1);
    ::shutdown(peer, SHUT_WR);
    QVERIFY(DtlsTestClient::waitFor([&] { return socket.inputEnded(); }));
    // More than the system takes at once: most of it waits in the socket's buffer.
    const QByteArray big(16 * 1024 * 1024, 'u');
    socket.write(big);
    QVERIFY(socket.bytesToWrite() > 0);
    // After the peer's end QTcpSocket's own abort would do nothing: the sending side ends too.
    socket.abort();
    QCOMPARE(socket.sendingState(), StreamSocket::Sending::Idle);
    QCOMPARE(socket.bytesToWrite(), qint64(0));
    QByteArray received;
    QVERIFY(readToEnd(peer, received));
    QVERIFY(received.size() < big.size());
    ::close(peer);
}

void tst_streamsocket::sharedWritesKeepTheirOrder_data()
{
    QTest::addColumn<bool>("peerReadsLate");
    QTest::newRow("peer reads at once") << false;
    QTest::newRow("peer reads once everything waits") << true;
}

void tst_streamsocket::sharedWritesKeepTheirOrder()
{
    // Shared and copied writes, large and small, arrive in the order written, whether they went
    // to the system at once or waited; bytesLeft tells of what left after waiting.
    QFETCH(bool, peerReadsLate);
    Listener listener;
    int peer = -1;
    QVERIFY(open(listener, peer));
    StreamSocket &socket = *listener.accepted;
    QSignalSpy left(&socket, &StreamSocket::bytesLeft);
    QByteArray expected;
    for (int i = 0; i < 6; ++i) {
        const QByteArray shared(i % 2 ? 3 * 1024 * 1024 : 10, char('a' + i));
        socket.writeShared(shared);
        const QByteArray copied = "<" + QByteArray::number(i) + ">";
        QCOMPARE(socket.write(copied), qint64(copied.size()));
        expected += shared + copied;
    }
    QVERIFY(socket.bytesToWrite() > 0); // more than the system takes at once
    if (peerReadsLate)
        QTest::qWait(50);
    QByteArray received;
    QVERIFY(readPeerBytes(peer, received, expected.size()));
    QCOMPARE(received.size(), expected.size());
    QVERIFY(received == expected);
    QVERIFY(left.size() > 0);
    QCOMPARE(socket.droppedBytes(), qint64(0));
    ::close(peer);
}

void tst_streamsocket::peerThatTakesNothingStalls()
{
    // A peer that takes nothing of what waits is told once per stall; one that reads again
    // before the limit is not.
    Listener listener;
    int peer = -1;
    QVERIFY(open(listener, peer));
    StreamSocket &socket = *listener.accepted;
    socket.setStallLimit(200);
    QSignalSpy stalled(&socket, &StreamSocket::stalled);
    socket.writeShared(QByteArray(16 * 1024 * 1024, 's'));
    QVERIFY(socket.bytesToWrite() > 0);
    QVERIFY(stalled.wait(3000));
    QCOMPARE(stalled.size(), 1);
    QTest::qWait(300);
    QCOMPARE(stalled.size(), 1); // once, not again and again
    // The peer reads it all: nothing more is said.
    QByteArray received;
    QVERIFY(readPeerBytes(peer, received, 16 * 1024 * 1024));
    QCOMPARE(received.size(), 16 * 1024 * 1024);
    QCOMPARE(socket.bytesToWrite(), qint64(0));
    QCOMPARE(stalled.size(), 1);
    ::close(peer);
}

void tst_streamsocket::systemQueueTellsWhatIsNotSentYet()
{
    // The system's queue of a peer that reads nothing: bytes it has not sent yet, at most as
    // many as it holds in all (those also counts the ones awaiting acknowledgement, which a
    // loopback peer acknowledges at once); both none once the peer has read everything.
    Listener listener;
    int peer = -1;
    QVERIFY(open(listener, peer));
    StreamSocket &socket = *listener.accepted;
    const int size = 16 * 1024 * 1024;
    socket.writeShared(QByteArray(size, 'q'));
    QVERIFY(DtlsTestClient::waitFor([&] { return socket.notSentInSystem() > 0; }));
    // Read in this order: without a write from here the bytes not sent only ever shrink.
    const qint64 queued = socket.queuedInSystem();
    QVERIFY(socket.notSentInSystem() <= queued);
    QByteArray received;
    QVERIFY(readPeerBytes(peer, received, size));
    QVERIFY(DtlsTestClient::waitFor([&] { return socket.queuedInSystem() == 0; }));
    QCOMPARE(socket.notSentInSystem(), qint64(0));
    ::close(peer);
}

void tst_streamsocket::noticeGoesAheadOfFramesNotBegun_data()
{
    // Whose frames not begun are dropped first: -2 none, -1 all (the session's own stream), else
    // the tag of the second frame (an ended session's on a shared stream).
    QTest::addColumn<int>("dropTag");
    QTest::newRow("shared stream, the others kept") << -2;
    QTest::newRow("shared stream, the ended session's frame dropped") << 7;
    QTest::newRow("own stream, the rest dropped") << -1;
}

void tst_streamsocket::noticeGoesAheadOfFramesNotBegun()
{
    // A frame (head and body) is partly written, two more wait whole: a notice written ahead
    // goes right behind the partly written frame, never inside it; dropUnstarted drops the
    // frames that had not begun, and only those.
    QFETCH(int, dropTag);
    Listener listener;
    int peer = -1;
    QVERIFY(open(listener, peer));
    StreamSocket &socket = *listener.accepted;
    const QByteArray head1(5, 'h');
    const QByteArray body1(8 * 1024 * 1024, '1');
    const QByteArray frame2 = QByteArray(5, 'H') + QByteArray(64 * 1024, '2');
    const QByteArray frame3 = QByteArray(5, 'H') + QByteArray(64 * 1024, '3');
    socket.writeFrame(head1, body1);
    socket.writeFrame(frame2.left(5), frame2.mid(5), 7);
    socket.writeFrame(frame3.left(5), frame3.mid(5), 8);
    QVERIFY(socket.bytesToWrite() > body1.size() / 2); // the first frame is partly written
    const qint64 before = socket.bytesToWrite();
    const qint64 dropped = dropTag == -1  ? frame2.size() + frame3.size()
                           : dropTag == 7 ? frame2.size()
                                          : 0;
    if (dropTag != -2)
        QCOMPARE(socket.dropUnstarted(dropTag), dropped);
    const QByteArray notice = "<the session has ended>";
    socket.writeAhead(notice);
    QCOMPARE(socket.bytesToWrite(), before + notice.size() - dropped);
    QByteArray expected = head1 + body1 + notice;
    if (dropTag == -2)
        expected += frame2;
    if (dropTag != -1)
        expected += frame3;
    QByteArray received;
    QVERIFY(readPeerBytes(peer, received, expected.size()));
    QCOMPARE(received.size(), expected.size());
    QVERIFY(received == expected);
    QCOMPARE(socket.droppedBytes(), qint64(0));
    ::close(peer);
}

void tst_streamsocket::answerPositionsSurviveDrops_data()
{
    // Whose frames not begun are dropped (-2: none, -1: all) while a large frame is partly
    // written, a 200 KiB answer of client 3 and an answer of client 4 waiting behind it.
    QTest::addColumn<int>("dropTag");
    QTest::addColumn<bool>("fourSent"); // client 4's answer is told as sent
    QTest::newRow("nothing dropped") << -2 << true;
    QTest::newRow("client 3's frame dropped") << 3 << true;
    QTest::newRow("the partly written frame's client") << 5 << true;
    QTest::newRow("everything not begun dropped") << -1 << false;
}

void tst_streamsocket::answerPositionsSurviveDrops()
{
    // The position an answer is told at (answerSent) is where its last byte stands in what the
    // peer reads, whatever was dropped ahead of it: once the peer has read everything, what it
    // took reaches that position exactly. A dropped answer, and the partly written frame of a
    // client whose frames were dropped, are never told.
    QFETCH(int, dropTag);
    QFETCH(bool, fourSent);
    Listener listener;
    int peer = -1;
    QVERIFY(open(listener, peer));
    StreamSocket &socket = *listener.accepted;
    QList<QPair<int, qint64>> told;
    connect(&socket, &StreamSocket::answerSent, this, [&](int tag, qint64 end) {
        told.append({tag, end});
    });
    const QByteArray big(8 * 1024 * 1024, 'b');
    const QByteArray a(200 * 1024, 'a');
    const QByteArray b(1000, 'c');
    socket.writeFrame("H5", big, 5, true);
    socket.writeFrame("H3", a, 3, true);
    socket.writeFrame("H4", b, 4, true);
    QVERIFY(socket.bytesToWrite() > a.size() + b.size()); // the first frame is partly written
    QVERIFY(socket.holdsAnswer(3) && socket.holdsAnswer(4) && socket.holdsAnswer(5));
    QVERIFY(!socket.holdsAnswer(-1));
    if (dropTag != -2)
        QVERIFY(socket.dropUnstarted(dropTag) > 0 || dropTag == 5);
    QCOMPARE(socket.holdsAnswer(4), fourSent);
    QCOMPARE(socket.holdsAnswer(3), dropTag == -2 || dropTag == 5);
    QCOMPARE(socket.holdsAnswer(5), dropTag == -2 || dropTag == 3);
    // Positions are what was handed to the system: nothing not yet sent has one.
    QVERIFY(socket.takenBytes() <= socket.sentBytes());
    QVERIFY(socket.sentBytes() < socket.writtenBytes());
    QByteArray expected = "H5" + big;
    if (dropTag == -2 || dropTag == 5)
        expected += "H3" + a;
    if (fourSent)
        expected += "H4" + b;
    QByteArray received;
    QVERIFY(readPeerBytes(peer, received, expected.size()));
    QVERIFY(DtlsTestClient::waitFor([&] { return socket.queuedInSystem() == 0; }));
    QVERIFY(received == expected);
    QCOMPARE(socket.sentBytes(), qint64(expected.size()));
    QCOMPARE(socket.takenBytes(), qint64(expected.size()));
    QVERIFY(!socket.holdsAnswer(3) && !socket.holdsAnswer(4) && !socket.holdsAnswer(5));
    QList<QPair<int, qint64>> expectedTold;
    if (dropTag != -1 && dropTag != 5)
        expectedTold.append({5, qint64(big.size()) + 2});
    if (dropTag == -2 || dropTag == 5)
        expectedTold.append({3, qint64(big.size() + a.size()) + 4});
    if (fourSent)
        expectedTold.append({4, qint64(expected.size())});
    QCOMPARE(told, expectedTold);
    ::close(peer);
}

void tst_streamsocket::oneCallHandsTheSystemOneBatch_data()
{
    QTest::addColumn<bool>("shared");
    QTest::newRow("shared write") << true;
    QTest::newRow("copied write") << false;
}

void tst_streamsocket::oneCallHandsTheSystemOneBatch()
{
    // A peer that reads as fast as it is written (its own thread): a large write hands the
    // system one batch and returns, the rest goes from the event loop and arrives whole, so a
    // large answer never holds the thread for the time of copying all of it.
    QFETCH(bool, shared);
    Listener listener;
    int peer = -1;
    QVERIFY(open(listener, peer));
    StreamSocket &socket = *listener.accepted;
    std::atomic<qint64> received{0};
    std::atomic<quint32> sum{0};
    std::thread reader([&] {
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::recv(peer, chunk, sizeof chunk, 0);
            if (n <= 0)
                return;
            quint32 s = sum;
            for (ssize_t i = 0; i < n; ++i)
                s = s * 31 + quint8(chunk[i]);
            sum = s;
            received += n;
        }
    });
    QByteArray bytes(32 * 1024 * 1024, Qt::Uninitialized);
    quint32 expectedSum = 0;
    for (int i = 0; i < bytes.size(); ++i) {
        bytes[i] = char(i * 7 + i / 4096);
        expectedSum = expectedSum * 31 + quint8(bytes[i]);
    }
    if (shared)
        socket.writeShared(bytes);
    else
        QCOMPARE(socket.write(bytes), qint64(bytes.size()));
    const qint64 waiting = socket.bytesToWrite();
    const bool arrived = DtlsTestClient::waitFor([&] { return received == bytes.size(); }, 20000);
    ::shutdown(peer, SHUT_RDWR);
    reader.join();
    ::close(peer);
    QVERIFY2(waiting >= bytes.size() - StreamSocket::sendBatchBytes,
             qPrintable(QStringLiteral("%1 bytes left in one call").arg(bytes.size() - waiting)));
    QVERIFY(arrived);
    QCOMPARE(sum.load(), expectedSum);
}

// Accepted (the LAN listener's connections) or connecting (the relay's): every write leaves at
// once, not held for the peer's acknowledgement of the one before.
void tst_streamsocket::bothEndsSendWithoutDelay()
{
    Listener listener;
    int peer = -1;
    QVERIFY(open(listener, peer));
    QVERIFY(sendsWithoutDelay(listener.accepted->socketDescriptor()));
    // The peer's own socket keeps the system's default: the option is the stream socket's.
    QVERIFY(!sendsWithoutDelay(peer));
    ::close(peer);

    QTcpServer plain;
    QVERIFY(plain.listen(QHostAddress::LocalHost));
    StreamSocket connecting;
    connecting.connectToHost(QHostAddress::LocalHost, plain.serverPort());
    QVERIFY(DtlsTestClient::waitFor([&] { return connecting.canSend(); }));
    QVERIFY(sendsWithoutDelay(connecting.socketDescriptor()));
}

QTEST_GUILESS_MAIN(tst_streamsocket)
#include "tst_streamsocket.moc"
