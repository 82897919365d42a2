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

    // The lanes of one link (the internet clients of one relay association) together keep one
    // sender's pace: in any span of t µs at most t / linkIntervalUs + linkBurst datagrams, also
    // when the timer comes late; the clients take turns, each no faster than its own pause, a
    // slow one not held behind the others. Lanes without a link (LAN clients) each keep their
    // own pace only.
    void linkKeepsOneSendersPace_data()
    {
        QTest::addColumn<int>("lanes");
        QTest::addColumn<bool>("linked");
        QTest::addColumn<int>("lastPauseMs");
        QTest::addColumn<qint64>("serviceEveryUs");
        QTest::newRow("one client") << 1 << true << 1 << qint64(0);
        QTest::newRow("five clients") << 5 << true << 1 << qint64(0);
        QTest::newRow("five clients, the timer late") << 5 << true << 1 << qint64(2000);
        QTest::newRow("five clients, one at 16 ms") << 5 << true << 16 << qint64(0);
        QTest::newRow("five LAN clients") << 5 << false << 1 << qint64(0);
    }

    void linkKeepsOneSendersPace()
    {
        QFETCH(int, lanes);
        QFETCH(bool, linked);
        QFETCH(int, lastPauseMs);
        QFETCH(qint64, serviceEveryUs);
        constexpr int count = 300;
        auto queue = makeQueue();
        SendQueue::Tag tag;
        tag.link = linked ? QStringLiteral("R1#") : QString();
        auto laneName = [](int l) { return QStringLiteral("R1#%1").arg(l + 3); };
        auto pauseOf = [&](int l) { return l == lanes - 1 ? lastPauseMs : 1; };
        for (int l = 0; l < lanes; ++l)
            queue->enqueue(laneName(l), message(laneName(l).toLatin1(), count), pauseOf(l),
                           writerFor(laneName(l)), tag);
        if (serviceEveryUs == 0) {
            runUntil(*queue, now + 60 * 1000 * 1000);
        } else {
            while (queue->nextDeadline() >= 0) {
                now += serviceEveryUs;
                queue->service();
            }
        }
        QCOMPARE(written.size(), lanes * count);
        QCOMPARE(queue->totalBytes(), 0);

        auto most = [&](qint64 spanUs) {
            int best = 0;
            int first = 0;
            for (int last = 0; last < written.size(); ++last) {
                while (written.at(last).at - written.at(first).at >= spanUs)
                    ++first;
                best = qMax(best, last - first + 1);
            }
            return best;
        };
        if (linked) {
            for (const qint64 span : {qint64(1000), qint64(50000), qint64(1000000)})
                QVERIFY2(
                    most(span) <= span / SendQueue::linkIntervalUs + SendQueue::linkBurst,
                    qPrintable(
                        QStringLiteral("%1 datagrams within %2 us").arg(most(span)).arg(span)));
        } else {
            // Five peers of their own: five datagrams a millisecond together.
            QVERIFY(most(50000) >= lanes * 49);
        }
        for (int l = 0; l < lanes; ++l) {
            qint64 last = -1;
            qint64 longest = 0;
            for (const Written &w : qAsConst(written)) {
                if (w.lane != laneName(l))
                    continue;
                if (last >= 0) {
                    QVERIFY(w.at - last >= qint64(pauseOf(l)) * 1000);
                    longest = qMax(longest, w.at - last);
                }
                last = w.at;
            }
            // Its turn comes within one round of the others.
            if (linked && serviceEveryUs == 0)
                QVERIFY2(longest <= qint64(pauseOf(l) + lanes) * 1000,
                         qPrintable(QStringLiteral("lane %1 waited %2 us").arg(l).arg(longest)));
        }
        if (linked && lastPauseMs == 1) {
            // Fair turns: halfway through, no client is more than two datagrams ahead.
            QHash<QString, int> sent;
            for (int i = 0; i < written.size() / 2; ++i)
                ++sent[written.at(i).lane];
            int least = count;
            int mostSent = 0;
            for (int l = 0; l < lanes; ++l) {
                least = qMin(least, sent.value(laneName(l)));
                mostSent = qMax(mostSent, sent.value(laneName(l)));
            }
            QVERIFY2(mostSent - least <= 2,
                     qPrintable(QStringLiteral("%1 against %2").arg(mostSent).arg(least)));
        }
    }

    // Control datagrams on a link's lanes (acknowledgements, echoes) do not wait for the link's
    // turns: each leaves within its own lane's pause, ahead of the data waiting; they count in
    // the link's pace, so that the data after them waits instead. A lane that ends while it
    // waits for its turn leaves the turns.
    void controlDoesNotWaitForTheLink()
    {
        auto queue = makeQueue();
        SendQueue::Tag data;
        data.link = QStringLiteral("R1#");
        SendQueue::Tag control = data;
        control.priority = SendQueue::Priority::Control;
        const QStringList names{"R1#3", "R1#4", "R1#5", "R1#6", "R1#7"};
        for (const QString &lane : names)
            queue->enqueue(lane, message(lane.toLatin1(), 200), 1, writerFor(lane), data);
        runUntil(*queue, now + 30000);
        QVERIFY(queue->parkedLanes(QStringLiteral("R1#")) > 0);
        const qint64 at = now;
        const int before = written.size();
        for (const QString &lane : names)
            queue->enqueue(lane, message("ack" + lane.toLatin1(), 1), 1, writerFor(lane), control);
        runUntil(*queue, now + 4000);
        for (const QString &lane : names) {
            const QByteArray ack = message("ack" + lane.toLatin1(), 1).first();
            auto it = std::find_if(written.begin() + before, written.end(),
                                   [&](const Written &w) { return w.datagram == ack; });
            QVERIFY2(it != written.end(), qPrintable(lane));
            QVERIFY2(it->at <= at + 1000, qPrintable(lane));
        }
        // The acknowledgements took the link's pace: the data after them waited.
        int dataSince = 0;
        for (int i = before; i < written.size(); ++i)
            dataSince += written.at(i).datagram.startsWith("ack") ? 0 : 1;
        QCOMPARE(dataSince, 0);

        // A lane that waits for its turn is dropped: the others go on, and the link with them.
        runUntil(*queue, now + 3000);
        QVERIFY(queue->parkedLanes(QStringLiteral("R1#")) > 0);
        queue->drop(names.first());
        queue->drop(names.last());
        runUntil(*queue, now + 10 * 1000 * 1000);
        QCOMPARE(queue->totalBytes(), 0);
        QCOMPARE(queue->parkedLanes(QStringLiteral("R1#")), 0);
        QCOMPARE(writtenOn(names.at(2)).size(), 201);
        QCOMPARE(queue->nextDeadline(), qint64(-1));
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

    // A long answer waits as one run of its parts, which leave one by one from its front: the
    // datagrams, their charge while the answer is kept and after, a resend of parts of which some
    // still wait, and a flush all come out as if each part waited on its own.
    void longAnswerWaitsAsOneRun()
    {
        packetUdp::setPartSize(100);
        auto queue = makeQueue();
        packetUdp answer(20, 0, 1, 0, incompressibleBytes(3950));
        answer.compress();
        const auto source = answer.datagramSource(16, 50);
        const int n = source->count();
        QVERIFY(n > 20);
        auto bytesOf = [&](int from, int to) {
            qint64 sum = 0;
            for (int i = from; i < to; ++i)
                sum += source->size(i);
            return sum;
        };
        const SendQueue::Tag tag = sendTagFor(answer);
        queue->enqueue("a", source, packetUdp::selectParts(n, {}), 16, writerFor("a"), tag);
        QCOMPARE(queue->queuedDatagrams("a"), n - 1); // the first left at once
        QCOMPARE(queue->queuedBytes("a"), bytesOf(1, n));
        queue->setRetained("a", answer.heldBytes(), answer.serial());
        QCOMPARE(queue->queuedBytes("a"), qint64(n - 1) * packetUdp::headerSize);
        runUntil(*queue, now + 4 * 16000);
        QCOMPARE(queue->queuedDatagrams("a"), n - 5);

        // Part 2 has left, 10 and the last still wait, 10 comes twice: only 2 is added.
        queue->enqueue("a", source, {2, 10, quint16(n - 1), 10}, 16, writerFor("a"), tag);
        QCOMPARE(queue->queuedDatagrams("a"), n - 4);
        QCOMPARE(queue->queuedBytes("a"), qint64(n - 4) * packetUdp::headerSize);
        queue->setRetained("a", 0);
        QCOMPARE(queue->queuedBytes("a"), bytesOf(5, n) + source->size(2));
        QCOMPARE(queue->totalBytes(), queue->queuedBytes("a"));

        queue->flush("a");
        QList<QByteArray> expected;
        for (int i = 0; i < n; ++i)
            expected << source->datagram(i);
        expected << source->datagram(2);
        QCOMPARE(writtenOn("a"), expected);
        QCOMPARE(queue->totalBytes(), 0);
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

    // The answer kept for resends and its datagrams still waiting hold the same compressed
    // bytes: counted once, as the kept answer, its datagrams charging their headers beside it;
    // charged whole again once another answer is kept. A writer that fails (the destination
    // gone, not the session) leaves the kept answer counted.
    void keptAnswerCountedOnce()
    {
        auto queue = makeQueue();
        const packetUdp answer(20, 0, 1, 1, incompressibleBytes(30000, 3));
        const auto source = answer.datagramSource(1, 50);
        const QList<quint16> all = packetUdp::selectParts(source->count(), {});
        SendQueue::Tag tag;
        tag.message = answer.serial();
        QCOMPARE(queue->enqueue("a", source, all, 1, writerFor("a"), tag),
                 SendQueue::Admission::Queued);
        const int waiting = queue->queuedDatagrams("a");
        const qint64 compressed = answer.heldBytes();
        queue->setRetained("a", compressed, answer.serial());
        QCOMPARE(queue->queuedBytes("a"), qint64(waiting) * packetUdp::headerSize);
        QCOMPARE(queue->totalBytes() + queue->retainedBytes(),
                 compressed + qint64(waiting) * packetUdp::headerSize);
        // A resend of two parts of the kept answer holds nothing more than their headers.
        runUntil(*queue, now + 40000);
        QVERIFY(queue->queuedDatagrams("a") == 0);
        queue->enqueue("a", source, {1, 2}, 1, writerFor("a"), tag);
        QCOMPARE(queue->queuedBytes("a"), qint64(packetUdp::headerSize));
        // Another answer kept: what still waits of this one is charged whole again.
        queue->setRetained("a", 10, answer.serial() + 1000);
        QCOMPARE(queue->queuedBytes("a"), qint64(source->size(2)));
        queue->setRetained("a", compressed, answer.serial());
        gone.insert("a");
        runUntil(*queue, now + 40000);
        QCOMPARE(queue->queuedDatagrams("a"), 0);
        QCOMPARE(queue->retainedBytes(), compressed);
    }

    // Freed memory is handed back once megabytes have gone and a lane has emptied: after a
    // large answer left, a lane was dropped or a kept answer released; not after every write,
    // and at most once a second (a walk of the heaps on the server's thread).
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
        QCOMPARE(releases, 1); // within the second: later
        now += 1000000;
        queue->setRetained("c", 150);
        queue->setRetained("c", 0);
        QCOMPARE(releases, 2);
    }

    // Which messages go ahead of answer parts and are never refused: an acknowledgement, a ping
    // echo, a resend request, a notice or an error answer (also wrapped for an internet client),
    // of one datagram or many, and every message of the relay's own lane. Of these, the
    // acknowledgements and ping echoes to a client may give way, and what they say names them.
    void controlMessages_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("subcode");
        QTest::addColumn<int>("bytes");
        QTest::addColumn<bool>("relayOwn");
        QTest::addColumn<bool>("control");
        QTest::addColumn<bool>("yields");
        QTest::newRow("acknowledgement") << 110 << 0 << 3 << false << true << true;
        QTest::newRow("ping echo") << 112 << 0 << 4 << false << true << true;
        QTest::newRow("resend request") << 99 << 0 << 5 << false << true << false;
        QTest::newRow("notice") << 3 << 0 << 20 << false << true << false;
        QTest::newRow("error answer") << -101 << -101 << 20 << false << true << false;
        QTest::newRow("error answer to an internet client")
            << 106 << -100 << 20 << false << true << false;
        QTest::newRow("acknowledgement to an internet client")
            << 106 << 110 << 3 << false << true << true;
        QTest::newRow("answer of one datagram") << 44 << 0 << 2 << false << false << false;
        QTest::newRow("answer to an internet client") << 106 << 44 << 2 << false << false << false;
        QTest::newRow("error answer of many datagrams")
            << -112 << -112 << 3000 << false << true << false;
        QTest::newRow("notice of many datagrams") << 3 << 0 << 3000 << false << true << false;
        QTest::newRow("ping echo of many datagrams") << 112 << 0 << 3000 << false << true << true;
        QTest::newRow("heartbeat") << 102 << 0 << 20 << true << true << false;
        QTest::newRow("client list of many datagrams") << 108 << 0 << 3000 << true << true << false;
        QTest::newRow("acknowledgement to the relay") << 110 << 0 << 3 << true << true << false;
    }

    void controlMessages()
    {
        QFETCH(int, code);
        QFETCH(int, subcode);
        QFETCH(int, bytes);
        QFETCH(bool, relayOwn);
        QFETCH(bool, control);
        QFETCH(bool, yields);
        packetUdp::setPartSize(partSize);
        const packetUdp packet(qint8(code), qint8(subcode), 1, 0, incompressibleBytes(bytes));
        const SendQueue::Tag tag = sendTagFor(packet, relayOwn);
        QCOMPARE(tag.priority == SendQueue::Priority::Control, control);
        QCOMPARE(tag.yields, yields);
        QCOMPARE(tag.message, packet.serial());
        // A resend of one part is of its message's kind.
        const SendQueue::Tag one = sendTagFor(packet, relayOwn);
        QCOMPARE(one.priority, tag.priority);
        QCOMPARE(one.yields, tag.yields);
        // A copy (the answer kept for resends) is the same message, and says the same.
        const packetUdp kept(packet);
        QCOMPARE(kept.serial(), packet.serial());
        QCOMPARE(sendTagFor(kept, relayOwn).repeat, tag.repeat);
        QCOMPARE(tag.repeat.isEmpty(), !yields);
        // Another request number says something else.
        const packetUdp other(qint8(code), qint8(subcode), 2, 0, packet.payload);
        QVERIFY(!yields || sendTagFor(other, relayOwn).repeat != tag.repeat);
    }

    // A message's kind decides for all its parts, a resend of some of them included: past the
    // client's limit a control message of many datagrams is still queued (ahead of the data
    // waiting) and a data one refused; a resend of a part that has left comes behind the parts
    // of its message still waiting, whatever its kind.
    void kindHoldsForEveryPart_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("subcode");
        QTest::addColumn<bool>("pastTheLimit");
        QTest::addColumn<bool>("control");
        QTest::newRow("answer of many datagrams") << 44 << 0 << false << false;
        QTest::newRow("answer of many datagrams past the limit") << 44 << 0 << true << false;
        QTest::newRow("error answer of many datagrams past the limit")
            << -112 << -112 << true << true;
        QTest::newRow("notice of many datagrams past the limit") << 3 << 0 << true << true;
        QTest::newRow("ping echo of many datagrams past the limit") << 112 << 0 << true << true;
        QTest::newRow("error answer to an internet client past the limit")
            << 106 << -100 << true << true;
        QTest::newRow("resend of an error answer of many datagrams")
            << -112 << -112 << false << true;
        QTest::newRow("resend of a notice of many datagrams") << 3 << 0 << false << true;
    }

    void kindHoldsForEveryPart()
    {
        QFETCH(int, code);
        QFETCH(int, subcode);
        QFETCH(bool, pastTheLimit);
        QFETCH(bool, control);
        packetUdp::setPartSize(partSize);
        auto queue = makeQueue();
        const QList<QByteArray> d = message("d", 3);
        queue->enqueue("a", d, 16, writerFor("a"));
        const packetUdp packet(qint8(code), qint8(subcode), 1, 0, incompressibleBytes(700));
        const QList<QByteArray> m = packet.toDatagrams(16, 50);
        QVERIFY(m.size() > 2);
        if (pastTheLimit)
            queue->clientLimit = queue->queuedBytes("a") + 100;
        // As the servers queue a message: its datagrams made as they leave.
        const std::shared_ptr<const DatagramSource> source = packet.datagramSource(16, 50);
        const QList<quint16> all = packetUdp::selectParts(source->count(), {});
        const SendQueue::Admission admission =
            queue->enqueue("a", source, all, 16, writerFor("a"), sendTagFor(packet));
        QCOMPARE(admission, !pastTheLimit || control ? SendQueue::Admission::Queued
                                                     : SendQueue::Admission::OverClientLimit);
        if (admission != SendQueue::Admission::Queued)
            return;
        queue->clientLimit = SendQueue::largestMessageBytes;
        // Once part 0 has left, it is asked for again.
        while (written.last().datagram != m.first() && queue->nextDeadline() >= 0)
            runUntil(*queue, queue->nextDeadline());
        QCOMPARE(written.last().datagram, m.first());
        queue->enqueue("a", source, {0}, 32, writerFor("a"), sendTagFor(packet));
        runUntil(*queue, now + 1000000);
        const QList<QByteArray> out = writtenOn("a");
        QVERIFY2(out.lastIndexOf(m.first()) > out.indexOf(m.last()),
                 "the resent part went ahead of its message's parts");
        const QList<QByteArray> expected =
            control ? QList<QByteArray>{d.first()} + m + QList<QByteArray>{m.first()} + d.mid(1)
                    : d + m + QList<QByteArray>{m.first()};
        QCOMPARE(out, expected);
    }

    // A writer may call the queue back: enqueue to another lane (idle or armed) or to its own,
    // drop or flush another, during the first write of an enqueue, in a service, in an unpaced
    // enqueue or in a drop's writes. Every datagram then leaves in its order, the invariants hold
    // at every step, and a lane queued during a service is due at once (not late by the time
    // since the clock's start).
    void writerCallsBack_data()
    {
        QTest::addColumn<QString>("during");
        QTest::addColumn<QString>("action");
        QTest::addColumn<QStringList>("expected"); // per lane: its name, then its datagrams
        const QStringList self{"self", "s0", "s1"};
        const QStringList other{"other", "o0", "o1"};
        const QStringList armed{"armed", "x0", "x1", "x2"};
        const QStringList ownAgain{"self", "s0", "s1", "t0"};
        QTest::newRow("first write, enqueue to an idle lane")
            << "first write"
            << "enqueue other" << (self + other + armed);
        QTest::newRow("first write, enqueue to an armed lane")
            << "first write"
            << "enqueue armed" << (self + armed + QStringList{"a0"});
        QTest::newRow("first write, enqueue to its own lane")
            << "first write"
            << "enqueue self" << (ownAgain + armed);
        QTest::newRow("first write, drop another lane")
            << "first write"
            << "drop armed" << (self + QStringList{"armed", "x0"});
        QTest::newRow("first write, flush another lane") << "first write"
                                                         << "flush armed" << (self + armed);
        QTest::newRow("service, enqueue to an idle lane")
            << "service"
            << "enqueue other" << (self + other + armed);
        QTest::newRow("service, enqueue to its own lane") << "service"
                                                          << "enqueue self" << (ownAgain + armed);
        QTest::newRow("unpaced, enqueue to an idle lane")
            << "unpaced"
            << "enqueue other" << (self + other + armed);
        QTest::newRow("unpaced, enqueue to its own lane") << "unpaced"
                                                          << "enqueue self" << (ownAgain + armed);
        QTest::newRow("drop, enqueue to an idle lane") << "drop"
                                                       << "enqueue other" << (self + other + armed);
    }

    void writerCallsBack()
    {
        QFETCH(QString, during);
        QFETCH(QString, action);
        QFETCH(QStringList, expected);
        auto queue = makeQueue();
        SendQueue *q = queue.get();
        queue->enqueue("armed", {"x0", "x1", "x2"}, 16, writerFor("armed"));
        now += 3000;
        bool active = during == "first write" || during == "unpaced";
        bool done = false;
        const SendQueue::Writer plain = writerFor("self");
        const SendQueue::Writer calling = [&, q, plain](const QByteArray &d) {
            const bool ok = plain(d);
            if (active && !done) {
                done = true;
                if (action == "enqueue other")
                    q->enqueue("other", {"o0", "o1"}, 16, writerFor("other"));
                else if (action == "enqueue armed")
                    q->enqueue("armed", {"a0"}, 16, writerFor("armed"));
                else if (action == "enqueue self")
                    q->enqueue("self", {"t0"}, 16, writerFor("self"));
                else if (action == "drop armed")
                    q->drop("armed");
                else if (action == "flush armed")
                    q->flush("armed");
            }
            return ok;
        };
        SendQueue::Tag tag;
        if (during == "drop")
            tag.priority = SendQueue::Priority::Control;
        if (during == "unpaced")
            queue->paced = false;
        queue->enqueue("self", {"s0", "s1"}, 16, calling, tag);
        queue->paced = true;
        active = true;
        if (during == "drop")
            queue->drop("self");
        runUntil(*queue, now + 1000000);
        QVERIFY(done);
        QStringList got;
        for (const QString &lane : {QString("self"), QString("other"), QString("armed")}) {
            const QList<QByteArray> out = writtenOn(lane);
            if (out.isEmpty())
                continue;
            got << lane;
            for (const QByteArray &x : out)
                got << QString::fromLatin1(x);
        }
        QCOMPARE(got, expected);
        QCOMPARE(queue->lateness().maxUs, qint64(0));
        QCOMPARE(queue->totalBytes(), 0);
        QCOMPARE(queue->nextDeadline(), qint64(-1));
    }

    // An acknowledgement or a ping echo that would only repeat one still waiting in its lane is
    // not queued twice; control that must not be lost always is; once the first has left, the
    // same one is queued again.
    void duplicateControlCoalesced_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("pn1");
        QTest::addColumn<QByteArray>("payload1");
        QTest::addColumn<int>("pn2");
        QTest::addColumn<QByteArray>("payload2");
        QTest::addColumn<bool>("relayOwn");
        QTest::addColumn<int>("waiting");
        QTest::newRow("the same acknowledgement")
            << 110 << 5 << QByteArray("110") << 5 << QByteArray("110") << false << 1;
        QTest::newRow("acknowledgements of two requests")
            << 110 << 5 << QByteArray("110") << 6 << QByteArray("110") << false << 2;
        QTest::newRow("the same ping echo")
            << 112 << 0 << QByteArray("p1") << 0 << QByteArray("p1") << false << 1;
        QTest::newRow("two ping echoes")
            << 112 << 0 << QByteArray("p1") << 0 << QByteArray("p2") << false << 2;
        QTest::newRow("the same error answer")
            << -101 << 5 << QByteArray("e") << 5 << QByteArray("e") << false << 2;
        QTest::newRow("the same notice")
            << 3 << 0 << QByteArray("n") << 0 << QByteArray("n") << false << 2;
        QTest::newRow("the same acknowledgement to the relay")
            << 110 << 5 << QByteArray("110") << 5 << QByteArray("110") << true << 2;
    }

    void duplicateControlCoalesced()
    {
        QFETCH(int, code);
        QFETCH(int, pn1);
        QFETCH(QByteArray, payload1);
        QFETCH(int, pn2);
        QFETCH(QByteArray, payload2);
        QFETCH(bool, relayOwn);
        QFETCH(int, waiting);
        auto queue = makeQueue();
        // An answer holds the lane: the control waits for its turn.
        queue->enqueue("a", message("d", 3), 16, writerFor("a"));
        const packetUdp first(qint8(code), 0, quint8(pn1), 0, payload1);
        const packetUdp second(qint8(code), 0, quint8(pn2), 0, payload2);
        auto send = [&](const packetUdp &p) {
            return queue->enqueue("a", p.toDatagrams(1, 50), 1, writerFor("a"),
                                  sendTagFor(p, relayOwn));
        };
        QCOMPARE(send(first), SendQueue::Admission::Queued);
        QCOMPARE(send(second), SendQueue::Admission::Queued);
        QCOMPARE(queue->queuedControl("a"), waiting);
        QCOMPARE(queue->controlCoalesced(), qint64(2 - waiting));
        runUntil(*queue, now + 200000);
        QCOMPARE(writtenOn("a").size(), 3 + waiting);
        QCOMPARE(writtenOn("a").at(1), first.toDatagrams(1, 50).first());
        // Once written, the same is sent again.
        queue->enqueue("a", message("e", 2), 16, writerFor("a"));
        send(second);
        QCOMPARE(queue->queuedControl("a"), 1);
        runUntil(*queue, now + 200000);
        QCOMPARE(writtenOn("a").at(3 + waiting + 1), second.toDatagrams(1, 50).first());
    }

    // A flood of acknowledgements or ping echoes into one lane leaves at most controlBound of
    // their datagrams waiting, the newest ones; the notices and error answers among them, the
    // lane's data and a last long echo are all kept. After the flood the lane drains within a
    // few pauses, and a drop writes no more than that bound and what must not be lost.
    void controlBound_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("kept");      // every how many a notice or error answer comes
        QTest::addColumn<int>("lastBytes"); // the size of the last echo's payload
        QTest::addColumn<bool>("drop");
        QTest::newRow("acknowledgements") << 110 << 0 << 0 << false;
        QTest::newRow("ping echoes") << 112 << 0 << 0 << false;
        QTest::newRow("echoes beside notices and error answers") << 112 << 997 << 0 << false;
        QTest::newRow("a long echo last") << 112 << 0 << 4000 << false;
        QTest::newRow("dropped after the flood") << 110 << 997 << 0 << true;
    }

    void controlBound()
    {
        QFETCH(int, code);
        QFETCH(int, kept);
        QFETCH(int, lastBytes);
        QFETCH(bool, drop);
        packetUdp::setPartSize(partSize);
        auto queue = makeQueue();
        const QList<QByteArray> d = message("d", 3);
        queue->enqueue("a", d, 16, writerFor("a"));
        const int flood = 10000;
        QList<QByteArray> yielding; // the datagrams of every ack or echo, in order
        QList<QByteArray> mustStay;
        int notices = 0;
        for (int i = 0; i < flood; ++i) {
            const bool last = i == flood - 1;
            const QByteArray payload =
                last && lastBytes > 0 ? incompressibleBytes(lastBytes) : QByteArray::number(i);
            const packetUdp p(qint8(code), 0, quint8(i), 0, payload);
            const QList<QByteArray> datagrams = p.toDatagrams(1, 50);
            QCOMPARE(queue->enqueue("a", datagrams, 1, writerFor("a"), sendTagFor(p)),
                     SendQueue::Admission::Queued);
            yielding << datagrams;
            if (kept > 0 && i % kept == 0) {
                const packetUdp n(qint8(++notices % 2 ? 3 : -101), 0, quint8(i), 0, "end");
                const QList<QByteArray> nd = n.toDatagrams(1, 50);
                queue->enqueue("a", nd, 1, writerFor("a"), sendTagFor(n));
                mustStay << nd;
            }
        }
        const int lastParts = lastBytes > 0 ? lastBytes / partSize + 1 : 1;
        const int bound = qMax(SendQueue::controlBound, lastParts);
        QCOMPARE(queue->queuedControl("a"), bound + mustStay.size());
        QCOMPARE(queue->queuedDatagrams("a"), bound + mustStay.size() + 2);
        QCOMPARE(queue->controlGivenWay(), qint64(yielding.size() - bound));
        if (drop) {
            queue->drop("a");
        } else {
            // Drained within the control's pauses and the data's.
            runUntil(*queue, now + qint64(bound + mustStay.size()) * 1000 + 2 * 16000);
            QCOMPARE(queue->nextDeadline(), qint64(-1));
        }
        QList<QByteArray> out = writtenOn("a");
        QCOMPARE(out.takeFirst(), d.first());
        if (!drop) {
            QCOMPARE(out.mid(out.size() - 2), d.mid(1));
            out = out.mid(0, out.size() - 2);
        }
        // Every notice and error answer, in order; of the rest the newest ones, in order.
        QList<QByteArray> stayed;
        QList<QByteArray> newest;
        for (const QByteArray &x : qAsConst(out))
            (mustStay.contains(x) ? stayed : newest) << x;
        QCOMPARE(stayed, mustStay);
        QCOMPARE(newest, yielding.mid(yielding.size() - bound));
        QCOMPARE(queue->totalBytes(), 0);
    }

    // What an enqueue looks at does not grow with what its lane holds: into a lane of 10, 1 000
    // or 100 000 waiting datagrams, a resend of waiting parts, of a part that has left, a new
    // message, an acknowledgement and its repeat look at no waiting entry, and a flood of
    // acknowledgements past the bound at one entry each (the one that gives way). Each still
    // does what it should.
    void enqueueCostFlatWithTheLanesLength_data()
    {
        QTest::addColumn<int>("waiting");
        QTest::newRow("10") << 10;
        QTest::newRow("1 000") << 1000;
        QTest::newRow("100 000") << 100000;
    }

    void enqueueCostFlatWithTheLanesLength()
    {
        QFETCH(int, waiting);
        auto queue = makeQueue();
        // Long answers of at most 50 000 parts each; the first datagram leaves at once.
        quint64 id = 100;
        for (int left = waiting + 1; left > 0; left -= 50000) {
            SendQueue::Tag tag;
            tag.message = ++id;
            queue->enqueue("a", message("p", qMin(left, 50000), 4), 16, writerFor("a"), tag);
        }
        QCOMPARE(queue->queuedDatagrams("a"), waiting);
        const qint64 before = queue->entriesVisited();
        SendQueue::Tag resend;
        resend.message = 101;
        resend.parts = {0, 1, quint16(qMin(waiting / 2, 49999))};
        queue->enqueue("a", message("r", 3, 4), 16, writerFor("a"), resend);
        QCOMPARE(queue->queuedDatagrams("a"), waiting + 1); // only part 0 had left
        SendQueue::Tag fresh;
        fresh.message = 1;
        queue->enqueue("a", message("f", 1, 4), 16, writerFor("a"), fresh);
        const packetUdp ack(110, 0, 7, 0, "110");
        queue->enqueue("a", ack.toDatagrams(1, 50), 1, writerFor("a"), sendTagFor(ack));
        queue->enqueue("a", ack.toDatagrams(1, 50), 1, writerFor("a"), sendTagFor(ack));
        QCOMPARE(queue->queuedDatagrams("a"), waiting + 3);
        QCOMPARE(queue->entriesVisited(), before);
        for (int i = 0; i < SendQueue::controlBound + 10; ++i) {
            const packetUdp p(110, 0, quint8(i), 0, "110");
            queue->enqueue("a", p.toDatagrams(1, 50), 1, writerFor("a"), sendTagFor(p));
        }
        QCOMPARE(queue->entriesVisited(), before + 10);
        QCOMPARE(queue->queuedControl("a"), SendQueue::controlBound);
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
        // B's request, or a busy machine) makes the gap after it look shorter by as much. So each
        // arrival is measured from the pauses owed since the first datagram: with the pauses kept,
        // arrival minus the pauses owed before it is never earlier than that of any datagram
        // before it, read late or not; a pause skipped makes it earlier by the whole pause.
        const qint64 slackUs = 10000;
        qint64 owedUs = 0;
        qint64 earliestOrigin = a.arrivals.first().atUs;
        for (int i = 1; i < a.arrivals.size(); ++i) {
            owedUs += qint64(a.arrivals.at(i - 1).part.header.sendInterval) * 1000;
            const qint64 origin = a.arrivals.at(i).atUs - owedUs;
            QVERIFY2(origin >= earliestOrigin - slackUs,
                     qPrintable(QStringLiteral("datagram %1: %2 us earlier than its pauses allow")
                                    .arg(i)
                                    .arg(earliestOrigin - origin)));
            earliestOrigin = qMin(earliestOrigin, origin);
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
        // Its compressed bytes alone (stored blocks: a few bytes more than the payload).
        const VirtClient *kept = f.server->lanClientById(a.session.clientId);
        QVERIFY(kept && kept->lastAnswer.payload.isEmpty());
        QCOMPARE(queue->retainedBytes(), kept->lastAnswer.heldBytes());
        QVERIFY(queue->retainedBytes() < bigBytes + 100);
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
        // An answer of big.bin holds its compressed bytes, once, while it leaves and is kept.
        queue->totalLimit = 3 * bigBytes / 2;
        queue->shareFloor = 5 * bigBytes / 4;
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

    // A client that floods the server with small requests before it logs in (each acknowledged)
    // or with pings once logged in (each echoed) never has more than controlBound of those
    // waiting for it; the rest give way or are coalesced, and once it stops the little left
    // drains at once instead of for seconds.
    void controlFloodStaysBounded_data()
    {
        QTest::addColumn<bool>("loggedIn");
        QTest::newRow("requests before login") << false;
        QTest::newRow("pings after login") << true;
    }

    void controlFloodStaysBounded()
    {
        QFETCH(bool, loggedIn);
        QVERIFY(serveProject());
        SendQueue *queue = f.server->datagramQueue();
        TimedClient c;
        if (loggedIn)
            QVERIFY(c.start(f.server->datagramPort(), "ann"));
        else
            QVERIFY(c.session.connectAndWait(f.server->datagramPort()));
        c.session.maxRetransmits = 0;
        const quint16 port = c.session.localPort();
        int most = 0;
        auto sample = [&] {
            most = qMax(most, f.server->datagramListener()->queuedDatagrams("127.0.0.1", port));
        };
        int answered = 0;
        QObject::connect(&c.session, &ClientSession::datagramReceived, &c.session,
                         [&](const QByteArray &plain) {
                             ClientSession::Part part;
                             if (ClientSession::decodePart(plain, part) &&
                                 part.header.code == (loggedIn ? 112 : 110))
                                 ++answered;
                             sample();
                         });
        const int flood = 2000;
        for (int i = 0; i < flood; ++i) {
            if (loggedIn) {
                // Unpaced, as a flooder sends them (the session would pace its own pings).
                const packetUdp ping(112, 0, 0, c.session.clientId, QByteArray::number(i));
                c.session.sendDatagram(ping.toDatagrams(16, 50).first());
            } else {
                // A client id that names no session: acknowledged, nothing else.
                const packetUdp p(5, 0, quint8(i), 77, "x");
                c.session.sendDatagram(p.toDatagrams(16, 50).first());
            }
            // In bursts the server reads between, as a fast sender's come.
            if (i % 50 == 49) {
                QElapsedTimer burst;
                burst.start();
                while (burst.elapsed() < 2) {
                    QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
                    sample();
                }
            }
        }
        // The drain is measured on the queue's own clock, which from here moves one millisecond
        // per turn of the event loop, the queue serving what is due at each: what is left leaves
        // within so many of the lane's pauses, however late a busy machine runs the loop.
        const std::function<qint64()> realClock = queue->clock;
        qint64 queueUs = realClock();
        queue->clock = [&queueUs] { return queueUs; };
        qint64 drainedMs = 0;
        QVERIFY(DtlsTestClient::waitFor(
            [&] {
                sample();
                if (queue->totalBytes() == 0)
                    return true;
                queueUs += 1000;
                ++drainedMs;
                queue->serviceDue();
                return false;
            },
            60000));
        queue->clock = realClock;
        qInfo("drained in %lld ms of the queue's clock, %d datagrams waiting at most", drainedMs,
              most);
        QVERIFY2(most <= SendQueue::controlBound, qPrintable(QString::number(most)));
        QVERIFY(queue->controlGivenWay() > 0);
        QVERIFY(answered > 0 && answered <= flood);
        QVERIFY2(drainedMs < 1000, qPrintable(QString::number(drainedMs)));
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
        SendQueue *queue = f.server->datagramQueue();
        QVERIFY(queue->totalBytes() + queue->retainedBytes() > bigBytes / 2);
        QSignalSpy exits(f.server, &DBManager::ClientExit);
        a.session.sendPacket(packetUdp(105, 0, 0, a.session.clientId, {}));
        QVERIFY(DtlsTestClient::waitFor([&] { return exits.count() == 1; }));
        QCOMPARE(queue->totalBytes(), 0);
        QCOMPARE(queue->retainedBytes(), 0);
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
