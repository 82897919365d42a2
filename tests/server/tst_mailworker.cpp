// The mail worker of a project server while the name lookup of its SMTP host hangs: the send
// waits for the lookup and goes on once it ends, and a stop (or the destructor) returns at once,
// leaving the lookup to end on its own with nobody to report to, also when it never ends before
// the process does. A send blocked where its cancel does not reach is abandoned by the stop
// once the stop's bound has passed; cancelling every worker at once bounds their stops together.
// What a send gives as the stop waits for it (a delivery, or a failure that may have delivered),
// and a delivery not yet taken when the stop begins, is what the stop finds, for its owner.

#include "server/mailworker.h"
#include "services/csmtp.h"
#include "services/smtpconnection.h"
#include "tests/support/hanginglookup.h"
#include "tests/support/latesend.h"
#include "tests/support/smtppeer.h"
#include "tests/support/stucksend.h"

#include <QDir>
#include <QSignalSpy>
#include <QThread>
#include <QtTest>

#include <memory>

namespace {

MailJob jobFor(const QString &host, quint16 port)
{
    MailJob job;
    job.formId = 12;
    job.recordId = 7;
    job.host = host;
    job.port = port;
    job.login = QStringLiteral("notify@zido.test");
    job.password = QStringLiteral("never-used");
    job.senderMail = QStringLiteral("notify@zido.test");
    job.senderName = QStringLiteral("Zido notices");
    job.address = QStringLiteral("ann@zido.test");
    job.subject = QStringLiteral("Reminder");
    job.bodyLines = QStringList{QStringLiteral("Body")};
    return job;
}

// In the tests of a stop that cancels a send: how long the stop may wait for the send, and the
// send's own waits (the SMTP client's, a hung lookup's, a stand-in send's), far longer. A stop
// that finds the send's thread ended (stop() true, nothing abandoned) has seen it end by its
// cancel, before any of its own waits could end it, however busy the machine; neither bound is
// reached when the cancel works.
constexpr int stopGuardMs = 20000;
constexpr int sendWaitMs = 60000;

int taskCount()
{
    return QDir(QStringLiteral("/proc/self/task"))
        .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
        .size();
}

} // namespace

class tst_mailworker : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { CSmtp::setWaitCapMs(10000); }
    void cleanup()
    {
        MailWorker::setStopBound(0);
        CSmtp::setWaitCapMs(10000);
    }

    // The lookup is waited for off the server's thread; the address it finds is the one used.
    void sendGoesOnOnceTheLookupEnds()
    {
        SmtpPeer peer;
        QVERIFY2(peer.startFake(SmtpPeer::script(
                     SmtpPeer::acceptingSteps("fake.zido.test", "250 2.0.0 queued as 9\r\n"))),
                 qPrintable(peer.errors()));
        HangingLookup lookup;
        MailWorker worker;
        QSignalSpy finished(&worker, &MailWorker::finished);
        QVERIFY(worker.enqueue(jobFor(QStringLiteral("mail.zido.test"), peer.port())));
        QTRY_COMPARE(lookup.entered(), 1);
        QVERIFY(!finished.wait(200));
        QCOMPARE(worker.pending(), 1);
        lookup.release();
        QVERIFY(finished.wait(10000));
        const MailOutcome outcome = finished.first().first().value<MailOutcome>();
        QVERIFY2(outcome.delivered, qPrintable(outcome.text));
        QCOMPARE(outcome.text, QStringLiteral("250 2.0.0 queued as 9"));
        QCOMPARE(worker.pending(), 0);
    }

    // Notices retried again and again while the resolver never answers: each send gives up at
    // its connect time-out, the hung lookups are shared by the retries of their host, the
    // threads stay bounded, and the stop still returns at once.
    void retriesOfHungLookupsHoldBoundedThreads_data()
    {
        QTest::addColumn<int>("hosts");
        QTest::newRow("one account") << 1;
        QTest::newRow("more accounts than lookup threads") << 9;
    }

    void retriesOfHungLookupsHoldBoundedThreads()
    {
        QFETCH(int, hosts);
        QTRY_COMPARE(SmtpConnection::lookupThreads(), 0);
        CSmtp::setWaitCapMs(30);
        const int tasksBefore = taskCount();
        HangingLookup lookup;
        auto worker = std::make_unique<MailWorker>();
        QSignalSpy finished(worker.get(), &MailWorker::finished);
        const int retries = 48;
        for (int i = 0; i < retries; ++i)
            QVERIFY(
                worker->enqueue(jobFor(QStringLiteral("mx%1.hangs.zido.test").arg(i % hosts), 25)));
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), retries, 20000);
        for (const QList<QVariant> &arguments : qAsConst(finished))
            QVERIFY(!arguments.first().value<MailOutcome>().delivered);
        const int started = qMin(hosts, SmtpConnection::maxLookupThreads);
        QCOMPARE(lookup.entered(), started);
        QCOMPARE(SmtpConnection::lookupThreads(), started);
        // The worker's own thread, and the lookups.
        QVERIFY2(
            taskCount() <= tasksBefore + 1 + started,
            qPrintable(QStringLiteral("%1 threads, %2 before").arg(taskCount()).arg(tasksBefore)));

        // The stop does not wait for the hung lookups: it finds the send's thread ended, within a
        // bound the lookups (held far longer) never meet, and they still hang.
        QVERIFY(worker->enqueue(jobFor(QStringLiteral("mx0.hangs.zido.test"), 25)));
        MailWorker::setStopBound(stopGuardMs);
        QVERIFY(worker->stop());
        QCOMPARE(MailWorker::abandonedRunning(), 0);
        QCOMPARE(lookup.left(), 0);
        worker.reset();
        CSmtp::setWaitCapMs(10000);
        lookup.release();
        QTRY_COMPARE(SmtpConnection::lookupThreads(), 0);
    }

    void stopAbandonsAHangingLookup_data()
    {
        QTest::addColumn<bool>("byDestructor");
        QTest::addColumn<bool>("lookupEnds");
        QTest::newRow("stop(), the lookup ends later") << false << true;
        QTest::newRow("destructor, the lookup ends later") << true << true;
        QTest::newRow("stop(), the lookup outlives the test") << false << false;
    }

    void stopAbandonsAHangingLookup()
    {
        QFETCH(bool, byDestructor);
        QFETCH(bool, lookupEnds);
        QTRY_COMPARE(MailWorker::abandonedRunning(), 0);
        HangingLookup lookup(sendWaitMs);
        CSmtp::setWaitCapMs(sendWaitMs);
        MailWorker::setStopBound(stopGuardMs);
        auto worker = std::make_unique<MailWorker>();
        QSignalSpy finished(worker.get(), &MailWorker::finished);
        QVERIFY(worker->enqueue(jobFor(QStringLiteral("mail.hangs.zido.test"), 25)));
        // Queued behind it: dropped by the stop.
        QVERIFY(worker->enqueue(jobFor(QStringLiteral("127.0.0.1"), 25)));
        QTRY_COMPARE(lookup.entered(), 1);

        if (byDestructor) {
            worker.reset();
        } else {
            QVERIFY(worker->stop());
            QVERIFY(worker->isStopped());
            QCOMPARE(worker->pending(), 0);
            QVERIFY(!worker->enqueue(jobFor(QStringLiteral("127.0.0.1"), 25)));
        }
        // The send wound down at its cancel, within the stop's bound, far below the lookup's
        // and the connect time-out: nothing abandoned, and the lookup still hangs.
        QCOMPARE(MailWorker::abandonedRunning(), 0);
        QCOMPARE(lookup.left(), 0);
        worker.reset();

        if (lookupEnds) {
            // What the abandoned lookup finds goes nowhere.
            lookup.release();
            QTRY_COMPARE(lookup.left(), 1);
            QTest::qWait(100);
        }
        QCOMPARE(finished.size(), 0);
    }

    // A send that never sees its cancel: the stop (or the destructor) returns while the send is
    // still held, the send's job is named as abandoned, nothing is reported for it even once it
    // ends, and its thread is deleted once it has ended.
    void stopAbandonsASendThatIgnoresItsCancel_data()
    {
        QTest::addColumn<bool>("byDestructor");
        QTest::newRow("stop()") << false;
        QTest::newRow("destructor") << true;
    }

    void stopAbandonsASendThatIgnoresItsCancel()
    {
        QFETCH(bool, byDestructor);
        QTRY_COMPARE(MailWorker::abandonedRunning(), 0);
        MailWorker::setStopBound(150);
        StuckSend stuck;
        auto worker = std::make_unique<MailWorker>();
        QSignalSpy finished(worker.get(), &MailWorker::finished);
        QVERIFY(worker->enqueue(jobFor(QStringLiteral("127.0.0.1"), 25)));
        MailJob queued = jobFor(QStringLiteral("127.0.0.1"), 25);
        queued.recordId = 8;
        QVERIFY(worker->enqueue(queued));
        QTRY_COMPARE(stuck.entered(), 1);

        if (byDestructor) {
            worker.reset();
        } else {
            QVERIFY(!worker->stop());
            QVERIFY(worker->isStopped());
            QCOMPARE(worker->pending(), 0);
            QCOMPARE(worker->abandonedJob().formId, 12);
            QCOMPARE(worker->abandonedJob().recordId, 7);
            QCOMPARE(worker->abandonedJob().address, QStringLiteral("ann@zido.test"));
            // Stopped once: a second stop says the same and waits for nothing.
            QVERIFY(!worker->stop());
            QVERIFY(!worker->enqueue(jobFor(QStringLiteral("127.0.0.1"), 25)));
        }
        // The stop returned while the send was still held.
        QCOMPARE(stuck.left(), 0);
        QCOMPARE(MailWorker::abandonedRunning(), 1);

        stuck.release();
        QTRY_COMPARE(stuck.left(), 1);
        QTRY_COMPARE(MailWorker::abandonedRunning(), 0);
        // Neither its late outcome nor the queued job went anywhere.
        QCOMPARE(stuck.entered(), 1);
        QCOMPARE(finished.size(), 0);
        worker.reset();
        MailWorker::setStopBound(0);
    }

    // A send that ends while the stop waits for it, or ended before it with its outcome not yet
    // taken: a delivery, or a failure whose delivery is unknown (the real SMTP client cut off
    // after the message's final dot), is what the stop finds (stopOutcomes), never told through
    // finished; a send the cancel cut off before the message is not. The stop stays within its
    // bound.
    void stopFindsWhatEndedDuringIt_data()
    {
        QTest::addColumn<QString>("send");
        QTest::addColumn<int>("found"); // 0 nothing, 1 a delivery, 2 a delivery unknown
        QTest::newRow("delivered after the cancel") << "late delivery" << 1;
        QTest::newRow("delivery unknown after the cancel") << "late unknown" << 2;
        QTest::newRow("delivered before the stop, not taken yet") << "before" << 1;
        QTest::newRow("refused before the stop, not taken yet") << "refused before" << 0;
        QTest::newRow("SMTP cut off after the final dot") << "after the dot" << 2;
        QTest::newRow("SMTP cut off at the greeting") << "greeting" << 0;
    }

    void stopFindsWhatEndedDuringIt()
    {
        QFETCH(QString, send);
        QFETCH(int, found);
        QTRY_COMPARE(MailWorker::abandonedRunning(), 0);
        MailWorker::setStopBound(stopGuardMs);
        CSmtp::setWaitCapMs(sendWaitMs);
        std::unique_ptr<LateSend> late;
        std::unique_ptr<StuckSend> stuck;
        SmtpPeer peer;
        quint16 port = 25;
        // A send that fails at once, certainly undelivered (its server refused the recipient).
        auto refusedLeft = std::make_shared<std::atomic<int>>(0);
        struct SendBack
        {
            bool armed = false;
            ~SendBack()
            {
                if (armed)
                    MailWorker::setSend(MailWorker::Send());
            }
        } sendBack;
        if (send.startsWith("late")) {
            late = std::make_unique<LateSend>(send == "late delivery", 50, sendWaitMs);
        } else if (send == "refused before") {
            sendBack.armed = true;
            MailWorker::setSend([refusedLeft](const MailJob &job, const std::atomic<bool> *) {
                MailOutcome outcome = MailWorker::outcomeOf(job);
                outcome.text = QStringLiteral("550 5.1.1 no such mailbox");
                ++*refusedLeft;
                return outcome;
            });
        } else if (send == "before") {
            stuck = std::make_unique<StuckSend>();
        } else {
            // Reads the message and never answers its end; or never greets.
            const QJsonArray steps = send == "after the dot"
                                         ? SmtpPeer::stepsToTheFinalDot("stalls.zido.test")
                                         : QJsonArray();
            QVERIFY2(peer.startFake(SmtpPeer::script(steps)), qPrintable(peer.errors()));
            port = peer.port();
        }
        MailWorker worker;
        QSignalSpy finished(&worker, &MailWorker::finished);
        QVERIFY(worker.enqueue(jobFor(QStringLiteral("127.0.0.1"), port)));
        if (late) {
            QTRY_COMPARE(late->entered(), 1);
        } else if (stuck) {
            QTRY_COMPARE(stuck->entered(), 1);
            stuck->release();
            // Ended, its outcome posted: no event is handled before the stop.
            for (int i = 0; i < 2000 && stuck->left() == 0; ++i)
                QThread::msleep(5);
            QCOMPARE(stuck->left(), 1);
            QThread::msleep(20);
        } else if (send == "refused before") {
            // Ended, its outcome posted: no event is handled before the stop.
            for (int i = 0; i < 2000 && refusedLeft->load() == 0; ++i)
                QThread::msleep(5);
            QCOMPARE(refusedLeft->load(), 1);
            QThread::msleep(20);
        } else if (send == "after the dot") {
            QTRY_VERIFY_WITH_TIMEOUT(peer.receivedLines().contains(QStringLiteral(".")), 10000);
        } else {
            // Connected, waiting for the greeting.
            QTest::qWait(200);
        }

        // Within its bound: the stop found the send's thread ended, by the cancel (the send's own
        // waits are far longer), nothing abandoned.
        QVERIFY(worker.stop());
        QCOMPARE(MailWorker::abandonedRunning(), 0);
        QTest::qWait(50);
        QCOMPARE(finished.size(), 0);
        const QList<MailOutcome> &outcomes = worker.stopOutcomes();
        QCOMPARE(outcomes.size(), found == 0 ? 0 : 1);
        if (found == 0)
            return;
        const MailOutcome &outcome = outcomes.first();
        QCOMPARE(outcome.formId, 12);
        QCOMPARE(outcome.recordId, 7);
        QCOMPARE(outcome.delivered, found == 1);
        QCOMPARE(outcome.deliveryUnknown, found == 2);
    }

    // Every worker cancelled at once (the program's end): the sends that see their cancel end
    // and their stops find the threads ended, even when the stops come after the common
    // deadline; the sends that do not are abandoned by their stops, one after the other.
    void cancelAllEndsEveryWorker()
    {
        QTRY_COMPARE(MailWorker::abandonedRunning(), 0);
        MailWorker::setStopBound(150);
        CSmtp::setWaitCapMs(10000);
        // Peers that read the message and then never answer its end.
        SmtpPeer peers[2];
        std::vector<std::unique_ptr<MailWorker>> waiting;
        for (SmtpPeer &peer : peers) {
            QVERIFY2(
                peer.startFake(SmtpPeer::script(SmtpPeer::stepsToTheFinalDot("stalls.zido.test"))),
                qPrintable(peer.errors()));
            waiting.push_back(std::make_unique<MailWorker>());
            QVERIFY(waiting.back()->enqueue(jobFor(QStringLiteral("127.0.0.1"), peer.port())));
        }
        for (SmtpPeer &peer : peers)
            QTRY_VERIFY_WITH_TIMEOUT(peer.receivedLines().contains(QStringLiteral(".")), 10000);

        std::vector<std::unique_ptr<MailWorker>> stuckWorkers;
        {
            StuckSend stuck;
            for (int i = 0; i < 2; ++i) {
                stuckWorkers.push_back(std::make_unique<MailWorker>());
                QVERIFY(stuckWorkers.back()->enqueue(jobFor(QStringLiteral("127.0.0.1"), 25)));
            }
            QTRY_COMPARE(stuck.entered(), 2);
            std::vector<std::unique_ptr<QSignalSpy>> spies;
            for (auto &w : waiting)
                spies.push_back(std::make_unique<QSignalSpy>(w.get(), &MailWorker::finished));

            MailWorker::cancelAll();
            // The sends that see their cancel have ended, and the common deadline has passed,
            // before any stop begins.
            QTest::qWait(300);
            for (auto &w : waiting)
                QTRY_VERIFY_WITH_TIMEOUT(w->threadEnded(), stopGuardMs);
            for (auto &w : stuckWorkers)
                QVERIFY(!w->threadEnded());
            for (auto &w : waiting)
                QVERIFY(w->stop());
            for (auto &w : stuckWorkers)
                QVERIFY(!w->stop());
            QCOMPARE(stuck.left(), 0);
            QCOMPARE(MailWorker::abandonedRunning(), 2);
            // The cancelled sends told nobody of their failure.
            for (auto &spy : spies)
                QCOMPARE(spy->size(), 0);
        }
        QTRY_COMPARE(MailWorker::abandonedRunning(), 0);
        // A worker made afterwards is not cancelled.
        MailWorker later;
        QSignalSpy laterFinished(&later, &MailWorker::finished);
        SmtpPeer accepting;
        QVERIFY2(accepting.startFake(SmtpPeer::script(
                     SmtpPeer::acceptingSteps("fake.zido.test", "250 2.0.0 queued as 10\r\n"))),
                 qPrintable(accepting.errors()));
        QVERIFY(later.enqueue(jobFor(QStringLiteral("127.0.0.1"), accepting.port())));
        QVERIFY(laterFinished.wait(10000));
        QVERIFY(laterFinished.first().first().value<MailOutcome>().delivered);
        MailWorker::setStopBound(0);
    }
};

QTEST_GUILESS_MAIN(tst_mailworker)
#include "tst_mailworker.moc"
