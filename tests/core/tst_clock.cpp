/*
 * Checks a process-wide clock that follows real time until it is set or advanced, and then stands
 * still until told to move. Local time, date, UTC time and a millisecond counter are all read
 * through static calls, so one advance has to show in each of them.
 */
#include "core/clock.h"

#include <QtTest>

class tst_Clock : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test calls cleanup after each test function, even a failed one, so a fixed time does not
    // leak into the next.
    void cleanup() { Clock::reset(); }

    void realTimeByDefault()
    {
        QVERIFY(!Clock::isFixed());
        const QDateTime before = QDateTime::currentDateTime();
        const QDateTime now = Clock::now();
        QVERIFY(now >= before.addSecs(-1) && now <= QDateTime::currentDateTime().addSecs(1));
        const qint64 e1 = Clock::elapsed();
        QVERIFY(Clock::elapsed() >= e1);
    }

    void fixedAndAdvanced()
    {
        const QDateTime t(QDate(2026, 12, 31), QTime(23, 59, 30));
        Clock::setNow(t);
        QCOMPARE(Clock::now(), t);
        QCOMPARE(Clock::today(), QDate(2026, 12, 31));
        const qint64 e = Clock::elapsed();
        // 23:59:30 plus 45 s is 00:00:15, so day, month and year all roll over.
        Clock::advance(45000);
        QCOMPARE(Clock::now(), t.addSecs(45));
        QCOMPARE(Clock::today(), QDate(2027, 1, 1));
        QCOMPARE(Clock::elapsed(), e + 45000);
        // Setting the time again does not move the monotonic clock.
        Clock::setNow(t);
        QCOMPARE(Clock::elapsed(), e + 45000);
    }

    // nowUtc is now's moment in UTC, real or fixed, and compares with local times by moment.
    void utcIsTheSameMoment()
    {
        const QDateTime before = QDateTime::currentDateTimeUtc();
        const QDateTime utc = Clock::nowUtc();
        QCOMPARE(utc.timeSpec(), Qt::UTC);
        QVERIFY(utc >= before && utc <= Clock::now().addSecs(1));

        const QDateTime t(QDate(2026, 12, 31), QTime(23, 59, 30));
        Clock::setNow(t);
        QCOMPARE(Clock::nowUtc(), t);
        QCOMPARE(Clock::nowUtc().toMSecsSinceEpoch(), t.toMSecsSinceEpoch());
        QCOMPARE(Clock::nowUtc().timeSpec(), Qt::UTC);
        Clock::advance(1500);
        QCOMPARE(t.msecsTo(Clock::nowUtc()), qint64(1500));
        QCOMPARE(Clock::nowUtc().secsTo(Clock::now()), qint64(0));
    }

    void advanceFromRealTime()
    {
        const QDateTime before = QDateTime::currentDateTime();
        Clock::advance(3600 * 1000);
        QVERIFY(Clock::isFixed());
        QVERIFY(Clock::now() >= before.addSecs(3599));
        Clock::reset();
        // 600 s lies between the brief run of this test and the hour it advanced, so a clock still
        // fixed an hour ahead fails here.
        QVERIFY(Clock::now() < before.addSecs(600));
    }
};

QTEST_GUILESS_MAIN(tst_Clock)
#include "tst_clock.moc"
