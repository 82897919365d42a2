// The send queue with an injected clock: service() is called by hand at chosen moments, so the
// order, the spacing and the limits are checked without waiting. One test runs the real timer.
// Then a project server with its pacing on and real clients over loopback: a long answer to one
// client holds nobody else, keeps its order and spacing, takes a resend request in turn, and an
// ended session or a client past the limits frees the queue at once.

#include "core/clock.h"
#include "server/dtlsserver.h"
#include "server/sendqueue.h"
#include "server/sendtag.h"
#include "tests/support/dtlstestclient.h"
#include "tests/support/loadedserver.h"
#include "tests/support/noise.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QThread>
#include <QtTest>

namespace {

// A datagram a client received, as it arrived.
struct Arrival
{
    ClientSession::Part part;
    qint64 atUs;
};

// A logged-in client that keeps every datagram with its arrival time.
struct TimedClient
{
    DtlsTestClient session;
    QList<Arrival> arrivals;
    QElapsedTimer clock;

    bool start(quint16 port, const QString &login)
    {
        clock.start();
        QObject::connect(&session, &ClientSession::datagramReceived, &session,
                         [this](const QByteArray &plain) {
                             Arrival a{{}, clock.nsecsElapsed() / 1000};
                             if (ClientSession::decodePart(plain, a.part))
                                 arrivals.append(a);
                         });
        ClientSession::Answer answer;
        return session.connectAndWait(port) &&
               session.login(ClientSession::loginRequest(login, QString(), "6.0.6"), answer) &&
               answer.code == 2;
    }
    // The parts of answers of the code received so far.
    int partsOf(qint8 code) const
    {
        return int(std::count_if(arrivals.begin(), arrivals.end(),
                                 [code](const Arrival &a) { return a.part.header.code == code; }));
    }
};

struct Written
{
    QString lane;
    QByteArray datagram;
    qint64 at; // µs
};

} // namespace

class TestSendQueue : public QObject
{
    Q_OBJECT

    LoadedServer f;
    int projects = 0;
    // Parts of 200 bytes: the long answer is some hundreds of datagrams without a large file.
    static constexpr int partSize = 200;
    static constexpr int bigBytes = 40000;

    // A served project with pacing on, whose resources are a long file and a short one.
    bool serveProject()
    {
        f.settings.ups = partSize;
        if (!f.load(QStringLiteral("Paced%1").arg(++projects)) || !f.serve())
            return false;
        f.server->datagramQueue()->paced = true;
        const QString folder = f.projectsRoot() + "/" + f.server->projectName() + "/_resource";
        QDir().mkpath(folder);
        QFile big(folder + "/big.bin");
        QFile small(folder + "/small.txt");
        return big.open(QIODevice::WriteOnly) &&
               big.write(incompressibleBytes(bigBytes)) == bigBytes &&
               small.open(QIODevice::WriteOnly) && small.write("hi") == 2;
    }

    qint64 now = 0; // µs
    QList<Written> written;
    QSet<QString> gone;

    std::unique_ptr<SendQueue> makeQueue()
    {
        auto queue = std::make_unique<SendQueue>();
        queue->clock = [this] { return now; };
        return queue;
    }

    SendQueue::Writer writerFor(const QString &lane)
    {
        return [this, lane](const QByteArray &d) {
            if (gone.contains(lane))
                return false;
            written.append({lane, d, now});
            return true;
        };
    }

    static QList<QByteArray> message(const QByteArray &tag, int count, int size = 10)
    {
        QList<QByteArray> datagrams;
        for (int i = 0; i < count; ++i)
            datagrams << (tag + QByteArray::number(i)).leftJustified(size, '.');
        return datagrams;
    }

    QList<QByteArray> writtenOn(const QString &lane) const
    {
        QList<QByteArray> out;
        for (const Written &w : written)
            if (w.lane == lane)
                out << w.datagram;
        return out;
    }

    // Moves the clock to `us` and services the queue at every deadline on the way.
    void runUntil(SendQueue &queue, qint64 us)
    {
        while (queue.nextDeadline() >= 0 && queue.nextDeadline() <= us) {
            now = qMax(now, queue.nextDeadline());
            queue.service();
        }
        now = us;
        queue.service();
    }

private slots:
    void initTestCase() { QVERIFY(f.prepare()); }
    void cleanup()
    {
        f.stop();
        packetUdp::setPartSize(1000);
        Clock::reset();
    }

    void init()
    {
        now = 1000000;
        written.clear();
        gone.clear();
    }

    // A lane's datagrams leave in order, the first at once, each next one exactly its message's
    // pause after the one before (also across messages: the pause after a message's last
    // datagram holds the next message).
    void fifoAndSpacing()
    {
        auto queue = makeQueue();
        const qint64 start = now;
        QCOMPARE(queue->enqueue("a", message("x", 3), 16, writerFor("a")),
                 SendQueue::Admission::Queued);
        QCOMPARE(written.size(), 1);
        QCOMPARE(queue->queuedDatagrams("a"), 2);
        QCOMPARE(queue->nextDeadline(), start + 16000);
        // An acknowledgement-sized message behind it waits its turn.
        queue->enqueue("a", message("y", 1), 1, writerFor("a"));
        now = start + 15999;
        queue->service();
        QCOMPARE(written.size(), 1);
        runUntil(*queue, start + 100000);
        QCOMPARE(writtenOn("a"), message("x", 3) + message("y", 1));
        QList<qint64> gaps;
        for (int i = 1; i < written.size(); ++i)
            gaps << written.at(i).at - written.at(i - 1).at;
        QCOMPARE(gaps, (QList<qint64>{16000, 16000, 16000}));
        QCOMPARE(queue->totalBytes(), 0);
        QCOMPARE(queue->nextDeadline(), qint64(-1));

        // A message on a resting lane waits for the pause after the last datagram.
        queue->enqueue("b", message("p", 1), 16, writerFor("b"));
        now += 5000;
        queue->enqueue("b", message("q", 1), 16, writerFor("b"));
        QCOMPARE(writtenOn("b").size(), 1);
        QCOMPARE(queue->nextDeadline(), now + 11000);
        // Once the pause is over an idle lane writes at once.
        runUntil(*queue, now + 40000);
        queue->enqueue("b", message("r", 1), 16, writerFor("b"));
        QCOMPARE(writtenOn("b"), message("p", 1) + message("q", 1) + message("r", 1));
    }

    // Lanes never wait for each other: a small message on another lane leaves at once while a
    // long one is being paced, and lanes due at the same moment all leave in that service.
    void lanesAreIndependent()
    {
        auto queue = makeQueue();
        queue->enqueue("long", message("L", 100), 16, writerFor("long"));
        now += 1000;
        queue->enqueue("short", message("S", 2), 1, writerFor("short"));
        QCOMPARE(writtenOn("short").size(), 1);
        runUntil(*queue, now + 1000);
        QCOMPARE(writtenOn("short"), message("S", 2));
        QCOMPARE(writtenOn("long").size(), 1);
        queue->enqueue("third", message("T", 3), 16, writerFor("third"));
        runUntil(*queue, now + 50000);
        QCOMPARE(writtenOn("third"), message("T", 3));
        QVERIFY(writtenOn("long").size() < 100);
        QCOMPARE(queue->laneCount() >= 1, true);
    }

    // A data message that would take its lane past the client's limit, or the queue past its
    // total while its lane holds more than its fair share, is refused whole: nothing of it is
    // written or queued, and other lanes go on. Within its share a lane is served even when
    // the total is passed, and control messages are never refused.
    void limits_data()
    {
        QTest::addColumn<qint64>("clientLimit");
        QTest::addColumn<qint64>("totalLimit");
        QTest::addColumn<qint64>("shareFloor");
        QTest::addColumn<bool>("control");
        QTest::addColumn<int>("admission");
        const int queued = int(SendQueue::Admission::Queued);
        QTest::newRow("within both") << qint64(100) << qint64(200) << qint64(10) << false << queued;
        QTest::newRow("past the client's") << qint64(50) << qint64(200) << qint64(10) << false
                                           << int(SendQueue::Admission::OverClientLimit);
        // Two lanes hold bytes: the share is 90 / 2 = 45, the lane would hold 60.
        QTest::newRow("past the total and its share")
            << qint64(100) << qint64(90) << qint64(30) << false
            << int(SendQueue::Admission::OverTotalLimit);
        QTest::newRow("past the total within its share")
            << qint64(100) << qint64(90) << qint64(60) << false << queued;
        QTest::newRow("control past both")
            << qint64(10) << qint64(10) << qint64(10) << true << queued;
    }

    void limits()
    {
        QFETCH(qint64, clientLimit);
        QFETCH(qint64, totalLimit);
        QFETCH(qint64, shareFloor);
        QFETCH(bool, control);
        QFETCH(int, admission);
        auto queue = makeQueue();
        // Another lane already holds 40 bytes.
        QCOMPARE(queue->enqueue("other", message("o", 5), 16, writerFor("other")),
                 SendQueue::Admission::Queued);
        QCOMPARE(queue->totalBytes(), 40);
        queue->clientLimit = clientLimit;
        queue->totalLimit = totalLimit;
        queue->shareFloor = shareFloor;
        written.clear();
        SendQueue::Tag tag;
        tag.priority = control ? SendQueue::Priority::Control : SendQueue::Priority::Data;
        QCOMPARE(int(queue->enqueue("a", message("a", 6), 16, writerFor("a"), tag)), admission);
        const bool queued = admission == int(SendQueue::Admission::Queued);
        QCOMPARE(writtenOn("a").size(), queued ? 1 : 0);
        QCOMPARE(queue->queuedBytes("a"), queued ? 50 : 0);
        QCOMPARE(queue->totalBytes(), queued ? 90 : 40);
        runUntil(*queue, now + 200000);
        QCOMPARE(writtenOn("other").size(), 4);
        QCOMPARE(writtenOn("a").size(), queued ? 6 : 0);
    }

    // The bytes a client keeps for resends count as its own: with the total passed, the lane
    // that retains a large answer is refused past its share, a lane of small answers is not.
    void retainedBytesCountForTheirLane()
    {
        auto queue = makeQueue();
        queue->clientLimit = 1000;
        queue->totalLimit = 200;
        queue->shareFloor = 100;
        queue->setRetained("heavy", 150);
        QCOMPARE(queue->retainedBytes(), 150);
        QCOMPARE(queue->enqueue("small", message("s", 6), 16, writerFor("small")),
                 SendQueue::Admission::Queued);
        QCOMPARE(queue->enqueue("small", message("t", 2), 16, writerFor("small")),
                 SendQueue::Admission::Queued);
        // 150 retained + 60 would pass the share of max(100, 200 / 2).
        QCOMPARE(queue->enqueue("heavy", message("h", 6), 16, writerFor("heavy")),
                 SendQueue::Admission::OverTotalLimit);
        queue->setRetained("heavy", 0);
        QCOMPARE(queue->enqueue("heavy", message("h", 6), 16, writerFor("heavy")),
                 SendQueue::Admission::Queued);
        // A dropped lane gives up what it retained.
        queue->setRetained("small", 500);
        queue->drop("small");
        QCOMPARE(queue->retainedBytes(), 0);
    }

    // A control message goes ahead of the data waiting in its lane, behind the control ones
    // queued before it, and keeps the lane's spacing: the data after it leaves one pause later.
    void controlGoesAheadOfData()
    {
        auto queue = makeQueue();
        const qint64 start = now;
        SendQueue::Tag control;
        control.priority = SendQueue::Priority::Control;
        queue->enqueue("a", message("d", 5), 16, writerFor("a"));
        queue->enqueue("a", message("ack", 1), 1, writerFor("a"), control);
        queue->enqueue("a", message("ping", 1), 1, writerFor("a"), control);
        runUntil(*queue, start + 200000);
        const QList<QByteArray> d = message("d", 5);
        QCOMPARE(writtenOn("a"),
                 (QList<QByteArray>{d.at(0), message("ack", 1).first(), message("ping", 1).first(),
                                    d.at(1), d.at(2), d.at(3), d.at(4)}));
        QList<qint64> at;
        for (const Written &w : qAsConst(written))
            at << w.at - start;
        QCOMPARE(at, (QList<qint64>{0, 16000, 17000, 18000, 34000, 50000, 66000}));
    }

    // Parts of a message that still wait in the lane are not queued again by a resend; those
    // that have left are.
    void resendAddsOnlyWhatIsNotWaiting()
    {
        auto queue = makeQueue();
        SendQueue::Tag tag;
        tag.message = 7;
        tag.parts = {0, 1, 2, 3, 4};
        queue->enqueue("a", message("p", 5), 16, writerFor("a"), tag);
        QCOMPARE(queue->queuedDatagrams("a"), 4); // part 0 has left
        SendQueue::Tag again;
        again.message = 7;
        again.parts = {0, 3, 4};
        const QList<QByteArray> p = message("p", 5);
        queue->enqueue("a", {p.at(0), p.at(3), p.at(4)}, 32, writerFor("a"), again);
        QCOMPARE(queue->queuedDatagrams("a"), 5);
        // Another message's parts of the same numbers are its own.
        SendQueue::Tag other;
        other.message = 8;
        other.parts = {3};
        queue->enqueue("a", message("q", 1), 16, writerFor("a"), other);
        QCOMPARE(queue->queuedDatagrams("a"), 6);
        runUntil(*queue, now + 500000);
        QCOMPARE(writtenOn("a"), p + QList<QByteArray>{p.at(0)} + message("q", 1));
    }

    // A dropped lane still writes its control datagrams (a goodbye's acknowledgement, the
    // notice that ends the session) and discards its data.
    void dropWritesControlFirst()
    {
        auto queue = makeQueue();
        SendQueue::Tag control;
        control.priority = SendQueue::Priority::Control;
        queue->enqueue("a", message("d", 4), 16, writerFor("a"));
        queue->enqueue("a", message("bye", 1), 1, writerFor("a"), control);
        queue->drop("a");
        QCOMPARE(writtenOn("a"),
                 (QList<QByteArray>{message("d", 1).first(), message("bye", 1).first()}));
        QCOMPARE(queue->totalBytes(), 0);
        QCOMPARE(queue->nextDeadline(), qint64(-1));
        // On a lane that is only resting the control datagram waits for the pause, and the drop
        // writes it at once.
        queue->enqueue("b", message("x", 1), 16, writerFor("b"));
        queue->enqueue("b", message("ack", 1), 1, writerFor("b"), control);
        QCOMPARE(writtenOn("b").size(), 1);
        queue->drop("b");
        QCOMPARE(writtenOn("b"), message("x", 1) + message("ack", 1));
    }

    // A writer that changes the table (here: drops other lanes and its own) leaves the queue
    // consistent: the lane is looked up again after each write.
    void writerThatChangesTheTable()
    {
        auto queue = makeQueue();
        SendQueue *q = queue.get();
        queue->enqueue("other", message("o", 3), 16, writerFor("other"));
        int calls = 0;
        auto dropping = [&, q](const QByteArray &) {
            ++calls;
            q->drop("other");
            q->drop("self");
            return true;
        };
        queue->enqueue("self", message("s", 3), 16, dropping);
        QCOMPARE(calls, 1);
        QCOMPARE(queue->totalBytes(), 0);
        queue->paced = false;
        queue->enqueue("self", message("s", 3), 16, dropping);
        QCOMPARE(calls, 2);
        QCOMPARE(queue->totalBytes(), 0);
    }

    // Freed memory is handed back once megabytes have gone and a lane has emptied: after a
    // large answer left, a lane was dropped or a kept answer released; not after every write.
    void freedMemoryIsHandedBack()
    {
        auto queue = makeQueue();
        int releases = 0;
        queue->releaseMemory = [&] { ++releases; };
        queue->trimThreshold = 100;
        queue->enqueue("a", message("a", 8), 1, writerFor("a"));
        runUntil(*queue, now + 3500);
        QCOMPARE(releases, 0); // 40 bytes written, the lane not empty
        runUntil(*queue, now + 100000);
        QCOMPARE(releases, 0); // 80 bytes
        queue->enqueue("b", message("b", 8), 16, writerFor("b"));
        queue->drop("b");
        QCOMPARE(releases, 1);
        queue->setRetained("c", 150);
        queue->setRetained("c", 0);
        QCOMPARE(releases, 2);
    }

    // Which messages go ahead of answer parts and are never refused: one datagram of an
    // acknowledgement, a ping echo, a resend request, a notice or an error answer (also wrapped
    // for an internet client), and every message of the relay's own lane.
    void controlMessages_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("subcode");
        QTest::addColumn<int>("bytes");
        QTest::addColumn<bool>("relayOwn");
        QTest::addColumn<bool>("control");
        QTest::newRow("acknowledgement") << 110 << 0 << 3 << false << true;
        QTest::newRow("ping echo") << 112 << 0 << 4 << false << true;
        QTest::newRow("resend request") << 99 << 0 << 5 << false << true;
        QTest::newRow("notice") << 3 << 0 << 20 << false << true;
        QTest::newRow("error answer") << -101 << -101 << 20 << false << true;
        QTest::newRow("error answer to an internet client") << 106 << -100 << 20 << false << true;
        QTest::newRow("answer of one datagram") << 44 << 0 << 2 << false << false;
        QTest::newRow("answer to an internet client") << 106 << 44 << 2 << false << false;
        QTest::newRow("error answer of many datagrams") << -112 << -112 << 3000 << false << false;
        QTest::newRow("heartbeat") << 102 << 0 << 20 << true << true;
        QTest::newRow("client list of many datagrams") << 108 << 0 << 3000 << true << true;
    }

    void controlMessages()
    {
        QFETCH(int, code);
        QFETCH(int, subcode);
        QFETCH(int, bytes);
        QFETCH(bool, relayOwn);
        QFETCH(bool, control);
        packetUdp::setPartSize(partSize);
        const packetUdp packet(qint8(code), qint8(subcode), 1, 0, incompressibleBytes(bytes));
        const QList<QByteArray> datagrams = packet.toDatagrams(16, 50);
        const SendQueue::Tag tag = sendTagFor(packet, datagrams.size(), relayOwn);
        QCOMPARE(tag.priority == SendQueue::Priority::Control, control);
        QCOMPARE(tag.message, packet.serial());
        // A copy (the answer kept for resends) is the same message.
        const packetUdp kept(packet);
        QCOMPARE(kept.serial(), packet.serial());
    }

    // An ended session's lane is dropped at once: nothing more of it leaves, its bytes are free;
    // a destination that is gone drops its lane at the next write; a prefix drops a group.
    void dropAndGone()
    {
        auto queue = makeQueue();
        queue->enqueue("R1#5", message("a", 10), 16, writerFor("R1#5"));
        queue->enqueue("R1#6", message("b", 10), 16, writerFor("R1#6"));
        queue->enqueue("R12#5", message("c", 10), 16, writerFor("R12#5"));
        queue->enqueue("L1:x", message("d", 10), 16, writerFor("L1:x"));
        queue->drop("L1:x");
        QCOMPARE(queue->queuedBytes("L1:x"), 0);
        queue->dropLanes("R1#");
        QCOMPARE(queue->totalBytes(), 90);
        gone.insert("R12#5");
        runUntil(*queue, now + 500000);
        QCOMPARE(writtenOn("L1:x").size(), 1);
        QCOMPARE(writtenOn("R1#5").size(), 1);
        QCOMPARE(writtenOn("R1#6").size(), 1);
        QCOMPARE(writtenOn("R12#5").size(), 1);
        QCOMPARE(queue->totalBytes(), 0);
        QCOMPARE(queue->nextDeadline(), qint64(-1));
    }

    // flush writes what a lane holds at once (a last message before a close); unpaced, every
    // datagram leaves at once.
    void flushAndUnpaced()
    {
        auto queue = makeQueue();
        queue->enqueue("a", message("a", 4), 16, writerFor("a"));
        queue->flush("a");
        QCOMPARE(writtenOn("a"), message("a", 4));
        QCOMPARE(queue->totalBytes(), 0);
        queue->paced = false;
        queue->enqueue("b", message("b", 50), 16, writerFor("b"));
        QCOMPARE(writtenOn("b"), message("b", 50));
        QCOMPARE(queue->laneCount(), 0);
    }

    // A queue made in one thread and moved with its owner to the server's thread paces there:
    // its timer moves with it.
    void movesWithItsOwner()
    {
        QObject owner;
        auto *queue = new SendQueue(&owner);
        QThread thread;
        owner.moveToThread(&thread);
        thread.start();
        QAtomicInt written = 0;
        QMetaObject::invokeMethod(queue, [&] {
            queue->enqueue("a", message("a", 4), 2, [&](const QByteArray &) {
                written.ref();
                return true;
            });
        });
        QTRY_COMPARE(written.loadAcquire(), 4);
        QMetaObject::invokeMethod(
            &owner, [&] { owner.moveToThread(QCoreApplication::instance()->thread()); },
            Qt::BlockingQueuedConnection);
        thread.quit();
        thread.wait();
    }

    // The real timer: the datagrams arrive in order, never closer than the pause.
    void realTimer()
    {
        SendQueue queue;
        QElapsedTimer clock;
        clock.start();
        QList<qint64> at;
        QList<QByteArray> got;
        queue.enqueue("a", message("a", 6), 3, [&](const QByteArray &d) {
            at << clock.nsecsElapsed() / 1000;
            got << d;
            return true;
        });
        QTRY_COMPARE(got.size(), 6);
        QCOMPARE(got, message("a", 6));
        for (int i = 1; i < at.size(); ++i)
            QVERIFY2(at.at(i) - at.at(i - 1) >= 3000,
                     qPrintable(QString::number(at.at(i) - at.at(i - 1))));
        QTRY_COMPARE(queue.nextDeadline(), qint64(-1));
    }

    // Client A asks for an answer of some hundreds of datagrams at the fresh interval of 16 ms;
    // client B's short request meanwhile is answered before A's last datagram. A's datagrams all
    // arrive in order, none closer to the one before than that one's interval (with slack for a
    // busy machine). A's resend request in the middle of the answer is acknowledged at once,
    // ahead of the parts still waiting; of the parts it asks for, those that had left come again
    // behind the answer at the doubled interval, the one still waiting comes once.
    void longAnswerHoldsNobody()
    {
        QVERIFY(serveProject());
        TimedClient a;
        TimedClient b;
        QVERIFY(a.start(f.server->datagramPort(), "ann"));
        QVERIFY(b.start(f.server->datagramPort(), "bob"));
        a.session.maxRetransmits = 0;
        a.session.autoRequestMissing = false;
        a.arrivals.clear();

        const quint8 pn = a.session.sendRequest(44, "big.bin");
        QVERIFY(DtlsTestClient::waitFor([&] { return a.partsOf(44) >= 10; }));
        a.session.sendPacket(packetUdp(99, 0, 77, a.session.clientId, "5,7,150"));
        ClientSession::Answer answer;
        QVERIFY(b.session.ask(44, "small.txt", 44, answer));
        QCOMPARE(answer.payload, QByteArray("hi"));
        const int count = a.arrivals.at(1).part.header.partCount;
        QVERIFY2(count >= 200, qPrintable(QString::number(count)));
        QVERIFY2(a.partsOf(44) < count, "B waited for A's whole answer");

        // The answer and the two parts again, and the resend request's acknowledgement.
        QVERIFY(DtlsTestClient::waitFor([&] { return a.partsOf(44) == count + 2; }, 30000));
        QTest::qWait(100);
        QCOMPARE(a.partsOf(44), count + 2);
        QList<int> numbers;
        int ackAt = -1;
        for (int i = 0; i < a.arrivals.size(); ++i) {
            const Arrival &x = a.arrivals.at(i);
            if (x.part.header.code == 44)
                numbers << x.part.partNumber;
            else if (x.part.header.code == 110 && x.part.header.clientPN == 77)
                ackAt = i;
        }
        QList<int> expected;
        for (int i = 0; i < count; ++i)
            expected << i;
        QCOMPARE(numbers, expected + QList<int>({5, 7}));
        QCOMPARE(a.arrivals.first().part.header.code, 110); // the request's acknowledgement first
        QCOMPARE(a.arrivals.at(1).part.header.clientPN, pn);
        QVERIFY2(ackAt > 0 && a.partsOf(44) - (ackAt - 1) > count / 2,
                 qPrintable(
                     QStringLiteral("the resend request's acknowledgement came at %1").arg(ackAt)));
        QCOMPARE(a.arrivals.last().part.header.sendInterval, 32);
        QCOMPARE(a.arrivals.at(2).part.header.sendInterval, 16);

        // The clients read in the server's own thread: a datagram read late (the thread busy with
        // B's request) makes the gap after it look shorter by as much.
        const qint64 slackUs = 10000;
        for (int i = 1; i < a.arrivals.size(); ++i) {
            const qint64 gap = a.arrivals.at(i).atUs - a.arrivals.at(i - 1).atUs;
            const qint64 wanted = qint64(a.arrivals.at(i - 1).part.header.sendInterval) * 1000;
            QVERIFY2(
                gap >= wanted - slackUs,
                qPrintable(
                    QStringLiteral("datagram %1: %2 us after the one before").arg(i).arg(gap)));
        }
        QTRY_COMPARE(f.server->datagramQueue()->totalBytes(), 0);
    }

    // A client's own acknowledgements and ping echoes do not wait behind its long answer: each
    // comes within a few of the answer's datagrams.
    void controlAnswersOvertakeALongAnswer()
    {
        QVERIFY(serveProject());
        TimedClient a;
        QVERIFY(a.start(f.server->datagramPort(), "ann"));
        a.session.maxRetransmits = 0;
        a.arrivals.clear();
        a.session.sendRequest(44, "big.bin");
        QVERIFY(DtlsTestClient::waitFor([&] { return a.partsOf(44) >= 5; }));
        const int atPing = a.partsOf(44);
        a.session.sendPing("p1");
        QVERIFY(DtlsTestClient::waitFor([&] { return a.partsOf(112) == 1; }));
        const int atEcho = a.partsOf(44);
        const quint8 pn = a.session.sendRequest(44, "small.txt");
        QVERIFY(DtlsTestClient::waitFor([&] {
            return std::any_of(a.arrivals.begin(), a.arrivals.end(), [pn](const Arrival &x) {
                return x.part.header.code == 110 && x.part.header.clientPN == pn;
            });
        }));
        const int atAck = a.partsOf(44);
        QVERIFY2(atEcho - atPing <= 4, qPrintable(QString::number(atEcho - atPing)));
        QVERIFY2(atAck - atEcho <= 4, qPrintable(QString::number(atAck - atEcho)));
        QVERIFY(atAck < 50);
    }

    // A goodbye that comes within the pause after an answer is acknowledged before its session
    // ends and its lane is dropped.
    void goodbyeRightAfterAnAnswerIsAcknowledged()
    {
        QVERIFY(serveProject());
        TimedClient a;
        QVERIFY(a.start(f.server->datagramPort(), "ann"));
        ClientSession::Answer answer;
        QVERIFY(a.session.ask(44, "small.txt", 44, answer));
        const quint8 pn = quint8(a.session.packetNumber + 1);
        a.session.sendPacket(packetUdp(105, 0, pn, a.session.clientId, {}));
        QVERIFY(DtlsTestClient::waitFor([&] {
            return std::any_of(a.arrivals.begin(), a.arrivals.end(), [pn](const Arrival &x) {
                return x.part.header.code == 110 && x.part.header.clientPN == pn;
            });
        }));
        QTRY_COMPARE(f.server->lanClientCount(), 0);
    }

    // An answer kept for resends is released once the resend window has passed without a
    // resend request after it left, and its bytes are no longer counted; until then a resend
    // request is served from it and restarts the window.
    void keptAnswerReleasedAfterTheWindow()
    {
        QVERIFY(serveProject());
        TimedClient a;
        QVERIFY(a.start(f.server->datagramPort(), "ann"));
        a.session.autoRequestMissing = false;
        ClientSession::Answer answer;
        QVERIFY(a.session.ask(44, "big.bin", 44, answer, 20000));
        SendQueue *queue = f.server->datagramQueue();
        QCOMPARE(queue->retainedBytes(), qint64(bigBytes));
        Clock::advance(50000);
        QCOMPARE(f.server->releaseStaleAnswers(), 0);
        a.session.sendPacket(packetUdp(99, 0, 0, a.session.clientId, "3"));
        QVERIFY(DtlsTestClient::waitFor([&] {
            return a.arrivals.last().part.header.code == 44 &&
                   a.arrivals.last().part.partNumber == 3;
        }));
        Clock::advance(50000);
        QCOMPARE(f.server->releaseStaleAnswers(), 0);
        Clock::advance(11000);
        QCOMPARE(f.server->releaseStaleAnswers(), 1);
        QCOMPARE(queue->retainedBytes(), 0);
        const int before = a.partsOf(44);
        a.session.sendPacket(packetUdp(99, 0, 0, a.session.clientId, "4"));
        QTest::qWait(200);
        QCOMPARE(a.partsOf(44), before);
    }

    // Heavy downloads fill the project's budget; a client of small answers beside them is
    // answered every time and never ended. The client whose lane passes its share is told with
    // the notice that ends a session, then ended: one text-log line, one monitor record.
    void bystanderOfHeavyDownloads()
    {
        QVERIFY(serveProject());
        SendQueue *queue = f.server->datagramQueue();
        // An answer of big.bin holds its payload for resends and its datagrams while it leaves.
        queue->totalLimit = 3 * bigBytes;
        queue->shareFloor = 5 * bigBytes / 2;
        TimedClient a;
        TimedClient b;
        TimedClient c;
        QVERIFY(a.start(f.server->datagramPort(), "ann"));
        QVERIFY(b.start(f.server->datagramPort(), "bob"));
        QVERIFY(c.start(f.server->datagramPort(), "cid"));
        QSignalSpy records(f.server, &DBManager::AddMonitorRecord);
        a.session.sendRequest(44, "big.bin");
        b.session.sendRequest(44, "big.bin");
        QVERIFY(DtlsTestClient::waitFor([&] { return a.partsOf(44) >= 2 && b.partsOf(44) >= 2; }));
        QVERIFY(queue->totalBytes() + queue->retainedBytes() > queue->totalLimit);
        ClientSession::Answer answer;
        QVERIFY(c.session.ask(44, "small.txt", 44, answer));
        a.session.sendRequest(44, "big.bin");
        QVERIFY(DtlsTestClient::waitFor([&] { return f.server->lanClientCount() == 2; }));
        QVERIFY(DtlsTestClient::waitFor([&] { return a.partsOf(3) == 1; }));
        const Arrival notice =
            *std::find_if(a.arrivals.begin(), a.arrivals.end(),
                          [](const Arrival &x) { return x.part.header.code == 3; });
        QVERIFY(notice.part.data.size() > 0);
        for (int i = 0; i < 5; ++i) {
            QVERIFY(c.session.ask(44, "small.txt", 44, answer));
            QCOMPARE(answer.payload, QByteArray("hi"));
        }
        QCOMPARE(f.server->lanClientCount(), 2);
        QCOMPARE(f.textLog().count("cannot be served"), 1);
        int recorded = 0;
        for (const QList<QVariant> &r : qAsConst(records))
            recorded += r.at(1).value<monitorRecord>().event.contains("cannot be served") ? 1 : 0;
        QCOMPARE(recorded, 1);
    }

    // A session that ends in the middle of its answer has its queue dropped at once: nothing
    // more leaves for it, and the other client is served on.
    void endedSessionFreesItsQueue()
    {
        QVERIFY(serveProject());
        TimedClient a;
        TimedClient b;
        QVERIFY(a.start(f.server->datagramPort(), "ann"));
        QVERIFY(b.start(f.server->datagramPort(), "bob"));
        a.session.sendRequest(44, "big.bin");
        QVERIFY(DtlsTestClient::waitFor([&] { return a.partsOf(44) >= 3; }));
        QVERIFY(f.server->datagramQueue()->totalBytes() > bigBytes / 2);
        QSignalSpy exits(f.server, &DBManager::ClientExit);
        a.session.sendPacket(packetUdp(105, 0, 0, a.session.clientId, {}));
        QVERIFY(DtlsTestClient::waitFor([&] { return exits.count() == 1; }));
        QCOMPARE(f.server->datagramQueue()->totalBytes(), 0);
        const int received = a.partsOf(44);
        ClientSession::Answer answer;
        QVERIFY(b.session.ask(44, "small.txt", 44, answer));
        QTest::qWait(100);
        QCOMPARE(a.partsOf(44), received);
    }

    // A client whose answer would pass the queue's limit cannot be served: a text-log line and a
    // monitor record say so, its session ends, and the other client is served as before.
    void clientPastTheLimitCannotBeServed()
    {
        QVERIFY(serveProject());
        TimedClient a;
        TimedClient b;
        QVERIFY(a.start(f.server->datagramPort(), "ann"));
        QVERIFY(b.start(f.server->datagramPort(), "bob"));
        f.server->datagramQueue()->clientLimit = bigBytes / 2;
        QSignalSpy records(f.server, &DBManager::AddMonitorRecord);
        QSignalSpy exits(f.server, &DBManager::ClientExit);
        a.session.sendRequest(44, "big.bin");
        QVERIFY(DtlsTestClient::waitFor([&] { return exits.count() == 1; }));
        QCOMPARE(f.server->lanClientCount(), 1);
        QCOMPARE(a.partsOf(44), 0);
        QCOMPARE(f.server->datagramQueue()->totalBytes(), 0);
        QVERIFY(f.textLog().contains("cannot be served"));
        bool recorded = false;
        for (const QList<QVariant> &r : qAsConst(records))
            recorded =
                recorded || r.at(1).value<monitorRecord>().event.contains("cannot be served");
        QVERIFY(recorded);
        ClientSession::Answer answer;
        QVERIFY(b.session.ask(44, "small.txt", 44, answer));
        QCOMPARE(answer.payload, QByteArray("hi"));
    }

    // The listener asks for its receive buffer at bind and the text log tells what was granted.
    void receiveBufferRaisedAtBind()
    {
        QVERIFY(serveProject());
        QVERIFY(f.server->datagramListener()->grantedReceiveBuffer() > 0);
        QVERIFY(f.textLog().contains("UDP receive buffer: 4194304 bytes asked, "));
    }
};

QTEST_GUILESS_MAIN(TestSendQueue)
#include "tst_sendqueue.moc"
