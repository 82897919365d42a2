#include "platform/precisetimer.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QThread>
#include <QtTest>

// The timer fires once per start, never before its deadline, not at all once stopped, and in
// the thread its owner lives in. The "not before" checks hold on any machine however loaded: a
// late wake-up passes them.
class tst_precisetimer : public QObject
{
    Q_OBJECT
private slots:
    void countsMicroseconds();
    void firesOnceNotEarly_data();
    void firesOnceNotEarly();
    void zeroFiresAtNextTurn();
    void stopPreventsTimeout();
    void stopAfterExpiryBeforeTheLoopRuns();
    void restartReplacesDeadline();
    void firesInTheOwnersThread();
};

void tst_precisetimer::countsMicroseconds()
{
    PreciseTimer timer;
    QVERIFY(timer.isFine());
    QVERIFY(!timer.isActive());
}

void tst_precisetimer::firesOnceNotEarly_data()
{
    QTest::addColumn<qint64>("us");
    QTest::newRow("under a millisecond") << qint64(300);
    QTest::newRow("a millisecond and a bit") << qint64(1200);
    QTest::newRow("several milliseconds") << qint64(7500);
}

void tst_precisetimer::firesOnceNotEarly()
{
    QFETCH(qint64, us);
    PreciseTimer timer;
    QSignalSpy fired(&timer, &PreciseTimer::timeout);
    QElapsedTimer clock;
    qint64 firedAtNs = -1;
    connect(&timer, &PreciseTimer::timeout, this, [&] { firedAtNs = clock.nsecsElapsed(); });
    clock.start();
    timer.start(us);
    QVERIFY(timer.isActive());
    QTRY_COMPARE(fired.count(), 1);
    QVERIFY(!timer.isActive());
    QVERIFY2(firedAtNs >= us * 1000, qPrintable(QString::number(firedAtNs)));
    // Single-shot: nothing more comes.
    QTest::qWait(20);
    QCOMPARE(fired.count(), 1);
}

void tst_precisetimer::zeroFiresAtNextTurn()
{
    PreciseTimer timer;
    QSignalSpy fired(&timer, &PreciseTimer::timeout);
    timer.start(0);
    // Not from inside start: only once the event loop turns.
    QCOMPARE(fired.count(), 0);
    QTRY_COMPARE(fired.count(), 1);
}

void tst_precisetimer::stopPreventsTimeout()
{
    PreciseTimer timer;
    QSignalSpy fired(&timer, &PreciseTimer::timeout);
    timer.start(2000);
    timer.stop();
    QVERIFY(!timer.isActive());
    QTest::qWait(30);
    QCOMPARE(fired.count(), 0);
    // Stopped, it starts again as new.
    timer.start(100);
    QTRY_COMPARE(fired.count(), 1);
}

void tst_precisetimer::stopAfterExpiryBeforeTheLoopRuns()
{
    // The deadline passes while the thread is busy; the owner then stops the timer before the
    // loop sees the expiry: no timeout, and the next start is served normally.
    PreciseTimer timer;
    QSignalSpy fired(&timer, &PreciseTimer::timeout);
    timer.start(100);
    QThread::usleep(2000);
    timer.stop();
    QTest::qWait(20);
    QCOMPARE(fired.count(), 0);
    timer.start(100);
    QTRY_COMPARE(fired.count(), 1);
    // Re-armed after an expiry the loop has not read yet: it fires for the new deadline only.
    timer.start(100);
    QThread::usleep(2000);
    QElapsedTimer clock;
    clock.start();
    timer.start(5000);
    qint64 firedAfterNs = -1;
    connect(&timer, &PreciseTimer::timeout, this, [&] { firedAfterNs = clock.nsecsElapsed(); });
    QTRY_COMPARE(fired.count(), 2);
    QVERIFY2(firedAfterNs >= 5000 * 1000, qPrintable(QString::number(firedAfterNs)));
    QTest::qWait(20);
    QCOMPARE(fired.count(), 2);
}

void tst_precisetimer::restartReplacesDeadline()
{
    PreciseTimer timer;
    QSignalSpy fired(&timer, &PreciseTimer::timeout);
    QElapsedTimer clock;
    clock.start();
    timer.start(60 * 1000 * 1000);
    timer.start(500);
    QTRY_COMPARE(fired.count(), 1);
    QVERIFY(clock.elapsed() < 30 * 1000);
    QTest::qWait(20);
    QCOMPARE(fired.count(), 1);
}

void tst_precisetimer::firesInTheOwnersThread()
{
    QThread thread;
    QObject owner;
    auto *timer = new PreciseTimer(&owner);
    owner.moveToThread(&thread);
    QThread *firedIn = nullptr;
    QAtomicInt fired = 0;
    connect(
        timer, &PreciseTimer::timeout, timer,
        [&] {
            firedIn = QThread::currentThread();
            fired.storeRelease(1);
        },
        Qt::DirectConnection);
    thread.start();
    QMetaObject::invokeMethod(
        timer, [timer] { timer->start(200); }, Qt::BlockingQueuedConnection);
    QTRY_COMPARE(fired.loadAcquire(), 1);
    QCOMPARE(firedIn, &thread);
    QMetaObject::invokeMethod(
        &owner, [&owner] { owner.moveToThread(QCoreApplication::instance()->thread()); },
        Qt::BlockingQueuedConnection);
    thread.quit();
    thread.wait();
}

QTEST_MAIN(tst_precisetimer)
#include "tst_precisetimer.moc"
