// The send queue with an injected clock: service() is called by hand at chosen moments, so the
// order, the spacing and the limits are checked without waiting. One test runs the real timer.
// Then a project server with its pacing on and real clients over loopback: a long answer to one
// client holds nobody else, keeps its order and spacing, takes a resend request in turn, and an
// ended session or a client past the limits frees the queue at once.

#include "server/dtlsserver.h"
#include "server/sendqueue.h"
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

    // A message that would take its lane or the whole queue past a limit is refused whole:
    // nothing of it is written or queued, and other lanes go on.
    void limits_data()
    {
        QTest::addColumn<qint64>("clientLimit");
        QTest::addColumn<qint64>("totalLimit");
        QTest::addColumn<int>("admission");
        QTest::newRow("within both")
            << qint64(100) << qint64(200) << int(SendQueue::Admission::Queued);
        QTest::newRow("past the client's")
            << qint64(50) << qint64(200) << int(SendQueue::Admission::OverClientLimit);
        QTest::newRow("past the total")
            << qint64(100) << qint64(90) << int(SendQueue::Admission::OverTotalLimit);
    }

    void limits()
    {
        QFETCH(qint64, clientLimit);
        QFETCH(qint64, totalLimit);
        QFETCH(int, admission);
        auto queue = makeQueue();
        queue->clientLimit = clientLimit;
        queue->totalLimit = totalLimit;
        // Another lane already holds 40 bytes.
        QCOMPARE(queue->enqueue("other", message("o", 5), 16, writerFor("other")),
                 SendQueue::Admission::Queued);
        QCOMPARE(queue->totalBytes(), 40);
        written.clear();
        QCOMPARE(int(queue->enqueue("a", message("a", 6), 16, writerFor("a"))), admission);
        const bool queued = admission == int(SendQueue::Admission::Queued);
        QCOMPARE(writtenOn("a").size(), queued ? 1 : 0);
        QCOMPARE(queue->queuedBytes("a"), queued ? 50 : 0);
        QCOMPARE(queue->totalBytes(), queued ? 90 : 40);
        runUntil(*queue, now + 200000);
        QCOMPARE(writtenOn("other").size(), 4);
        QCOMPARE(writtenOn("a").size(), queued ? 6 : 0);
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
    // busy machine), and A's resend request in the middle of the answer is served after it, in
    // order: its acknowledgement, then the parts asked for at the doubled interval.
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
        a.session.sendPacket(packetUdp(99, 0, 77, a.session.clientId, "5,7"));
        ClientSession::Answer answer;
        QVERIFY(b.session.ask(44, "small.txt", 44, answer));
        QCOMPARE(answer.payload, QByteArray("hi"));
        const int count = a.arrivals.at(1).part.header.partCount;
        QVERIFY2(count >= 200, qPrintable(QString::number(count)));
        QVERIFY2(a.partsOf(44) < count, "B waited for A's whole answer");

        // The answer, the resend request's acknowledgement, the two parts again.
        QVERIFY(DtlsTestClient::waitFor([&] { return a.partsOf(44) == count + 2; }, 30000));
        QList<int> numbers;
        QList<int> codes;
        for (const Arrival &x : qAsConst(a.arrivals)) {
            codes << x.part.header.code;
            numbers << x.part.partNumber;
        }
        QList<int> expected;
        for (int i = 0; i < count; ++i)
            expected << i;
        QCOMPARE(numbers.mid(1, count), expected);
        QCOMPARE(codes.first(), 110); // the request's acknowledgement first
        QCOMPARE(a.arrivals.at(1).part.header.clientPN, pn);
        QCOMPARE(codes.at(count + 1), 110); // the resend request's, behind the answer
        QCOMPARE(a.arrivals.at(count + 1).part.header.clientPN, quint8(77));
        QCOMPARE(numbers.mid(count + 2), (QList<int>{5, 7}));
        QCOMPARE(a.arrivals.at(count + 2).part.header.sendInterval, 32);
        QCOMPARE(a.arrivals.at(count).part.header.sendInterval, 16);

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
        // Over the whole answer the spacing adds up.
        QVERIFY(a.arrivals.at(count).atUs - a.arrivals.at(1).atUs >=
                qint64(count - 1) * 16000 - slackUs);
        QTRY_COMPARE(f.server->datagramQueue()->totalBytes(), 0);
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
